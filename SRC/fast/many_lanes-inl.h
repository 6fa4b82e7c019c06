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

inline VF Load(const float* p) {
  VF v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void Store(float* p, VF v) { std::memcpy(p, &v, sizeof v); }
inline VD Wide(VF v) { return __builtin_convertvector(v, VD); }
inline VF Narrow(VD v) { return __builtin_convertvector(v, VF); }

template <typename V>
inline V Splat(typename std::remove_reference<decltype(V{}[0])>::type x) {
  V v;
  for (int i = 0; i < W; ++i) v[i] = x;
  return v;
}

// Lanes whose double sum hi may round to float otherwise than the rule
// rounds it: a midpoint between two floats, or a magnitude outside float's
// normal range (RoundsPlainly's test, lane by lane), but not 0.
inline VM Doubtful(VD hi) {
  VU bits;
  std::memcpy(&bits, &hi, sizeof bits);
  const VU magnitude = bits & Splat<VU>(0x7fffffffffffffffull);
  const VM normal = (VM)(magnitude - Splat<VU>(0x3810000000000000ull) <
                         Splat<VU>(0x7ff0000000000000ull - 0x3810000000000000ull));
  const VM midpoint = (VM)((bits & Splat<VU>(0x1fffffffull)) == Splat<VU>(0x10000000ull));
  return (~normal | midpoint) & (VM)(hi != Splat<VD>(0.0));
}

inline bool Any(VM m) {
  int64_t r = 0;
  for (int i = 0; i < W; ++i) r |= m[i];
  return r != 0;
}

// W chains at once, one per lane: s = start (0 without one), then n steps
// s = float(a[k * aStep] * b[k * bStep] + s); the sums into out.
void Chains(const float* a, ptrdiff_t aStep, const float* b, ptrdiff_t bStep, int n,
                   const float* start, float* out) {
  VF s = start ? Load(start) : VF{};
  VM flagged = VM{};
  for (int k = 0; k < n; ++k) {
    const VD hi = Wide(Load(a + k * aStep)) * Wide(Load(b + k * bStep)) + Wide(s);
    flagged |= Doubtful(hi);
    s = Narrow(hi);
  }
  Store(out, s);
  if (__builtin_expect(!Any(flagged), 1)) return;
  for (int i = 0; i < W; ++i) {
    if (!flagged[i]) continue;
    float e = start ? start[i] : 0.0f;
    for (int k = 0; k < n; ++k) e = MulAddD(a[k * aStep + i], b[k * bStep + i], e);
    out[i] = e;
  }
}

// W weights' changes from their gradients g: dw = float(eta * g + alpha *
// last), the weight grows by dw, and dw is kept.
inline void Change(float* w, float* last, VF g, const float* eta, const float* alpha) {
  const VF previous = Load(last);
  const VD hi = Wide(Load(eta)) * Wide(g) + Wide(Load(alpha)) * Wide(previous);
  VF dw = Narrow(hi);
  const VM flagged = Doubtful(hi);
  if (__builtin_expect(Any(flagged), 0)) {
    for (int i = 0; i < W; ++i)
      if (flagged[i]) dw[i] = SumOfProductsD(eta[i], g[i], alpha[i], previous[i]);
  }
  Store(w, Load(w) + dw);
  Store(last, dw);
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
  float* const c1 = k.changes.data();
  float* const c2 = c1 + H * rowIn;
  float* const sums = k.sums.data();
  float* const hidden = k.hidden.data();
  float* const outs = k.outputs.data();
  float* const d2 = k.delta2.data();
  float* const back = k.back.data();
  float* const d1 = k.delta1.data();
  for (int l = 0; l < L; ++l) k.expOverflows[l] = 0;

  // The forward pass: each hidden unit's sum from its bias over the inputs,
  // each output's from its bias over the hidden outputs.
  for (int p = 0; p < P; ++p)
    for (int h = 0; h < H; ++h)
      for (int v = 0; v < L; v += W)
        Chains(w1 + h * rowIn + v, L, in + p * I * L + v, L, I, w1 + h * rowIn + I * L + v,
               sums + (p * H + h) * L + v);
  Sigmoids(k, sums, hidden, P * H * L);
  for (int p = 0; p < P; ++p)
    for (int j = 0; j < O; ++j)
      for (int v = 0; v < L; v += W)
        Chains(w2 + j * rowHid + v, L, hidden + p * H * L + v, L, H, w2 + j * rowHid + H * L + v,
               sums + (p * O + j) * L + v);
  Sigmoids(k, sums, outs, P * O * L);
  // The error terms: the outputs', then each hidden unit's from the sum of
  // the outputs' terms times its weights to them.
  OutputDeltaBatch(k.target.data(), outs, d2, P * O * L);
  for (int p = 0; p < P; ++p)
    for (int h = 0; h < H; ++h)
      for (int v = 0; v < L; v += W)
        Chains(d2 + p * O * L + v, L, w2 + h * L + v, rowHid, O, nullptr, back + (p * H + h) * L + v);
  HiddenDeltaBatch(hidden, back, d1, P * H * L);

  // The update: each weight's gradient over the patterns (a bias's the sum
  // of the error terms, float additions), then its change.
  const float* eta = k.eta.data();
  const float* alpha = k.alpha.data();
  for (int j = 0; j < O; ++j) {
    for (int v = 0; v < L; v += W) {
      VF g = VF{};
      for (int p = 0; p < P; ++p) g = Load(d2 + (p * O + j) * L + v) + g;
      Change(w2 + j * rowHid + H * L + v, c2 + j * rowHid + H * L + v, g, eta + v, alpha + v);
    }
    for (int h = 0; h < H; ++h) {
      for (int v = 0; v < L; v += W) {
        float g[W];
        Chains(d2 + j * L + v, O * L, hidden + h * L + v, H * L, P, nullptr, g);
        Change(w2 + j * rowHid + h * L + v, c2 + j * rowHid + h * L + v, Load(g), eta + v, alpha + v);
      }
    }
  }
  for (int h = 0; h < H; ++h) {
    for (int v = 0; v < L; v += W) {
      VF g = VF{};
      for (int p = 0; p < P; ++p) g = Load(d1 + (p * H + h) * L + v) + g;
      Change(w1 + h * rowIn + I * L + v, c1 + h * rowIn + I * L + v, g, eta + v, alpha + v);
    }
    for (int i = 0; i < I; ++i) {
      for (int v = 0; v < L; v += W) {
        float g[W];
        Chains(d1 + h * L + v, H * L, in + i * L + v, I * L, P, nullptr, g);
        Change(w1 + h * rowIn + i * L + v, c1 + h * rowIn + i * L + v, Load(g), eta + v, alpha + v);
      }
    }
  }

  // Which lanes' weights are all still finite.
  const size_t count = k.weights.size() / L;
  for (int v = 0; v < L; v += W) {
    VN finite = ~VN{};
    for (size_t e = 0; e < count; ++e) {
      const VF x = Load(w1 + e * L + v);
      finite &= (VN)(x - x == VF{});
    }
    for (int i = 0; i < W; ++i) k.finite[v + i] = finite[i] != 0;
  }
}

}  // namespace

void ChangeOf(float* w, float* last, const float* g, const float* eta, const float* alpha) {
  Change(w, last, Load(g), eta, alpha);
}

const ManyLanesKernels kManyLanes = {W * BPNET_MANY_VECTORS, Iteration, W, Chains, ChangeOf};

}  // namespace BPNET_TARGET

}  // namespace bpnet::detail
