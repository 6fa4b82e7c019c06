// The unit functions' batch kernels with two doubles per vector: in SSE2
// where the compiler targets it (every x86-64, and 32-bit x86 as built
// here), else in the compiler's own vector operations.
#define BPNET_TARGET isa_baseline
#if defined(__SSE2__)
#include "fast/simd_sse2.h"
#else
#include "fast/simd_plain.h"
#endif
#include "fast/units_batch-inl.h"
