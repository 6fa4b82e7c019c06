// Extended-precision arithmetic without the x87 unit: a value with a 64-bit
// significand kept in integers, each operation rounded once to 64 bits (to
// nearest, ties to even), exactly as the x87 unit rounds. It covers what the
// logistic function and the error terms need: sums, products, the
// reciprocal, and the final rounding to float with subnormals kept.
#pragma once

#include <cstdint>

namespace bpnet::detail {

enum SoftKind : uint8_t { kSoftZero, kSoftFinite, kSoftInf, kSoftNaN };

// value = (-1)^neg * sig * 2^exp with sig's top bit set when finite.
// The exponent has no lower or upper limit (the program's values stay far
// inside the x87 range, so no extended underflow or overflow is modelled).
struct SoftExtended {
  uint64_t sig;
  int32_t exp;
  bool neg;
  SoftKind kind;
};

SoftExtended SoftFromDouble(double d);  // exact
SoftExtended SoftFromFloat(float f);    // exact
SoftExtended SoftAdd(SoftExtended a, SoftExtended b);
SoftExtended SoftSub(SoftExtended a, SoftExtended b);
SoftExtended SoftMul(SoftExtended a, SoftExtended b);
SoftExtended SoftRecip(SoftExtended a);         // 1 / a
SoftExtended SoftScale(SoftExtended a, int m);  // a * 2^m, exact
float SoftToFloat(SoftExtended a);       // rounded to float, subnormals kept

}  // namespace bpnet::detail
