// The chain kernel's copy for ARM64's vector unit (the neon level; narrow
// jobs run in the double step).
#define BPNET_TARGET isa_neon
#include "fast/simd_neon.h"
#include "fast/chains-inl.h"

namespace bpnet::detail {

const ChainsKernels isa_neon::kChains = {L, ChainsRun<4>, 0, nullptr, 4, MagnitudesAddRun};

}  // namespace bpnet::detail
