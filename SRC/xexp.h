// The exponential used by every unit's logistic function.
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

// 1 / (e^-sum + 1) rounded to float: the output of a logistic unit.
float Sigmoid(float sum);
