// The program's own exponential, used by every unit's logistic function.
//
// It is computed as a double-double (hi + lo, within about 2^-104 of e^x),
// whose rounding to a 64-bit significand is the exponential's value: the
// same bits on every machine and in every form. At its limits it answers
// without computing, as the range test of the original looks only at the
// upper 32 bits of the double argument: the limits lie just inside
// ln(DBL_MAX) and ln(DBL_MIN).
#pragma once

#include <cstdint>

#include "arith/extended.h"
#include "arith/soft_extended.h"

namespace bpnet::detail {

constexpr double kExpOverflowLimit = 709.7822265625;
constexpr double kExpUnderflowLimit = -708.39599609375;

// e^x as (hi + lo) * 2^m, strictly inside the limits, by the copy of the
// level in use (exp_parts.h).
void BpExpParts(double x, double* hi, double* lo, int* m);

// e^x with a 64-bit significand, in the soft form. At or above the overflow
// limit it counts the overflow (ExpOverflowCount) and returns DBL_MAX; at or
// below the underflow limit it returns 0.
SoftExtended BpExpS(double x);

// How many arguments at or above the overflow limit the exponential has met
// on the calling thread so far. The arithmetic writes nothing: the training
// loop writes one "exp: OVERFLOW error" line for each overflow of an
// iteration once the iteration is done. The count is the thread's own, so
// trainings that run side by side in one process keep theirs apart, and a
// caller takes the difference of two readings on the thread that ran the
// work.
uint64_t ExpOverflowCount();

#if BPNET_HAVE_X87_LONG_DOUBLE
// The same value as an x87 extended real.
Extended BpExpL(double x);
#endif

}  // namespace bpnet::detail
