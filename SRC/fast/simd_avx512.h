// The vector operations of the avx512 level: eight doubles per vector, in
// AVX-512F instructions. For the chain kernel's avx512 copy
// (chains_avx512.cpp) and the unit functions' (units_batch_avx512.cpp).
// Included inside the copy's namespace, once per copy: no include guard.
#include <immintrin.h>

#include <cstdint>

namespace bpnet::detail {

namespace BPNET_TARGET {
namespace {

constexpr int kVectorBytes = 64;
#include "fast/simd_types.h"
typedef __m512i VI;

// ---- The chain kernel's ----

inline VD Broadcast(const double* p) { return _mm512_set1_pd(*p); }
inline VI Set(uint64_t x) { return _mm512_set1_epi64(static_cast<int64_t>(x)); }
inline VI And(VI a, VI b) { return _mm512_and_si512(a, b); }
inline VI Add64(VI a, VI b) { return _mm512_add_epi64(a, b); }
inline VI Add32(VI a, VI b) { return _mm512_add_epi32(a, b); }
inline VI Min32(VI a, VI b) { return _mm512_min_epi32(a, b); }
// Whether any signed 32-bit word of f is below the same word of limit.
inline bool AnyBelow(VI limit, VI f) { return _mm512_cmpgt_epi32_mask(limit, f) != 0; }
template <int n>
inline VI ShiftRight64(VI v) {
  return _mm512_srli_epi64(v, static_cast<unsigned>(n));
}
template <int n>
inline VI ShiftLeft64(VI v) {
  return _mm512_slli_epi64(v, static_cast<unsigned>(n));
}
inline VI Bits(VD v) { return _mm512_castpd_si512(v); }
inline VD FromBits(VI v) { return _mm512_castsi512_pd(v); }
// RN53(a * b + c); a * b of two floats is exact, so fused and unfused agree.
inline VD MulAdd(VD a, VD b, VD c) { return _mm512_fmadd_pd(a, b, c); }
// Rounded to float (ties to even, subnormal results included) and back.
inline VD ToFloat(VD v) { return _mm512_cvtps_pd(_mm512_cvtpd_ps(v)); }

// The grid step's flags in mask registers (chains-inl.h): one bit per lane,
// cleared once a step's sum lay halfway between two floats. The sum's bits
// plus half a float ulp, which the rounding adds anyway, have their 29 bits
// below float precision all 0 exactly then (a sum on a float has 1
// followed by 28 zeros there after the addition, any other something else
// not 0), and one masked test clears those lanes: four operations per step
// (the multiply-add, the rounding's addition and its mask, the test).
typedef __mmask8 GridFlags;
constexpr bool kGridFlagsByRow = true;  // a mask per row of a block: its chain of tests stays short
inline GridFlags GridFlagsNone() { return 0xff; }
inline GridFlags GridFlagMidpoints(GridFlags flags, VI /*sumBits*/, VI roundingBits) {
  return _mm512_mask_test_epi64_mask(flags, roundingBits, _mm512_set1_epi64(0x1fffffff));
}
// The same for a mixed job's step (chains-inl.h): cleared where the sum's
// bits, masked, are those of a midpoint (a mask of 0, a narrow product,
// never is).
inline GridFlags GridFlagMidpointsWhere(GridFlags flags, VI maskedSumBits, VI halfUlp) {
  return _mm512_mask_cmpneq_epi64_mask(flags, maskedSumBits, halfUlp);
}
inline GridFlags GridFlagsMerge(GridFlags a, GridFlags b) { return a & b; }
// base plus one in the lanes where bits has the bit of `bit` set (one: 1
// in each lane), by a masked addition.
inline VI AddOneWhere(VI base, VI bits, VI bit, VI one) {
  return _mm512_mask_add_epi64(base, _mm512_test_epi64_mask(bits, bit), base, one);
}
inline bool GridFlagged(GridFlags flags) { return flags != 0xff; }

// ---- The chain kernel's float lanes (chains_float-inl.h) ----

constexpr int kFloatLanes = 16;
inline VS BroadcastS(const float* p) { return (VS)_mm512_set1_ps(*p); }
// RN24(a * b + c), the product exact inside the one rounding.
inline VS MulAddS(VS a, VS b, VS c) { return (VS)_mm512_fmadd_ps((__m512)a, (__m512)b, (__m512)c); }
inline VI BitsS(VS v) { return _mm512_castps_si512((__m512)v); }

// ---- The unit functions' batch kernels' ----

// The lanes' values within [lo, hi] (NaN lanes may come out as anything).
inline VD Clamp(VD x, double lo, double hi) {
  return (VD)_mm512_min_pd(_mm512_max_pd((__m512d)x, _mm512_set1_pd(lo)), _mm512_set1_pd(hi));
}
// Bit i set for each lane i whose mask is set.
inline int LaneBits(VL mask) { return _mm512_test_epi64_mask((__m512i)mask, (__m512i)mask); }
// Eight floats as doubles, and back.
inline VD Widen(const float* p) { return (VD)_mm512_cvtps_pd(_mm256_loadu_ps(p)); }
inline void Narrow(VD v, float* p) { _mm256_storeu_ps(p, _mm512_cvtpd_ps((__m512d)v)); }
// Lanes (as bits) where a and b round to different floats (the floats
// compared as bits, in the low half of a vector whose high half is zero).
inline int RoundApart(VD a, VD b) {
  const __m512i fa = _mm512_zextsi256_si512(_mm256_castps_si256(_mm512_cvtpd_ps((__m512d)a)));
  const __m512i fb = _mm512_zextsi256_si512(_mm256_castps_si256(_mm512_cvtpd_ps((__m512d)b)));
  return _mm512_cmpneq_epi32_mask(fa, fb);
}
// The first `count` floats (0 < count < 8), the other lanes zero: masked
// loads and stores, which touch no memory beyond the count.
inline VD WidenPart(const float* p, int count) {
  const __mmask16 lanes = static_cast<__mmask16>((1u << count) - 1);
  return (VD)_mm512_cvtps_pd(_mm512_castps512_ps256(_mm512_maskz_loadu_ps(lanes, p)));
}
inline void NarrowPart(VD v, float* p, int count) {
  const __mmask16 lanes = static_cast<__mmask16>((1u << count) - 1);
  _mm512_mask_storeu_ps(p, lanes, _mm512_zextps256_ps512(_mm512_cvtpd_ps((__m512d)v)));
}

}  // namespace
}  // namespace BPNET_TARGET

}  // namespace bpnet::detail
