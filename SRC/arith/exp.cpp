#include "arith/exp.h"

#include <cfloat>

#include "arith/exp_parts.h"
#include "arith/power_of_two.h"
#include "sys/cpu_dispatch.h"

namespace bpnet::detail {

namespace {

thread_local uint64_t overflows = 0;

KernelFamily<ExpKernels> family = {kExpCopies, nullptr};

}  // namespace

uint64_t ExpOverflowCount() { return overflows; }

void BpExpParts(double x, double* hi, double* lo, int* m) { KernelsInUse(family).parts(x, hi, lo, m); }

SoftExtended BpExpS(double x) {
  if (x >= kExpOverflowLimit) {
    ++overflows;
    return SoftFromDouble(DBL_MAX);
  }
  if (x <= kExpUnderflowLimit) return SoftFromDouble(0.0);
  if (x != x) return SoftFromDouble(x);
  double hi, lo;
  int m;
  BpExpParts(x, &hi, &lo, &m);
  return SoftScale(SoftAdd(SoftFromDouble(hi), SoftFromDouble(lo)), m);
}

#if BPNET_HAVE_X87_LONG_DOUBLE
Extended BpExpL(double x) {
  if (x >= kExpOverflowLimit) {
    ++overflows;
    return DBL_MAX;
  }
  if (x <= kExpUnderflowLimit) return 0.0L;
  if (x != x) return x;
  double hi, lo;
  int m;
  BpExpParts(x, &hi, &lo, &m);
  // One x87 addition rounds the exact hi + lo to 64 bits; scaling by 2^m,
  // in two steps that are powers of two as doubles, is exact.
  const int m1 = m / 2;
  return (static_cast<Extended>(hi) + lo) * PowerOfTwo(m1) * PowerOfTwo(m - m1);
}
#endif

}  // namespace bpnet::detail
