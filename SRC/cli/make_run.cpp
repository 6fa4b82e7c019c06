/*
 * Takes one run record from sizing the network to freeing it: the files fill the arrays, training
 * changes them, and the outputs are written from them. The helpers handle their own failures, so
 * no step here tests a status.
 */
#include "cli/make_run.h"

#include <cstdio>

#include "cli/fail.h"
#include "cli/run_files.h"
#include "cli/training_loop.h"
#include "io/network_files.h"
#include "net/arrays.h"

namespace bpnet::detail {

void MakeRun(const RunRecord& run, const std::string& runFileName, bool wideCounts,
             bool syncResults, bool watched, bpnet::TrainingOptions& parameters) {
  // These overwrite the caller's object and stay set after the run; its other fields, such as
  // stopMargin, reach the training as the caller left them.
  parameters.iterations = run.nIterations;
  parameters.rate = run.eta;
  parameters.momentum = run.alpha;
  Network net;
  if (wideCounts) {
    NetworkAllocateWide(net, run.nPatterns, run.nInputNodes, run.nHiddenNodes, run.nOutputNodes);
  } else {
    NetworkAllocate(net, static_cast<Count>(run.nPatterns), static_cast<Count>(run.nInputNodes),
                    static_cast<Count>(run.nHiddenNodes), static_cast<Count>(run.nOutputNodes));
  }
  WeightsLoad(net, run.szWeights);
  PatternsLoad(net, run.szPattern);
  // This comes before ErrorLogOpen, the first step here that replaces a file.
  const std::string outputThatIsInput = OutputThatIsInput(run, runFileName);
  if (!outputThatIsInput.empty()) FailCantWrite(outputThatIsInput);
  ErrorLog log;
  ErrorLogOpen(log, run.szError);
  std::fputs(run.nIterations > 1 ? "Training...\n" : "Testing\n", stderr);
  TrainingLoop(net, parameters, log, run.szWeightsOut, watched);
  WeightsSave(net, run.szWeightsOut);
  ResultsWrite(net, run.szResults, syncResults);
  NetworkFree(net);
}

}  // namespace bpnet::detail
