// The many-lanes iteration's copy for the avx2 level: 4 doubles per vector, 4 vectors of lanes.
#include <immintrin.h>

#define BPNET_TARGET isa_avx2
#define BPNET_MANY_WIDTH 4
#define BPNET_MANY_MOST_WORK 4096
#define BPNET_MANY_VECTORS 4
#define BPNET_MANY_WIDE(v) _mm256_cvtps_pd((__m128)(v))
#define BPNET_MANY_NARROW(v) (VF) _mm256_cvtpd_ps((__m256d)(v))
#include "fast/many_lanes-inl.h"
