// The training rules beyond the classic batch rule and threshold, through the
// library's public calls: per-pattern updates, the shuffled order, the check
// interval and the margin rule.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "bpnet/bpnet.h"
#include "xor_library.h"

namespace {

// Every output within margin of its target, as the test reads the rule.
bool AllWithin(const std::vector<float>& outputs, const std::vector<float>& targets, float margin) {
  for (size_t k = 0; k < outputs.size(); ++k)
    if (!(std::fabs(targets[k] - outputs[k]) < margin)) return false;
  return true;
}

}  // namespace

TEST(PatternUpdates, WithOnePatternTheyAreTheBatchUpdate) {
  // Batch training runs in the fast form (vector kernels, threads),
  // per-pattern training in the reference form: with one pattern the two
  // rules are the same arithmetic, bit for bit, momentum included.
  struct Size {
    int nIn, nHid, nOut, threads;
  };
  for (const Size s : {Size{1, 1, 1, 1}, Size{2, 2, 1, 1}, Size{8, 3, 8, 1}, Size{40, 30, 9, 3}}) {
    const bpnet::Patterns patterns = MadeUpPatterns(1, s.nIn, s.nOut);
    bpnet::Network batch(s.nIn, s.nHid, s.nOut, MadeUpWeights(s.nIn, s.nHid, s.nOut));
    bpnet::Network pattern = batch;
    bpnet::TrainingOptions o = Options(300, 50, 0);
    o.threads = s.threads;
    const auto b = bpnet::Train(batch, patterns, o);
    o.update = bpnet::Update::kPattern;
    const auto p = bpnet::Train(pattern, patterns, o);
    const std::string size = std::to_string(s.nIn) + "-" + std::to_string(s.nHid) + "-" +
                             std::to_string(s.nOut);
    EXPECT_TRUE(SameBits(batch.weights(), pattern.weights())) << size;
    EXPECT_TRUE(SameBits(batch.changes(), pattern.changes())) << size;
    EXPECT_TRUE(SameBits(b.outputs, p.outputs)) << size;
    EXPECT_EQ(b.LogText(), p.LogText()) << size;
  }
}

TEST(PatternUpdates, ShuffledTrainingContinuedIsOneLongerTraining) {
  // Each iteration's order comes from the seed and the iteration's number,
  // so 70 + 130 iterations are 200; another seed trains differently.
  bpnet::TrainingOptions o = Options(200, 30, 0);
  o.update = bpnet::Update::kPattern;
  o.order = bpnet::Order::kShuffle;
  o.shuffleSeed = 12345;
  bpnet::Network whole = XorNetwork(), parts = XorNetwork(), other = XorNetwork();
  bpnet::Train(whole, XorPatterns(), o);
  o.iterations = 70;
  bpnet::Train(parts, XorPatterns(), o);
  o.iterations = 130;
  bpnet::Train(parts, XorPatterns(), o);
  EXPECT_TRUE(SameBits(whole.weights(), parts.weights()));
  EXPECT_TRUE(SameBits(whole.changes(), parts.changes()));
  o.iterations = 200;
  o.shuffleSeed = 12346;
  bpnet::Train(other, XorPatterns(), o);
  EXPECT_FALSE(SameBits(whole.weights(), other.weights()));
}

TEST(PatternUpdates, WeightsThatOverflowEndTheTraining) {
  // The first pattern's update overflows.
  bpnet::Network net(1, 1, 1);
  bpnet::Patterns p;
  p.inputs = p.outputs = 1;
  p.input = {1, 0.5f};
  p.target = {1e30f, 0};
  p.id = {0, 1};
  bpnet::TrainingOptions o = Options(10, 100, 0);
  o.update = bpnet::Update::kPattern;
  o.rate = 3e38f;
  const auto r = bpnet::Train(net, p, o);
  EXPECT_EQ(r.ending, bpnet::Ending::kOverflow);
  EXPECT_EQ(r.iteration, 0);
}

TEST(StoppingRules, TestedOnTheCheckIntervalAndNowhereElse) {
  // The error of every iteration, from a training that never stops; each
  // setting must then end at the first iteration of its check interval whose
  // error is below the threshold, and log on its report interval only.
  for (const bpnet::Update update : {bpnet::Update::kBatch, bpnet::Update::kPattern}) {
    std::vector<float> errors;
    bpnet::Network all = XorNetwork();
    bpnet::TrainingOptions o = Options(1000, 1, 0);
    o.update = update;
    bpnet::Train(all, XorPatterns(), o,
                 [&](const bpnet::Progress& p) { return errors.push_back(p.error), true; });
    ASSERT_EQ(errors.size(), 1000u);

    struct Setting {
      int report, check;
    };
    const float threshold = 0.1f;
    for (const Setting s : {Setting{100, 0}, Setting{100, 1}, Setting{100, 7}, Setting{5, 0},
                            Setting{1, 100}}) {
      const int every = s.check != 0 ? s.check : s.report;
      int expected = 1000;
      for (int q = 0; q < 1000; q += every) {
        if (errors[q] < threshold) {
          expected = q;
          break;
        }
      }
      bpnet::Network net = XorNetwork();
      bpnet::TrainingOptions so = Options(1000, s.report, threshold);
      so.update = update;
      so.check = s.check;
      const auto r = bpnet::Train(net, XorPatterns(), so);
      const std::string what = "report " + std::to_string(s.report) + " check " +
                               std::to_string(s.check);
      ASSERT_LT(expected, 1000) << what;
      EXPECT_EQ(r.ending, bpnet::Ending::kThreshold) << what;
      EXPECT_EQ(r.iteration, expected) << what;
      EXPECT_EQ(r.log.size(), static_cast<size_t>(expected / s.report + 1)) << what;
      EXPECT_EQ(r.log.back().iteration, expected / s.report * s.report) << what;
    }
  }
}

TEST(StoppingRules, MarginEndsAtTheFirstIterationWithEveryOutputWithin) {
  // From outside: the results of trainings without the rule that end at
  // iteration q (every output within) and at q - 1 (not every output).
  struct Case {
    const char* name;
    int nIn, nHid, nOut, count;
    bpnet::Update update;
    bpnet::Order order;
    float rate, momentum, margin;
  };
  const Case cases[] = {
      {"xor batch", 2, 2, 1, 4, bpnet::Update::kBatch, bpnet::Order::kFixed, 0.5f, 0.9f, 0.4f},
      {"xor shuffled", 2, 2, 1, 4, bpnet::Update::kPattern, bpnet::Order::kShuffle, 0.5f, 0.9f,
       0.4f},
      {"8-3-8", 8, 3, 8, 8, bpnet::Update::kBatch, bpnet::Order::kFixed, 0.1f, 0.9f, 0.4f},
      {"8-3-8 per pattern", 8, 3, 8, 8, bpnet::Update::kPattern, bpnet::Order::kFixed, 0.5f,
       0.9f, 0.25f},
  };
  for (const Case& c : cases) {
    bpnet::Patterns patterns = XorPatterns();
    std::vector<float> weights = XorNetwork().weights();
    if (c.nIn == 8) {
      patterns = bpnet::Patterns();
      patterns.inputs = patterns.outputs = 8;
      for (int p = 0; p < 8; ++p) {
        for (int i = 0; i < 8; ++i) patterns.input.push_back(i == p ? 1.0f : 0.0f);
        patterns.id.push_back(static_cast<float>(p));
      }
      patterns.target = patterns.input;
      weights = MadeUpWeights(8, 3, 8);
    }
    bpnet::TrainingOptions o = Options(5000, 100, 0);
    o.rate = c.rate;
    o.momentum = c.momentum;
    o.update = c.update;
    o.order = c.order;
    o.shuffleSeed = 3;
    bpnet::TrainingOptions withRule = o;
    withRule.stopMargin = c.margin;
    withRule.check = 1;
    bpnet::Network net(c.nIn, c.nHid, c.nOut, weights);
    const auto r = bpnet::Train(net, patterns, withRule);
    ASSERT_EQ(r.ending, bpnet::Ending::kMargin) << c.name;
    ASSERT_GT(r.iteration, 0) << c.name;
    EXPECT_TRUE(AllWithin(r.outputs, patterns.target, c.margin)) << c.name;

    for (const int q : {r.iteration, r.iteration - 1}) {
      bpnet::Network again(c.nIn, c.nHid, c.nOut, weights);
      o.iterations = q + 1;
      const auto plain = bpnet::Train(again, patterns, o);
      EXPECT_EQ(AllWithin(plain.outputs, patterns.target, c.margin), q == r.iteration)
          << c.name << ", iteration " << q;
    }
  }
}

TEST(StoppingRules, ThresholdBeforeMarginAndTheClosingLine) {
  // Both rules hold at once: the threshold is named. The margin alone adds
  // its value to the log's closing line.
  bpnet::Network a = XorNetwork(), b = XorNetwork();
  bpnet::TrainingOptions o = Options(10, 100, 10);
  o.stopMargin = 2;
  const auto both = bpnet::Train(a, XorPatterns(), o);
  EXPECT_EQ(both.ending, bpnet::Ending::kThreshold);
  EXPECT_EQ(both.LogText(), "0  0.252748\n\n0  0.252748\n");
  o.threshold = 0;
  const auto margin = bpnet::Train(b, XorPatterns(), o);
  EXPECT_EQ(margin.ending, bpnet::Ending::kMargin);
  EXPECT_EQ(margin.LogText(), "0  0.252748\n\n0  0.252748  margin 2\n");
}

TEST(StoppingRules, BadSettingsAreRefused) {
  struct Bad {
    const char* what;
    void (*spoil)(bpnet::TrainingOptions&);
  };
  const Bad bad[] = {
      {"negative margin", [](bpnet::TrainingOptions& o) { o.stopMargin = -0.5f; }},
      {"NaN margin", [](bpnet::TrainingOptions& o) { o.stopMargin = std::nanf(""); }},
      {"infinite margin", [](bpnet::TrainingOptions& o) { o.stopMargin = HUGE_VALF; }},
      {"negative check", [](bpnet::TrainingOptions& o) { o.check = -1; }},
      {"unknown update", [](bpnet::TrainingOptions& o) { o.update = static_cast<bpnet::Update>(7); }},
      {"unknown order",
       [](bpnet::TrainingOptions& o) {
         o.update = bpnet::Update::kPattern;
         o.order = static_cast<bpnet::Order>(7);
       }},
      {"shuffled batch", [](bpnet::TrainingOptions& o) { o.order = bpnet::Order::kShuffle; }},
  };
  for (const Bad& b : bad) {
    bpnet::Network net = XorNetwork();
    bpnet::TrainingOptions o = Options(10, 100, 0);
    b.spoil(o);
    try {
      bpnet::Train(net, XorPatterns(), o);
      ADD_FAILURE() << b.what << ": not refused";
    } catch (const bpnet::Error& e) {
      EXPECT_EQ(e.kind(), bpnet::ErrorKind::kArgument) << b.what;
    }
    EXPECT_EQ(net.iteration(), 0) << b.what;
  }
}

TEST(WideSizes, ANetworkNoMemoryHoldsIsAMemoryError) {
  // 32-bit sizes: more weights than any memory (or a 32-bit size_t) holds
  // are refused as memory, before any is asked for, never counted short.
  for (const int hidden : {1000000, 2147483646}) {
    try {
      bpnet::Network net(2147483646, hidden, 2147483647);
      ADD_FAILURE() << "a network of " << hidden << " hidden units was made";
    } catch (const bpnet::Error& e) {
      EXPECT_EQ(e.kind(), bpnet::ErrorKind::kMemory) << e.what();
    }
  }
  bpnet::Patterns p = XorPatterns();
  p.id.assign(65536, 0.0f);  // 65536 x 65536 inputs would be 2^32: not these 8
  p.inputs = 65536;
  bpnet::Network net(1, 1, 1);
  EXPECT_THROW(bpnet::Train(net, p, Options(1)), bpnet::Error);
}
