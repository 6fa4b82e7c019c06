// The training loop of a run at the console: the keys, the progress line,
// the error log, and what a failure inside the loop does to the program. The
// iterations themselves run in lib/training.h.
#pragma once

#include <string>

#include "bpnet/bpnet.h"
#include "io/network_files.h"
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
void TrainingLoop(Network& net, const bpnet::TrainingOptions& parameters, ErrorLog& log,
                  const std::string& szWeightsOut);

}  // namespace bpnet::detail
