// The exponential's double-double evaluation with exact products by fused
// multiply-add (built with FMA enabled, contraction still off).
#include "arith/exp_parts.h"

#define BPNET_TARGET isa_fma
#include "arith/exp_parts-inl.h"
