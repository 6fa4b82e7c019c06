// The body of the many-lanes iteration (many_lanes.h), written once with the
// compiler's vector types and compiled once per level: the including file
// defines BPNET_TARGET (the namespace of its copy), BPNET_MANY_WIDTH (doubles
// per vector), BPNET_MANY_VECTORS (vectors of lanes in a pack) and
// BPNET_MANY_MOST_WORK (ManyLanesKernels::mostWork).
//
// Every chain step is float(a * b + s) in doubles: the product of two floats
// is exact, the sum is rounded once to 53 bits and then to float. That is the
// rule's value unless the double sum lies halfway between two floats, or in
// float's subnormal range (RoundsPlainly); such a step flags its lane, and at
// the chain's end each flagged lane's chain is run again with MulAddD, the
// exact double form. A zero sum needs no flag (it has no remainder). The
// weight changes, float(eta * g + alpha * last), are checked the same way.
// Every lane's chains run in the reference form's order, so each lane has
// the bits of its network trained alone, whatever the vector width.
//
// No include guard: each copy includes it once.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "arith/exp.h"
#include "arith/extended.h"
#include "fast/many_lanes.h"
#include "fast/many_lanes_targets.h"
#include "fast/units_batch.h"

#if !defined(BPNET_TARGET) || !defined(BPNET_MANY_WIDTH) || !defined(BPNET_MANY_VECTORS) || \
    !defined(BPNET_MANY_MOST_WORK)
#error "define BPNET_TARGET, BPNET_MANY_WIDTH, BPNET_MANY_VECTORS and BPNET_MANY_MOST_WORK before many_lanes-inl.h"
#endif

namespace bpnet::detail {

namespace BPNET_TARGET {

namespace {

constexpr int W = BPNET_MANY_WIDTH;
typedef double VD __attribute__((vector_size(8 * W)));
typedef float VF __attribute__((vector_size(4 * W)));
typedef uint64_t VU __attribute__((vector_size(8 * W)));
typedef int64_t VM __attribute__((vector_size(8 * W)));  // a lane mask: all bits set or none
typedef int32_t VN __attribute__((vector_size(4 * W)));  // the same for float lanes

// float lanes to double lanes and back (rounded to nearest even): the
// level's own instructions where the includer names them, else the
// compiler's conversion.
#ifdef BPNET_MANY_WIDE
inline VD Wide(VF v) { return BPNET_MANY_WIDE(v); }
inline VF Narrow(VD v) { return BPNET_MANY_NARROW(v); }
#else
inline VD Wide(VF v) { return __builtin_convertvector(v, VD); }
inline VF Narrow(VD v) { return __builtin_convertvector(v, VF); }
#endif

inline VF Load(const float* p) {
  VF v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void Store(float* p, VF v) { std::memcpy(p, &v, sizeof v); }

template <typename V, typename T>
inline V Splat(T x) {
  V v;
  for (int i = 0; i < W; ++i) v[i] = x;
  return v;
}

// Lanes whose double sum hi = RN53(p + s) may round to float otherwise than
// the rule rounds p + s: hi halfway between two floats while the sum was not
// exact (lo, its remainder, not 0), or hi in float's subnormal range (not
// 0). Elsewhere float(hi) is the rule's value, overflow to infinity
// included: only at a midpoint can rounding through 53 bits and through 64
// bits part (RoundsPlainly leaves the rest of its cases to a slower path
// that gives float(hi) too). A midpoint of an exact sum rounds alike both
// ways; binary inputs make such sums at every other step.
inline VM Doubtful(VD hi, VD lo) {
  VU bits;
  std::memcpy(&bits, &hi, sizeof bits);
  const VU magnitude = bits & Splat<VU>(0x7fffffffffffffffull);
  // magnitude - 1 below 2^-126 - 1: a subnormal float sum (0 wraps round).
  const VM low = (VM)(magnitude - Splat<VU>(1ull) < Splat<VU>(0x3810000000000000ull - 1));
  const VM midpoint = (VM)((bits & Splat<VU>(0x1fffffffull)) == Splat<VU>(0x10000000ull));
  return low | (midpoint & (VM)(lo != VD{}));
}

// The cheaper flags of the same cases, without the remainder, so every
// midpoint: kept per 32-bit word of each double as a running minimum of
// (word & mask) + bias, a word below its limit flagged:
//  - low word: (w & 0x1fffffff) == 0x10000000, hi halfway between two
//    floats: bias INT32_MIN - 0x10000000, limit INT32_MIN + 1;
//  - high word: 0 < (w & 0x7fffffff) below 2^-126's high word (its biased
//    exponent 897 above the 20 significand bits): bias INT32_MIN - 1 (0
//    wraps to the largest), limit INT32_MIN + (897 << 20) - 1.
// Products of two full floats seldom put an exact sum on a midpoint; a
// phase whose cheap flags are raised is run again with Doubtful.
typedef int32_t VW __attribute__((vector_size(8 * W)));  // the words of a vector of doubles
typedef uint32_t VWu __attribute__((vector_size(8 * W)));  // the same, for sums that wrap
constexpr uint64_t kFlagMask = (uint64_t{0x7fffffff} << 32) | 0x1fffffffu;
constexpr uint64_t kFlagBias = ((uint64_t{0x80000000} - 1) << 32) | (0x80000000u - 0x10000000u);
constexpr uint64_t kFlagLimit = ((uint64_t{0x80000000} + (uint64_t{897} << 20) - 1) << 32) | 0x80000001u;
constexpr uint64_t kFlagStart = 0x7fffffff7fffffffull;

inline VW Words(uint64_t x) {
  const VU u = Splat<VU>(x);
  VW w;
  std::memcpy(&w, &u, sizeof w);
  return w;
}

inline VW CheapFlags(VD hi, VW flags, VW mask, VW bias) {
  VWu w;
  std::memcpy(&w, &hi, sizeof w);
  const VW t = (VW)((w & (VWu)mask) + (VWu)bias);
  return t < flags ? t : flags;
}

// The lanes whose words fell below their limits.
inline VM CheapFlagged(VW flags) {
  const VW below = (VW)(flags < Words(kFlagLimit));
  VM m;
  std::memcpy(&m, &below, sizeof m);
  return (VM)(m != VM{});  // all bits of a lane either word of which is flagged
}

inline bool Any(VM m) {
  int64_t r = 0;
  for (int i = 0; i < W; ++i) r |= m[i];
  return r != 0;
}

inline VD LoadD(const double* p) {
  VD v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// One chain of every lane: s = start (0 without one), then n steps
// s = float(a[k * aStep] * b[k * bStep] + s), the sum into out. The
// operands are the float values in double copies of the arrays.
struct Chain {
  const double* a;
  ptrdiff_t aStep;
  const double* b;
  ptrdiff_t bStep;
  int n;
  const double* start;  // or null
  float* out;
};

constexpr int V = BPNET_MANY_VECTORS;  // vectors of lanes in a pack
// Chains of a phase run side by side (in every vector of the pack): more
// spill the sums out of the registers (bench_many).
#ifndef BPNET_R
#define BPNET_R 2
#endif

// R chains of a phase (all of n steps) side by side in every vector of a
// pack, so that the latencies of their R x V steps overlap. Exact: each
// vector's doubtful lanes (Doubtful) added to exact[v]; else its cheap
// flags kept in cheap[v].
template <int R, bool kExact>
__attribute__((always_inline)) inline void RunChainBlock(const Chain* c, VM* exact, VW* cheap,
                                                         VW mask, VW bias) {
  VD s[R][V];
  for (int r = 0; r < R; ++r)
    for (int v = 0; v < V; ++v) s[r][v] = c[r].start ? LoadD(c[r].start + v * W) : VD{};
  const int n = c[0].n;
  for (int k = 0; k < n; ++k) {
    for (int r = 0; r < R; ++r) {
      const double* a = c[r].a + k * c[r].aStep;
      const double* b = c[r].b + k * c[r].bStep;
      for (int v = 0; v < V; ++v) {
        const VD p = LoadD(a + v * W) * LoadD(b + v * W);
        const VD hi = p + s[r][v];
        if (kExact)
          exact[v] |= Doubtful(hi, TwoSumRemainder(p, s[r][v], hi));
        else
          cheap[v] = CheapFlags(hi, cheap[v], mask, bias);
        s[r][v] = Wide(Narrow(hi));
      }
    }
  }
  for (int r = 0; r < R; ++r)
    for (int v = 0; v < V; ++v) Store(c[r].out + v * W, Narrow(s[r][v]));
}

// The same chain of lane l in the exact double form.
inline void RunChainExactly(const Chain& c, int l) {
  float s = c.start ? static_cast<float>(c.start[l]) : 0.0f;
  for (int k = 0; k < c.n; ++k)
    s = MulAddD(static_cast<float>(c.a[k * c.aStep + l]), static_cast<float>(c.b[k * c.bStep + l]), s);
  c.out[l] = s;
}

template <bool kExact>
__attribute__((always_inline)) inline void RunChainBlocks(const Chain* chain, int count, VM* exact,
                                                          VW* cheap, VW mask, VW bias) {
  int k = 0;
  for (; k + BPNET_R <= count; k += BPNET_R)
    RunChainBlock<BPNET_R, kExact>(chain + k, exact, cheap, mask, bias);
  for (; k < count; ++k) RunChainBlock<1, kExact>(chain + k, exact, cheap, mask, bias);
}

// `count` chains of every lane of a pack of W x V lanes, BPNET_R at a time.
// With kExact every step is tested with its remainder (chains over inputs
// of a few bits, such as 0.25 or 0.75, whose sums are often exact
// midpoints); else with the running flags of flagMask and flagBias first
// (kFlag*), and a phase
// with a raised flag is run again with the remainder's test. The lanes
// Doubtful flagged run all these chains again in the exact double form.
template <bool kExact>
void RunChains(const Chain* chain, int count, uint64_t flagMask, uint64_t flagBias) {
  VM exact[V] = {};
  if (!kExact) {
    VW cheap[V];
    for (int v = 0; v < V; ++v) cheap[v] = Words(kFlagStart);
    RunChainBlocks<false>(chain, count, exact, cheap, Words(flagMask), Words(flagBias));
    VM raised = VM{};
    for (int v = 0; v < V; ++v) raised |= CheapFlagged(cheap[v]);
    if (__builtin_expect(!Any(raised), 1)) return;
  }
  RunChainBlocks<true>(chain, count, exact, nullptr, VW{}, VW{});
  for (int v = 0; v < V; ++v) {
    if (__builtin_expect(!Any(exact[v]), 1)) continue;
    for (int i = 0; i < W; ++i)
      if (exact[v][i])
        for (int j = 0; j < count; ++j) RunChainExactly(chain[j], v * W + i);
  }
}

// Over inputs of one significant bit and at most 1 in magnitude (0, 1,
// 0.5, ...) a first-layer product is exact in float (a weight or an error
// term times a power of two no larger than 1) unless it falls below float's
// normal range, and the float sum of the product and the running sum,
// rounded once, is then the rule's value: the exact sum of two floats
// rounded through 64 bits can't land on a float midpoint that it is not
// on (the smaller term would have to reach down to the 24th bit below the
// larger's leading one), and a sum in the subnormal range is exact. So
// those chains run in float lanes, twice as many per vector, and flag only
// a subnormal product, as the running minimum of its magnitude's bits less
// one (0 wraps to the largest).
typedef float VS __attribute__((vector_size(8 * W)));  // 2 W float lanes
constexpr int kFloatLanes = 2 * W;
static_assert(V % 2 == 0 || W == 1, "a pack's lanes are whole vectors of float lanes");

struct FloatChain {
  const float* a;
  ptrdiff_t aStep;
  const float* b;
  ptrdiff_t bStep;
  int n;
  const float* start;  // or null
  float* out;
};

inline VS LoadS(const float* p) {
  VS v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <int R>
__attribute__((always_inline)) inline void RunFloatChainBlock(const FloatChain* c, VW* flags) {
  constexpr int U = V * W / kFloatLanes;
  VS s[R][U];
  for (int r = 0; r < R; ++r)
    for (int u = 0; u < U; ++u) s[r][u] = c[r].start ? LoadS(c[r].start + u * kFloatLanes) : VS{};
  VWu magnitude, bias;
  for (int i = 0; i < kFloatLanes; ++i) magnitude[i] = 0x7fffffff, bias[i] = 0x7fffffff;  // INT32_MIN - 1
  for (int k = 0; k < c[0].n; ++k) {
    for (int r = 0; r < R; ++r) {
      const float* a = c[r].a + k * c[r].aStep;
      const float* b = c[r].b + k * c[r].bStep;
      for (int u = 0; u < U; ++u) {
        const VS p = LoadS(a + u * kFloatLanes) * LoadS(b + u * kFloatLanes);
        VWu bits;
        std::memcpy(&bits, &p, sizeof bits);
        const VW t = (VW)((bits & magnitude) + bias);
        flags[u] = t < flags[u] ? t : flags[u];
        s[r][u] = p + s[r][u];
      }
    }
  }
  for (int r = 0; r < R; ++r)
    for (int u = 0; u < U; ++u) std::memcpy(c[r].out + u * kFloatLanes, &s[r][u], sizeof(VS));
}

// `count` first-layer chains in float lanes; false, with their sums not to
// be used, when a product was subnormal.
inline bool RunFloatChains(const FloatChain* chain, int count) {
  constexpr int U = V * W / kFloatLanes;
  VW flags[U];
  for (int u = 0; u < U; ++u)
    for (int i = 0; i < kFloatLanes; ++i) flags[u][i] = INT32_MAX;
  int k = 0;
  for (; k + BPNET_R <= count; k += BPNET_R) RunFloatChainBlock<BPNET_R>(chain + k, flags);
  for (; k < count; ++k) RunFloatChainBlock<1>(chain + k, flags);
  int32_t low = INT32_MAX;
  for (int u = 0; u < U; ++u)
    for (int i = 0; i < kFloatLanes; ++i) low = flags[u][i] < low ? flags[u][i] : low;
  return low >= INT32_MIN + 0x00800000 - 1;
}

// W chains of floats (the tests' entry to the steps): one vector of lanes,
// each step checked both ways, a lane flagged by the remainder's test run
// again exactly; the cheap flags must have seen every such lane.
void Chains(const float* a, ptrdiff_t aStep, const float* b, ptrdiff_t bStep, int n,
            const float* start, float* out) {
  VF s = start ? Load(start) : VF{};
  VM exact = VM{};
  VW cheap = Words(kFlagStart);
  for (int k = 0; k < n; ++k) {
    const VD p = Wide(Load(a + k * aStep)) * Wide(Load(b + k * bStep));
    const VD sd = Wide(s);
    const VD hi = p + sd;
    exact |= Doubtful(hi, TwoSumRemainder(p, sd, hi));
    cheap = CheapFlags(hi, cheap, Words(kFlagMask), Words(kFlagBias));
    s = Narrow(hi);
  }
  Store(out, s);
  const VM missed = exact & ~CheapFlagged(cheap);
  for (int i = 0; i < W; ++i) {
    if (missed[i]) out[i] = NAN;  // (a lane the cheap flags would have let through)
    if (!exact[i] || missed[i]) continue;
    float e = start ? start[i] : 0.0f;
    for (int k = 0; k < n; ++k) e = MulAddD(a[k * aStep + i], b[k * bStep + i], e);
    out[i] = e;
  }
}

// Every weight's change from its gradient, dw = float(eta * g + alpha *
// last), into `next` (count weights of `lanes` lanes); a lane with a
// midpoint or subnormal sum (the cheap flags: two products of full floats
// seldom make an exact midpoint) has all its changes made again in the
// exact double form.
void Changes(int lanes, size_t count, const float* g, const float* last, const float* eta,
             const float* alpha, float* next) {
  for (int v = 0; v < lanes; v += W) {
    const VD e = Wide(Load(eta + v)), m = Wide(Load(alpha + v));
    const VW mask = Words(kFlagMask), bias = Words(kFlagBias);
    VW flags = Words(kFlagStart);
    for (size_t k = 0; k < count; ++k) {
      const size_t at = k * lanes + v;
      const VD p1 = e * Wide(Load(g + at)), p2 = m * Wide(Load(last + at));
      const VD hi = p1 + p2;
      flags = CheapFlags(hi, flags, mask, bias);
      Store(next + at, Narrow(hi));
    }
    const VM flagged = CheapFlagged(flags);
    if (__builtin_expect(!Any(flagged), 1)) continue;
    for (int i = 0; i < W; ++i) {
      if (!flagged[i]) continue;
      const int l = v + i;
      for (size_t k = 0; k < count; ++k)
        next[k * lanes + l] = SumOfProductsD(eta[l], g[k * lanes + l], alpha[l], last[k * lanes + l]);
    }
  }
}

void ChangeOf(float* w, float* last, const float* g, const float* eta, const float* alpha) {
  float next[W];
  Changes(W, 1, g, last, eta, alpha, next);
  Store(w, Load(w) + Load(next));
  std::memcpy(last, next, sizeof next);
}

// The logistic function over n elements of a pack's layer, and each lane's
// overflows of the exponential: SigmoidBatch counts them on this thread, and
// only when it has counted any are the sums looked at lane by lane.
void Sigmoids(LanePack& k, const float* sums, float* out, int n) {
  const uint64_t before = ExpOverflowCount();
  SigmoidBatch(sums, out, n);
  if (ExpOverflowCount() == before) return;
  for (int e = 0; e < n; ++e)
    if (-static_cast<double>(sums[e]) >= kExpOverflowLimit) ++k.expOverflows[e % k.lanes];
}

// The float values of n floats in doubles.
inline void Widen(const float* from, double* to, size_t n) {
  for (size_t e = 0; e < n; ++e) to[e] = from[e];
}

// The chains of an iteration, phase by phase, made once per pack (its
// arrays stay where they are): the hidden units' sums, the outputs' sums,
// the back-propagated sums, the gradients of the output layer's weights and
// of the hidden layer's.
enum Phase { kHiddenSums, kOutputSums, kBackSums, kOutputGradients, kHiddenGradients, kPhases };

struct Plan {
  int begin[kPhases + 1];
  const Chain* chains;  // (in the pack's plan bytes, after the Plan)
  // The first-layer chains over the float arrays, at the same indices
  // (the others unused), for inputs of one bit.
  const FloatChain* floatChains;
};

const Plan& PlanOf(LanePack& k) {
  if (!k.plan.empty()) return *reinterpret_cast<const Plan*>(k.plan.data());
  const int L = k.lanes, P = k.nPat, I = k.nIn, H = k.nHid, O = k.nOut;
  const ptrdiff_t rowIn = static_cast<ptrdiff_t>(I + 1) * L, rowHid = static_cast<ptrdiff_t>(H + 1) * L;
  const double* in = k.inputWide.data();
  const double* const w1d = k.weightsWide.data();
  const double* const w2d = w1d + H * rowIn;
  const double* const hiddenD = k.hiddenWide.data();
  const double* const d2d = k.delta2Wide.data();
  const double* const d1d = k.delta1Wide.data();
  float* const sums = k.sums.data();
  float* const back = k.back.data();
  float* const g1 = k.gradients.data();
  float* const g2 = g1 + H * rowIn;
  const size_t count = static_cast<size_t>(P) * H * 2 + static_cast<size_t>(P) * O + O * H + H * I;
  constexpr size_t kHead = (sizeof(Plan) + alignof(Chain) - 1) / alignof(Chain) * alignof(Chain);
  static_assert(alignof(FloatChain) <= alignof(Chain), "the float chains follow the chains");
  LanePlanZeros(k.plan, kHead + count * (sizeof(Chain) + sizeof(FloatChain)));
  Plan& plan = *new (k.plan.data()) Plan;
  Chain* const c = reinterpret_cast<Chain*>(k.plan.data() + kHead);
  FloatChain* const f = reinterpret_cast<FloatChain*>(k.plan.data() + kHead + count * sizeof(Chain));
  plan.chains = c;
  plan.floatChains = f;
  const float* const inF = k.input.data();
  const float* const w1f = k.weights.data();
  const float* const d1f = k.delta1.data();
  int n = 0;
  plan.begin[kHiddenSums] = n;
  for (int p = 0; p < P; ++p)
    for (int h = 0; h < H; ++h, ++n)
    {
      c[n] = Chain{w1d + h * rowIn, L, in + p * I * L, L, I, w1d + h * rowIn + I * L, sums + (p * H + h) * L};
      f[n] = FloatChain{w1f + h * rowIn, L, inF + p * I * L, L, I, w1f + h * rowIn + I * L,
                        sums + (p * H + h) * L};
    }
  plan.begin[kOutputSums] = n;
  for (int p = 0; p < P; ++p)
    for (int j = 0; j < O; ++j, ++n)
      c[n] = Chain{w2d + j * rowHid, L, hiddenD + p * H * L, L, H, w2d + j * rowHid + H * L,
                   sums + (p * O + j) * L};
  plan.begin[kBackSums] = n;
  for (int p = 0; p < P; ++p)
    for (int h = 0; h < H; ++h, ++n)
      c[n] = Chain{d2d + p * O * L, L, w2d + h * L, rowHid, O, nullptr, back + (p * H + h) * L};
  plan.begin[kOutputGradients] = n;
  for (int j = 0; j < O; ++j)
    for (int h = 0; h < H; ++h, ++n)
      c[n] = Chain{d2d + j * L, O * L, hiddenD + h * L, H * L, P, nullptr, g2 + j * rowHid + h * L};
  plan.begin[kHiddenGradients] = n;
  for (int h = 0; h < H; ++h)
    for (int i = 0; i < I; ++i, ++n)
    {
      c[n] = Chain{d1d + h * L, H * L, in + i * L, I * L, P, nullptr, g1 + h * rowIn + i * L};
      f[n] = FloatChain{d1f + h * L, H * L, inF + i * L, I * L, P, nullptr, g1 + h * rowIn + i * L};
    }
  plan.begin[kPhases] = n;
  return plan;
}

template <bool kExact>
inline void RunPhase(const Plan& plan, Phase phase, uint64_t flagMask = kFlagMask,
                     uint64_t flagBias = kFlagBias) {
  RunChains<kExact>(plan.chains + plan.begin[phase], plan.begin[phase + 1] - plan.begin[phase],
                    flagMask, flagBias);
}

// A phase over the inputs: in float lanes where every input has one
// significant bit and is at most 1 in magnitude (and again in double lanes
// with the remainder's test if a product was subnormal), else so.
// (`prepare` makes the double copies that phase needs beyond the inputs and
// the weights, only for the double lanes.)
template <typename Prepare>
inline void RunInputPhase(const LanePack& k, const Plan& plan, Phase phase, Prepare prepare) {
  if (k.inputsOneBit &&
      RunFloatChains(plan.floatChains + plan.begin[phase], plan.begin[phase + 1] - plan.begin[phase]))
    return;
  prepare();
  RunPhase<true>(plan, phase);
}

void Iteration(LanePack& k) {
  const int L = k.lanes, P = k.nPat, I = k.nIn, H = k.nHid, O = k.nOut;
  const ptrdiff_t rowIn = static_cast<ptrdiff_t>(I + 1) * L, rowHid = static_cast<ptrdiff_t>(H + 1) * L;
  const Plan& plan = PlanOf(k);
  float* const w1 = k.weights.data();
  float* const sums = k.sums.data();
  float* const hidden = k.hidden.data();
  float* const outs = k.outputs.data();
  float* const d2 = k.delta2.data();
  float* const back = k.back.data();
  float* const d1 = k.delta1.data();
  float* const g1 = k.gradients.data();  // the gradients, in the weights' order
  float* const g2 = g1 + H * rowIn;
  for (int l = 0; l < L; ++l) k.expOverflows[l] = 0;

  // The forward pass: each hidden unit's sum from its bias over the inputs,
  // each output's from its bias over the hidden outputs.
  RunInputPhase(k, plan, kHiddenSums, [] {});
  Sigmoids(k, sums, hidden, P * H * L);
  Widen(hidden, k.hiddenWide.data(), static_cast<size_t>(P) * H * L);
  RunPhase<false>(plan, kOutputSums);
  Sigmoids(k, sums, outs, P * O * L);
  // The error terms: the outputs', then each hidden unit's from the sum of
  // the outputs' terms times its weights to them.
  OutputDeltaBatch(k.target.data(), outs, d2, P * O * L);
  Widen(d2, k.delta2Wide.data(), static_cast<size_t>(P) * O * L);
  RunPhase<false>(plan, kBackSums);
  HiddenDeltaBatch(hidden, back, d1, P * H * L);

  // The gradients: each weight's sum over the patterns of its unit's error
  // term times its input; a bias's the sum of the error terms, in float
  // additions (exact by the rule).
  RunPhase<false>(plan, kOutputGradients);
  RunInputPhase(k, plan, kHiddenGradients,
                [&] { Widen(d1, k.delta1Wide.data(), static_cast<size_t>(P) * H * L); });
  for (int v = 0; v < L; v += W) {
    for (int j = 0; j < O; ++j) {
      VF g = VF{};
      for (int p = 0; p < P; ++p) g = Load(d2 + (p * O + j) * L + v) + g;
      Store(g2 + j * rowHid + H * L + v, g);
    }
    for (int h = 0; h < H; ++h) {
      VF g = VF{};
      for (int p = 0; p < P; ++p) g = Load(d1 + (p * H + h) * L + v) + g;
      Store(g1 + h * rowIn + I * L + v, g);
    }
  }

  // The changes, then the weights grown by them (and their double copies),
  // and which lanes' weights are all still finite.
  double* const w1d = k.weightsWide.data();
  const size_t count = k.weights.size() / L;
  float* const next = k.next.data();
  float* const last = k.changes.data();
  Changes(L, count, g1, last, k.eta.data(), k.alpha.data(), next);
  for (int v = 0; v < L; v += W) {
    VN finite = ~VN{};
    for (size_t e = 0; e < count; ++e) {
      const size_t at = e * L + v;
      const VF dw = Load(next + at);
      const VF x = Load(w1 + at) + dw;
      Store(w1 + at, x);
      const VD xd = Wide(x);
      std::memcpy(w1d + at, &xd, sizeof xd);
      Store(last + at, dw);
      finite &= (VN)(x - x == VF{});
    }
    for (int i = 0; i < W; ++i) k.finite[v + i] = finite[i] != 0;
  }
}

}  // namespace

bool FloatChainsOf(const float* a, ptrdiff_t aStep, const float* b, ptrdiff_t bStep, int n,
                   const float* start, float* out) {
  const FloatChain c = {a, aStep, b, bStep, n, start, out};
  return RunFloatChains(&c, 1);
}

const ManyLanesKernels kManyLanes = {W * BPNET_MANY_VECTORS, BPNET_MANY_MOST_WORK, Iteration, W,
                                     Chains, ChangeOf, FloatChainsOf};

}  // namespace BPNET_TARGET

}  // namespace bpnet::detail
