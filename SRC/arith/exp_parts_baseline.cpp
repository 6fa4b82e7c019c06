// The exponential's double-double evaluation with exact products by
// splitting (no fused multiply-add).
#include "arith/exp_parts.h"

#define BPNET_TARGET isa_baseline
#include "arith/exp_parts-inl.h"
