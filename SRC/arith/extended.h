// The arithmetic rule of the whole program: every value is stored as a
// 32-bit float, and every right-hand side is evaluated with a 64-bit
// significand (x87 extended precision, round to nearest even) and rounded
// again to float when stored. The product of two floats is exact in that
// format; nothing is fused.
//
// Two forms give the same bits:
//  - the extended form, `long double` arithmetic where it is the x87 type;
//  - the exact double form: the product of two floats is exact in a double
//    (48 bits), TwoSum gives the double sum and its exact remainder, and the
//    remainder decides the one case where rounding through 53 bits differs
//    from rounding through 64 bits (a double sum exactly halfway between two
//    floats). It needs no long double and is what the vector kernels do.
// BPNET_PORTABLE=1 makes MulAddX and SumOfProductsX the exact double form.
//
// Suffixes, here and in the unit functions: X is the rule as this build
// computes it (the one every caller uses), L its long double form, D its
// exact double form. Both forms stay because each is the check of the other:
// L is the definition where the x87 type exists, D runs everywhere and in
// vectors.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "sys/level_namespace.h"

// Both forms need double arithmetic rounded to double: on the x87 stack a
// double sum keeps a 64-bit significand, TwoSum's remainder is wrong and so
// is the exponential. The build adds SSE2 math where it would (32-bit x86).
#if !defined(FLT_EVAL_METHOD) || FLT_EVAL_METHOD != 0
#error "double arithmetic is evaluated in a wider format here: build with -msse2 -mfpmath=sse"
#endif

#if LDBL_MANT_DIG == 64
#define BPNET_HAVE_X87_LONG_DOUBLE 1
#else
#define BPNET_HAVE_X87_LONG_DOUBLE 0
#if !defined(BPNET_PORTABLE) || !BPNET_PORTABLE
#error "long double is not the x87 type here: build with -DBPNET_PORTABLE=ON (the build chooses it)"
#endif
#endif

namespace bpnet::detail {
inline namespace BPNET_LEVEL_NAMESPACE {

#if BPNET_HAVE_X87_LONG_DOUBLE
typedef long double Extended;
#endif

// The exact remainder of a + b: a + b == s + lo exactly, s = a + b rounded
// (TwoSum). T is double or a vector of doubles.
template <typename T>
inline T TwoSumRemainder(T a, T b, T s) {
  const T bb = s - a;
  return (a - (s - bb)) + (b - bb);
}

// float(RN64(hi + lo)), where hi = RN53(hi + lo) and lo its exact
// remainder (|lo| <= ulp53(hi) / 2).
//
// Rounding hi to float gives the same float as rounding the 64-bit value,
// unless hi lies exactly halfway between two floats: then the 64-bit
// rounding of hi + lo lands on that midpoint too (and ties-to-even decides,
// as it does for hi) when |lo| is at most half a 64-bit ulp, ulp53(hi) / 2^12;
// otherwise it lies on lo's side of the midpoint and so does the result.
// Valid in the whole float range, subnormal results and overflow included.
inline float RoundFloatExactSlow(double hi, double lo) {
  const float f = static_cast<float>(hi);
  if (lo == 0.0 || !std::isfinite(hi)) return f;
  const double fd = static_cast<double>(f);
  if (fd == hi) return f;  // an exact float: lo is far below its half ulp
  // The float neighbour of hi on the other side from f.
  float other;
  if (std::isinf(f)) {
    other = std::copysign(FLT_MAX, f);
  } else {
    other = std::nextafter(f, fd > hi ? -INFINITY : INFINITY);
  }
  // Halfway between f and other? For f = inf the "float" above FLT_MAX is
  // 2^128 for this purpose.
  const double od = static_cast<double>(other);
  const double fdEdge = std::isinf(f) ? std::copysign(0x1p128, hi) : fd;
  if ((fdEdge - hi) != (hi - od)) return f;  // both differences are exact
  int e;
  std::frexp(hi, &e);                          // |hi| in [2^(e-1), 2^e)
  const double halfUlp64 = std::ldexp(1.0, e - 65);  // ulp53(hi) / 2^12
  if (std::fabs(lo) <= halfUlp64) return f;
  // Off the midpoint on lo's side.
  const bool up = lo > 0.0;
  const float larger = f > other ? f : other, smaller = f > other ? other : f;
  return up ? larger : smaller;
}

// The usual case, tested with one branch: a double sum in float's normal
// range (2^-126 <= |hi|, finite) that is not halfway between two floats
// rounds to float the same whatever its remainder.
inline bool RoundsPlainly(double hi) {
  uint64_t bits;
  std::memcpy(&bits, &hi, sizeof bits);
  const uint64_t magnitude = bits & 0x7fffffffffffffffull;
  const bool normal = magnitude - 0x3810000000000000ull < 0x7ff0000000000000ull - 0x3810000000000000ull;
  return normal & ((bits & 0x1fffffff) != 0x10000000);
}

inline float RoundFloatExact(double hi, double lo) {
  const float f = static_cast<float>(hi);
  if (RoundsPlainly(hi)) return f;
  if (lo == 0.0) return f;
  uint64_t bits;
  std::memcpy(&bits, &hi, sizeof bits);
  const uint64_t magnitude = bits & 0x7fffffffffffffffull;
  if (magnitude - 0x3810000000000000ull >= 0x7ff0000000000000ull - 0x3810000000000000ull)
    return RoundFloatExactSlow(hi, lo);
  // Half a 64-bit ulp of hi is 2^(e - 64), half a float ulp 2^(e - 24),
  // for hi in [2^e, 2^(e+1)).
  const uint64_t exponentBits = magnitude & 0x7ff0000000000000ull;
  double halfUlp64, halfUlp24;
  const uint64_t bits64 = exponentBits - (64ull << 52), bits24 = exponentBits - (24ull << 52);
  std::memcpy(&halfUlp64, &bits64, sizeof halfUlp64);
  std::memcpy(&halfUlp24, &bits24, sizeof halfUlp24);
  if (std::fabs(lo) <= halfUlp64) return f;
  // Off the midpoint on lo's side: that float neighbour is exactly hi -+ halfUlp24.
  return static_cast<float>(lo > 0.0 ? hi + halfUlp24 : hi - halfUlp24);
}

// float(a * b + s) in the exact double form. The remainder is only worked
// out in the rare case that needs it.
inline float MulAddD(float a, float b, float s) {
  const double p = static_cast<double>(a) * b;  // exact
  const double hi = p + s;
  if (__builtin_expect(RoundsPlainly(hi), 1)) return static_cast<float>(hi);
  return RoundFloatExact(hi, TwoSumRemainder<double>(p, s, hi));
}

// float(a * b + c * d) in the exact double form.
inline float SumOfProductsD(float a, float b, float c, float d) {
  const double p1 = static_cast<double>(a) * b, p2 = static_cast<double>(c) * d;
  const double hi = p1 + p2;
  if (__builtin_expect(RoundsPlainly(hi), 1)) return static_cast<float>(hi);
  return RoundFloatExact(hi, TwoSumRemainder(p1, p2, hi));
}

#if BPNET_HAVE_X87_LONG_DOUBLE
// The extended forms: the definition the others are tested against.
inline float MulAddL(float a, float b, float s) {
  return static_cast<float>(static_cast<Extended>(a) * b + s);
}
inline float SumOfProductsL(float a, float b, float c, float d) {
  return static_cast<float>(static_cast<Extended>(a) * b + static_cast<Extended>(c) * d);
}
#endif

#if defined(BPNET_PORTABLE) && BPNET_PORTABLE
inline float MulAddX(float a, float b, float s) { return MulAddD(a, b, s); }
inline float SumOfProductsX(float a, float b, float c, float d) { return SumOfProductsD(a, b, c, d); }
#else
// float(a * b + s), the step of every weighted sum and gradient sum.
inline float MulAddX(float a, float b, float s) { return MulAddL(a, b, s); }
// float(a * b + c * d), a weight change from its gradient and its last change.
inline float SumOfProductsX(float a, float b, float c, float d) { return SumOfProductsL(a, b, c, d); }
#endif

// float(x + y) with one extended rounding first: rounding twice is harmless
// for a sum of two floats (64 >= 2 * 24 + 2), so this is the float sum. The
// same holds for x - y and x / y.
inline float AddX(float x, float y) { return x + y; }

}  // namespace BPNET_LEVEL_NAMESPACE
}  // namespace bpnet::detail
