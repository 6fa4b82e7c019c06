// The many-lanes iteration's copy for the baseline level: 2 doubles per vector, 2 vectors of lanes.
#define BPNET_TARGET isa_baseline
#define BPNET_MANY_WIDTH 2
#define BPNET_MANY_MOST_WORK 2048
#define BPNET_MANY_VECTORS 2
#include "fast/many_lanes-inl.h"
