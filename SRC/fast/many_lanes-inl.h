// The body of the many-lanes iteration (many_lanes.h), written once with the
// compiler's vector types and compiled once per level: the including file
// defines BPNET_TARGET (the namespace of its copy), BPNET_MANY_WIDTH (doubles
// per vector) and BPNET_MANY_VECTORS (vectors of lanes in a pack).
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
#include <type_traits>

#include "arith/exp.h"
#include "arith/extended.h"
#include "fast/many_lanes.h"
#include "fast/many_lanes_targets.h"
#include "fast/units_batch.h"

#if !defined(BPNET_TARGET) || !defined(BPNET_MANY_WIDTH) || !defined(BPNET_MANY_VECTORS)
#error "define BPNET_TARGET, BPNET_MANY_WIDTH and BPNET_MANY_VECTORS before many_lanes-inl.h"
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
// exact (lo, its remainder, not 0), or hi outside float's normal range but
// not 0 (RoundsPlainly's test, lane by lane). A midpoint of an exact sum
// rounds alike both ways; binary inputs make such sums at every other step.
inline VM Doubtful(VD hi, VD lo) {
  VU bits;
  std::memcpy(&bits, &hi, sizeof bits);
  const VU magnitude = bits & Splat<VU>(0x7fffffffffffffffull);
  // magnitude - 1 below 2^-126 - 1: a subnormal double sum or float range's
  // lower edge (0 wraps round); at or above 2^128 - ulp: beyond float's range.
  const VM low = (VM)(magnitude - Splat<VU>(1ull) < Splat<VU>(0x3810000000000000ull - 1));
  const VM high = (VM)(magnitude >= Splat<VU>(0x47efffffe0000000ull));
  const VM midpoint = (VM)((bits & Splat<VU>(0x1fffffffull)) == Splat<VU>(0x10000000ull));
  return low | high | (midpoint & (VM)(lo != VD{}));
}

inline bool Any(VM m) {
  int64_t r = 0;
  for (int i = 0; i < W; ++i) r |= m[i];
  return r != 0;
}

// One chain of every lane of a vector: s = start (0 without one), then n
// steps s = float(a[k * aStep] * b[k * bStep] + s), the sum into out; the
// lanes whose steps were doubtful added to flagged.
struct Chain {
  const float* a;
  ptrdiff_t aStep;
  const float* b;
  ptrdiff_t bStep;
  int n;
  const float* start;  // or null
  float* out;
};

constexpr int V = BPNET_MANY_VECTORS;  // vectors of lanes in a pack

// R chains of a phase (all of n steps) side by side in every vector of a
// pack, so that the latencies of their R x V steps overlap; each vector's
// doubtful lanes added to flagged[v].
template <int R>
__attribute__((always_inline)) inline void RunChainBlock(const Chain* c, VM* flagged) {
  VF s[R][V];
  for (int r = 0; r < R; ++r)
    for (int v = 0; v < V; ++v) s[r][v] = c[r].start ? Load(c[r].start + v * W) : VF{};
  const int n = c[0].n;
  for (int k = 0; k < n; ++k) {
    for (int r = 0; r < R; ++r) {
      const float* a = c[r].a + k * c[r].aStep;
      const float* b = c[r].b + k * c[r].bStep;
      for (int v = 0; v < V; ++v) {
        const VD p = Wide(Load(a + v * W)) * Wide(Load(b + v * W));
        const VD sd = Wide(s[r][v]);
        const VD hi = p + sd;
        flagged[v] |= Doubtful(hi, TwoSumRemainder(p, sd, hi));
        s[r][v] = Narrow(hi);
      }
    }
  }
  for (int r = 0; r < R; ++r)
    for (int v = 0; v < V; ++v) Store(c[r].out + v * W, s[r][v]);
}

// One chain of one vector of lanes (the tests' entry to the step).
inline void RunChainBlockOne(const Chain& c, VM& flagged) {
  VF s = c.start ? Load(c.start) : VF{};
  for (int k = 0; k < c.n; ++k) {
    const VD p = Wide(Load(c.a + k * c.aStep)) * Wide(Load(c.b + k * c.bStep));
    const VD sd = Wide(s);
    const VD hi = p + sd;
    flagged |= Doubtful(hi, TwoSumRemainder(p, sd, hi));
    s = Narrow(hi);
  }
  Store(c.out, s);
}

// The same chain of lane l in the exact double form.
inline void RunChainExactly(const Chain& c, int l) {
  float s = c.start ? c.start[l] : 0.0f;
  for (int k = 0; k < c.n; ++k) s = MulAddD(c.a[k * c.aStep + l], c.b[k * c.bStep + l], s);
  c.out[l] = s;
}

// `count` chains (chain(index) describes each at lane 0) of every lane of
// a pack of W x V lanes, four at a time; the lanes a step flagged run all
// these chains again exactly.
template <typename ChainAt>
__attribute__((always_inline)) inline void RunChains(int count, ChainAt chain) {
  VM flagged[V] = {};
  int k = 0;
  for (; k + 4 <= count; k += 4) {
    const Chain c[4] = {chain(k), chain(k + 1), chain(k + 2), chain(k + 3)};
    RunChainBlock<4>(c, flagged);
  }
  if (count - k == 3) {
    const Chain c[3] = {chain(k), chain(k + 1), chain(k + 2)};
    RunChainBlock<3>(c, flagged);
  } else if (count - k == 2) {
    const Chain c[2] = {chain(k), chain(k + 1)};
    RunChainBlock<2>(c, flagged);
  } else if (count - k == 1) {
    const Chain c = chain(k);
    RunChainBlock<1>(&c, flagged);
  }
  for (int v = 0; v < V; ++v) {
    if (__builtin_expect(!Any(flagged[v]), 1)) continue;
    for (int i = 0; i < W; ++i)
      if (flagged[v][i])
        for (int j = 0; j < count; ++j) RunChainExactly(chain(j), v * W + i);
  }
}

// W chains (the test's entry): one vector of lanes, run as a pack's.
void Chains(const float* a, ptrdiff_t aStep, const float* b, ptrdiff_t bStep, int n,
            const float* start, float* out) {
  const Chain c = {a, aStep, b, bStep, n, start, out};
  VM flagged = VM{};
  RunChainBlockOne(c, flagged);
  if (!Any(flagged)) return;
  for (int i = 0; i < W; ++i)
    if (flagged[i]) RunChainExactly(c, i);
}

// Every weight's change from its gradient, dw = float(eta * g + alpha *
// last), into `next` (count weights of `lanes` lanes); a flagged lane's
// changes all again in the exact double form.
void Changes(int lanes, size_t count, const float* g, const float* last, const float* eta,
             const float* alpha, float* next) {
  for (int v = 0; v < lanes; v += W) {
    const VD e = Wide(Load(eta + v)), m = Wide(Load(alpha + v));
    VM flagged = VM{};
    for (size_t k = 0; k < count; ++k) {
      const size_t at = k * lanes + v;
      const VD p1 = e * Wide(Load(g + at)), p2 = m * Wide(Load(last + at));
      const VD hi = p1 + p2;
      flagged |= Doubtful(hi, TwoSumRemainder(p1, p2, hi));
      Store(next + at, Narrow(hi));
    }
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

void Iteration(LanePack& k) {
  const int L = k.lanes, P = k.nPat, I = k.nIn, H = k.nHid, O = k.nOut;
  const ptrdiff_t rowIn = static_cast<ptrdiff_t>(I + 1) * L, rowHid = static_cast<ptrdiff_t>(H + 1) * L;
  const float* in = k.input.data();
  float* const w1 = k.weights.data();
  float* const w2 = w1 + H * rowIn;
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
  RunChains(P * H, [&](int c) {
    const int p = c / H, h = c % H;
    return Chain{w1 + h * rowIn, L, in + p * I * L, L, I, w1 + h * rowIn + I * L, sums + c * L};
  });
  Sigmoids(k, sums, hidden, P * H * L);
  RunChains(P * O, [&](int c) {
    const int p = c / O, j = c % O;
    return Chain{w2 + j * rowHid, L, hidden + p * H * L, L, H, w2 + j * rowHid + H * L, sums + c * L};
  });
  Sigmoids(k, sums, outs, P * O * L);
  // The error terms: the outputs', then each hidden unit's from the sum of
  // the outputs' terms times its weights to them.
  OutputDeltaBatch(k.target.data(), outs, d2, P * O * L);
  RunChains(P * H, [&](int c) {
    const int p = c / H, h = c % H;
    return Chain{d2 + p * O * L, L, w2 + h * L, rowHid, O, nullptr, back + c * L};
  });
  HiddenDeltaBatch(hidden, back, d1, P * H * L);

  // The gradients: each weight's sum over the patterns of its unit's error
  // term times its input; a bias's the sum of the error terms, in float
  // additions (exact by the rule).
  RunChains(O * H, [&](int c) {
    const int j = c / H, h = c % H;
    return Chain{d2 + j * L, O * L, hidden + h * L, H * L, P, nullptr, g2 + j * rowHid + h * L};
  });
  RunChains(H * I, [&](int c) {
    const int h = c / I, i = c % I;
    return Chain{d1 + h * L, H * L, in + i * L, I * L, P, nullptr, g1 + h * rowIn + i * L};
  });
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

  // The changes, then the weights grown by them, and which lanes' weights
  // are all still finite.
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
      Store(last + at, dw);
      finite &= (VN)(x - x == VF{});
    }
    for (int i = 0; i < W; ++i) k.finite[v + i] = finite[i] != 0;
  }
}

}  // namespace

const ManyLanesKernels kManyLanes = {W * BPNET_MANY_VECTORS, Iteration, W, Chains, ChangeOf};

}  // namespace BPNET_TARGET

}  // namespace bpnet::detail
