// The exponential used by every unit's logistic function, the logistic
// function itself and the two error terms.
//
// Each has one scalar form that defines its bits, and batch forms for the
// fast training path that give exactly those bits. The scalar forms exist
// twice: on the x87 unit (the normal build) and in integer arithmetic (the
// portable form, which the BPNET_PORTABLE build uses and the normal build
// keeps for comparison). Both round every step to a 64-bit significand.
#pragma once

#include <cfloat>

#include "xexp_soft.h"

#if !BPNET_PORTABLE
#include "xreal.h"
#endif

// Arguments at or beyond these limits are answered without computing: the
// range test looks only at the upper 32 bits of the double, so the limits lie
// just inside ln(DBL_MAX) and ln(DBL_MIN).
constexpr double kExpOverflowLimit = 709.7822265625;
constexpr double kExpUnderflowLimit = -708.39599609375;

// The program's own exponential, strictly inside the limits: e^x as
// (hi + lo) * 2^m, hi + lo within about 2^-104 of the true value, computed in
// double arithmetic whose only fused steps are exact products (or the same
// products split in halves where there is no FMA), so the same on every
// machine. Its 64-bit rounding is the exponential's value.
void BpExpParts(double x, double* hi, double* lo, int* m);

// e^x with a 64-bit significand. At or above the overflow limit it writes
// "exp: OVERFLOW error" to the error stream and returns DBL_MAX; at or below
// the underflow limit it returns 0.
SoftX BpExpPortable(double x);

// The portable forms of the three unit functions below.
float SigmoidPortable(float sum);
float OutputDeltaPortable(float target, float out);
float HiddenDeltaPortable(float out, float sum);

#if !BPNET_PORTABLE
// BpExpPortable's value as an x87 extended real.
Extended BpExp(double x);
float SigmoidX87(float sum);
float OutputDeltaX87(float target, float out);
float HiddenDeltaX87(float out, float sum);
#else
SoftX BpExp(double x);
#endif

// float(1.0 / (E + 1.0)) with E = BpExp(-sum), every step rounded to a 64-bit
// significand: the output of a logistic unit.
float Sigmoid(float sum);

// float(((target - out) * out) * (1.0 - out)): the error term of an output unit.
float OutputDelta(float target, float out);

// float((out * sum) * (1.0 - out)): the error term of a hidden unit whose
// back-propagated sum is `sum`.
float HiddenDelta(float out, float sum);

// Batch forms: element for element the same bits as the scalar forms above.
// n may be 0; inputs and outputs may be the same array. SigmoidBatch writes
// one OVERFLOW line per element at the overflow limit, in element order,
// exactly as Sigmoid would.
void SigmoidBatch(const float* sum, float* out, int n);
void OutputDeltaBatch(const float* target, const float* out, float* delta, int n);
void HiddenDeltaBatch(const float* out, const float* sum, float* delta, int n);
