#include "net/pattern_update.h"

#include <cmath>
#include <cstdint>

#include "arith/exp.h"
#include "arith/extended.h"

namespace {

// One weight's change from a gradient of one pattern; false when the new
// weight is not finite.
inline bool Change(float& weight, float& lastChange, float gradient, float eta, float alpha) {
  return std::isfinite(ApplyChange<SumOfProductsX>(weight, lastChange, gradient, eta, alpha));
}

}  // namespace

bool PatternUpdate(Network& net, int p, float eta, float alpha) {
  const int nIn = net.nInputNodes, nHid = net.nHiddenNodes, nOut = net.nOutputNodes;
  const float* in = net.out0[p];
  const float* hidden = net.out1[p];
  bool finite = true;
  // Each gradient is the batch update's sum over this one pattern: the term
  // (or the term times the input) added to 0.0, rounded to a float.
  for (int j = 0; j < nOut; ++j) {
    const float d = net.delta2[p][j];
    float* w = net.w2[j];
    float* last = net.delw2[j];
    finite &= Change(w[nHid], last[nHid], AddX(d, 0.0f), eta, alpha);
    for (int h = 0; h < nHid; ++h)
      finite &= Change(w[h], last[h], MulAddX(d, hidden[h], 0.0f), eta, alpha);
  }
  for (int h = 0; h < nHid; ++h) {
    const float d = net.delta1[p][h];
    float* w = net.w1[h];
    float* last = net.delw1[h];
    finite &= Change(w[nIn], last[nIn], AddX(d, 0.0f), eta, alpha);
    for (int i = 0; i < nIn; ++i)
      finite &= Change(w[i], last[i], MulAddX(d, in[i], 0.0f), eta, alpha);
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
