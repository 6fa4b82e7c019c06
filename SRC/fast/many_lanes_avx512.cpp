// The many-lanes iteration's copy for the avx512 level: 8 doubles per vector, 4 vectors of lanes.
#include <immintrin.h>

#define BPNET_TARGET isa_avx512
#define BPNET_MANY_WIDTH 8
#define BPNET_MANY_MOST_WORK 8192
#define BPNET_MANY_VECTORS 4
#define BPNET_MANY_WIDE(v) _mm512_cvtps_pd((__m256)(v))
#define BPNET_MANY_NARROW(v) (VF) _mm512_cvtpd_ps((__m512d)(v))
#include "fast/many_lanes-inl.h"
