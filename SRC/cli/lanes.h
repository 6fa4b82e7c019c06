// The run file's runs trained many at once in vector lanes (--lanes): each
// run's files and console text exactly what the runs one after the other
// write with BPNET_WATCHED=0, in the run file's order.
#pragma once

#include <string>

#include "bpnet/bpnet.h"
#include "io/scan.h"

namespace bpnet::detail {

// Runs the nRuns records that follow in runFile. Runs that the lanes take
// (batch updates, at least one iteration, a small network, inputs that load
// without a word) are held, each with its arrays, and trained together in
// lanes (lib/many.h); at their turn in the run file's order each writes its
// console text, error log, weights and results as a lone run would. A run
// whose inputs are the final weights of a run held before it (a test after
// its training) loads them from that run's weights text once it has
// trained. Any other run, and any run whose inputs an earlier held run
// writes otherwise, first lets every held run write its files, then runs
// alone (MakeRun). A failure ends the program where the runs one after the
// other would have ended it, after the runs before it have written their
// files.
//
// The keys are not read. A signal while the lanes train ends the program
// as it would have ended the first run that had not ended by then: the runs
// before it write their files, that run keeps its log's lines and its
// weights are saved as after a signal (cli/training_loop.h); a run that had
// not begun ends the program with the signal's status alone, and so does a
// signal that came once every run had ended, after their files.
void RunsInLanes(TextInput& runFile, int nRuns, const std::string& runFileName, bool wideCounts,
                 bool syncResults, bpnet::TrainingOptions& parameters);

}  // namespace bpnet::detail
