// A whole iteration of a small network, on the calling thread: for a
// network of a few hundred multiply-adds the vector kernels' set-up costs
// more than the chains, so every chain here is a plain loop of MulAddD (the
// exact double form), in the reference form's order, while the unit
// functions still run once over all patterns. (It is not the reference
// code with faster arithmetic: one pattern at a time, the unit functions'
// latency makes that a third slower at 4x2-2-1.)
//
// It works on the network's own arrays, and on P x H and P x O floats of
// the scratch (sums, hidden, outs) and of the bias sums' array; the state's
// double copies are not made for it. Of the per-pattern arrays it writes
// only out2, which the error measure reads; the hidden outputs and the error
// terms stay in the scratch (hidden, then delta2 in sums, delta1 in outs)
// until the run ends, when FastEnd writes them into the network.
#include <cmath>
#include <cstring>

#include "arith/exp.h"
#include "arith/extended.h"
#include "fast/passes.h"
#include "fast/units_batch.h"

namespace bpnet::detail {

namespace {

constexpr double kSmallWork = 2048;  // forward multiply-adds of one iteration

}  // namespace

bool SmallNetwork(int nPat, int nIn, int nHid, int nOut) {
  return static_cast<double>(nPat) * (nHid * (nIn + 1.0) + nOut * (nHid + 1.0)) <= kSmallWork;
}

IterationOutcome SmallIteration(FastState& s) {
  Network& net = *s.net;
  IterationOutcome outcome;
  const uint64_t overflowsBefore = ExpOverflowCount();
  const int P = s.nPat, I = s.nIn, H = s.nHid, O = s.nOut;
  FastScratch& sc = s.scratch[0];
  float* const sums = sc.sums;  // P x widest layer
  float* const hidden = sc.hidden;
  float* const outs = sc.outs;
  for (int p = 0; p < P; ++p) {
    const float* in = net.out0[p];
    for (int h = 0; h < H; ++h) {
      const float* w = net.w1[h];
      float sum = w[I];
      for (int i = 0; i < I; ++i) sum = MulAddD(w[i], in[i], sum);
      sums[p * H + h] = sum;
    }
  }
  SigmoidBatch(sums, hidden, P * H);
  for (int p = 0; p < P; ++p) {
    const float* x = hidden + p * H;
    for (int j = 0; j < O; ++j) {
      const float* w = net.w2[j];
      float sum = w[H];
      for (int h = 0; h < H; ++h) sum = MulAddD(w[h], x[h], sum);
      sums[p * O + j] = sum;
    }
  }
  SigmoidBatch(sums, outs, P * O);
  outcome.expOverflows = ExpOverflowCount() - overflowsBefore;
  float* const delta2 = sums;
  OutputDeltaBatch(s.targets, outs, delta2, P * O);
  float* const back = s.bias1 + H;  // P x H after the bias sums
  for (int p = 0; p < P; ++p) {
    std::memcpy(net.out2[p], outs + p * O, O * sizeof(float));
    for (int h = 0; h < H; ++h) {
      float sum = 0.0f;
      for (int j = 0; j < O; ++j) sum = MulAddD(delta2[p * O + j], net.w2[j][h], sum);
      back[p * H + h] = sum;
    }
  }
  float* const delta1 = outs;
  HiddenDeltaBatch(hidden, back, delta1, P * H);

  // The update, output layer first, each bias weight before the others.
  const float eta = s.eta, alpha = s.alpha;
  bool finite = true;
  for (int j = 0; j < O; ++j) {
    float sum = 0.0f;
    for (int p = 0; p < P; ++p) sum = AddX(delta2[p * O + j], sum);
    finite &= std::isfinite(ApplyChange<SumOfProductsD>(net.w2[j][H], net.delw2[j][H], sum, eta, alpha));
    for (int h = 0; h < H; ++h) {
      sum = 0.0f;
      for (int p = 0; p < P; ++p) sum = MulAddD(delta2[p * O + j], hidden[p * H + h], sum);
      finite &= std::isfinite(ApplyChange<SumOfProductsD>(net.w2[j][h], net.delw2[j][h], sum, eta, alpha));
    }
  }
  for (int h = 0; h < H; ++h) {
    float sum = 0.0f;
    for (int p = 0; p < P; ++p) sum = AddX(delta1[p * H + h], sum);
    finite &= std::isfinite(ApplyChange<SumOfProductsD>(net.w1[h][I], net.delw1[h][I], sum, eta, alpha));
    for (int i = 0; i < I; ++i) {
      sum = 0.0f;
      for (int p = 0; p < P; ++p) sum = MulAddD(delta1[p * H + h], net.out0[p][i], sum);
      finite &= std::isfinite(ApplyChange<SumOfProductsD>(net.w1[h][i], net.delw1[h][i], sum, eta, alpha));
    }
  }
  outcome.weightsFinite = finite;
  return outcome;
}

}  // namespace bpnet::detail
