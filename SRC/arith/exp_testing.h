// For tests: the exponential's exact products by fused multiply-add (the
// default where the CPU has it) or by splitting; the bits are the same.
#pragma once

void BpExpPartsUseFma(bool on);  // ignored if the CPU has no FMA
bool BpExpPartsUsesFma();
