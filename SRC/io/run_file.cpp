#include "io/run_file.h"

int ScanRunRecord(TextInput& runFile, RunRecord& run) {
  std::string* names[] = {&run.szResults, &run.szError, &run.szPattern, &run.szWeights,
                          &run.szWeightsOut};
  Count* counts[] = {&run.nPatterns, &run.nIterations, &run.nInputNodes, &run.nHiddenNodes,
                     &run.nOutputNodes};
  int fields = 0;
  for (std::string* name : names) {
    if (!ScanName(runFile, *name)) return fields;
    ++fields;
  }
  for (Count* count : counts) {
    if (!ScanInt(runFile, *count)) return fields;
    ++fields;
  }
  if (!ScanReal(runFile, run.eta)) return fields;
  ++fields;
  if (!ScanReal(runFile, run.alpha)) return fields;
  return fields + 1;
}
