// The many-lanes iteration's copy for the avx2 level: 4 doubles per vector, 2 vectors of lanes.
#define BPNET_TARGET isa_avx2
#define BPNET_MANY_WIDTH 4
#define BPNET_MANY_VECTORS 2
#include "fast/many_lanes-inl.h"
