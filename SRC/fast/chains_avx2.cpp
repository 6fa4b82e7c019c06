// The chain kernel's copy for the avx2 level, narrow jobs in float lanes.
#define BPNET_TARGET isa_avx2
#include "fast/simd_avx2.h"
#include "fast/chains-inl.h"
#include "fast/chains_float-inl.h"

namespace bpnet::detail {

const ChainsKernels isa_avx2::kChains = {L, ChainsRun<4>, LS, NarrowFloatChainsRun, 4, MagnitudesAddRun};

}  // namespace bpnet::detail
