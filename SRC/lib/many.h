// Many trainings at once: runs of the same sizes and pattern count train
// side by side in a pack's vector lanes (fast/many_lanes.h), each with the
// bits, the report steps and the stopping rules of TrainIterations alone. A
// run that ends leaves its lane to the next run of its sizes waiting; the
// others go on. Runs the lanes don't take (per-pattern updates, no
// iterations, larger networks) go through TrainIterations one by one.
#pragma once

#include <functional>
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

// Whether a run of these sizes and options trains in a pack's lane (batch
// updates, at least one iteration, a network small enough for the level in
// use); the others train alone.
bool ManyRunInLane(int nPat, int nIn, int nHid, int nOut, const bpnet::TrainingOptions& options);

// Trains every run: the packs of one shape on up to `threads` threads (0:
// the CPUs the process may use), a pack per thread while there are a
// pack's runs for each; the other runs one after the other on the calling
// thread. Throws std::bad_alloc when memory can't be had.
//
// `stop`, when given, is asked after every iteration (from every thread that
// trains): once it says true, each run in training ends there as
// TrainIterations ends on Next::kStop (Ending::kStopped at that iteration,
// its weights and log as they are), and the runs not begun end as stopped
// with no update (outcome.updates 0, outcome.q their first iteration).
void TrainManyRuns(std::vector<ManyRun>& runs, int threads,
                   const std::function<bool()>& stop = nullptr);

}  // namespace bpnet::detail
