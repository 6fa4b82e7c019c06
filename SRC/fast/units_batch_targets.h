// The batch kernels' entry points, one copy per instruction set, each
// compiled from units_batch-inl.h by units_batch_<target>.cpp with that
// target's flags: two doubles per vector (SSE2 on x86-64, plain code
// elsewhere) and, on x86-64, four (AVX2 with FMA). units_batch.cpp calls the
// copy of the CPU's level.
#pragma once

namespace isa_baseline {
void SigmoidBatch(const float* sum, float* out, int n);
void OutputDeltaBatch(const float* target, const float* out, float* delta, int n);
void HiddenDeltaBatch(const float* out, const float* sum, float* delta, int n);
void SigmoidEstimateBatch(const float* sum, double* estimate, int n);
}  // namespace isa_baseline

namespace isa_avx2 {
void SigmoidBatch(const float* sum, float* out, int n);
void OutputDeltaBatch(const float* target, const float* out, float* delta, int n);
void HiddenDeltaBatch(const float* out, const float* sum, float* delta, int n);
void SigmoidEstimateBatch(const float* sum, double* estimate, int n);
}  // namespace isa_avx2
