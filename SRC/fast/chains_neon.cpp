// The chain kernel for ARM64's vector unit, two doubles per vector, written
// in the compiler's own vector operations.
#define BPNET_TARGET isa_neon
#define BPNET_VECTOR_BYTES 16
#define BPNET_PLAIN_VECTORS 1
#include "fast/chains-inl.h"
