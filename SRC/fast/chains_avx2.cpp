// The chain kernel's copy for the avx2 level.
#define BPNET_TARGET isa_avx2
#include "fast/simd_avx2.h"
#include "fast/chains-inl.h"
