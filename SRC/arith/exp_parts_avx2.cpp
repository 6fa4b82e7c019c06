// The exponential's double-double evaluation with exact products by fused
// multiply-add (built for AVX2 and FMA, contraction still off).
#include "arith/exp_parts.h"

#define BPNET_TARGET isa_avx2
#include "arith/exp_parts-inl.h"
