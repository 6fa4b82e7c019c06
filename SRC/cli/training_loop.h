// The training loop of a run at the console: the keys, the progress line,
// the error log, and what a failure inside the loop does to the program. The
// iterations themselves run in lib/training.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "bpnet/bpnet.h"
#include "io/network_files.h"
#include "lib/training.h"
#include "net/arrays.h"

namespace bpnet::detail {

// Trains with the run's parameters (up to parameters.iterations, until the
// error is below parameters.threshold, or Escape), reporting to the console
// and the error log, which it closes. A non-finite weight or error ends the
// program with the overflow message; a log that can't be written ends it
// with the weights trained so far in a rescue file for szWeightsOut
// (WeightsRescueAndFail). SIGINT, SIGTERM or SIGHUP while training stops the
// loop after the iteration in progress and ends the program with that
// signal's status, the weights of that iteration saved beside szWeightsOut
// as szWeightsOut.interrupted.
//
// Unless `watched` (BPNET_WATCHED=0: no one reads the console or the log
// while the run trains), the progress line is not written, and the log's
// report lines wait in memory, up to kLogHeldBytes, for one write: when
// they fill it, when the log is closed, and on every way out the program
// takes (a failure, a signal that stops or ends it). Only a kill that can't
// be caught (SIGKILL) loses the lines not yet written.
void TrainingLoop(Network& net, const bpnet::TrainingOptions& parameters, ErrorLog& log,
                  const std::string& szWeightsOut, bool watched = true);

// The end of a run's training once its iterations are over, as TrainingLoop
// ends it: the log's failure (logFailed), an overflow, a signal kept while
// it trained (stopSignal, 0 for none) end the program as described above;
// else the final line goes to the console and the closing line to the log,
// which is closed. The log's report lines are written already.
void TrainingEnd(Network& net, const bpnet::TrainingOptions& parameters, ErrorLog& log,
                 const std::string& szWeightsOut, const TrainingOutcome& outcome, bool logFailed,
                 int stopSignal);

// The exponential's report of each overflow of the iteration just run, in
// the place the forward pass would have written it: before the iteration's
// progress line or failure message. Many lines go out in one write; the
// first ends the progress line it is written over.
void ExpOverflowLines(uint64_t count);

// The most report lines' bytes an unwatched run holds before it writes them.
constexpr size_t kLogHeldBytes = 64 * 1024;

}  // namespace bpnet::detail
