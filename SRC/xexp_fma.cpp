// The exponential's double-double evaluation with exact products by fused
// multiply-add (built with FMA enabled, contraction still off; chosen at run
// time when the CPU has FMA).
#if defined(__FMA__)

#include "xexp_parts.h"

void BpExpPartsFma(double x, double* hi, double* lo, int* m) { ExpParts(x, hi, lo, m); }

#endif
