#include "lib/training.h"

#include <cmath>
#include <vector>

#include "fast/fast_iteration.h"
#include "net/margin.h"
#include "net/pattern_order.h"
#include "net/pattern_update.h"
#include "net/reference.h"

namespace bpnet::detail {

bool FastIndexesFit(int nIn, int nHid, int nOut) {
  const double inputs = nIn + 64.0, hidden = nHid + 64.0;
  const double outputs = nOut + 64.0;  // each widened to whole vectors, and more
  return inputs * hidden < 0x1p30 && hidden * outputs < 0x1p30;
}

namespace {

// The fast form's copies and threads for one training: made before the first
// iteration, ended (the last iteration's terms written back, the threads
// joined, the copies freed) at the loop's end or on any way out of it.
class FastRun {
 public:
  bool Begin(Network& net, const FastOptions& options) {
    begun_ = FastBegin(state_, net, options);
    return begun_;
  }
  FastState* state() { return begun_ ? &state_ : nullptr; }
  void End() {
    if (begun_) FastEnd(state_);
    begun_ = false;
  }
  FastRun() = default;
  FastRun(const FastRun&) = delete;
  FastRun& operator=(const FastRun&) = delete;
  ~FastRun() { End(); }

 private:
  FastState state_;
  bool begun_ = false;
};

}  // namespace

TrainingOutcome TrainIterations(Network& net, const bpnet::TrainingOptions& options, int first,
                                TrainingHooks& hooks) {
  const float eta = options.rate, alpha = options.momentum;
  const bool perPattern = options.update == bpnet::Update::kPattern;
  // The fast form's copies and threads are made once, before the first
  // iteration; per-pattern updates run in the reference form.
  FastRun fastRun;
  FastOptions fastOptions;
  fastOptions.nThreads = options.threads;
  if (options.iterations > 0 && !perPattern &&
      FastIndexesFit(net.nInputNodes, net.nHiddenNodes, net.nOutputNodes))
    fastRun.Begin(net, fastOptions);
  FastState* fast = fastRun.state();
  // The shuffled order's room, made before the loop.
  std::vector<int> order;
  if (perPattern && options.order == bpnet::Order::kShuffle && options.iterations > 0)
    order.resize(net.nPatterns);
  const int check = options.check != 0 ? options.check : options.report;

  TrainingOutcome outcome;
  const int end = first + options.iterations;
  int q;
  for (q = first; q < end; ++q) {
    IterationOutcome iteration;
    if (fast) {
      iteration = FastIteration(*fast, eta, alpha);
    } else if (perPattern) {
      if (!order.empty()) ShuffledOrder(options.shuffleSeed, q, order.data(), net.nPatterns);
      iteration = PatternIteration(net, order.empty() ? nullptr : order.data(), eta, alpha);
    } else {
      iteration = ReferenceIteration(net, eta, alpha);
    }
    ++outcome.updates;
    if (iteration.expOverflows != 0) {
      outcome.expOverflows += iteration.expOverflows;
      hooks.ExpOverflowed(q, iteration.expOverflows);
    }
    if (!iteration.weightsFinite) {
      outcome.ending = bpnet::Ending::kOverflow;
      break;
    }
    const bpnet::Next next = hooks.Updated(q);
    if (next == bpnet::Next::kStop) {
      outcome.ending = bpnet::Ending::kStopped;
      break;
    }
    // A report step comes on the interval or when asked for (the E key);
    // the stopping rules are tested on their own interval and when asked for.
    const bool asked = next == bpnet::Next::kReport;
    const bool scheduled = q % options.report == 0;
    const bool checked = asked || q % check == 0;
    if (!asked && !scheduled && !checked) continue;
    const float error = ErrorMeasure(net);
    if (!std::isfinite(error)) {
      outcome.ending = bpnet::Ending::kOverflow;
      break;
    }
    if ((asked || scheduled) && !hooks.Reported(q, error, scheduled)) {
      outcome.ending = bpnet::Ending::kStopped;
      break;
    }
    if (!checked) continue;
    if (error < options.threshold) {
      outcome.ending = bpnet::Ending::kThreshold;
      break;
    }
    if (options.stopMargin > 0 && OutputsWithinMargin(net, options.stopMargin)) {
      outcome.ending = bpnet::Ending::kMargin;
      break;
    }
  }
  fastRun.End();
  outcome.q = q;
  if (outcome.ending == bpnet::Ending::kOverflow) return outcome;
  // Infinities or NaN that no iteration touched (a run of 0 iterations) end
  // the training as they would have in its first iteration.
  if (!WeightsFinite(net) || !PatternsFinite(net)) {
    outcome.ending = bpnet::Ending::kOverflow;
    return outcome;
  }
  outcome.error = ErrorMeasure(net);
  if (!std::isfinite(outcome.error)) outcome.ending = bpnet::Ending::kOverflow;
  return outcome;
}

}  // namespace bpnet::detail
