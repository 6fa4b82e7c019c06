// The chain kernel for the avx512 instruction set.
#define BPNET_TARGET isa_avx512
#define BPNET_VECTOR_BYTES 64
#include "fast/chains-inl.h"
