// The unit functions' batch kernels with eight doubles per vector, built with
// AVX-512F (which brings AVX2 and FMA) and with contraction of a * b + c
// into one instruction: only the estimates are computed here, and their
// check makes the bits independent of it.
#define BPNET_TARGET isa_avx512
#include "fast/simd_avx512.h"
#include "fast/units_batch-inl.h"
