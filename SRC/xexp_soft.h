// Extended-precision arithmetic without the x87 unit: a value with a 64-bit
// significand kept in integers, each operation rounded once to 64 bits (to
// nearest, ties to even), exactly as the x87 unit rounds. It covers what the
// logistic function and the error terms need: sums, products, the
// reciprocal, and the final rounding to float with subnormals kept.
#pragma once

#include <cstdint>

enum SoftKind : uint8_t { kSoftZero, kSoftFinite, kSoftInf, kSoftNaN };

// value = (-1)^neg * sig * 2^exp with sig's top bit set when finite.
// The exponent has no lower or upper limit (the program's values stay far
// inside the x87 range, so no extended underflow or overflow is modelled).
struct SoftX {
  uint64_t sig;
  int32_t exp;
  bool neg;
  SoftKind kind;
};

SoftX SoftFromDouble(double d);  // exact
SoftX SoftFromFloat(float f);    // exact
SoftX SoftNeg(SoftX a);
SoftX SoftAdd(SoftX a, SoftX b);
SoftX SoftSub(SoftX a, SoftX b);
SoftX SoftMul(SoftX a, SoftX b);
SoftX SoftRecip(SoftX a);         // 1 / a
SoftX SoftScale(SoftX a, int m);  // a * 2^m, exact
float SoftToFloat(SoftX a);       // rounded to float, subnormals kept
double SoftToDouble(SoftX a);     // rounded to double (for tests and reports)
