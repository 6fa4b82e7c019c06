#include "net/pattern_update.h"

#include <cmath>
#include <cstdint>

#include "arith/exp.h"
#include "arith/extended.h"

namespace bpnet::detail {

namespace {

// One unit's weights changed from its error term d in one pattern: the bias
// first, then the weights on its n inputs in order. Each gradient is the
// batch update's sum over this one pattern: the term (or the term times the
// input) added to 0.0, rounded to a float. False when a new weight is not
// finite.
bool ChangeUnit(float* w, float* last, int n, float d, const float* in, float eta, float alpha) {
  bool finite = std::isfinite(ApplyChange<SumOfProductsX>(w[n], last[n], AddX(d, 0.0f), eta, alpha));
  for (int k = 0; k < n; ++k) {
    const float gradient = MulAddX(d, in[k], 0.0f);
    finite &= std::isfinite(ApplyChange<SumOfProductsX>(w[k], last[k], gradient, eta, alpha));
  }
  return finite;
}

}  // namespace

bool PatternUpdate(Network& net, int p, float eta, float alpha) {
  bool finite = true;
  for (int j = 0; j < net.nOutputNodes; ++j) {
    finite &= ChangeUnit(net.w2[j], net.delw2[j], net.nHiddenNodes, net.delta2[p][j], net.out1[p],
                         eta, alpha);
  }
  for (int h = 0; h < net.nHiddenNodes; ++h) {
    finite &= ChangeUnit(net.w1[h], net.delw1[h], net.nInputNodes, net.delta1[p][h], net.out0[p],
                         eta, alpha);
  }
  return finite;
}

IterationOutcome PatternIteration(Network& net, const int* order, float eta, float alpha) {
  IterationOutcome outcome;
  const uint64_t overflowsBefore = ExpOverflowCount();
  for (int k = 0; k < net.nPatterns; ++k) {
    const int p = order ? order[k] : k;
    ForwardPass(net, p);
    if (!PatternUpdate(net, p, eta, alpha)) {
      outcome.weightsFinite = false;
      break;
    }
  }
  outcome.expOverflows = ExpOverflowCount() - overflowsBefore;
  return outcome;
}

}  // namespace bpnet::detail
