// The exponential used by every unit's logistic function, the logistic
// function itself and the two error terms, in one scalar form (the
// definition) and batch forms for the fast training path that give the same
// bits.
#pragma once

#include "xreal.h"

// Arguments at or beyond these limits are answered without computing: the
// range test looks only at the upper 32 bits of the double, so the limits lie
// just inside ln(DBL_MAX) and ln(DBL_MIN).
constexpr double kExpOverflowLimit = 709.7822265625;
constexpr double kExpUnderflowLimit = -708.39599609375;

// e^x in extended precision. At or above the overflow limit it writes
// "exp: OVERFLOW error" to the error stream and returns DBL_MAX; at or below
// the underflow limit it returns 0.
Extended BpExp(double x);

// float(1.0 / (E + 1.0)) with E = BpExp(-sum), every step rounded to a 64-bit
// significand: the output of a logistic unit.
float Sigmoid(float sum);

// float(((target - out) * out) * (1.0 - out)): the error term of an output unit.
float OutputDelta(float target, float out);

// float((out * sum) * (1.0 - out)): the error term of a hidden unit whose
// back-propagated sum is `sum`.
float HiddenDelta(float out, float sum);

// Batch forms: element for element the same bits as the scalar forms above.
// n may be 0. SigmoidBatch writes one OVERFLOW line per element at the
// overflow limit, in element order, exactly as Sigmoid would.
void SigmoidBatch(const float* sum, float* out, int n);
void OutputDeltaBatch(const float* target, const float* out, float* delta, int n);
void HiddenDeltaBatch(const float* out, const float* sum, float* delta, int n);
