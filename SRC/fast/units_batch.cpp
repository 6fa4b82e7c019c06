#include "fast/units_batch.h"

#include "fast/units_batch_targets.h"
#include "fast/units_batch_testing.h"

namespace {

struct KernelSet {
  void (*sigmoid)(const float*, float*, int);
  void (*outputDelta)(const float*, const float*, float*, int);
  void (*hiddenDelta)(const float*, const float*, float*, int);
  void (*sigmoidEstimate)(const float*, double*, int);
};

const KernelSet kBaseline = {isa_baseline::SigmoidBatch, isa_baseline::OutputDeltaBatch,
                             isa_baseline::HiddenDeltaBatch, isa_baseline::SigmoidEstimateBatch};
#if defined(BPNET_UNITS_AVX2)
const KernelSet kAvx2 = {isa_avx2::SigmoidBatch, isa_avx2::OutputDeltaBatch,
                         isa_avx2::HiddenDeltaBatch, isa_avx2::SigmoidEstimateBatch};
#endif

// The kernels have no AVX-512 copy: at that level the AVX2 copy runs.
SimdLevel Supported(SimdLevel level) {
#if defined(BPNET_UNITS_AVX2)
  return level >= kSimdAvx2 ? kSimdAvx2 : kSimdBaseline;
#else
  (void)level;
  return kSimdBaseline;
#endif
}

const KernelSet* SetFor(SimdLevel level) {
#if defined(BPNET_UNITS_AVX2)
  if (level == kSimdAvx2) return &kAvx2;
#endif
  (void)level;
  return &kBaseline;
}

// The baseline until start-up has looked at the CPU (the same bits, so a
// call made even earlier is still right).
SimdLevel chosenLevel = kSimdBaseline;
const KernelSet* kernelSet = &kBaseline;

}  // namespace

static const bool levelChosen = (UnitsBatchUseLevel(Supported(CpuSimdLevel())), true);

bool UnitsBatchLevelAvailable(SimdLevel level) {
  return level == kSimdBaseline || (level == kSimdAvx2 && Supported(CpuSimdLevel()) == kSimdAvx2);
}

void UnitsBatchUseLevel(SimdLevel level) {
  if (!UnitsBatchLevelAvailable(level)) return;
  chosenLevel = level;
  kernelSet = SetFor(level);
}

SimdLevel UnitsBatchLevel() { return chosenLevel; }

void SigmoidBatch(const float* sum, float* out, int n) { kernelSet->sigmoid(sum, out, n); }

void OutputDeltaBatch(const float* target, const float* out, float* delta, int n) {
  kernelSet->outputDelta(target, out, delta, n);
}

void HiddenDeltaBatch(const float* out, const float* sum, float* delta, int n) {
  kernelSet->hiddenDelta(out, sum, delta, n);
}

void SigmoidEstimateBatch(const float* sum, double* estimate, int n) {
  kernelSet->sigmoidEstimate(sum, estimate, n);
}
