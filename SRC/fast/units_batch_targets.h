// The unit functions' batch kernels, one copy per level, each compiled from
// units_batch-inl.h by units_batch_<level>.cpp with that level's flags: two
// doubles per vector at the baseline (SSE2 on x86-64, plain vector code
// elsewhere) and, on x86-64, four at the avx2 level (AVX2 with FMA) and
// eight at the avx512 level (AVX-512F). units_batch.cpp runs the copy of the
// level in use (sys/cpu_dispatch.h), or of a lower one for short batches
// (kUnitsShortestBatch).
#pragma once

#include "sys/cpu.h"

namespace bpnet::detail {

struct UnitsKernels {
  void (*sigmoid)(const float* sum, float* out, int n);
  void (*outputDelta)(const float* target, const float* out, float* delta, int n);
  void (*hiddenDelta)(const float* out, const float* sum, float* delta, int n);
  void (*sigmoidEstimate)(const float* sum, double* estimate, int n);
  // For tests: 1 where the check of the logistic's estimates (logistic) or
  // of the error terms' leaves an estimate undecided.
  void (*undecided)(const double* estimate, unsigned char* undecided, int n, bool logistic);
};

namespace isa_baseline {
extern const UnitsKernels kUnits;
}
namespace isa_avx2 {
extern const UnitsKernels kUnits;
}
namespace isa_avx512 {
extern const UnitsKernels kUnits;
}

// This build's copies by level.
inline constexpr const UnitsKernels* kUnitsCopies[kSimdLevelCount] = {
    &isa_baseline::kUnits,
#if BPNET_X86_KERNELS
    nullptr, &isa_avx2::kUnits, &isa_avx512::kUnits, nullptr,
#else
    nullptr, nullptr, nullptr, nullptr,
#endif
};

// The shortest batch run at each level; a shorter one runs at the level
// below. The avx512 copy's part-filled vectors cost more than its eight lanes
// gain on a batch of a few vectors (bench_xexp: BatchSigmoid at each level
// and length), and the smallest networks' batches are that short.
inline constexpr int kUnitsShortestBatch[kSimdLevelCount] = {0, 0, 0, 32, 0};

}  // namespace bpnet::detail
