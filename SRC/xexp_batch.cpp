// The batch forms: the baseline kernels (two doubles per vector), the
// run-time choice between them and the AVX2 kernels, and the entry points.
#include "xexp_batch.h"

// Must come before the include, which reads it to size every vector type and stops the build
// without it.
#define XEXP_LANES 2
#include "xexp_kernel.h"

#if defined(BPNET_XEXP_AVX2)
void SigmoidBatchAvx2(const float* sum, float* out, int n);
void OutputDeltaBatchAvx2(const float* target, const float* out, float* delta, int n);
void HiddenDeltaBatchAvx2(const float* out, const float* sum, float* delta, int n);
void SigmoidEstimateBatchAvx2(const float* sum, double* estimate, int n);
#endif

namespace {

// The initialisers below fill this by position, and outputDelta and hiddenDelta have the same
// type, so swapping them would still compile.
struct KernelSet {
  void (*sigmoid)(const float*, float*, int);
  void (*outputDelta)(const float*, const float*, float*, int);
  void (*hiddenDelta)(const float*, const float*, float*, int);
  void (*sigmoidEstimate)(const float*, double*, int);
};

const KernelSet kBaseline = {KernelSigmoid, KernelOutputDelta, KernelHiddenDelta,
                             KernelSigmoidEstimate};
#if defined(BPNET_XEXP_AVX2)
const KernelSet kAvx2 = {SigmoidBatchAvx2, OutputDeltaBatchAvx2, HiddenDeltaBatchAvx2,
                         SigmoidEstimateBatchAvx2};
#endif

bool CpuHasAvx2() {
#if defined(BPNET_XEXP_AVX2)
  __builtin_cpu_init();
  // FMA is tested as well because the AVX2 kernels are built with both instruction sets enabled.
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

const KernelSet* SetFor(int kernels) {
#if defined(BPNET_XEXP_AVX2)
  if (kernels == kXexpKernelsAvx2) return &kAvx2;
#endif
  return &kBaseline;
}

// The baseline until start-up has looked at the CPU (the same bits, so a
// call made even earlier is still right).
int chosenKernels = kXexpKernelsBaseline;
const KernelSet* kernelSet = &kBaseline;

}  // namespace

// The comma expression calls XexpUseKernels for its effect on the two variables above, during
// static initialisation, and then yields true.
static const bool kernelsChosen =
    (XexpUseKernels(CpuHasAvx2() ? kXexpKernelsAvx2 : kXexpKernelsBaseline), true);

bool XexpKernelsAvailable(int kernels) {
  if (kernels == kXexpKernelsBaseline) return true;
  return kernels == kXexpKernelsAvx2 && CpuHasAvx2();
}

void XexpUseKernels(int kernels) {
  // Leaving early keeps the current set; going on would let SetFor fall back to the baseline while
  // chosenKernels named another set.
  if (!XexpKernelsAvailable(kernels)) return;
  chosenKernels = kernels;
  kernelSet = SetFor(kernels);
}

int XexpKernelsInUse() { return chosenKernels; }

// With n = 5 the baseline runs two full vectors and a padded remainder of one, the AVX2 set one
// full vector and the same remainder.
void SigmoidBatch(const float* sum, float* out, int n) { kernelSet->sigmoid(sum, out, n); }

void OutputDeltaBatch(const float* target, const float* out, float* delta, int n) {
  kernelSet->outputDelta(target, out, delta, n);
}

// Here out comes first, whereas OutputDeltaBatch takes it second; the types would not reveal a
// mix-up.
void HiddenDeltaBatch(const float* out, const float* sum, float* delta, int n) {
  kernelSet->hiddenDelta(out, sum, delta, n);
}

// Skips the check and the scalar fallback, so a sum of -800 writes no OVERFLOW line and gives
// about 1.7e-48, from the clamp at 110.
void SigmoidEstimateBatch(const float* sum, double* estimate, int n) {
  kernelSet->sigmoidEstimate(sum, estimate, n);
}
