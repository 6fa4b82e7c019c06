// The chain kernel's copy for the avx512 level.
#define BPNET_TARGET isa_avx512
#include "fast/simd_avx512.h"
#include "fast/chains-inl.h"
