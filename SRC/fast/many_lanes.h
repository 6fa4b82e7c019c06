// Many networks of one shape trained at once, one network per vector lane:
// a pack holds the arrays of `lanes` networks of the same sizes and pattern
// count, element by element, the lanes of one element side by side
// (element e of lane l at [e * lanes + l]). Each network has its own weights,
// changes, patterns, learning rate and momentum.
//
// One pack iteration runs every lane's batch iteration, each lane with
// exactly the bits of that network's iteration run alone: every chain is
// run in its fixed order in double vectors across the lanes, each step
// rounded to float; a step whose double sum is a midpoint or subnormal (the
// one case where rounding through 53 bits may differ from the extended
// rule) flags its lane, and the flagged lanes of a chain are run again in
// the exact double form. The unit functions run as the fast iteration's
// batch kernels over the whole pack.
//
// The body is compiled once per vector level (many_lanes-inl.h); a pack's
// lane count is its copy's, chosen when the pack is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bpnet::detail {

struct ManyLanesKernels;

struct LanePack {
  const ManyLanesKernels* kernels = nullptr;
  int lanes = 0, nPat = 0, nIn = 0, nHid = 0, nOut = 0;
  std::vector<float> input;    // nPat x nIn
  std::vector<float> target;   // nPat x nOut
  // The weights and their last changes in the weights file's order: each
  // hidden unit's weights from the inputs, then its bias; then each output
  // unit's weights from the hidden units, then its bias.
  std::vector<float> weights, changes;
  std::vector<float> eta, alpha;  // one per lane
  // What the last iteration's forward pass left: the hidden outputs and the
  // outputs (nPat x nHid, nPat x nOut) and the error terms.
  std::vector<float> hidden, outputs, delta2, delta1;
  std::vector<float> sums, back;  // the chains' sums (nPat x the wider layer; nPat x nHid)
  std::vector<float> gradients, next;  // each weight's gradient and new change
  // The float values of the chains' operands in doubles: the inputs and
  // the weights (kept with them), the hidden outputs and the error terms
  // (made in each iteration).
  std::vector<double> inputWide, weightsWide, hiddenWide, delta2Wide, delta1Wide;
  // Whether every input of every lane is 0 or has one significant bit and
  // is at most 1 in magnitude (a power of two, 2^0 or below): then a
  // first-layer product is a float unless it is subnormal.
  bool inputsOneBit = true;
  std::vector<unsigned char> plan;  // the iteration's chains over these arrays, made at its first
  // Of the last iteration, per lane: whether every weight is still finite,
  // and the exponential's overflows in its forward pass.
  std::vector<uint8_t> finite;
  std::vector<uint64_t> expOverflows;
};

struct ManyLanesKernels {
  int lanes;  // networks in a pack
  // The largest network worth a lane, in forward multiply-adds per
  // iteration (patterns x weights): beyond it a network alone, in the fast
  // form's vector chains, is as fast (bench_many).
  double mostWork;
  void (*iteration)(LanePack& pack);
  // The two steps of the iteration, each on `width` lanes (consecutive
  // floats): `width` chains s = start (0 without one), then n steps
  // s = float(a[k * aStep] * b[k * bStep] + s), the sums into out; and
  // `width` weights' changes dw = float(eta * g + alpha * last), the weight
  // grown by dw and dw kept as last.
  int width;
  void (*chains)(const float* a, ptrdiff_t aStep, const float* b, ptrdiff_t bStep, int n,
                 const float* start, float* out);
  void (*change)(float* w, float* last, const float* g, const float* eta, const float* alpha);
  // `lanes` chains over inputs of one bit in float lanes, as chains above
  // but a pack's lanes wide: false (the sums not to be used) when a
  // product fell below float's normal range.
  bool (*floatChains)(const float* a, ptrdiff_t aStep, const float* b, ptrdiff_t bStep, int n,
                      const float* start, float* out);
};

// The arrays of a pack of networks of these sizes for the copy of the level
// in use, every lane empty (all 0: a network that stays as it is). Throws
// std::bad_alloc when the memory can't be had.
void LanePackMake(LanePack& pack, int nPat, int nIn, int nHid, int nOut);
// Makes a pack's plan `bytes` zeros. Called by the levels' bodies, but
// compiled with the build's own flags (many_lanes_plan.cpp, below them):
// the vector's out-of-line code, which every object that sizes it defines
// under one name, must not be one level's.
void LanePlanZeros(std::vector<unsigned char>& plan, size_t bytes);

// Puts a network into lane l: its weights and changes (weights file's
// order), patterns (nPat x nIn inputs, nPat x nOut targets, pattern by
// pattern), learning rate and momentum.
void LanePackLoad(LanePack& pack, int l, const float* weights, const float* changes,
                  const float* input, const float* target, float eta, float alpha);
// Lane l's weights and changes, in the weights file's order.
void LanePackStore(const LanePack& pack, int l, float* weights, float* changes);
// Empties lane l: all 0, a network whose iterations change nothing.
void LanePackClear(LanePack& pack, int l);

// The largest network the copy of the level in use takes into a lane, and
// the lanes of its packs.
double ManyLanesMostWork();
int ManyLanesLanes();

// One batch iteration of every lane.
inline void LanePackIteration(LanePack& pack) { pack.kernels->iteration(pack); }

// Lane l's error measure of the last forward pass (as ErrorMeasure), its
// outputs (nPat x nOut, pattern by pattern), and whether every output is
// within margin of its target (as OutputsWithinMargin).
float LaneError(const LanePack& pack, int l);
void LaneOutputs(const LanePack& pack, int l, float* outputs);
bool LaneWithinMargin(const LanePack& pack, int l, float margin);

}  // namespace bpnet::detail
