// The batch kernels with four doubles per vector. Built with AVX2 and FMA
// (and contraction of a * b + c into one instruction: only the estimates
// are computed here, and their check makes the bits independent of it).
#if defined(__AVX2__) && defined(__FMA__)

#define XEXP_LANES 4
#include "xexp_kernel.h"

void SigmoidBatchAvx2(const float* sum, float* out, int n) { KernelSigmoid(sum, out, n); }
void OutputDeltaBatchAvx2(const float* target, const float* out, float* delta, int n) {
  KernelOutputDelta(target, out, delta, n);
}
void HiddenDeltaBatchAvx2(const float* out, const float* sum, float* delta, int n) {
  KernelHiddenDelta(out, sum, delta, n);
}
void SigmoidEstimateBatchAvx2(const float* sum, double* estimate, int n) {
  KernelSigmoidEstimate(sum, estimate, n);
}

#endif
