/*
 * Packs several same-shaped networks into interleaved arrays, so that one vector iteration can
 * train them side by side, and reads each one's results back. LanePackMake must come first: it
 * fixes the kernel copy and so the stride that the other pack functions step by. LanePackLoad then
 * fills a lane, LanePackIteration runs the kernel over the pack, and LanePackStore and the Lane
 * functions read one lane back. The error, outputs and margin test read what the last iteration
 * left in the outputs, not the current weights.
 */
#include "fast/many_lanes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "arith/extended.h"
#include "fast/many_lanes_targets.h"
#include "fast/many_lanes_testing.h"
#include "sys/cpu_dispatch.h"

namespace bpnet::detail {

namespace {

KernelFamily<ManyLanesKernels> family = {kManyLanesCopies, nullptr};

// 0, or a power of two of float's normal range no larger than 1 in
// magnitude (one significant bit: 1, 0.5, -0.25, ...).
bool OneBit(float x) {
  uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  // The biased exponent is 127 for 1 and 125 for -0.25, so both pass; 0.75 fails on its fraction
  // bits, 2 on its exponent of 128, and a subnormal on its exponent of 0.
  const uint32_t exponent = bits >> 23 & 0xff;
  return (bits & 0x7fffffff) == 0 || ((bits & 0x7fffff) == 0 && exponent != 0 && exponent <= 127);
}

// The extra 1 in each layer is the unit's bias: 2 inputs, 3 hidden units and 1 output give 3 * 3 +
// 1 * 4 = 13.
size_t WeightCount(const LanePack& k) {
  return static_cast<size_t>(k.nHid) * (k.nIn + 1) + static_cast<size_t>(k.nOut) * (k.nHid + 1);
}

}  // namespace

const ManyLanesKernels& ManyLanesAt(SimdLevel level) { return KernelsAt(family, level); }

double ManyLanesMostWork() { return KernelsInUse(family).mostWork; }

int ManyLanesLanes() { return KernelsInUse(family).lanes; }

void LanePackMake(LanePack& k, int nPat, int nIn, int nHid, int nOut) {
  k.kernels = &KernelsInUse(family);
  const size_t L = k.kernels->lanes;
  k.lanes = static_cast<int>(L);
  k.nPat = nPat;
  k.nIn = nIn;
  k.nHid = nHid;
  k.nOut = nOut;
  const size_t P = nPat;
  k.input.assign(P * nIn * L, 0.0f);
  k.target.assign(P * nOut * L, 0.0f);
  // WeightCount reads the sizes from k, so they must be set above.
  k.weights.assign(WeightCount(k) * L, 0.0f);
  k.changes.assign(k.weights.size(), 0.0f);
  k.eta.assign(L, 0.0f);
  k.alpha.assign(L, 0.0f);
  k.hidden.assign(P * nHid * L, 0.0f);
  k.outputs.assign(P * nOut * L, 0.0f);
  k.delta2.assign(P * nOut * L, 0.0f);
  k.delta1.assign(P * nHid * L, 0.0f);
  k.sums.assign(P * std::max(nHid, nOut) * L, 0.0f);
  k.back.assign(P * nHid * L, 0.0f);
  k.gradients.assign(k.weights.size(), 0.0f);
  k.next.assign(k.weights.size(), 0.0f);
  k.inputWide.assign(k.input.size(), 0.0);
  k.weightsWide.assign(k.weights.size(), 0.0);
  k.hiddenWide.assign(k.hidden.size(), 0.0);
  k.delta2Wide.assign(k.delta2.size(), 0.0);
  k.delta1Wide.assign(k.delta1.size(), 0.0);
  k.finite.assign(L, 1);
  k.inputsOneBit = true;
  // The plan is built over these arrays, so a pack made again must drop its old one.
  k.plan.clear();
  k.expOverflows.assign(L, 0);
}

void LanePackLoad(LanePack& k, int l, const float* weights, const float* changes,
                  const float* input, const float* target, float eta, float alpha) {
  const size_t L = k.lanes, n = WeightCount(k);
  for (size_t e = 0; e < n; ++e) {
    // The double copy is set along with the float and must stay equal to it, as the chains take
    // their operands from it.
    k.weights[e * L + l] = k.weightsWide[e * L + l] = weights[e];
    k.changes[e * L + l] = changes[e];
  }
  const size_t nIn = static_cast<size_t>(k.nPat) * k.nIn, nOut = static_cast<size_t>(k.nPat) * k.nOut;
  for (size_t e = 0; e < nIn; ++e) {
    k.input[e * L + l] = k.inputWide[e * L + l] = input[e];
    // One input that fails clears the flag for the whole pack; only LanePackMake sets it again,
    // not LanePackClear.
    k.inputsOneBit &= OneBit(input[e]);
  }
  for (size_t e = 0; e < nOut; ++e) k.target[e * L + l] = target[e];
  k.eta[l] = eta;
  k.alpha[l] = alpha;
}

void LanePackStore(const LanePack& k, int l, float* weights, float* changes) {
  const size_t L = k.lanes, n = WeightCount(k);
  for (size_t e = 0; e < n; ++e) {
    weights[e] = k.weights[e * L + l];
    changes[e] = k.changes[e * L + l];
  }
}

void LanePackClear(LanePack& k, int l) {
  const size_t L = k.lanes;
  for (std::vector<float>* a : {&k.input, &k.target, &k.weights, &k.changes, &k.eta, &k.alpha})
    for (size_t e = l; e < a->size(); e += L) (*a)[e] = 0.0f;
  for (std::vector<double>* a : {&k.inputWide, &k.weightsWide})
    for (size_t e = l; e < a->size(); e += L) (*a)[e] = 0.0;
}

float LaneError(const LanePack& k, int l) {
  const size_t L = k.lanes, n = static_cast<size_t>(k.nPat) * k.nOut;
  float error = 0.0f;
  for (size_t e = 0; e < n; ++e) {
    const float temp = AddX(k.target[e * L + l], -k.outputs[e * L + l]);
    error = MulAddX(temp, temp, error);
  }
  return error / static_cast<float>(k.nPat);
}

void LaneOutputs(const LanePack& k, int l, float* outputs) {
  const size_t L = k.lanes, n = static_cast<size_t>(k.nPat) * k.nOut;
  for (size_t e = 0; e < n; ++e) outputs[e] = k.outputs[e * L + l];
}

bool LaneWithinMargin(const LanePack& k, int l, float margin) {
  const size_t L = k.lanes, n = static_cast<size_t>(k.nPat) * k.nOut;
  // The negated comparison makes a NaN difference fail, as does one exactly equal to margin.
  for (size_t e = 0; e < n; ++e)
    if (!(std::fabs(AddX(k.target[e * L + l], -k.outputs[e * L + l])) < margin)) return false;
  return true;
}

}  // namespace bpnet::detail
