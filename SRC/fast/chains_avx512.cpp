// The chain kernel's copy for the avx512 level, narrow jobs in float lanes.
#define BPNET_TARGET isa_avx512
#include "fast/simd_avx512.h"
#include "fast/chains-inl.h"
#include "fast/chains_float-inl.h"

namespace bpnet::detail {

const ChainsKernels isa_avx512::kChains = {L, ChainsRun, LS, NarrowFloatChainsRun};

}  // namespace bpnet::detail
