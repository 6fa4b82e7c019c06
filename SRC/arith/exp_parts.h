// The exponential's double-double evaluation (exp_parts-inl.h), compiled
// once per target: products split into halves (exp_parts_baseline.cpp) and
// by fused multiply-add (exp_parts_fma.cpp, x86-64 only). Both give the same
// bits; BpExpParts picks one once, from the CPU's level (sys/cpu.h).
#pragma once

// 2^(j/256) for j = 0 to 255 as double-doubles (hi, lo) (exp.cpp).
extern const double kExpTable[256][2];

namespace isa_baseline {
void ExpParts(double x, double* hi, double* lo, int* m);
}
namespace isa_fma {
void ExpParts(double x, double* hi, double* lo, int* m);
}
