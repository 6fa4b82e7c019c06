// The chain kernel for the avx2 instruction set.
#define BPNET_TARGET isa_avx2
#define BPNET_VECTOR_BYTES 32
#include "fast/chains-inl.h"
