// The arithmetic rule of the whole program: every value is stored as a
// 32-bit float, and every right-hand side is evaluated with a 64-bit
// significand (x87 extended precision, round to nearest even) and rounded
// again to float when stored. The product of two floats is exact in that
// format; nothing is fused.
#pragma once

#include <cfloat>

#if LDBL_MANT_DIG != 64
#error "bpnet's reference arithmetic needs a long double with a 64-bit significand (x87)"
#endif

typedef long double Extended;

// float(a * b + s), the step of every weighted sum and gradient sum.
inline float MulAddX(float a, float b, float s) {
  return static_cast<float>(static_cast<Extended>(a) * b + s);
}

// float(a * b + c * d), a weight change from its gradient and its last change.
inline float TwoProductsX(float a, float b, float c, float d) {
  return static_cast<float>(static_cast<Extended>(a) * b + static_cast<Extended>(c) * d);
}

// float(x + y) with one extended rounding first.
inline float AddX(float x, float y) { return static_cast<float>(static_cast<Extended>(x) + y); }
