// For tests and benchmarks: the batch kernels of another level than the
// CPU's (every level gives the same bits), and the double estimate each
// sigmoid kernel makes before its check, so that its error can be measured.
#pragma once

#include "sys/cpu.h"

bool UnitsBatchLevelAvailable(SimdLevel level);  // baseline, and AVX2 where the CPU has it
void UnitsBatchUseLevel(SimdLevel level);        // ignored if not available
SimdLevel UnitsBatchLevel();

void SigmoidEstimateBatch(const float* sum, double* estimate, int n);
