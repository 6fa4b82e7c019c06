// The chain kernel's copy for the sse2 level (no float fused multiply-add:
// narrow jobs run in the double step).
#define BPNET_TARGET isa_sse2
#include "fast/simd_sse2.h"
#include "fast/chains-inl.h"

namespace bpnet::detail {

const ChainsKernels isa_sse2::kChains = {L, ChainsRun<4>, 0, nullptr, 4, MagnitudesAddRun};

}  // namespace bpnet::detail
