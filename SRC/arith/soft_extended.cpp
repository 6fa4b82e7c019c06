/*
 * Does floating-point arithmetic on an unpacked sign, exponent and significand in plain integers.
 * Inputs are unpacked with their leading one moved to bit 63; sums and products are formed in 128
 * bits and handed to Round128, which normalizes and rounds them once, while the reciprocal rounds
 * its own quotient. Going back to float or double is a further rounding, done by RoundToFormat.
 * Zeros, infinities and NaNs are settled by kind first, because the integer steps rely on a
 * non-zero, left-aligned significand.
 */
#include "arith/soft_extended.h"
#include "arith/soft_extended_testing.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace bpnet::detail {

namespace {

#if defined(__SIZEOF_INT128__) && !defined(BPNET_NO_INT128)
typedef unsigned __int128 U128;
#else
// Where the compiler has no 128-bit integer (32-bit targets): the few
// operations used here, on two 64-bit halves.
class U128 {
 public:
  // Implicit, so that mixed expressions such as n / a.sig and mb = 1 read the same with this class
  // as with the built-in type.
  constexpr U128(uint64_t v = 0) : hi_(0), lo_(v) {}
  explicit constexpr operator uint64_t() const { return lo_; }

  friend U128 operator+(U128 a, U128 b) {
    const uint64_t lo = a.lo_ + b.lo_;
    // An unsigned sum that wrapped is smaller than either operand, so the comparison yields the
    // carry into the high half.
    return Make(a.hi_ + b.hi_ + (lo < a.lo_), lo);
  }
  friend U128 operator-(U128 a, U128 b) {
    return Make(a.hi_ - b.hi_ - (a.lo_ < b.lo_), a.lo_ - b.lo_);
  }
  // The low 128 bits of the product.
  friend U128 operator*(U128 a, U128 b) {
    U128 p = Mul64(a.lo_, b.lo_);
    // The cross products count from bit 64 up, so they touch the high half alone; a.hi_ * b.hi_
    // would start at bit 128 and drops out.
    p.hi_ += a.hi_ * b.lo_ + a.lo_ * b.hi_;
    return p;
  }
  // Bit by bit: only the reciprocal divides, once per call.
  friend U128 operator/(U128 n, U128 d) {
    U128 q, r;
    for (int bit = 127; bit >= 0; --bit) {
      // Long division: r stays below d between rounds, so with the 64-bit divisors used here the
      // shift by one cannot overflow.
      r = (r << 1) | ((n >> bit) & U128(1));
      q = q << 1;
      if (r >= d) {
        r = r - d;
        q = q | U128(1);
      }
    }
    return q;
  }
  friend U128 operator&(U128 a, U128 b) { return Make(a.hi_ & b.hi_, a.lo_ & b.lo_); }
  friend U128 operator|(U128 a, U128 b) { return Make(a.hi_ | b.hi_, a.lo_ | b.lo_); }
  friend U128 operator<<(U128 a, int n) {
    // Zero needs its own exit: 64 - n would be 64 below, and shifting a 64-bit value by 64 is
    // undefined. Counts must stay under 128.
    if (n == 0) return a;
    if (n >= 64) return Make(a.lo_ << (n - 64), 0);
    return Make((a.hi_ << n) | (a.lo_ >> (64 - n)), a.lo_ << n);
  }
  friend U128 operator>>(U128 a, int n) {
    if (n == 0) return a;
    if (n >= 64) return Make(0, a.hi_ >> (n - 64));
    return Make(a.hi_ >> n, (a.lo_ >> n) | (a.hi_ << (64 - n)));
  }
  friend bool operator==(U128 a, U128 b) { return a.hi_ == b.hi_ && a.lo_ == b.lo_; }
  friend bool operator!=(U128 a, U128 b) { return !(a == b); }
  friend bool operator<(U128 a, U128 b) { return a.hi_ != b.hi_ ? a.hi_ < b.hi_ : a.lo_ < b.lo_; }
  friend bool operator>(U128 a, U128 b) { return b < a; }
  friend bool operator>=(U128 a, U128 b) { return !(a < b); }
  U128& operator<<=(int n) { return *this = *this << n; }
  U128& operator>>=(int n) { return *this = *this >> n; }
  U128& operator|=(U128 b) { return *this = *this | b; }

 private:
  static U128 Make(uint64_t hi, uint64_t lo) {
    U128 v(lo);
    v.hi_ = hi;
    return v;
  }
  // The whole 128-bit product of two 64-bit values, from 32-bit halves.
  static U128 Mul64(uint64_t a, uint64_t b) {
    const uint64_t a0 = a & 0xffffffffu, a1 = a >> 32, b0 = b & 0xffffffffu, b1 = b >> 32;
    const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    // Three terms below 2^32 cannot overflow 64 bits; what exceeds 32 bits here is the carry into
    // the high half.
    const uint64_t middle = (p00 >> 32) + (p01 & 0xffffffffu) + (p10 & 0xffffffffu);
    return Make(p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32),
                (middle << 32) | (p00 & 0xffffffffu));
  }

  uint64_t hi_, lo_;
};
#endif

SoftExtended SoftNeg(SoftExtended a) {
  a.neg = !a.neg;
  return a;
}

SoftExtended Special(SoftKind kind, bool neg) { return SoftExtended{0, 0, neg, kind}; }

int LeadingZeros128(U128 v) {
  const uint64_t hi = static_cast<uint64_t>(v >> 64);
  // __builtin_clzll is undefined for 0, hence the split by halves and the rule that v is non-zero.
  if (hi != 0) return __builtin_clzll(hi);
  return 64 + __builtin_clzll(static_cast<uint64_t>(v));
}

// Rounds the non-zero 128-bit significand m (value m * 2^e) to 64 bits.
SoftExtended Round128(U128 m, int32_t e, bool neg) {
  // Moves the leading one to bit 127, so the upper half is the significand and the lower half the
  // fraction to round. For m = 1, e = 0 the shift is 127, giving sig = 2^63 and e = -127 + 64 =
  // -63, which is still 1.
  const int lz = LeadingZeros128(m);
  m <<= lz;
  e -= lz;
  uint64_t sig = static_cast<uint64_t>(m >> 64);
  const uint64_t rest = static_cast<uint64_t>(m);
  e += 64;
  const uint64_t half = uint64_t{1} << 63;
  if (rest > half || (rest == half && (sig & 1) != 0)) {
    ++sig;
    // An all-ones significand wraps to 0 when incremented; the true value 2^64 is stored as 2^63
    // with the exponent one higher.
    if (sig == 0) {  // carried out of the top bit
      sig = half;
      ++e;
    }
  }
  return SoftExtended{sig, e, neg, kSoftFinite};
}

}  // namespace

SoftExtended SoftFromDouble(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  const bool neg = (bits >> 63) != 0;
  const int field = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t frac = bits & ((uint64_t{1} << 52) - 1);
  if (field == 0x7FF) return Special(frac != 0 ? kSoftNaN : kSoftInf, neg);
  if (field == 0) {  // zero or subnormal: frac * 2^-1074
    if (frac == 0) return Special(kSoftZero, neg);
    // Subnormals have no implicit bit, so they are aligned by their own leading one: frac = 1
    // becomes 2^63 * 2^-1137 = 2^-1074.
    const int lz = __builtin_clzll(frac);
    return SoftExtended{frac << lz, -1074 - lz, neg, kSoftFinite};
  }
  // Restores the implicit leading bit at position 52; shifting by 11 brings it to bit 63. For 1.0
  // the field is 1023, so the exponent is -63 and the significand 2^63.
  frac |= uint64_t{1} << 52;
  return SoftExtended{frac << 11, field - 1075 - 11, neg, kSoftFinite};
}

SoftExtended SoftFromFloat(float f) { return SoftFromDouble(static_cast<double>(f)); }

SoftExtended SoftAdd(SoftExtended a, SoftExtended b) {
  if (a.kind == kSoftNaN) return a;
  if (b.kind == kSoftNaN) return b;
  if (a.kind == kSoftInf || b.kind == kSoftInf) {
    // Opposite infinities have no sum; the NaN carries a set sign, like the default NaN of the x87
    // unit.
    if (a.kind == kSoftInf && b.kind == kSoftInf && a.neg != b.neg) return Special(kSoftNaN, true);
    return a.kind == kSoftInf ? a : b;
  }
  if (a.kind == kSoftZero && b.kind == kSoftZero) return Special(kSoftZero, a.neg && b.neg);
  if (a.kind == kSoftZero) return b;
  if (b.kind == kSoftZero) return a;
  // Let a be the larger in magnitude.
  if (b.exp > a.exp || (b.exp == a.exp && b.sig > a.sig)) {
    const SoftExtended t = a;
    a = b;
    b = t;
  }
  // 63 guard bits below both significands; what falls off the smaller one
  // survives as a sticky bit, which is enough for a correct rounding.
  const U128 ma = static_cast<U128>(a.sig) << 63;
  U128 mb = static_cast<U128>(b.sig) << 63;
  const int64_t shift = static_cast<int64_t>(a.exp) - b.exp;
  // From this distance on, all bits of the smaller operand fall off and the sticky bit alone
  // remains. It also keeps the shifts below within U128's range.
  if (shift >= 127) {
    mb = 1;
  } else if (shift > 0) {
    const bool lost = (mb & ((U128{1} << shift) - 1)) != 0;
    mb >>= shift;
    if (lost) mb |= 1;
  }
  const int32_t e = a.exp - 63;
  if (a.neg == b.neg) return Round128(ma + mb, e, a.neg);
  const U128 diff = ma - mb;
  // Exact cancellation gives +0 under round to nearest, and Round128 must not see zero. The swap
  // above ensures that the difference is not negative and that a.neg is the sign of the result.
  if (diff == 0) return Special(kSoftZero, false);
  return Round128(diff, e, a.neg);
}

SoftExtended SoftSub(SoftExtended a, SoftExtended b) { return SoftAdd(a, SoftNeg(b)); }

SoftExtended SoftMul(SoftExtended a, SoftExtended b) {
  const bool neg = a.neg != b.neg;
  if (a.kind == kSoftNaN) return a;
  if (b.kind == kSoftNaN) return b;
  if (a.kind == kSoftInf || b.kind == kSoftInf) {
    if (a.kind == kSoftZero || b.kind == kSoftZero) return Special(kSoftNaN, true);
    return Special(kSoftInf, neg);
  }
  if (a.kind == kSoftZero || b.kind == kSoftZero) return Special(kSoftZero, neg);
  // Both significands are at least 2^63, so the product is at least 2^126 and Round128 shifts by
  // one place at most.
  return Round128(static_cast<U128>(a.sig) * b.sig, a.exp + b.exp, neg);
}

SoftExtended SoftRecip(SoftExtended a) {
  if (a.kind == kSoftNaN) return a;
  if (a.kind == kSoftZero) return Special(kSoftInf, a.neg);
  if (a.kind == kSoftInf) return Special(kSoftZero, a.neg);
  // 1 / (sig * 2^exp) = (2^127 / sig) * 2^(-exp - 127); the quotient lies
  // in (2^63, 2^64], and the remainder decides the rounding.
  const U128 n = U128{1} << 127;
  const int32_t e = -a.exp - 127;
  // For a power of two the quotient would be 2^64, one more than q can hold, so it is written as
  // 2^63 with the exponent raised by one.
  if (a.sig == (uint64_t{1} << 63)) return SoftExtended{a.sig, e + 1, a.neg, kSoftFinite};
  uint64_t q = static_cast<uint64_t>(n / a.sig);
  const U128 rem = n - static_cast<U128>(q) * a.sig;
  const U128 twice = rem << 1;
  // Comparing twice the remainder with the divisor tests the quotient's fraction against one half
  // without further division; a tie goes to the even q.
  if (twice > a.sig || (twice == a.sig && (q & 1) != 0)) ++q;  // q stays below 2^64
  return SoftExtended{q, e, a.neg, kSoftFinite};
}

SoftExtended SoftScale(SoftExtended a, int m) {
  // The other kinds do not use the exponent, so scaling leaves them as they are.
  if (a.kind == kSoftFinite) a.exp += m;
  return a;
}

namespace {

// Rounds the finite value to a binary format with `digits` significand
// bits whose smallest quantum (the subnormal step) is 2^minQuantum.
// Returns the integer n and quantum q with value ~ n * 2^q.
void RoundToFormat(SoftExtended a, int digits, int minQuantum, uint64_t* n, int* q) {
  const int top = a.exp + 63;  // floor(log2(value))
  // The quantum is the weight of the last kept bit. For 1.0 as a float, top = 0 gives quantum -23
  // and shift 40, so kept is 2^23. Near zero the minimum takes over and fewer bits are kept, which
  // yields subnormals.
  int quantum = top - (digits - 1);
  if (quantum < minQuantum) quantum = minQuantum;
  const int64_t shift = static_cast<int64_t>(quantum) - a.exp;  // bits to drop, >= 11
  *q = quantum;
  if (shift > 64) {  // below half the quantum
    *n = 0;
    return;
  }
  const U128 m = static_cast<U128>(a.sig);
  uint64_t kept = static_cast<uint64_t>(m >> shift);
  const U128 rest = m & ((U128{1} << shift) - 1);
  const U128 half = U128{1} << (shift - 1);
  // Rounding up may carry to 2^digits, one bit more than the format holds; the callers deal with
  // that.
  if (rest > half || (rest == half && (kept & 1) != 0)) ++kept;
  *n = kept;
}

}  // namespace

float SoftToFloat(SoftExtended a) {
  switch (a.kind) {
    case kSoftZero:
      return a.neg ? -0.0f : 0.0f;
    case kSoftInf:
      return a.neg ? -std::numeric_limits<float>::infinity()
                   : std::numeric_limits<float>::infinity();
    case kSoftNaN:
      return a.neg ? -std::numeric_limits<float>::quiet_NaN()
                   : std::numeric_limits<float>::quiet_NaN();
    case kSoftFinite:
      break;
  }
  uint64_t n;
  int q;
  RoundToFormat(a, 24, -149, &n, &q);  // n <= 2^24; n >= 2^23 unless subnormal
  uint32_t bits;
  if (n < (uint64_t{1} << 23)) {
    bits = static_cast<uint32_t>(n);  // subnormal or zero (q is -149)
  } else {
    // A carry out of 24 bits leaves n even, so halving it is exact. A subnormal that rounds up to
    // 2^23 comes through this branch too and gets field 1, the smallest normal float.
    if (n == (uint64_t{1} << 24)) {
      n >>= 1;
      ++q;
    }
    // The leading bit of n weighs 2^(q + 23), and 127 is the exponent bias: 1.0 has q = -23 and
    // gets field 127. From 255 on the value is at least 2^128 and becomes infinity.
    const int field = q + 23 + 127;
    bits = field >= 255
               ? 0x7F800000u
               : (static_cast<uint32_t>(field) << 23) | static_cast<uint32_t>(n - (1u << 23));
  }
  if (a.neg) bits |= 0x80000000u;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

double SoftToDouble(SoftExtended a) {
  switch (a.kind) {
    case kSoftZero:
      return a.neg ? -0.0 : 0.0;
    case kSoftInf:
      return a.neg ? -std::numeric_limits<double>::infinity()
                   : std::numeric_limits<double>::infinity();
    case kSoftNaN:
      return std::numeric_limits<double>::quiet_NaN();
    case kSoftFinite:
      break;
  }
  uint64_t n;
  int q;
  RoundToFormat(a, 53, -1074, &n, &q);
  double d;
  // q plus the bit length of n exceeds 1024 exactly when the rounded value reaches 2^1024. The | 1
  // keeps __builtin_clzll away from zero. Otherwise ldexp is exact, as n already lies on the
  // double grid.
  if (static_cast<int64_t>(q) + 64 - __builtin_clzll(n | 1) > 1024)
    d = std::numeric_limits<double>::infinity();
  else
    d = std::ldexp(static_cast<double>(n), q);
  return a.neg ? -d : d;
}

}  // namespace bpnet::detail
