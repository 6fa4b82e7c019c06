// The chain kernel's copy for ARM64's vector unit (the neon level).
#define BPNET_TARGET isa_neon
#include "fast/simd_neon.h"
#include "fast/chains-inl.h"
