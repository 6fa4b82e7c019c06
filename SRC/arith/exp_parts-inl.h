// The body of the exponential's double-double evaluation, compiled once per
// level: the including file defines BPNET_TARGET, the namespace of its copy
// (see exp_parts.h). No include guard: each copy includes it once.
#include <cmath>

#include "arith/exp_parts.h"
#include "arith/extended.h"

#ifndef BPNET_TARGET
#error "define BPNET_TARGET before including exp_parts-inl.h"
#endif

namespace bpnet::detail {

namespace BPNET_TARGET {

// Double-double arithmetic: a value hi + lo with |lo| <= ulp(hi) / 2.
struct DD {
  double hi, lo;
};

inline DD TwoSum(double a, double b) {
  const double s = a + b;
  return DD{s, TwoSumRemainder(a, b, s)};
}

inline DD FastTwoSum(double a, double b) {  // |a| >= |b|
  const double s = a + b;
  return DD{s, b - (s - a)};
}

// The exact product as a double-double: with a fused multiply-add where the
// instruction set has one, else by splitting both factors into 26-bit
// halves. Both give the same pair as long as nothing comes near the
// underflow range, which ExpParts makes sure of; so the exponential has the
// same bits either way.
inline DD TwoProd(double a, double b) {
  const double p = a * b;
#if defined(__FMA__)
  return DD{p, __builtin_fma(a, b, -p)};
#else
  const double ca = 134217729.0 * a, cb = 134217729.0 * b;
  const double ah = ca - (ca - a), al = a - ah;
  const double bh = cb - (cb - b), bl = b - bh;
  return DD{p, ((ah * bh - p) + ah * bl + al * bh) + al * bl};
#endif
}

inline DD Mul(DD a, DD b) {
  DD p = TwoProd(a.hi, b.hi);
  p.lo += a.hi * b.lo + a.lo * b.hi;
  return FastTwoSum(p.hi, p.lo);
}

inline DD Mul(DD a, double b) {
  DD p = TwoProd(a.hi, b);
  p.lo += a.lo * b;
  return FastTwoSum(p.hi, p.lo);
}

inline DD Add(DD a, DD b) {  // a and b never nearly cancel here
  DD s = TwoSum(a.hi, b.hi);
  s.lo += a.lo + b.lo;
  return FastTwoSum(s.hi, s.lo);
}

// ln(2)/256 in three parts; the first two have 34 significant bits, so their
// products with any step count of the range (|k| < 2^19) are exact.
constexpr double kStepHi = 0x1.62e42fef80000p-9;
constexpr double kStepMid = 0x1.1cf79abc80000p-44;
constexpr double kStepLo = 0x1.e3b39803f2f6bp-80;
constexpr double kInvStep = 0x1.71547652b82fep+8;  // 256/ln(2)
constexpr double kRoundMagic = 0x1.8p52;

// 1/n!: n = 3 and 4 as double-doubles, n = 5 to 10 as doubles.
constexpr DD kC3{0x1.5555555555555p-3, 0x1.5555555555555p-57};
constexpr DD kC4{0x1.5555555555555p-5, 0x1.5555555555555p-59};
constexpr double kC5 = 0x1.1111111111111p-7;
constexpr double kC6 = 0x1.6c16c16c16c17p-10;
constexpr double kC7 = 0x1.a01a01a01a01ap-13;
constexpr double kC8 = 0x1.a01a01a01a01ap-16;
constexpr double kC9 = 0x1.71de3a556c734p-19;
constexpr double kC10 = 0x1.27e4fb7789f5cp-22;

// e^x = (hi + lo) * 2^m strictly inside the limits (see BpExpParts).
void ExpParts(double x, double* hi, double* lo, int* m) {
  if (std::fabs(x) < 0x1p-80) {  // e^x rounds to 1 as 1 + x does
    *hi = 1.0;
    *lo = x;
    *m = 0;
    return;
  }
  // x = k * ln(2)/256 + r with |r| <= ln(2)/512; e^x = 2^(k/256) * e^r.
  const double kd = (x * kInvStep + kRoundMagic) - kRoundMagic;
  const int k = static_cast<int>(kd);
  const double d = x - kd * kStepHi;  // exact: both lie on a 2^-62 grid, |d| < 2^-9
  DD r = TwoSum(d, -(kd * kStepMid));
  r.lo -= kd * kStepLo;
  r = FastTwoSum(r.hi, r.lo);

  // e^r - 1 = r (1 + r (1/2 + r (1/6 + r (1/24 + r t)))), the tail t in
  // double (its rounding is below 2^-107 of the result), the rest in
  // double-double.
  double t = kC10;
  t = t * r.hi + kC9;
  t = t * r.hi + kC8;
  t = t * r.hi + kC7;
  t = t * r.hi + kC6;
  t = t * r.hi + kC5;
  DD u = Add(kC4, Mul(r, t));
  u = Add(kC3, Mul(u, r));
  u = Add(DD{0.5, 0.0}, Mul(u, r));
  u = Add(DD{1.0, 0.0}, Mul(u, r));
  const DD p = Mul(u, r);

  const DD table{kExpTable[k & 255][0], kExpTable[k & 255][1]};
  const DD e = Add(table, Mul(table, p));
  *hi = e.hi;
  *lo = e.lo;
  *m = k >> 8;
}

const ExpKernels kExp = {ExpParts};

}  // namespace BPNET_TARGET

}  // namespace bpnet::detail
