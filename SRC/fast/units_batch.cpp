/*
 * Forwards each batch call to the kernel copy picked afresh from the SIMD level in use and the
 * batch's length.
 */
#include "fast/units_batch.h"

#include "fast/units_batch_targets.h"
#include "fast/units_batch_testing.h"
#include "sys/cpu_dispatch.h"

namespace bpnet::detail {

namespace {

KernelFamily<UnitsKernels> family = {kUnitsCopies, nullptr};

// The copy for a batch of n elements.
const UnitsKernels& UnitsFor(int n) {
  // With level 3 in use, n = 20 is under its minimum of 32 and drops to level 2, whose minimum of
  // 0 ends the loop. A negative n would run off the table's start.
  int level = SimdLevelInUse();
  while (n < kUnitsShortestBatch[level]) --level;
  return KernelsAt(family, static_cast<SimdLevel>(level));
}

}  // namespace

void SigmoidBatch(const float* sum, float* out, int n) { UnitsFor(n).sigmoid(sum, out, n); }

void OutputDeltaBatch(const float* target, const float* out, float* delta, int n) {
  UnitsFor(n).outputDelta(target, out, delta, n);
}

void HiddenDeltaBatch(const float* out, const float* sum, float* delta, int n) {
  UnitsFor(n).hiddenDelta(out, sum, delta, n);
}

void SigmoidEstimateBatch(const float* sum, double* estimate, int n) {
  UnitsFor(n).sigmoidEstimate(sum, estimate, n);
}

}  // namespace bpnet::detail
