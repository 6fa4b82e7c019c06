// The exponential's double-double evaluation (exp_parts-inl.h), compiled
// once per level: with products split into halves (exp_parts_baseline.cpp)
// and, on x86-64, with fused multiply-adds (exp_parts_avx2.cpp, used from
// the avx2 level up). Both give the same bits; BpExpParts runs the copy of
// the level in use (sys/cpu_dispatch.h).
#pragma once

#include "sys/cpu.h"

namespace bpnet::detail {

// 2^(j/256) for j = 0 to 255 as double-doubles (hi, lo) (exp_table.cpp).
extern const double kExpTable[256][2];

struct ExpKernels {
  // e^x as (hi + lo) * 2^m, strictly inside the exponential's limits.
  void (*parts)(double x, double* hi, double* lo, int* m);
};

namespace isa_baseline {
extern const ExpKernels kExp;
}
namespace isa_avx2 {
extern const ExpKernels kExp;
}

// This build's copies by level.
inline constexpr const ExpKernels* kExpCopies[kSimdLevelCount] = {
    &isa_baseline::kExp,
#if BPNET_X86_KERNELS
    nullptr, &isa_avx2::kExp, nullptr, nullptr,
#else
    nullptr, nullptr, nullptr, nullptr,
#endif
};

}  // namespace bpnet::detail
