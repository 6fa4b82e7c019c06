/*
 * Evaluates the logistic function and the two error terms, each as a chain of 64-bit-significand
 * steps with one final rounding to float. The S and L forms must keep the same order of
 * operations, since each step rounds; the build setting at the end picks which one the X names
 * call.
 */
#include "arith/units.h"

#include "arith/exp.h"
#include "arith/soft_extended.h"

namespace bpnet::detail {

float SigmoidS(float sum) {
  // A sum of 800 gives e = 0 and the result 1; a sum of -800 gives DBL_MAX, whose reciprocal
  // rounds to 0 as a float, and counts an overflow.
  const SoftExtended e = BpExpS(-static_cast<double>(sum));
  return SoftToFloat(SoftRecip(SoftAdd(e, SoftFromDouble(1.0))));
}

float OutputDeltaS(float target, float out) {
  const SoftExtended o = SoftFromFloat(out);
  const SoftExtended diff = SoftSub(SoftFromFloat(target), o);
  const SoftExtended rest = SoftSub(SoftFromDouble(1.0), o);
  return SoftToFloat(SoftMul(SoftMul(diff, o), rest));
}

float HiddenDeltaS(float out, float sum) {
  const SoftExtended o = SoftFromFloat(out);
  const SoftExtended rest = SoftSub(SoftFromDouble(1.0), o);
  return SoftToFloat(SoftMul(SoftMul(o, SoftFromFloat(sum)), rest));
}

#if BPNET_HAVE_X87_LONG_DOUBLE

float SigmoidL(float sum) {
  return static_cast<float>(1.0 / (BpExpL(-static_cast<double>(sum)) + 1.0));
}

float OutputDeltaL(float target, float out) {
  const Extended o = out;
  // The Extended operand o keeps the whole chain in long double.
  return static_cast<float>((static_cast<Extended>(target) - o) * o * (1.0 - o));
}

float HiddenDeltaL(float out, float sum) {
  const Extended o = out;
  return static_cast<float>(o * sum * (1.0 - o));
}

#endif

#if BPNET_PORTABLE
float SigmoidX(float sum) { return SigmoidS(sum); }
float OutputDeltaX(float target, float out) { return OutputDeltaS(target, out); }
float HiddenDeltaX(float out, float sum) { return HiddenDeltaS(out, sum); }
#else
float SigmoidX(float sum) { return SigmoidL(sum); }
float OutputDeltaX(float target, float out) { return OutputDeltaL(target, out); }
float HiddenDeltaX(float out, float sum) { return HiddenDeltaL(out, sum); }
#endif

}  // namespace bpnet::detail
