#include <gtest/gtest.h>

#include <cmath>

#include "cli/run_files.h"
#include "net/arrays.h"
#include "net/reference.h"

using namespace bpnet::detail;

namespace {

struct SmallNetwork {
  Network net;
  SmallNetwork(Count patterns, Count in, Count hidden, Count out) {
    NetworkAllocate(net, patterns, in, hidden, out);
  }
  ~SmallNetwork() { NetworkFree(net); }
};

}  // namespace

TEST(ForwardPass, ZeroWeightsGiveOneHalfEverywhere) {
  SmallNetwork s(2, 3, 4, 2);
  Network& net = s.net;
  float targets[2][2] = {{1, 0}, {0.75f, -2}};
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < 3; ++i) net.out0[p][i] = 10.0f * (i + 1) - p;
    for (int j = 0; j < 2; ++j) net.target[p][j] = targets[p][j];
    ForwardPass(net, p);
    for (int h = 0; h < 4; ++h) {
      EXPECT_EQ(net.out1[p][h], 0.5f);
      EXPECT_EQ(net.delta1[p][h], 0.0f);  // every w2 is 0
    }
    for (int j = 0; j < 2; ++j) {
      EXPECT_EQ(net.out2[p][j], 0.5f);
      EXPECT_EQ(net.delta2[p][j], (targets[p][j] - 0.5f) * 0.25f);
    }
  }
}

TEST(ForwardPass, OneUnitPerLayer) {
  // Hidden sum 0.5 * 2 + 0.25 = 1.25; output sum -1 * out1 + 0.5.
  SmallNetwork s(1, 1, 1, 1);
  Network& net = s.net;
  net.w1[0][0] = 0.5f, net.w1[0][1] = 0.25f;
  net.w2[0][0] = -1.0f, net.w2[0][1] = 0.5f;
  net.out0[0][0] = 2.0f;
  net.target[0][0] = 1.0f;
  ForwardPass(net, 0);
  // 1 / (1 + e^-1.25) = 0.7772998611746911..., nearest float below.
  EXPECT_EQ(net.out1[0][0], 0.777299881f);
  // sum = 0.5 - 0.777299881 = -0.277299881; 1 / (1 + e^0.277299881) = 0.4311158...
  EXPECT_EQ(net.out2[0][0], 0.431115866f);
  float o = net.out2[0][0];
  EXPECT_FLOAT_EQ(net.delta2[0][0], (1 - o) * o * (1 - o));
  float h = net.out1[0][0];
  EXPECT_FLOAT_EQ(net.delta1[0][0], h * (net.delta2[0][0] * -1.0f) * (1 - h));
}

TEST(ForwardPass, SaturatedUnitsHaveZeroErrorTerms) {
  SmallNetwork s(1, 1, 1, 1);
  Network& net = s.net;
  net.w1[0][1] = 100.0f;  // hidden output rounds to exactly 1
  net.w2[0][1] = -200.0f; // output rounds to 0 (e^200 is in range)
  net.target[0][0] = 1.0f;
  ForwardPass(net, 0);
  EXPECT_EQ(net.out1[0][0], 1.0f);
  EXPECT_EQ(net.out2[0][0], 0.0f);
  EXPECT_EQ(net.delta2[0][0], 0.0f);
  EXPECT_EQ(net.delta1[0][0], 0.0f);
}

TEST(BatchUpdate, GradientStepThenMomentum) {
  // All weights 0, input 1, target 1: out1 = out2 = 0.5, delta2 = 0.125,
  // delta1 = 0. With eta 0.5: bias of the output unit += 0.0625, its weight
  // from the hidden unit += 0.5 * 0.125 * 0.5 = 0.03125; w1 unchanged.
  SmallNetwork s(1, 1, 1, 1);
  Network& net = s.net;
  net.out0[0][0] = 1.0f;
  net.target[0][0] = 1.0f;
  ForwardPass(net, 0);
  BatchUpdate(net, 0.5f, 0.9f);
  EXPECT_EQ(net.w2[0][1], 0.0625f);
  EXPECT_EQ(net.w2[0][0], 0.03125f);
  EXPECT_EQ(net.delw2[0][1], 0.0625f);
  EXPECT_EQ(net.w1[0][0], 0.0f);
  EXPECT_EQ(net.w1[0][1], 0.0f);
  // eta 0 leaves only the momentum term: dw = 0.9 * last change.
  BatchUpdate(net, 0.0f, 0.9f);
  EXPECT_EQ(net.delw2[0][1], 0.9f * 0.0625f);
  EXPECT_EQ(net.w2[0][1], 0.0625f + 0.9f * 0.0625f);
}

TEST(BatchUpdate, SumsPatternsWithoutAveraging) {
  // Two identical patterns give twice the change of one.
  SmallNetwork one(1, 1, 1, 1), two(2, 1, 1, 1);
  for (Network* net : {&one.net, &two.net}) {
    for (int p = 0; p < net->nPatterns; ++p) {
      net->out0[p][0] = 1.0f;
      net->target[p][0] = 1.0f;
      ForwardPass(*net, p);
    }
    BatchUpdate(*net, 0.5f, 0.0f);
  }
  EXPECT_EQ(two.net.w2[0][1], 2 * one.net.w2[0][1]);
  EXPECT_EQ(two.net.w2[0][0], 2 * one.net.w2[0][0]);
}

TEST(ErrorMeasure, AveragesOverPatternsNotOutputs) {
  SmallNetwork s(2, 1, 1, 2);
  Network& net = s.net;
  net.target[0][0] = 1, net.target[0][1] = 1;  // out2 is 0 everywhere
  net.target[1][0] = 0.5f;
  EXPECT_EQ(ErrorMeasure(net), (1 + 1 + 0.25f) / 2);
}
