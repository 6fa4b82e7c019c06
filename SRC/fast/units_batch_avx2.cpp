// The unit functions' batch kernels with four doubles per vector, built with
// AVX2 and FMA and with contraction of a * b + c into one instruction: only
// the estimates are computed here, and their check makes the bits
// independent of it.
#define BPNET_TARGET isa_avx2
#include "fast/simd_avx2.h"

namespace bpnet::detail {
namespace BPNET_TARGET {
namespace {

// Lanes (as bits) not above `limit`, NaN included.
inline int LanesNotAbove(VD v, double limit) {
  return _mm256_movemask_pd(_mm256_cmp_pd((__m256d)v, _mm256_set1_pd(limit), _CMP_NGT_UQ));
}

// The logistic's check on an estimate's bits (units_batch-inl.h), as the
// avx512 copy's (units_batch_avx512.cpp): undecided within 2^9 units in the
// last place of a float midpoint. The bits compared are below 2^63, so the
// signed comparisons AVX2 has will do. (The error terms keep the interval
// check here: the one on their bits, with its range test, was no faster.)
inline int NearMidpoint(__m256i bits) {
  const __m256i below = _mm256_and_si256(_mm256_add_epi64(bits, _mm256_set1_epi64x((1 << 9) - (1 << 28))),
                                         _mm256_set1_epi64x((1 << 29) - 1));
  return _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(_mm256_set1_epi64x(2 << 9 | 1), below)));
}

// The logistic's: *unusual gets the lanes below 2^-126.
inline int SigmoidRoundsNear(VD estimate, int* unusual) {
  *unusual = _mm256_movemask_pd(_mm256_cmp_pd((__m256d)estimate, _mm256_set1_pd(0x1p-126), _CMP_LT_OQ));
  return NearMidpoint(_mm256_castpd_si256((__m256d)estimate));
}

}  // namespace
}  // namespace BPNET_TARGET
}  // namespace bpnet::detail

#define BPNET_UNITS_BITS_CHECK 1
#include "fast/units_batch-inl.h"
