// The unit functions' batch kernels with eight doubles per vector, built with
// AVX-512F (which brings AVX2 and FMA) and with contraction of a * b + c
// into one instruction: only the estimates are computed here, and their
// check makes the bits independent of it.
#define BPNET_TARGET isa_avx512
#include "fast/simd_avx512.h"

namespace bpnet::detail {
namespace BPNET_TARGET {
namespace {

// 2^(j/16) for j = 0..15, each the double nearest.
alignas(64) constexpr double kExp2Sixteenths[16] = {
    0x1.0000000000000p+0, 0x1.0b5586cf9890fp+0, 0x1.172b83c7d517bp+0, 0x1.2387a6e756238p+0,
    0x1.306fe0a31b715p+0, 0x1.3dea64c123422p+0, 0x1.4bfdad5362a27p+0, 0x1.5ab07dd485429p+0,
    0x1.6a09e667f3bcdp+0, 0x1.7a11473eb0187p+0, 0x1.8ace5422aa0dbp+0, 0x1.9c49182a3f090p+0,
    0x1.ae89f995ad3adp+0, 0x1.c199bdd85529cp+0, 0x1.d5818dcfba487p+0, 0x1.ea4afa2a490dap+0,
};

// The table's entry for the low 4 bits of each lane, from two registers.
inline VD ExpTable16(VU index) {
  return (VD)_mm512_permutex2var_pd(_mm512_load_pd(kExp2Sixteenths), (__m512i)index,
                                    _mm512_load_pd(kExp2Sixteenths + 8));
}

// Lanes (as bits) not above `limit`, NaN included, in one comparison.
inline int LanesNotAbove(VD v, double limit) {
  return _mm512_cmp_pd_mask((__m512d)v, _mm512_set1_pd(limit), _CMP_NGT_UQ);
}

// The logistic's check on an estimate's bits (units_batch-inl.h): for an
// estimate of a normal float, its rounding depends only on the 29 bits below
// float precision, 2^28 at a midpoint between two floats; lanes within 2^9
// units in the last place of one (at least 2^-44 of the value, the interval
// check's slack) are undecided. *unusual gets the lanes below 2^-126, which
// need the interval check (the estimates are at most 1).
inline int SigmoidRoundsNear(VD estimate, int* unusual) {
  const __m512i bits = _mm512_castpd_si512((__m512d)estimate);
  const __m512i below = _mm512_and_si512(_mm512_add_epi64(bits, _mm512_set1_epi64((1 << 9) - (1 << 28))),
                                         _mm512_set1_epi64((1 << 29) - 1));
  *unusual = _mm512_cmp_pd_mask((__m512d)estimate, _mm512_set1_pd(0x1p-126), _CMP_LT_OQ);
  return _mm512_cmplt_epu64_mask(below, _mm512_set1_epi64(2 << 9 | 1));
}

// The same for the error terms' estimates, of any value: *unusual gets the
// lanes whose magnitude is not in [2^-126, 2^127) (zero, subnormal floats,
// float overflow, infinities and NaN).
inline int RoundsNear(VD estimate, int* unusual) {
  const __m512i bits = _mm512_castpd_si512((__m512d)estimate);
  const __m512i magnitude = _mm512_and_si512(bits, _mm512_set1_epi64(INT64_MAX));
  *unusual = _mm512_cmpge_epu64_mask(_mm512_sub_epi64(magnitude, _mm512_set1_epi64(0x3810000000000000)),
                                     _mm512_set1_epi64(0x47e0000000000000 - 0x3810000000000000));
  const __m512i below = _mm512_and_si512(_mm512_add_epi64(bits, _mm512_set1_epi64((1 << 9) - (1 << 28))),
                                         _mm512_set1_epi64((1 << 29) - 1));
  return _mm512_cmplt_epu64_mask(below, _mm512_set1_epi64(2 << 9 | 1));
}

}  // namespace
}  // namespace BPNET_TARGET
}  // namespace bpnet::detail

#define BPNET_UNITS_EXP_TABLE 1
#define BPNET_UNITS_BITS_CHECK 1
#define BPNET_UNITS_TERMS_BITS_CHECK 1
#include "fast/units_batch-inl.h"
