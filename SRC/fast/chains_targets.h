// The chain kernel's copies: one per x86-64 level (two at avx512, one per
// grid block's shape) and one for ARM64, each
// compiled from chains-inl.h by chains_<level>.cpp with that level's flags,
// and at the baseline the exact scalar form (chains.cpp). ChainsInUse
// (chains.h) chooses among them (sys/cpu_dispatch.h).
#pragma once

#include "fast/chains.h"
#include "sys/cpu.h"

namespace bpnet::detail {

extern const ChainsKernels kChainsExactForm;
namespace isa_sse2 {
extern const ChainsKernels kChains;
}
namespace isa_avx2 {
extern const ChainsKernels kChains;
}
namespace isa_avx512 {
extern const ChainsKernels kChains;
extern const ChainsKernels kChainsTall;  // the grid step in blocks of 6 rows
}
namespace isa_neon {
extern const ChainsKernels kChains;
}

// This build's copies by level, of the grid block's shape 4x2 where a level
// has both.
inline constexpr const ChainsKernels* kChainsCopies[kSimdLevelCount] = {
    &kChainsExactForm,
#if BPNET_X86_KERNELS
    &isa_sse2::kChains, &isa_avx2::kChains, &isa_avx512::kChains, nullptr,
#elif BPNET_NEON_KERNELS
    nullptr, nullptr, nullptr, &isa_neon::kChains,
#else
    nullptr, nullptr, nullptr, nullptr,
#endif
};

// The same with the 6x2 grid block where a level has it (avx512).
inline constexpr const ChainsKernels* kChainsTallCopies[kSimdLevelCount] = {
    &kChainsExactForm,
#if BPNET_X86_KERNELS
    &isa_sse2::kChains, &isa_avx2::kChains, &isa_avx512::kChainsTall, nullptr,
#elif BPNET_NEON_KERNELS
    nullptr, nullptr, nullptr, &isa_neon::kChains,
#else
    nullptr, nullptr, nullptr, nullptr,
#endif
};

// The copies of a shape, by level.
inline const ChainsKernels* const* ChainsCopiesOf(GridBlock block) {
  return block == kGridBlock6x2 ? kChainsTallCopies : kChainsCopies;
}

}  // namespace bpnet::detail
