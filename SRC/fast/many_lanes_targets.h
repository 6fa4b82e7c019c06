// The many-lanes iteration's copies, one per level that has its own, each
// compiled from many_lanes-inl.h by many_lanes_<level>.cpp with that level's
// flags; many_lanes.cpp chooses among them (sys/cpu_dispatch.h). The
// baseline copy is plain vector code of two doubles (SSE2 on x86-64, the
// vector unit on ARM64, whatever the compiler makes of it elsewhere).
#pragma once

#include "fast/many_lanes.h"
#include "sys/cpu.h"

namespace bpnet::detail {

namespace isa_baseline {
extern const ManyLanesKernels kManyLanes;
}
namespace isa_avx2 {
extern const ManyLanesKernels kManyLanes;
}
namespace isa_avx512 {
extern const ManyLanesKernels kManyLanes;
}

// This build's copies by level.
inline constexpr const ManyLanesKernels* kManyLanesCopies[kSimdLevelCount] = {
    &isa_baseline::kManyLanes,
#if BPNET_X86_KERNELS
    nullptr, &isa_avx2::kManyLanes, &isa_avx512::kManyLanes, nullptr,
#else
    nullptr, nullptr, nullptr, nullptr,
#endif
};

}  // namespace bpnet::detail
