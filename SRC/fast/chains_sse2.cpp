// The chain kernel for the sse2 instruction set.
#define BPNET_TARGET isa_sse2
#define BPNET_VECTOR_BYTES 16
#include "fast/chains-inl.h"
