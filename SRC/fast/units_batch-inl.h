// The body of the unit functions' batch kernels, written once with the
// compiler's vector types and compiled once per level: the including file
// defines BPNET_TARGET (the namespace of its copy, see units_batch_targets.h).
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
// No include guard: each copy includes it once, after its level's vector
// operations (simd_<level>.h: the types VD, VL, VU and the conversions,
// clamps and lane masks below).

#include <cstdint>
#include <cstring>

#include "arith/exp.h"
#include "arith/power_of_two.h"
#include "arith/units.h"
#include "fast/units_batch_targets.h"

#ifndef BPNET_TARGET
#error "define BPNET_TARGET and include the level's simd_*.h before units_batch-inl.h"
#endif

namespace bpnet::detail {

namespace BPNET_TARGET {

constexpr int kLanes = kVectorBytes / 8;
constexpr double kSlackLow = 1.0 - 0x1p-44;
constexpr double kSlackHigh = 1.0 + 0x1p-44;

// ---- Helpers ----

inline VD Splat(double v) {
  VD r;
  for (int i = 0; i < kLanes; ++i) r[i] = v;
  return r;
}

// 2^k from k + 0x1.8p52 (k is in the low bits of the sum).
inline VD PowerOfTwo(VD kd) { return (VD)PowerOfTwoBits((VU)kd); }

// ---- The estimates ----

// e^x in double precision for x in [-50, 110]: x = k ln2 + r, |r| <= ln2/2,
// Taylor series to r^12 (truncation below 2^-52), evaluated in Estrin's
// order for a short dependency chain.
#if !BPNET_UNITS_EXP_TABLE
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
#endif

#if BPNET_UNITS_EXP_TABLE
// The same with a table of 2^(j/16), for levels that can look up sixteen
// doubles in registers (ExpTable16, defined by the level's copy): x =
// (16 k + j) ln2/16 + r, |r| <= ln2/32, and e^r by its Taylor series to r^6
// (truncation below 2^-50). Half the operations of the form above.
inline VD ExpEstimate(VD x) {
  const VD kd = x * 0x1.71547652b82fep4 + 0x1.8p52;  // 16 log2(e), rounded to an integer
  const VD k = kd - 0x1.8p52;
  const VD r = (x - k * 0x1.62e42fee00000p-5) - k * 0x1.a39ef35793c76p-37;  // ln2/16 in two parts
  const VD r2 = r * r, r4 = r2 * r2;
  const VD a0 = r + 1.0;
  const VD a1 = r * 0x1.5555555555555p-3 + 0x1p-1;
  const VD a2 = r * 0x1.1111111111111p-7 + 0x1.5555555555555p-5;
  const VD b0 = a1 * r2 + a0, b1 = r2 * 0x1.6c16c16c16c17p-10 + a2;
  // The low 4 bits of kd's bits are j; the bits above them, shifted into the
  // exponent field, add 2^k's integer part (k + 0x1.8p52 is a multiple of 16
  // plus j, so the shift gives floor(k / 16) in the low bits).
  const VU kb = (VU)kd;
  const VD scale = (VD)((VU)ExpTable16(kb) + ((kb >> 4) << 52));
  return (b1 * r4 + b0) * scale;
}
#endif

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

// Lanes (as bits) not above `limit`, NaN included.
inline int NotAbove(VD v, double limit) {
#if BPNET_UNITS_BITS_CHECK
  return LanesNotAbove(v, limit);
#else
  return LaneBits(!(v > limit));
#endif
}

// Lanes (as bits) whose interval ends round to different floats, or whose
// estimate is not finite; where the level has a cheaper check on the
// estimate's bits (RoundsNear, for estimates of normal floats), that one
// first.
inline int Undecided(VD estimate) {
#if BPNET_UNITS_TERMS_BITS_CHECK
  int unusual;
  const int near = RoundsNear(estimate, &unusual);
  if (unusual == 0) return near;
#endif
  return LaneBits(!(estimate - estimate == 0.0)) | RoundApart(estimate * kSlackLow, estimate * kSlackHigh);
}

// The same for the logistic's estimates, which are finite wherever the sum
// is not left to the scalar form (they lie in [0, 1]): the interval check
// alone, or the level's cheaper one on the estimate's bits where it has one
// (SigmoidRoundsNear, for the estimates of normal floats).
inline int SigmoidUndecided(VD estimate) {
#if BPNET_UNITS_BITS_CHECK
  int unusual;
  const int near = SigmoidRoundsNear(estimate, &unusual);
  if (unusual == 0) return near;
#endif
  return RoundApart(estimate * kSlackLow, estimate * kSlackHigh);
}

// ---- The kernels ----

// Runs `estimate` over the arrays a vector at a time (the last one partly
// filled), checks it with `undecided`, stores the decided lanes and gives
// the others to `exact`.
// b may be null; out may be a or b.
template <typename Estimate, typename Check, typename Exact>
inline void RunKernel(const float* a, const float* b, float* out, int n, Estimate estimate,
                      Check undecided, Exact exact) {
  for (int k = 0; k < n; k += kLanes) {
    const int count = n - k < kLanes ? n - k : kLanes;
    const bool full = count == kLanes;
    const VD va = full ? Widen(a + k) : WidenPart(a + k, count);
    const VD vb = b == nullptr ? VD{} : full ? Widen(b + k) : WidenPart(b + k, count);
    int special;
    const VD e = estimate(va, vb, &special);
    const int redo = special | undecided(e);
    if (redo == 0) {  // (the zero lanes of a part-filled vector are always decided)
      if (full)
        Narrow(e, out + k);
      else
        NarrowPart(e, out + k, count);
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
      [](VD s, VD, int* special) {
        *special = NotAbove(s, kOverflowSum);  // the limit and NaN: the scalar form reports them
        return SigmoidEstimate(s);
      },
      SigmoidUndecided,
      [](float s, float) { return SigmoidX(s); });
}

void OutputDeltaBatch(const float* target, const float* out, float* delta, int n) {
  RunKernel(
      target, out, delta, n,
      [](VD t, VD o, int* special) {
        *special = 0;
        return OutputDeltaEstimate(t, o);
      },
      Undecided,
      [](float t, float o) { return OutputDeltaX(t, o); });
}

void HiddenDeltaBatch(const float* out, const float* sum, float* delta, int n) {
  RunKernel(
      out, sum, delta, n,
      [](VD o, VD s, int* special) {
        *special = 0;
        return HiddenDeltaEstimate(o, s);
      },
      Undecided,
      [](float o, float s) { return HiddenDeltaX(o, s); });
}

void SigmoidEstimateBatch(const float* sum, double* estimate, int n) {
  for (int k = 0; k < n; k += kLanes) {
    const int count = n - k < kLanes ? n - k : kLanes;
    const VD e = SigmoidEstimate(count == kLanes ? Widen(sum + k) : WidenPart(sum + k, count));
    for (int i = 0; i < count; ++i) estimate[k + i] = e[i];
  }
}

void UndecidedBatch(const double* estimate, unsigned char* undecided, int n, bool logistic) {
  for (int k = 0; k < n; k += kLanes) {
    const int count = n - k < kLanes ? n - k : kLanes;
    VD e{};
    for (int i = 0; i < count; ++i) e[i] = estimate[k + i];
    const int redo = logistic ? SigmoidUndecided(e) : Undecided(e);
    for (int i = 0; i < count; ++i) undecided[k + i] = redo >> i & 1;
  }
}

const UnitsKernels kUnits = {SigmoidBatch, OutputDeltaBatch, HiddenDeltaBatch, SigmoidEstimateBatch,
                             UndecidedBatch};

}  // namespace BPNET_TARGET

}  // namespace bpnet::detail
