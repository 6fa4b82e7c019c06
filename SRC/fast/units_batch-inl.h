// The body of the unit functions' batch kernels, written once with the
// compiler's vector types and compiled once per level: the including file
// defines BPNET_TARGET (the namespace of its copy, see units_batch_targets.h)
// and BPNET_VECTOR_BYTES (16 or 32).
//
// Each element is first estimated in double arithmetic. The estimate's error
// is at most about 2^-50 of the value (the tests measure it), and the exact
// scalar form lies within 2^-61 of the true value. If both ends of the
// interval estimate * (1 +- 2^-44) round to the same float, the exact result
// rounds to that float too, because rounding is monotonic; that float is
// stored. Otherwise, and for elements at the exponential's limits, NaNs and
// anything else unusual, the element is recomputed by the scalar form. So
// the bits never depend on the estimate, the vector width or fused
// multiply-adds; only the speed does.
//
// No include guard: each target includes it once.

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "arith/exp.h"
#include "arith/power_of_two.h"
#include "arith/units.h"
#include "fast/units_batch_targets.h"

#ifndef BPNET_TARGET
#error "define BPNET_TARGET and BPNET_VECTOR_BYTES before including units_batch-inl.h"
#endif
#define UNIT_LANES (BPNET_VECTOR_BYTES / 8)

namespace BPNET_TARGET {

typedef double VD __attribute__((vector_size(8 * UNIT_LANES)));
typedef int64_t VL __attribute__((vector_size(8 * UNIT_LANES)));
typedef uint64_t VU __attribute__((vector_size(8 * UNIT_LANES)));
typedef float VF __attribute__((vector_size(4 * UNIT_LANES)));

constexpr int kLanes = UNIT_LANES;
constexpr double kSlackLow = 1.0 - 0x1p-44;
constexpr double kSlackHigh = 1.0 + 0x1p-44;

// ---- Helpers ----

inline VD Splat(double v) {
  VD r;
  for (int i = 0; i < kLanes; ++i) r[i] = v;
  return r;
}

// NaN lanes may come out as anything; their sums are sent to the scalar form.
inline VD Clamp(VD x, double lo, double hi) {
#if UNIT_LANES == 4 && defined(__AVX2__)
  return (VD)_mm256_min_pd(_mm256_max_pd((__m256d)x, _mm256_set1_pd(lo)), _mm256_set1_pd(hi));
#elif UNIT_LANES == 2 && defined(__SSE2__)
  return (VD)_mm_min_pd(_mm_max_pd((__m128d)x, _mm_set1_pd(lo)), _mm_set1_pd(hi));
#else
  x = x < lo ? Splat(lo) : x;
  return x > hi ? Splat(hi) : x;
#endif
}

// 2^k from k + 0x1.8p52 (k is in the low bits of the sum).
inline VD PowerOfTwo(VD kd) { return (VD)PowerOfTwoBits((VU)kd); }

// Bit i set for each lane i whose mask is set.
inline int LaneBits(VL mask) {
#if UNIT_LANES == 4 && defined(__AVX2__)
  return _mm256_movemask_pd((__m256d)mask);
#elif UNIT_LANES == 2 && defined(__SSE2__)
  return _mm_movemask_pd((__m128d)mask);
#else
  int bits = 0;
  for (int i = 0; i < kLanes; ++i) bits |= (mask[i] != 0) << i;
  return bits;
#endif
}

// ---- The estimates ----

// e^x in double precision for x in [-50, 110]: x = k ln2 + r, |r| <= ln2/2,
// Taylor series to r^12 (truncation below 2^-52), evaluated in Estrin's
// order for a short dependency chain.
template <typename V>
inline V ExpEstimate(V x) {
  const V kd = x * 0x1.71547652b82fep0 + 0x1.8p52;  // log2(e), rounded to an integer
  const V k = kd - 0x1.8p52;
  const V r = (x - k * 0x1.62e42fee00000p-1) - k * 0x1.a39ef35793c76p-33;  // ln2 in two parts
  const V r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
  const V a0 = r + 1.0;
  const V a1 = r * 0x1.5555555555555p-3 + 0x1p-1;
  const V a2 = r * 0x1.1111111111111p-7 + 0x1.5555555555555p-5;
  const V a3 = r * 0x1.a01a01a01a01ap-13 + 0x1.6c16c16c16c17p-10;
  const V a4 = r * 0x1.71de3a556c734p-19 + 0x1.a01a01a01a01ap-16;
  const V a5 = r * 0x1.ae64567f544e4p-26 + 0x1.27e4fb7789f5cp-22;
  const V b0 = a1 * r2 + a0, b1 = a3 * r2 + a2, b2 = a5 * r2 + a4;
  const V c0 = b1 * r4 + b0, c1 = r4 * 0x1.1eed8eff8d898p-29 + b2;
  return (c1 * r8 + c0) * PowerOfTwo(kd);
}

// 1 / (e^-sum + 1). Beyond the clamps the result is 1.0 or 0.0 whatever the
// exact sum; sums at the overflow limit (and NaN) are left to the scalar form.
template <typename V>
inline V SigmoidEstimate(V sum) {
  return 1.0 / (ExpEstimate(Clamp(-sum, -50.0, 110.0)) + 1.0);
}

template <typename V>
inline V OutputDeltaEstimate(V target, V out) {
  return ((target - out) * out) * (1.0 - out);
}

template <typename V>
inline V HiddenDeltaEstimate(V out, V sum) {
  return (out * sum) * (1.0 - out);
}

// ---- The check ----

// Conversions between a vector of doubles and one of floats. The compiler's
// generic conversion splits them into pieces; these are single instructions.
inline VD Widen(const float* p) {
#if UNIT_LANES == 4 && defined(__AVX2__)
  return (VD)_mm256_cvtps_pd(_mm_loadu_ps(p));
#elif UNIT_LANES == 2 && defined(__SSE2__)
  return (VD)_mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
#else
  VF v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_convertvector(v, VD);
#endif
}

inline void Narrow(VD v, float* p) {
#if UNIT_LANES == 4 && defined(__AVX2__)
  _mm_storeu_ps(p, _mm256_cvtpd_ps((__m256d)v));
#elif UNIT_LANES == 2 && defined(__SSE2__)
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(_mm_cvtpd_ps((__m128d)v)));
#else
  const VF f = __builtin_convertvector(v, VF);
  std::memcpy(p, &f, sizeof f);
#endif
}

// v rounded to float and back (for instruction sets without their own form).
inline VD ThroughFloat(VD v) { return __builtin_convertvector(__builtin_convertvector(v, VF), VD); }

// Lanes (as bits) whose interval ends round to different floats, or whose
// estimate is not finite. The two roundings are compared as floats.
inline int Undecided(VD estimate) {
  const int notFinite = LaneBits(!(estimate - estimate == 0.0));
#if UNIT_LANES == 4 && defined(__AVX2__)
  const __m128 low = _mm256_cvtpd_ps((__m256d)(estimate * kSlackLow));
  const __m128 high = _mm256_cvtpd_ps((__m256d)(estimate * kSlackHigh));
  const __m128i same = _mm_cmpeq_epi32(_mm_castps_si128(low), _mm_castps_si128(high));
  return notFinite | (~_mm_movemask_ps(_mm_castsi128_ps(same)) & 0xF);
#elif UNIT_LANES == 2 && defined(__SSE2__)
  const __m128 low = _mm_cvtpd_ps((__m128d)(estimate * kSlackLow));
  const __m128 high = _mm_cvtpd_ps((__m128d)(estimate * kSlackHigh));
  const __m128i same = _mm_cmpeq_epi32(_mm_castps_si128(low), _mm_castps_si128(high));
  return notFinite | (~_mm_movemask_ps(_mm_castsi128_ps(same)) & 0x3);
#else
  return notFinite |
         LaneBits(ThroughFloat(estimate * kSlackLow) != ThroughFloat(estimate * kSlackHigh));
#endif
}

inline VD Load(const float* p) { return Widen(p); }
inline void Store(float* p, VD v) { Narrow(v, p); }

// The first `count` floats (0 < count < kLanes), the other lanes zero.
inline VD LoadPart(const float* p, int count) {
#if UNIT_LANES == 4 && defined(__AVX2__)
  // Plain narrow loads: masked loads are slow on some CPUs.
  __m128 v = count == 1 ? _mm_load_ss(p)
                        : _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  if (count == 3) v = _mm_movelh_ps(v, _mm_load_ss(p + 2));
  return (VD)_mm256_cvtps_pd(v);
#elif UNIT_LANES == 2 && defined(__SSE2__)
  (void)count;  // always 1
  return (VD)_mm_cvtps_pd(_mm_load_ss(p));
#else
  float buf[kLanes] = {};
  for (int i = 0; i < count; ++i) buf[i] = p[i];
  return Widen(buf);
#endif
}

inline void StorePart(float* p, VD v, int count) {
#if UNIT_LANES == 4 && defined(__AVX2__)
  const __m128 f = _mm256_cvtpd_ps((__m256d)v);
  if (count == 1) {
    _mm_store_ss(p, f);
    return;
  }
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(f));
  if (count == 3) _mm_store_ss(p + 2, _mm_movehl_ps(f, f));
#elif UNIT_LANES == 2 && defined(__SSE2__)
  (void)count;
  _mm_store_ss(p, _mm_cvtpd_ps((__m128d)v));
#else
  for (int i = 0; i < count; ++i) p[i] = static_cast<float>(v[i]);
#endif
}

// ---- The kernels ----

// Runs `estimate` over the arrays a vector at a time (the last one partly
// filled), stores the decided lanes and gives the others to `exact`.
// b may be null; out may be a or b.
template <typename Estimate, typename Exact>
inline void RunKernel(const float* a, const float* b, float* out, int n, Estimate estimate,
                      Exact exact) {
  for (int k = 0; k < n; k += kLanes) {
    const int count = n - k < kLanes ? n - k : kLanes;
    const bool full = count == kLanes;
    const VD va = full ? Load(a + k) : LoadPart(a + k, count);
    const VD vb = b == nullptr ? VD{} : full ? Load(b + k) : LoadPart(b + k, count);
    VL special;
    const VD e = estimate(va, vb, &special);
    const int redo = LaneBits(special) | Undecided(e);
    if (redo == 0) {  // (the zero lanes of a part-filled vector are always decided)
      if (full)
        Store(out + k, e);
      else
        StorePart(out + k, e, count);
      continue;
    }
    for (int i = 0; i < count; ++i)
      out[k + i] = (redo >> i & 1) == 0
                       ? static_cast<float>(e[i])
                       : exact(static_cast<float>(va[i]), static_cast<float>(vb[i]));
  }
}

constexpr double kOverflowSum = -kExpOverflowLimit;

void SigmoidBatch(const float* sum, float* out, int n) {
  RunKernel(
      sum, nullptr, out, n,
      [](VD s, VD, VL* special) {
        *special = !(s > kOverflowSum);  // the limit and NaN: the scalar form reports them
        return SigmoidEstimate(s);
      },
      [](float s, float) { return Sigmoid(s); });
}

void OutputDeltaBatch(const float* target, const float* out, float* delta, int n) {
  RunKernel(
      target, out, delta, n,
      [](VD t, VD o, VL* special) {
        *special = VL{};
        return OutputDeltaEstimate(t, o);
      },
      [](float t, float o) { return OutputDelta(t, o); });
}

void HiddenDeltaBatch(const float* out, const float* sum, float* delta, int n) {
  RunKernel(
      out, sum, delta, n,
      [](VD o, VD s, VL* special) {
        *special = VL{};
        return HiddenDeltaEstimate(o, s);
      },
      [](float o, float s) { return HiddenDelta(o, s); });
}

void SigmoidEstimateBatch(const float* sum, double* estimate, int n) {
  for (int k = 0; k < n; k += kLanes) {
    const int count = n - k < kLanes ? n - k : kLanes;
    const VD e = SigmoidEstimate(count == kLanes ? Load(sum + k) : LoadPart(sum + k, count));
    for (int i = 0; i < count; ++i) estimate[k + i] = e[i];
  }
}

const UnitsKernels kUnits = {SigmoidBatch, OutputDeltaBatch, HiddenDeltaBatch, SigmoidEstimateBatch};

}  // namespace BPNET_TARGET

#undef UNIT_LANES
