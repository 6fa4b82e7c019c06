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

float OutputDelta(float target, float out) {
  const Extended o = out;
  return static_cast<float>((static_cast<Extended>(target) - o) * o * (1.0 - o));
}

float HiddenDelta(float out, float sum) {
  const Extended o = out;
  return static_cast<float>(o * sum * (1.0 - o));
}

void SigmoidBatch(const float* sum, float* out, int n) {
  for (int k = 0; k < n; ++k) out[k] = Sigmoid(sum[k]);
}

void OutputDeltaBatch(const float* target, const float* out, float* delta, int n) {
  for (int k = 0; k < n; ++k) delta[k] = OutputDelta(target[k], out[k]);
}

void HiddenDeltaBatch(const float* out, const float* sum, float* delta, int n) {
  for (int k = 0; k < n; ++k) delta[k] = HiddenDelta(out[k], sum[k]);
}
