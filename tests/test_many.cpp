// Many networks trained at once (bpnet::TrainMany) against each trained
// alone (bpnet::Train): every lane's weights, changes, log, final error,
// ending and outputs bit for bit, at every vector level this machine has.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "arith/extended.h"
#include "bpnet/bpnet.h"
#include "fast/many_lanes_testing.h"
#include "float_bits.h"
#include "sys/cpu.h"
#include "sys/cpu_testing.h"

using bpnet::detail::ManyLanesAt;
using bpnet::detail::ManyLanesKernels;
using bpnet::detail::MulAddX;
using bpnet::detail::SimdLevelName;
using bpnet::detail::SumOfProductsX;
using bpnet::detail::SimdLevelPinned;
using bpnet::detail::SimdLevelsHere;

namespace {

std::vector<uint32_t> BitsOf(const std::vector<float>& v) {
  std::vector<uint32_t> b;
  for (float f : v) b.push_back(Bits(f));
  return b;
}

// Values that put sums on midpoints and in float's fine ranges (0, halves,
// sixteenths, tiny and large magnitudes) mixed with continuous ones.
float Value(std::mt19937& rng, float scale) {
  std::uniform_real_distribution<float> u(-scale, scale);
  switch (rng() % 8) {
    case 0: return 0.0f;
    case 1: return (rng() % 3) * 0.5f;
    case 2: return static_cast<float>(static_cast<int>(rng() % 33) - 16) / 16.0f;
    case 3: return u(rng) * (rng() % 2 ? 1e-30f : 1e-37f);  // sums in float's subnormal range
    default: return u(rng);
  }
}

bpnet::Patterns RandomPatterns(std::mt19937& rng, int count, int inputs, int outputs) {
  bpnet::Patterns p;
  p.inputs = inputs;
  p.outputs = outputs;
  for (int k = 0; k < count * inputs; ++k) p.input.push_back(Value(rng, 1.0f));
  for (int k = 0; k < count * outputs; ++k) p.target.push_back(rng() % 4 ? (rng() % 2) * 1.0f : Value(rng, 1.0f));
  // Now and then a target so far off that the error measure overflows.
  if (rng() % 12 == 0) p.target[rng() % p.target.size()] = 1e20f;
  for (int k = 0; k < count; ++k) p.id.push_back(static_cast<float>(k));
  return p;
}

struct Shape {
  int patterns, inputs, hidden, outputs;
};

// A random training of one of the shapes: the shapes repeat so that lanes
// fill, leave and are taken again; the settings differ run by run.
struct Case {
  bpnet::Network net{1, 1, 1};
  const bpnet::Patterns* patterns = nullptr;
  bpnet::TrainingOptions options;
};

std::vector<Case> RandomCases(std::mt19937& rng, const std::vector<Shape>& shapes,
                              std::vector<bpnet::Patterns>& patterns, int count) {
  std::vector<Case> cases(count);
  for (Case& c : cases) {
    const int s = rng() % shapes.size();
    const Shape& shape = shapes[s];
    // Half the runs share their shape's patterns, the others have their own.
    // (The first shape's runs all share its patterns, whose inputs are 0, 0.5 and 1.)
    if (s == 0 || rng() % 2) {
      c.patterns = &patterns[s];
    } else {
      patterns.push_back(RandomPatterns(rng, shape.patterns, shape.inputs, shape.outputs));
      c.patterns = &patterns.back();
    }
    const float scale = rng() % 10 == 0 ? 40.0f : 1.0f;  // some units saturate, some overflow
    std::vector<float> w(bpnet::Network::WeightCount(shape.inputs, shape.hidden, shape.outputs));
    for (float& x : w) x = Value(rng, scale);
    c.net = bpnet::Network(shape.inputs, shape.hidden, shape.outputs, w);
    bpnet::TrainingOptions& o = c.options;
    o.iterations = rng() % 12 == 0 ? 0 : 1 + rng() % 150;
    o.rate = std::uniform_real_distribution<float>(0.01f, 3.0f)(rng);
    if (rng() % 20 == 0) o.rate = 1e30f;  // a run whose weights saturate every unit
    o.momentum = rng() % 4 == 0 ? 0.0f : std::uniform_real_distribution<float>(0.0f, 0.95f)(rng);
    const int reports[] = {1, 2, 3, 7, 10, 100};
    o.report = reports[rng() % 6];
    o.check = rng() % 3 == 0 ? 1 + rng() % 5 : 0;
    o.threshold = rng() % 3 == 0 ? 0.0f : std::uniform_real_distribution<float>(0.0f, 0.3f)(rng);
    o.stopMargin = rng() % 4 == 0 ? std::uniform_real_distribution<float>(0.1f, 0.6f)(rng) : 0.0f;
    if (rng() % 10 == 0) o.update = bpnet::Update::kPattern;
  }
  // Some start from a trained state, numbered from there; some of those
  // with changes and momentum that make the weights infinite.
  for (Case& c : cases) {
    if (rng() % 5 != 0) continue;
    if (rng() % 4 == 0) {
      const std::vector<float> huge(c.net.WeightCount(), 3e38f);
      c.net.SetState(c.net.weights(), huge, 5);
      c.options.momentum = 4.0f;
      continue;
    }
    bpnet::TrainingOptions first;
    first.iterations = 1 + rng() % 20;
    first.threshold = 0.0f;
    first.rate = 0.3f;
    bpnet::Train(c.net, *c.patterns, first);
  }
  return cases;
}

void ExpectSameTraining(const bpnet::TrainingResult& many, const bpnet::TrainingResult& alone,
                        const bpnet::Network& manyNet, const bpnet::Network& aloneNet,
                        const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(many.ending, alone.ending);
  EXPECT_EQ(many.iteration, alone.iteration);
  EXPECT_EQ(many.updates, alone.updates);
  EXPECT_EQ(many.expOverflows, alone.expOverflows);
  EXPECT_EQ(Bits(many.error), Bits(alone.error));
  EXPECT_EQ(BitsOf(many.outputs), BitsOf(alone.outputs));
  ASSERT_EQ(many.log.size(), alone.log.size());
  for (size_t k = 0; k < many.log.size(); ++k) {
    EXPECT_EQ(many.log[k].iteration, alone.log[k].iteration);
    EXPECT_EQ(Bits(many.log[k].error), Bits(alone.log[k].error));
  }
  EXPECT_EQ(many.LogText(), alone.LogText());
  EXPECT_EQ(manyNet.iteration(), aloneNet.iteration());
  EXPECT_EQ(BitsOf(manyNet.weights()), BitsOf(aloneNet.weights()));
  EXPECT_EQ(BitsOf(manyNet.changes()), BitsOf(aloneNet.changes()));
}

// Steps float(a * b + s) that a double sum rounded straight to float gets
// wrong or that sit at float's edges: a double sum that lands on a float
// midpoint while the exact sum lies off it (both signs, many exponents), an
// exact midpoint, subnormal and zero sums, an overflow.
struct HardStep {
  float a, b, s;
};

std::vector<HardStep> HardSteps() {
  std::vector<HardStep> steps;
  // (1 + i 2^-23)(1 - i 2^-23) 2^-24 = 2^-24 - i^2 2^-70: the sum with an
  // odd s lands on the midpoint in 53 bits, and below it in 64 bits.
  for (int i : {9, 17, 100, 361}) {
    for (int e : {-100, -20, 0, 1, 60}) {
      for (float sign : {1.0f, -1.0f}) {
        const float a = 1.0f + i * 0x1p-23f;
        const float b = std::ldexp(0x1p-24f * (1.0f - i * 0x1p-23f), e);
        const float s = std::ldexp(1.0f + (2 * i + 1) * 0x1p-23f, e);
        steps.push_back({sign * a, b, sign * s});
      }
    }
  }
  steps.push_back({1.0f, 0x1p-24f, 1.0f + 0x1p-23f});         // an exact midpoint: ties to even
  steps.push_back({1.5f * 0x1p-70f, 1.1f * 0x1p-80f, FromBits(3)});  // subnormal sums
  steps.push_back({-0x1p-75f, 0x1p-75f, FromBits(0x00400001)});
  steps.push_back({0.5f, 0.25f, -0.125f});                    // a zero sum
  steps.push_back({3e38f, 2.0f, 0.0f});                       // overflow
  return steps;
}

}  // namespace

// Each lane's steps against the rule, with one hard step in one lane at a
// time and ordinary ones in the others: a chain of three steps (the hard one
// in the middle), and a weight's change whose two products are the step's.
TEST(ManyLanes, HardStepsInEveryLane) {
  std::mt19937 rng(77);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  for (const auto level : SimdLevelsHere()) {
    const ManyLanesKernels& k = ManyLanesAt(level);
    const int W = k.width;
    int index = 0;
    for (const HardStep& hard : HardSteps()) {
      const int lane = index++ % W;
      // a and b: 3 steps x W lanes, step by step; start: W lanes.
      std::vector<float> a(3 * W), b(3 * W), start(W), out(W);
      for (int i = 0; i < 3 * W; ++i) a[i] = u(rng), b[i] = u(rng);
      for (float& x : start) x = u(rng);
      a[W + lane] = hard.a;
      b[W + lane] = hard.b;
      a[lane] = 1.0f, b[lane] = 0.0f, start[lane] = hard.s;  // the first step keeps s
      a[2 * W + lane] = 0.0f;
      k.chains(a.data(), W, b.data(), W, 3, start.data(), out.data());
      for (int l = 0; l < W; ++l) {
        float e = start[l];
        for (int s = 0; s < 3; ++s) e = MulAddX(a[s * W + l], b[s * W + l], e);
        EXPECT_EQ(Bits(out[l]), Bits(e)) << SimdLevelName(level) << " lane " << l << " of a chain, "
                                         << hard.a << " * " << hard.b << " + " << hard.s;
      }
      std::vector<float> w(W), last(W), g(W), eta(W), alpha(W);
      for (int l = 0; l < W; ++l) w[l] = u(rng), last[l] = u(rng), g[l] = u(rng), eta[l] = u(rng), alpha[l] = u(rng);
      eta[lane] = 1.0f, g[lane] = hard.s, alpha[lane] = hard.a, last[lane] = hard.b;
      std::vector<float> w0 = w, last0 = last;
      k.change(w.data(), last.data(), g.data(), eta.data(), alpha.data());
      for (int l = 0; l < W; ++l) {
        const float dw = SumOfProductsX(eta[l], g[l], alpha[l], last0[l]);
        EXPECT_EQ(Bits(last[l]), Bits(dw)) << SimdLevelName(level) << " lane " << l << " of a change";
        EXPECT_EQ(Bits(w[l]), Bits(w0[l] + dw)) << SimdLevelName(level) << " lane " << l;
      }
    }
  }
}

// What the chains over inputs of one significant bit (0 or a power of two
// no larger than 1) rely on: the product of such an input and a float is a
// float unless it is subnormal, and the float sum of it and a float is the
// rule's value, midpoint or not; at every spread of the two terms' exponents.
TEST(ManyLanes, OneBitProductsInFloatsAsTheRule) {
  std::mt19937 rng(91);
  std::uniform_real_distribution<float> u(1.0f, 2.0f);
  int midpoints = 0;
  for (int spread = -60; spread <= 60; ++spread) {
    for (int k = 0; k < 4000; ++k) {
      const float a = (rng() % 2 ? 1 : -1) * std::ldexp(u(rng), static_cast<int>(rng() % 60) - 30);
      const float b = rng() % 16 == 0 ? 0.0f : (rng() % 2 ? 1 : -1) * std::ldexp(1.0f, -static_cast<int>(rng() % 8));
      // s near a * b * 2^spread, often one ulp from making a midpoint.
      float s = (rng() % 2 ? 1 : -1) * std::ldexp(std::fabs(a * b) + 1e-30f, spread);
      if (rng() % 2) s = std::nextafter(s, 0.0f);
      const float p = a * b;
      if (std::fabs(p) < 0x1p-126f && p != 0.0f) continue;
      ASSERT_EQ(static_cast<double>(p), static_cast<double>(a) * b);  // exact
      const float sum = p + s;
      const double hi = static_cast<double>(a) * b + s;
      midpoints += static_cast<float>(hi) != static_cast<float>(std::nextafter(hi, 0.0));
      EXPECT_EQ(Bits(sum), Bits(MulAddX(a, b, s))) << a << " * " << b << " + " << s;
    }
  }
  EXPECT_GT(midpoints, 1000);  // (many sums lay on midpoints)
}

// The chains over inputs of one bit in float lanes, a pack wide: the
// rule's sums, and a subnormal product refused (where rounding it first
// would give another sum: (65 x 2^-149) x 0.5 + 2^-120 rounds up by the
// rule and to 2^-120 through the float product).
TEST(ManyLanes, OneBitChainsInFloatLanes) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  for (const auto level : SimdLevelsHere()) {
    const ManyLanesKernels& k = ManyLanesAt(level);
    const int L = k.lanes, n = 5;
    for (int hard = -1; hard < L; hard += 7) {
      std::vector<float> a(n * L), b(n * L), start(L), out(L);
      for (float& x : a) x = u(rng);
      for (float& x : b) x = rng() % 3 == 0 ? 0.0f : std::ldexp(1.0f, -static_cast<int>(rng() % 4));
      for (float& x : start) x = u(rng);
      if (hard >= 0) a[2 * L + hard] = 65 * 0x1p-149f, b[2 * L + hard] = 0.5f, start[hard] = 0x1p-120f;
      if (hard >= 0) a[hard] = a[L + hard] = a[3 * L + hard] = a[4 * L + hard] = 0.0f;
      const bool used = k.floatChains(a.data(), L, b.data(), L, n, start.data(), out.data());
      EXPECT_EQ(used, hard < 0) << SimdLevelName(level) << " lane " << hard;
      if (!used) {
        float e = start[hard];
        for (int s = 0; s < n; ++s) e = MulAddX(a[s * L + hard], b[s * L + hard], e);
        EXPECT_NE(Bits(e), Bits(0x1p-120f));  // (the case is one that matters)
        continue;
      }
      for (int l = 0; l < L; ++l) {
        float e = start[l];
        for (int s = 0; s < n; ++s) e = MulAddX(a[s * L + l], b[s * L + l], e);
        EXPECT_EQ(Bits(out[l]), Bits(e)) << SimdLevelName(level) << " lane " << l;
      }
    }
  }
}

TEST(TrainMany, EachLaneAsItsNetworkAlone) {
  const std::vector<Shape> shapes = {
      {4, 2, 2, 1}, {8, 8, 3, 8}, {3, 1, 1, 1}, {5, 3, 4, 2}, {1, 4, 2, 3}, {7, 2, 5, 1}};
  for (const auto level : SimdLevelsHere()) {
    SimdLevelPinned pinned(level);
    const uint32_t seed = 1234 + level;
    std::mt19937 rng(seed);
    std::vector<bpnet::Patterns> patterns;
    patterns.reserve(300);
    for (const Shape& s : shapes) patterns.push_back(RandomPatterns(rng, s.patterns, s.inputs, s.outputs));
    for (float& x : patterns[0].input) x = (rng() % 3) * 0.5f;
    std::vector<Case> cases = RandomCases(rng, shapes, patterns, 200);
    std::vector<bpnet::Network> alone;
    for (const Case& c : cases) alone.push_back(c.net);
    std::vector<bpnet::ManyRun> runs;
    for (Case& c : cases) runs.push_back({&c.net, c.patterns, c.options});
    // (On one, two or three threads by the level: several packs of a shape at once.)
    const std::vector<bpnet::TrainingResult> many = bpnet::TrainMany(runs, 1 + level % 3);
    ASSERT_EQ(many.size(), cases.size());
    // (The cases reach every ending a training without callbacks has, and
    // the exponential's limit.)
    std::set<bpnet::Ending> endings;
    uint64_t overflows = 0;
    for (const bpnet::TrainingResult& r : many) endings.insert(r.ending), overflows += r.expOverflows;
    EXPECT_EQ(endings.size(), 4u) << (endings.count(bpnet::Ending::kMargin) ? "" : "margin ") << (endings.count(bpnet::Ending::kOverflow) ? "" : "overflow ") << (endings.count(bpnet::Ending::kThreshold) ? "" : "threshold");
    EXPECT_GT(overflows, 0u);
    for (size_t k = 0; k < cases.size(); ++k) {
      const bpnet::TrainingResult one = bpnet::Train(alone[k], *cases[k].patterns, cases[k].options);
      ExpectSameTraining(many[k], one, cases[k].net, alone[k],
                         std::string("level ") + SimdLevelName(level) + ", threads " +
                             std::to_string(1 + level % 3) + ", seed " +
                             std::to_string(seed) + ", run " + std::to_string(k));
    }
  }
}

TEST(TrainMany, RefusesBeforeTrainingAny) {
  bpnet::Patterns xor4;
  xor4.inputs = 2;
  xor4.outputs = 1;
  xor4.input = {0, 0, 0, 1, 1, 0, 1, 1};
  xor4.target = {0, 1, 1, 0};
  xor4.id = {1, 2, 3, 4};
  const std::vector<float> w = {0.5f, -0.4f, 0.3f, 0.45f, 0.6f, -0.2f, 0.7f, -0.6f, 0.1f};
  bpnet::Network a(2, 2, 1, w), b(2, 2, 1, w);
  bpnet::TrainingOptions good;
  good.iterations = 10;
  bpnet::TrainingOptions bad = good;
  bad.report = 0;
  bpnet::Patterns wrong = xor4;
  wrong.inputs = 3;
  struct Refusal {
    std::vector<bpnet::ManyRun> runs;
    bpnet::ErrorKind kind;
  } refusals[] = {
      {{{&a, &xor4, good}, {&a, &xor4, good}}, bpnet::ErrorKind::kTraining},  // a network twice
      {{{&a, &xor4, good}, {&b, &xor4, bad}}, bpnet::ErrorKind::kArgument},
      {{{&a, &xor4, good}, {&b, &wrong, good}}, bpnet::ErrorKind::kArgument},
      {{{&a, &xor4, good}, {nullptr, &xor4, good}}, bpnet::ErrorKind::kArgument},
      {{{&a, &xor4, good}, {&b, nullptr, good}}, bpnet::ErrorKind::kArgument},
  };
  for (const Refusal& r : refusals) {
    try {
      bpnet::TrainMany(r.runs);
      ADD_FAILURE() << "not refused";
    } catch (const bpnet::Error& e) {
      EXPECT_EQ(e.kind(), r.kind) << e.what();
    }
    EXPECT_EQ(a.iteration(), 0);
    EXPECT_EQ(a.weights(), w);
    EXPECT_EQ(b.iteration(), 0);
  }
  // And the networks train afterwards: the claims were let go.
  EXPECT_EQ(bpnet::TrainMany({{&a, &xor4, good}, {&b, &xor4, good}}).size(), 2u);
  EXPECT_EQ(a.iteration(), 10);
  EXPECT_EQ(b.iteration(), 10);
}
