// The batch kernels of the unit functions, written once with the compiler's
// vector types and compiled once per instruction set (see xexp_batch.cpp and
// xexp_avx2.cpp, which set XEXP_LANES and the target flags).
//
// Each element is first estimated in double arithmetic. The estimate's error
// is far below 2^-44 of the value (measured by the tests), and the exact
// scalar form lies within 2^-61 of the true value. If both ends of the
// interval estimate * (1 +- 2^-44) round to the same float, the exact result
// rounds to that float too, because rounding is monotonic; that float is
// stored. Otherwise, and for elements at the exponential's limits, NaNs and
// anything else unusual, the element is recomputed by the scalar form. So
// the bits never depend on the estimate, the vector width or fused
// multiply-adds; only the speed does.
//
// Included by exactly one file per instruction set; everything has internal
// linkage so the copies for different instruction sets never mix.
#pragma once

#include <cstdint>
#include <cstring>

#include "xexp.h"

#ifndef XEXP_LANES
#error "XEXP_LANES must be set before including xexp_kernel.h"
#endif

namespace {

typedef double VD __attribute__((vector_size(8 * XEXP_LANES)));
typedef int64_t VL __attribute__((vector_size(8 * XEXP_LANES)));
typedef uint64_t VU __attribute__((vector_size(8 * XEXP_LANES)));
typedef float VF __attribute__((vector_size(4 * XEXP_LANES)));
typedef int32_t VI __attribute__((vector_size(4 * XEXP_LANES)));

constexpr int kLanes = XEXP_LANES;
constexpr double kSlackLow = 1.0 - 0x1p-44;
constexpr double kSlackHigh = 1.0 + 0x1p-44;

inline VD Splat(double v) {
  VD r;
  for (int i = 0; i < kLanes; ++i) r[i] = v;
  return r;
}

inline VF LoadF(const float* p) {
  VF v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline VD Widen(VF v) { return __builtin_convertvector(v, VD); }
inline VF Narrow(VD v) { return __builtin_convertvector(v, VF); }

// Lanes whose two interval ends round to different floats (compared as bits).
inline VI Undecided(VD estimate) {
  const VF low = Narrow(estimate * kSlackLow);
  const VF high = Narrow(estimate * kSlackHigh);
  return (VI)low != (VI)high;
}

// Lanes whose estimate is NaN or infinite.
inline VI NotFinite(VD v) {
  const VL bad = !(v - v == 0.0);
  return __builtin_convertvector(bad, VI);
}

// e^x in double precision for x in [-50, 110]: x = k ln2 + r, |r| <= ln2/2,
// Taylor series to r^12 (truncation below 2^-52), evaluated in Estrin's
// order for a short dependency chain.
inline VD ExpEstimate(VD x) {
  const VD magic = Splat(0x1.8p52);
  const VD kd = x * 0x1.71547652b82fep0 + magic;  // log2(e)
  const VD k = kd - magic;
  const VD r = (x - k * 0x1.62e42fee00000p-1) - k * 0x1.a39ef35793c76p-33;
  const VU scaleBits = ((VU)kd + 1023) << 52;  // the low bits of kd hold k
  const VD scale = (VD)scaleBits;

  const VD r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
  const VD a0 = 1.0 + r;
  const VD a1 = 0x1p-1 + r * 0x1.5555555555555p-3;
  const VD a2 = 0x1.5555555555555p-5 + r * 0x1.1111111111111p-7;
  const VD a3 = 0x1.6c16c16c16c17p-10 + r * 0x1.a01a01a01a01ap-13;
  const VD a4 = 0x1.a01a01a01a01ap-16 + r * 0x1.71de3a556c734p-19;
  const VD a5 = 0x1.27e4fb7789f5cp-22 + r * 0x1.ae64567f544e4p-26;
  const VD a6 = Splat(0x1.1eed8eff8d898p-29);
  const VD b0 = a0 + a1 * r2, b1 = a2 + a3 * r2, b2 = a4 + a5 * r2;
  const VD c0 = b0 + b1 * r4, c1 = b2 + a6 * r4;
  return (c0 + c1 * r8) * scale;
}

// Estimates of 1 / (e^-sum + 1) for one vector of sums; `special` marks
// lanes the estimate does not cover (the overflow limit, NaN).
inline VD SigmoidEstimate(VF sum, VI* special) {
  const VD s = Widen(sum);
  *special = !(sum > static_cast<float>(-kExpOverflowLimit));
  // Beyond these clamps the result is 1.0 or 0.0 whatever the exact sum.
  VD x = -s;
  x = x < -50.0 ? Splat(-50.0) : x;
  x = x > 110.0 ? Splat(110.0) : x;
  return 1.0 / (ExpEstimate(x) + 1.0);
}

inline VD OutputDeltaEstimate(VF target, VF out) {
  const VD t = Widen(target), o = Widen(out);
  return ((t - o) * o) * (1.0 - o);
}

inline VD HiddenDeltaEstimate(VF out, VF sum) {
  const VD o = Widen(out), s = Widen(sum);
  return (o * s) * (1.0 - o);
}

inline bool AnyLane(VI mask) {
  int32_t any = 0;
  for (int i = 0; i < kLanes; ++i) any |= mask[i];
  return any != 0;
}

// One vector: the estimate, its check, and the scalar form `exact` for the
// lanes the check leaves undecided. `out` may be one of the inputs.
template <typename Step, typename Exact>
inline void RunVector(VF a, VF b, float* out, int count, Step step, Exact exact) {
  VI redo;
  const VD estimate = step(a, b, &redo);
  redo |= Undecided(estimate) | NotFinite(estimate);
  const VF result = Narrow(estimate);
  if (count == kLanes && !AnyLane(redo)) {
    std::memcpy(out, &result, sizeof result);
    return;
  }
  for (int i = 0; i < count; ++i) out[i] = redo[i] != 0 ? exact(a[i], b[i]) : result[i];
}

// Full vectors straight from the arrays, the remainder from a zero-padded copy.
template <typename Step, typename Exact>
inline void RunBatch(const float* a, const float* b, float* out, int n, Step step, Exact exact) {
  int base = 0;
  for (; base + kLanes <= n; base += kLanes)
    RunVector(LoadF(a + base), b != nullptr ? LoadF(b + base) : VF{}, out + base, kLanes, step,
              exact);
  if (base < n) {
    const int count = n - base;
    float bufA[kLanes] = {}, bufB[kLanes] = {};
    for (int i = 0; i < count; ++i) bufA[i] = a[base + i];
    if (b != nullptr)
      for (int i = 0; i < count; ++i) bufB[i] = b[base + i];
    RunVector(LoadF(bufA), LoadF(bufB), out + base, count, step, exact);
  }
}

void KernelSigmoid(const float* sum, float* out, int n) {
  RunBatch(
      sum, nullptr, out, n,
      [](VF s, VF, VI* redo) { return SigmoidEstimate(s, redo); },
      [](float s, float) { return Sigmoid(s); });
}

void KernelOutputDelta(const float* target, const float* out, float* delta, int n) {
  RunBatch(
      target, out, delta, n,
      [](VF t, VF o, VI* redo) {
        *redo = VI{} != VI{};
        return OutputDeltaEstimate(t, o);
      },
      [](float t, float o) { return OutputDelta(t, o); });
}

void KernelHiddenDelta(const float* out, const float* sum, float* delta, int n) {
  RunBatch(
      out, sum, delta, n,
      [](VF o, VF s, VI* redo) {
        *redo = VI{} != VI{};
        return HiddenDeltaEstimate(o, s);
      },
      [](float o, float s) { return HiddenDelta(o, s); });
}

void KernelSigmoidEstimate(const float* sum, double* estimate, int n) {
  for (int base = 0; base < n; base += kLanes) {
    const int count = n - base < kLanes ? n - base : kLanes;
    float buf[kLanes] = {};
    std::memcpy(buf, sum + base, sizeof(float) * count);
    VI special;
    const VD e = SigmoidEstimate(LoadF(buf), &special);
    for (int i = 0; i < count; ++i) estimate[base + i] = e[i];
  }
}

}  // namespace
