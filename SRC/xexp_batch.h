// Choice of the batch kernels of the unit functions. The program picks the
// widest set the CPU runs once at start-up; tests and benchmarks may pick
// another to compare them. Every set gives the same bits.
#pragma once

enum XexpKernels {
  kXexpKernelsBaseline = 0,  // two doubles per vector (SSE2 on x86-64)
  kXexpKernelsAvx2 = 1,      // four doubles per vector, AVX2 with FMA
};

bool XexpKernelsAvailable(int kernels);
void XexpUseKernels(int kernels);  // ignored if not available
int XexpKernelsInUse();

// The exponential's exact products (BpExpParts): by fused multiply-add when
// the CPU has it (the default) or by splitting; the bits are the same.
void BpExpPartsUseFma(bool on);  // ignored if the CPU has no FMA
bool BpExpPartsUsesFma();

// The batch kernels' double estimate of each sigmoid before its check, so
// tests can measure its error.
void SigmoidEstimateBatch(const float* sum, double* estimate, int n);
