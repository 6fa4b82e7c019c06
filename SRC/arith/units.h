// The unit functions of the forward pass and the error terms: the logistic
// function and the two error terms, each chaining several operations of the
// extended rule (every step rounded to a 64-bit significand, the result to
// float).
//
// Each exists in two forms that give the same bits: L, on the x87 unit
// (where long double is that type), and S, in the soft extended form of
// soft_extended.h (portable). The X names are the form this build uses, as
// MulAddX is the rule's (arith/extended.h). The fast path's batch forms
// (fast/units_batch.h) give these bits too.
#pragma once

#include "arith/extended.h"

namespace bpnet::detail {

// float(1.0 / (E + 1.0)) with E = BpExp(-sum): the output of a logistic unit.
float SigmoidX(float sum);
// float(((target - out) * out) * (1.0 - out)): the error term of an output unit.
float OutputDeltaX(float target, float out);
// float((out * sum) * (1.0 - out)): the error term of a hidden unit whose
// back-propagated sum is `sum`.
float HiddenDeltaX(float out, float sum);

float SigmoidS(float sum);
float OutputDeltaS(float target, float out);
float HiddenDeltaS(float out, float sum);

#if BPNET_HAVE_X87_LONG_DOUBLE
float SigmoidL(float sum);
float OutputDeltaL(float target, float out);
float HiddenDeltaL(float out, float sum);
#endif

}  // namespace bpnet::detail
