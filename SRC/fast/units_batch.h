// Batch forms of the unit functions (arith/units.h) for the fast path:
// element for element the same bits as the scalar forms. n may be 0; inputs
// and outputs may be the same array. SigmoidBatch counts one overflow of
// the exponential (ExpOverflowCount) per element at its overflow limit,
// exactly as SigmoidX would.
#pragma once

namespace bpnet::detail {

void SigmoidBatch(const float* sum, float* out, int n);
void OutputDeltaBatch(const float* target, const float* out, float* delta, int n);
void HiddenDeltaBatch(const float* out, const float* sum, float* delta, int n);

}  // namespace bpnet::detail
