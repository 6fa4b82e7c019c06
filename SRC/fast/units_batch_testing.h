// For tests and benchmarks: the double estimate each sigmoid kernel makes
// before its check (at the level in use), so that its error can be measured.
#pragma once

namespace bpnet::detail {

void SigmoidEstimateBatch(const float* sum, double* estimate, int n);

}  // namespace bpnet::detail
