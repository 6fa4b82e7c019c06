// The many-lanes iteration's copy for the avx512 level: 8 doubles per vector, 2 vectors of lanes.
#define BPNET_TARGET isa_avx512
#define BPNET_MANY_WIDTH 8
#define BPNET_MANY_VECTORS 2
#include "fast/many_lanes-inl.h"
