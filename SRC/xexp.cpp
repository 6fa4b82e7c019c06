#include "xexp.h"

#include <cmath>
#include <cstdio>

Extended BpExp(double x) {
  if (x >= kExpOverflowLimit) {
    std::fprintf(stderr, "%s: %s error\n", "exp", "OVERFLOW");
    return DBL_MAX;
  }
  if (x <= kExpUnderflowLimit) return 0.0L;
  return expl(static_cast<Extended>(x));
}

float Sigmoid(float sum) {
  return static_cast<float>(1.0 / (BpExp(-static_cast<double>(sum)) + 1.0));
}
