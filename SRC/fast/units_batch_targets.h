// The unit functions' batch kernels, one copy per level, each compiled from
// units_batch-inl.h by units_batch_<level>.cpp with that level's flags: two
// doubles per vector at the baseline (SSE2 on x86-64, plain vector code
// elsewhere) and, on x86-64, four from the avx2 level up (AVX2 with FMA).
// units_batch.cpp runs the copy of the level in use (sys/cpu_dispatch.h).
#pragma once

#include "sys/cpu.h"

struct UnitsKernels {
  void (*sigmoid)(const float* sum, float* out, int n);
  void (*outputDelta)(const float* target, const float* out, float* delta, int n);
  void (*hiddenDelta)(const float* out, const float* sum, float* delta, int n);
  void (*sigmoidEstimate)(const float* sum, double* estimate, int n);
};

namespace isa_baseline {
extern const UnitsKernels kUnits;
}
namespace isa_avx2 {
extern const UnitsKernels kUnits;
}

// This build's copies by level.
inline constexpr const UnitsKernels* kUnitsCopies[kSimdLevelCount] = {
    &isa_baseline::kUnits,
#if BPNET_X86_KERNELS
    nullptr, &isa_avx2::kUnits, nullptr, nullptr,
#else
    nullptr, nullptr, nullptr, nullptr,
#endif
};
