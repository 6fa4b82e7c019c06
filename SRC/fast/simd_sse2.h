// The vector operations of the sse2 level: two doubles per vector, in SSE2
// instructions. For the chain kernel's sse2 copy (chains_sse2.cpp) and the
// unit functions' baseline copy where the compiler targets SSE2
// (units_batch_baseline.cpp). Included inside the copy's namespace, once
// per copy: no include guard.
#include <immintrin.h>

#include <cstdint>

namespace bpnet::detail {

namespace BPNET_TARGET {
namespace {

constexpr int kVectorBytes = 16;
#include "fast/simd_types.h"
typedef __m128i VI;

// ---- The chain kernel's ----

inline VD Broadcast(const double* p) { return _mm_load1_pd(p); }
inline VI Set(uint64_t x) { return _mm_set1_epi64x(static_cast<int64_t>(x)); }
inline VI And(VI a, VI b) { return _mm_and_si128(a, b); }
inline VI Add64(VI a, VI b) { return _mm_add_epi64(a, b); }
inline VI Add32(VI a, VI b) { return _mm_add_epi32(a, b); }
// The signed 32-bit minimum, from SSE2's compare and logic.
inline VI Min32(VI a, VI b) {
  const VI aGreater = _mm_cmpgt_epi32(a, b);
  return _mm_or_si128(_mm_and_si128(aGreater, b), _mm_andnot_si128(aGreater, a));
}
// Whether any signed 32-bit word of f is below the same word of limit.
inline bool AnyBelow(VI limit, VI f) { return _mm_movemask_epi8(_mm_cmpgt_epi32(limit, f)) != 0; }
template <int n>
inline VI ShiftRight64(VI v) {
  return _mm_srli_epi64(v, n);
}
template <int n>
inline VI ShiftLeft64(VI v) {
  return _mm_slli_epi64(v, n);
}
inline VI Bits(VD v) { return _mm_castpd_si128(v); }
inline VD FromBits(VI v) { return _mm_castsi128_pd(v); }
// RN53(a * b + c) in two roundings: the product of two floats is exact.
inline VD MulAdd(VD a, VD b, VD c) { return a * b + c; }
// Rounded to float (ties to even, subnormal results included) and back.
inline VD ToFloat(VD v) { return _mm_cvtps_pd(_mm_cvtpd_ps(v)); }

// ---- The unit functions' batch kernels' ----

// The lanes' values within [lo, hi] (NaN lanes may come out as anything).
inline VD Clamp(VD x, double lo, double hi) {
  return (VD)_mm_min_pd(_mm_max_pd((__m128d)x, _mm_set1_pd(lo)), _mm_set1_pd(hi));
}
// Bit i set for each lane i whose mask is set.
inline int LaneBits(VL mask) { return _mm_movemask_pd((__m128d)mask); }
// Two floats as doubles, and back.
inline VD Widen(const float* p) {
  return (VD)_mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}
inline void Narrow(VD v, float* p) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(_mm_cvtpd_ps((__m128d)v)));
}
// Lanes (as bits) where a and b round to different floats.
inline int RoundApart(VD a, VD b) {
  const __m128i same = _mm_cmpeq_epi32(_mm_castps_si128(_mm_cvtpd_ps((__m128d)a)),
                                       _mm_castps_si128(_mm_cvtpd_ps((__m128d)b)));
  return ~_mm_movemask_ps(_mm_castsi128_ps(same)) & 0x3;
}
// The first `count` floats (0 < count < two lanes: one), the other lane zero.
inline VD WidenPart(const float* p, int) { return (VD)_mm_cvtps_pd(_mm_load_ss(p)); }
inline void NarrowPart(VD v, float* p, int) { _mm_store_ss(p, _mm_cvtpd_ps((__m128d)v)); }

}  // namespace
}  // namespace BPNET_TARGET

#include "fast/simd_grid_flags.h"

}  // namespace bpnet::detail
