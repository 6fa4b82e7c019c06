/*
 * Compares each stored output with its target and stops at the first one outside the margin.
 */
#include "net/margin.h"

#include <cmath>

#include "arith/extended.h"

namespace bpnet::detail {

bool OutputsWithinMargin(const Network& net, float margin) {
  for (int p = 0; p < net.nPatterns; ++p) {
    const float* out = net.out2[p];
    const float* target = net.target[p];
    // The negated < makes a NaN difference count as outside.
    for (int j = 0; j < net.nOutputNodes; ++j)
      if (!(std::fabs(AddX(target[j], -out[j])) < margin)) return false;
  }
  return true;
}

}  // namespace bpnet::detail
