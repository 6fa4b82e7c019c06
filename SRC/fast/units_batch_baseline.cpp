// The unit functions' batch kernels with two doubles per vector.
#define BPNET_TARGET isa_baseline
#define BPNET_VECTOR_BYTES 16
#include "fast/units_batch-inl.h"
