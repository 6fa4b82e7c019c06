#include "fast/units_batch.h"

#include "fast/units_batch_targets.h"
#include "fast/units_batch_testing.h"
#include "sys/cpu_dispatch.h"

namespace {

KernelFamily<UnitsKernels> family = {kUnitsCopies, nullptr};

}  // namespace

void SigmoidBatch(const float* sum, float* out, int n) { KernelsInUse(family).sigmoid(sum, out, n); }

void OutputDeltaBatch(const float* target, const float* out, float* delta, int n) {
  KernelsInUse(family).outputDelta(target, out, delta, n);
}

void HiddenDeltaBatch(const float* out, const float* sum, float* delta, int n) {
  KernelsInUse(family).hiddenDelta(out, sum, delta, n);
}

void SigmoidEstimateBatch(const float* sum, double* estimate, int n) {
  KernelsInUse(family).sigmoidEstimate(sum, estimate, n);
}
