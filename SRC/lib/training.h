// The training loop, the one path through the engine for the bpnet program
// and the library: batch iterations in the fast form (or the reference form
// where its copies don't fit), or per-pattern ones (net/pattern_update.h), a
// hook after every update that may stop the loop or ask for a report, the
// report steps with the error measure, and the stopping rules (threshold,
// margin). It writes nothing: the caller's hooks report.
#pragma once

#include <cstdint>

#include "bpnet/bpnet.h"
#include "net/arrays.h"

namespace bpnet::detail {

// The fast form indexes its copies of the weight matrices with 32-bit
// products; the reference form, row by row, takes any network the counts
// allow (--wide-counts).
bool FastIndexesFit(int nIn, int nHid, int nOut);

class TrainingHooks {
 public:
  // Right after iteration q, when the exponential met its overflow limit in
  // its forward pass (count times), before anything else of the iteration is
  // reported, also when its weights are no longer finite.
  virtual void ExpOverflowed(int q, uint64_t count) = 0;
  // After iteration q's update: go on, a report step now (the E key), or the
  // end of the loop before the report step (Escape, a signal).
  virtual bpnet::Next Updated(int q) = 0;
  // A report step of iteration q: its error, and whether the interval made it
  // due (a log line). False ends the loop at q before the threshold is tested.
  virtual bool Reported(int q, float error, bool scheduled) = 0;

 protected:
  ~TrainingHooks() = default;
};

struct TrainingOutcome {
  bpnet::Ending ending = bpnet::Ending::kLimit;
  int q = 0;         // the iteration at which the loop ended
  float error = 0;   // the final error measure (not set after an overflow)
  int updates = 0;   // weight updates applied
  uint64_t expOverflows = 0;  // the exponential's overflows in all the iterations
};

// Trains `net` (weights, changes and patterns in place) for options.iterations
// iterations numbered from `first` (first + iterations must not pass
// bpnet::kMostIterations). An interval's report comes when q % options.report
// is 0; options.report must not be 0. The stopping rules are tested when
// q % options.check is 0 (options.report when check is 0) and at a report
// asked for: first the threshold, then the margin (when stopMargin > 0). The
// network's eta and alpha are options.rate and options.momentum, its thread
// count options.threads; options.update and options.order say how its
// weights are changed.
TrainingOutcome TrainIterations(Network& net, const bpnet::TrainingOptions& options, int first,
                                TrainingHooks& hooks);

}  // namespace bpnet::detail
