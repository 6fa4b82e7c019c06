// The chain kernel's copies for the avx512 level, narrow jobs in float
// lanes: the grid step in blocks of 4 rows, and in blocks of 6 (sys/cpu.h,
// GridBlock, says where each is used).
#define BPNET_TARGET isa_avx512
#include "fast/simd_avx512.h"
#include "fast/chains-inl.h"
#include "fast/chains_float-inl.h"

namespace bpnet::detail {

const ChainsKernels isa_avx512::kChains = {L, ChainsRun<4>, LS, NarrowFloatChainsRun, 4, MagnitudesAddRun};
const ChainsKernels isa_avx512::kChainsTall = {L, ChainsRun<6>, LS, NarrowFloatChainsRun, 6, MagnitudesAddRun};

}  // namespace bpnet::detail
