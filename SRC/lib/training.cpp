#include "lib/training.h"

#include <cmath>

#include "fast/fast_iteration.h"
#include "net/reference.h"

TrainingOutcome TrainIterations(Network& net, const bpnet::TrainingOptions& options, int first,
                                TrainingHooks& hooks) {
  const float eta = options.rate, alpha = options.momentum;
  // The fast form's copies and threads are made once, before the first iteration.
  FastState fastState;
  FastState* fast = nullptr;
  FastOptions fastOptions;
  fastOptions.nThreads = options.threads;
  if (options.iterations > 0 && FastBegin(fastState, net, fastOptions)) fast = &fastState;

  TrainingOutcome outcome;
  const int end = first + options.iterations;
  int q;
  for (q = first; q < end; ++q) {
    const IterationOutcome iteration =
        fast ? FastIteration(*fast, eta, alpha) : ReferenceIteration(net, eta, alpha);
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
    const bool scheduled = q % options.report == 0;
    if (next == bpnet::Next::kReport || scheduled) {
      const float error = ErrorMeasure(net);
      if (!std::isfinite(error)) {
        outcome.ending = bpnet::Ending::kOverflow;
        break;
      }
      if (!hooks.Reported(q, error, scheduled)) {
        outcome.ending = bpnet::Ending::kStopped;
        break;
      }
      if (error < options.threshold) {
        outcome.ending = bpnet::Ending::kThreshold;
        break;
      }
    }
  }
  if (fast) FastEnd(*fast);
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
