// The vector operations of the avx2 level: four doubles per vector, in AVX2
// instructions with fused multiply-add. For the chain kernel's avx2 copy
// (chains_avx2.cpp) and the unit functions' (units_batch_avx2.cpp).
// Included inside the copy's namespace, once per copy: no include guard.
#include <immintrin.h>

#include <cstdint>

namespace bpnet::detail {

namespace BPNET_TARGET {
namespace {

constexpr int kVectorBytes = 32;
#include "fast/simd_types.h"
typedef __m256i VI;

// ---- The chain kernel's ----

inline VD Broadcast(const double* p) { return _mm256_broadcast_sd(p); }
inline VI Set(uint64_t x) { return _mm256_set1_epi64x(static_cast<int64_t>(x)); }
inline VI And(VI a, VI b) { return _mm256_and_si256(a, b); }
inline VI Add64(VI a, VI b) { return _mm256_add_epi64(a, b); }
inline VI Add32(VI a, VI b) { return _mm256_add_epi32(a, b); }
inline VI Min32(VI a, VI b) { return _mm256_min_epi32(a, b); }
// Whether any signed 32-bit word of f is below the same word of limit.
inline bool AnyBelow(VI limit, VI f) {
  const VI below = _mm256_cmpgt_epi32(limit, f);
  return !_mm256_testz_si256(below, below);
}
template <int n>
inline VI ShiftRight64(VI v) {
  return _mm256_srli_epi64(v, n);
}
template <int n>
inline VI ShiftLeft64(VI v) {
  return _mm256_slli_epi64(v, n);
}
inline VI Bits(VD v) { return _mm256_castpd_si256(v); }
inline VD FromBits(VI v) { return _mm256_castsi256_pd(v); }
// RN53(a * b + c); a * b of two floats is exact, so fused and unfused agree.
inline VD MulAdd(VD a, VD b, VD c) { return _mm256_fmadd_pd(a, b, c); }
// Rounded to float (ties to even, subnormal results included) and back.
inline VD ToFloat(VD v) { return _mm256_cvtps_pd(_mm256_cvtpd_ps(v)); }

// ---- The chain kernel's float lanes (chains_float-inl.h) ----

constexpr int kFloatLanes = 8;
inline VS BroadcastS(const float* p) { return (VS)_mm256_broadcast_ss(p); }
// RN24(a * b + c), the product exact inside the one rounding.
inline VS MulAddS(VS a, VS b, VS c) { return (VS)_mm256_fmadd_ps((__m256)a, (__m256)b, (__m256)c); }
inline VI BitsS(VS v) { return _mm256_castps_si256((__m256)v); }

// ---- The unit functions' batch kernels' ----

// The lanes' values within [lo, hi] (NaN lanes may come out as anything).
inline VD Clamp(VD x, double lo, double hi) {
  return (VD)_mm256_min_pd(_mm256_max_pd((__m256d)x, _mm256_set1_pd(lo)), _mm256_set1_pd(hi));
}
// Bit i set for each lane i whose mask is set.
inline int LaneBits(VL mask) { return _mm256_movemask_pd((__m256d)mask); }
// Four floats as doubles, and back.
inline VD Widen(const float* p) { return (VD)_mm256_cvtps_pd(_mm_loadu_ps(p)); }
inline void Narrow(VD v, float* p) { _mm_storeu_ps(p, _mm256_cvtpd_ps((__m256d)v)); }
// Lanes (as bits) where a and b round to different floats.
inline int RoundApart(VD a, VD b) {
  const __m128i same = _mm_cmpeq_epi32(_mm_castps_si128(_mm256_cvtpd_ps((__m256d)a)),
                                       _mm_castps_si128(_mm256_cvtpd_ps((__m256d)b)));
  return ~_mm_movemask_ps(_mm_castsi128_ps(same)) & 0xF;
}
// The first `count` floats (0 < count < 4), the other lanes zero; plain
// narrow loads and stores (masked ones are slow on some CPUs).
inline VD WidenPart(const float* p, int count) {
  __m128 v = count == 1 ? _mm_load_ss(p)
                        : _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  if (count == 3) v = _mm_movelh_ps(v, _mm_load_ss(p + 2));
  return (VD)_mm256_cvtps_pd(v);
}
inline void NarrowPart(VD v, float* p, int count) {
  const __m128 f = _mm256_cvtpd_ps((__m256d)v);
  if (count == 1) {
    _mm_store_ss(p, f);
    return;
  }
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(f));
  if (count == 3) _mm_store_ss(p + 2, _mm_movehl_ps(f, f));
}

}  // namespace
}  // namespace BPNET_TARGET

#include "fast/simd_grid_flags.h"

}  // namespace bpnet::detail
