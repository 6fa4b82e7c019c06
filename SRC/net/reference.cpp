/*
 * Runs a training iteration in plain loops over the network's arrays. ForwardPass fills a
 * pattern's outputs and error terms from the current weights, and BatchUpdate then sums those
 * terms over all patterns to change the weights, so every pattern must have had its forward pass
 * first. ErrorMeasure only reads out2 and the targets; after ReferenceIteration it therefore gives
 * the error of the weights from before that update.
 */
#include "net/reference.h"

#include "arith/exp.h"
#include "arith/extended.h"
#include "arith/units.h"

namespace bpnet::detail {

void ForwardPass(Network& net, int p) {
  const int nIn = net.nInputNodes, nHid = net.nHiddenNodes, nOut = net.nOutputNodes;
  const float* in = net.out0[p];
  float* hidden = net.out1[p];
  float* out = net.out2[p];
  const float* tgt = net.target[p];
  float* d2 = net.delta2[p];
  float* d1 = net.delta1[p];

  for (int h = 0; h < nHid; ++h) {
    const float* w = net.w1[h];
    float sum = w[nIn];  // the bias weight starts the sum
    for (int i = 0; i < nIn; ++i) sum = MulAddX(w[i], in[i], sum);
    hidden[h] = SigmoidX(sum);
  }
  for (int j = 0; j < nOut; ++j) {
    const float* w = net.w2[j];
    float sum = w[nHid];
    for (int h = 0; h < nHid; ++h) sum = MulAddX(w[h], hidden[h], sum);
    out[j] = SigmoidX(sum);
  }
  for (int j = 0; j < nOut; ++j) {
    d2[j] = OutputDeltaX(tgt[j], out[j]);
  }
  // Each hidden unit gathers the output terms back through the weights that leave it, so d2 must
  // be complete before this loop.
  for (int h = 0; h < nHid; ++h) {
    float sum = 0.0f;
    for (int j = 0; j < nOut; ++j) sum = MulAddX(d2[j], net.w2[j][h], sum);
    d1[h] = HiddenDeltaX(hidden[h], sum);
  }
}

void BatchUpdate(Network& net, float eta, float alpha) {
  const int nPat = net.nPatterns, nIn = net.nInputNodes, nHid = net.nHiddenNodes,
            nOut = net.nOutputNodes;
  for (int j = 0; j < nOut; ++j) {
    float sum = 0.0f;
    // The bias has no input to multiply by, so its gradient is the plain sum of the error terms.
    for (int p = 0; p < nPat; ++p) sum = AddX(net.delta2[p][j], sum);
    ApplyChange<SumOfProductsX>(net.w2[j][nHid], net.delw2[j][nHid], sum, eta, alpha);
    for (int h = 0; h < nHid; ++h) {
      sum = 0.0f;
      for (int p = 0; p < nPat; ++p) sum = MulAddX(net.delta2[p][j], net.out1[p][h], sum);
      ApplyChange<SumOfProductsX>(net.w2[j][h], net.delw2[j][h], sum, eta, alpha);
    }
  }
  // Changing w2 first doesn't affect this layer: its gradients come from delta1 and out0, which
  // the update leaves alone.
  for (int h = 0; h < nHid; ++h) {
    float sum = 0.0f;
    for (int p = 0; p < nPat; ++p) sum = AddX(net.delta1[p][h], sum);
    ApplyChange<SumOfProductsX>(net.w1[h][nIn], net.delw1[h][nIn], sum, eta, alpha);
    for (int i = 0; i < nIn; ++i) {
      sum = 0.0f;
      for (int p = 0; p < nPat; ++p) sum = MulAddX(net.delta1[p][h], net.out0[p][i], sum);
      ApplyChange<SumOfProductsX>(net.w1[h][i], net.delw1[h][i], sum, eta, alpha);
    }
  }
}

float ErrorMeasure(const Network& net) {
  float error = 0.0f;
  for (int p = 0; p < net.nPatterns; ++p) {
    for (int j = 0; j < net.nOutputNodes; ++j) {
      // The sum runs in float, pattern by pattern, so another loop order could round to different
      // bits.
      const float temp = AddX(net.target[p][j], -net.out2[p][j]);
      error = MulAddX(temp, temp, error);
    }
  }
  // Rounding the quotient through 64 bits first changes nothing (64 >= 2 * 24 + 2).
  return error / static_cast<float>(net.nPatterns);
}

IterationOutcome ReferenceIteration(Network& net, float eta, float alpha) {
  IterationOutcome outcome;
  // The counter keeps running across iterations, so the difference is this iteration's share.
  const uint64_t overflowsBefore = ExpOverflowCount();
  for (int p = 0; p < net.nPatterns; ++p) ForwardPass(net, p);
  outcome.expOverflows = ExpOverflowCount() - overflowsBefore;
  BatchUpdate(net, eta, alpha);
  // Checked once after the whole update, unlike PatternIteration, which checks after each pattern.
  outcome.weightsFinite = WeightsFinite(net);
  return outcome;
}

}  // namespace bpnet::detail
