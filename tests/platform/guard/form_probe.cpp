// Prints the arithmetic form the build chose and checks, as the program
// computes it, one multiply-add whose double sum lies exactly halfway
// between two floats but whose 64-bit sum does not:
//   a * b = 2^-24 + 2^-60 (a = 4097 * 2^-24, b = 16773121 * 2^-36, exact),
//   float(RN64(a * b + 1)) = 1 + 2^-23, while float(RN53(a * b + 1)) = 1.
// Exit status 0 when the bits are right.
#include <cfloat>
#include <cmath>
#include <cstdio>

#include "arith/extended.h"

using namespace bpnet::detail;

#if defined(BPNET_PORTABLE) && BPNET_PORTABLE
constexpr const char* kForm = "portable";
#else
constexpr const char* kForm = "extended";
#endif

int main() {
  const float a = std::ldexp(4097.0f, -24), b = std::ldexp(16773121.0f, -36);
  volatile float one = 1.0f;
  const float got = MulAddX(a, b, one);
  const float want = 1.0f + std::ldexp(1.0f, -23);
  std::printf("form %s, FLT_EVAL_METHOD %d, LDBL_MANT_DIG %d, multiply-add %s\n",
              kForm, static_cast<int>(FLT_EVAL_METHOD), LDBL_MANT_DIG,
              got == want ? "right" : "WRONG");
  return got == want && FLT_EVAL_METHOD == 0 ? 0 : 1;
}
