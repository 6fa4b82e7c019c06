// The chain kernel's copy for the sse2 level.
#define BPNET_TARGET isa_sse2
#include "fast/simd_sse2.h"
#include "fast/chains-inl.h"
