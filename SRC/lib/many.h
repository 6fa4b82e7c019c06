// Many trainings at once: runs of the same sizes and pattern count train
// side by side in a pack's vector lanes (fast/many_lanes.h), each with the
// bits, the report steps and the stopping rules of TrainIterations alone. A
// run that ends leaves its lane to the next run of its sizes waiting; the
// others go on. Runs the lanes don't take (per-pattern updates, no
// iterations, larger networks) go through TrainIterations one by one.
#pragma once

#include <vector>

#include "bpnet/bpnet.h"
#include "lib/training.h"

namespace bpnet::detail {

struct ManyRun {
  int nIn = 0, nHid = 0, nOut = 0, nPat = 0;
  const float* input = nullptr;   // nPat x nIn, pattern by pattern
  const float* target = nullptr;  // nPat x nOut
  const float* ids = nullptr;     // nPat
  // The weights and changes in the weights file's order, trained in place;
  // first is the number of the first iteration.
  std::vector<float> weights, changes;
  int first = 0;
  bpnet::TrainingOptions options;  // checked as bpnet::Train checks them

  // What the training did: as TrainIterations's outcome, the error log's
  // entries and the last forward pass's outputs (nPat x nOut).
  TrainingOutcome outcome;
  std::vector<bpnet::LogEntry> log;
  std::vector<float> outputs;
};

// Trains every run: the packs of one shape on up to `threads` threads (0:
// the CPUs the process may use), a pack per thread while there are a
// pack's runs for each; the other runs one after the other on the calling
// thread. Throws std::bad_alloc when memory can't be had.
void TrainManyRuns(std::vector<ManyRun>& runs, int threads);

}  // namespace bpnet::detail
