/*
 * Answers the range limits and NaN before any computing, then takes e^x as two doubles and a power
 * of two and rounds their sum once. The logistic functions feed it the negated sum and take a
 * reciprocal, while the error terms need only products and differences. The integer forms are
 * built in both configurations, and the preprocessor decides whether the public names lead to them
 * or to the x87 forms. The one piece of shared state is the flag that selects fused products.
 */
#include "xexp.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "xexp_batch.h"
#include "xexp_parts.h"

const double kExpTable[256][2] = {
#include "xexp_table.inc"
};

#if defined(BPNET_XEXP_FMA)
void BpExpPartsFma(double x, double* hi, double* lo, int* m);  // xexp_fma.cpp
#endif

namespace {

void WriteOverflowLine() { std::fprintf(stderr, "%s: %s error\n", "exp", "OVERFLOW"); }

bool CpuHasFma() {
#if defined(BPNET_XEXP_FMA)
  __builtin_cpu_init();
  return __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

// Still false if another file's initialiser calls in earlier, which selects the split products and
// the same bits.
bool useFma = CpuHasFma();

}  // namespace

void BpExpPartsUseFma(bool on) { useFma = on && CpuHasFma(); }
bool BpExpPartsUsesFma() { return useFma; }

void BpExpParts(double x, double* hi, double* lo, int* m) {
#if defined(BPNET_XEXP_FMA)
  if (useFma) return BpExpPartsFma(x, hi, lo, m);
#endif
  ExpParts(x, hi, lo, m);
}

SoftX BpExpPortable(double x) {
  // NaN fails both limit comparisons, so it falls through to the x != x test and never reaches
  // BpExpParts.
  if (x >= kExpOverflowLimit) {
    WriteOverflowLine();
    return SoftFromDouble(DBL_MAX);
  }
  if (x <= kExpUnderflowLimit) return SoftFromDouble(0.0);
  if (x != x) return SoftFromDouble(x);
  double hi, lo;
  int m;
  BpExpParts(x, &hi, &lo, &m);
  return SoftScale(SoftAdd(SoftFromDouble(hi), SoftFromDouble(lo)), m);
}

float SigmoidPortable(float sum) {
  // A sum of -800 asks for e^800, so DBL_MAX comes back and the reciprocal rounds to 0.0f; a sum
  // of 800 gives 0 and then exactly 1.0f.
  const SoftX e = BpExpPortable(-static_cast<double>(sum));
  return SoftToFloat(SoftRecip(SoftAdd(e, SoftFromDouble(1.0))));
}

float OutputDeltaPortable(float target, float out) {
  const SoftX o = SoftFromFloat(out);
  // Each operation rounds, so the order must match OutputDeltaX87 or the last bits may differ.
  const SoftX diff = SoftSub(SoftFromFloat(target), o);
  const SoftX rest = SoftSub(SoftFromDouble(1.0), o);
  return SoftToFloat(SoftMul(SoftMul(diff, o), rest));
}

float HiddenDeltaPortable(float out, float sum) {
  const SoftX o = SoftFromFloat(out);
  const SoftX rest = SoftSub(SoftFromDouble(1.0), o);
  return SoftToFloat(SoftMul(SoftMul(o, SoftFromFloat(sum)), rest));
}

#if !BPNET_PORTABLE

namespace {

double PowerOfTwo(int e) {  // -1022 <= e <= 1023
  // Builds the exponent field directly: e = 0 gives 1.0, while e = 1024 would give the pattern of
  // infinity.
  const uint64_t bits = static_cast<uint64_t>(e + 1023) << 52;
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

}  // namespace

Extended BpExp(double x) {
  if (x >= kExpOverflowLimit) {
    WriteOverflowLine();
    return DBL_MAX;
  }
  if (x <= kExpUnderflowLimit) return 0.0L;
  if (x != x) return x;
  double hi, lo;
  int m;
  BpExpParts(x, &hi, &lo, &m);
  // One x87 addition rounds the exact hi + lo to 64 bits; scaling by 2^m,
  // in two steps that are powers of two as doubles, is exact.
  const int m1 = m / 2;
  // Halving keeps both factors in PowerOfTwo's range: m = 1024 becomes 512 and 512, m = -1021
  // becomes -510 and -511.
  return (static_cast<Extended>(hi) + lo) * PowerOfTwo(m1) * PowerOfTwo(m - m1);
}

float SigmoidX87(float sum) {
  return static_cast<float>(1.0 / (BpExp(-static_cast<double>(sum)) + 1.0));
}

float OutputDeltaX87(float target, float out) {
  const Extended o = out;
  return static_cast<float>((static_cast<Extended>(target) - o) * o * (1.0 - o));
}

float HiddenDeltaX87(float out, float sum) {
  const Extended o = out;
  return static_cast<float>(o * sum * (1.0 - o));
}

float Sigmoid(float sum) { return SigmoidX87(sum); }
float OutputDelta(float target, float out) { return OutputDeltaX87(target, out); }
float HiddenDelta(float out, float sum) { return HiddenDeltaX87(out, sum); }

#else

SoftX BpExp(double x) { return BpExpPortable(x); }
float Sigmoid(float sum) { return SigmoidPortable(sum); }
float OutputDelta(float target, float out) { return OutputDeltaPortable(target, out); }
float HiddenDelta(float out, float sum) { return HiddenDeltaPortable(out, sum); }

#endif
