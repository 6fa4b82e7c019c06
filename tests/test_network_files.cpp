#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "cli/run_files.h"
#include "net/arrays.h"
#include "io/network_files.h"

using namespace bpnet::detail;

namespace {

// A network whose weights are 1, 2, 3, ... in file order.
struct NumberedNetwork {
  Network net;
  NumberedNetwork(Count in, Count hidden, Count out) {
    NetworkAllocate(net, 1, in, hidden, out);
    float next = 1;
    for (int h = 0; h < hidden; ++h)
      for (int i = 0; i <= in; ++i) net.w1[h][i] = next++;
    for (int j = 0; j < out; ++j)
      for (int h = 0; h <= hidden; ++h) net.w2[j][h] = next++;
  }
  ~NumberedNetwork() { NetworkFree(net); }
};

// The separator written after each value, in file order.
std::string Separators(const std::string& text) {
  std::string seps;
  for (char c : text)
    if (c == ' ' || c == '\n') seps += c;
  return seps;
}

}  // namespace

TEST(WeightsText, TwoTwoOneHasNoLineEnd) {
  NumberedNetwork n(2, 2, 1);
  EXPECT_EQ(WeightsText(n.net), "1 2 3 4 5 6 7 8 9 ");
}

TEST(WeightsText, LineEndAfterEighthValueOfEachHiddenUnit) {
  NumberedNetwork n(10, 2, 1);  // 11 values per hidden unit
  std::string hiddenUnit = "       \n   ";
  EXPECT_EQ(Separators(WeightsText(n.net)), hiddenUnit + hiddenUnit + "   ");
}

TEST(WeightsText, EveryValueOfOutputUnitSevenEndsALine) {
  NumberedNetwork n(1, 2, 9);  // 3 values per output unit
  std::string seps = Separators(WeightsText(n.net));
  std::string expected = "    ";  // two hidden units of 2 values
  for (int j = 0; j < 9; ++j) expected += (j == 7) ? "\n\n\n" : "   ";
  EXPECT_EQ(seps, expected);
}

TEST(ResultsText, LineLayout) {
  Network net;
  NetworkAllocate(net, 2, 1, 1, 2);
  net.out2[0][0] = 0.5f;
  net.out2[0][1] = 0.25f;
  net.out2[1][0] = 1.0f;
  net.PatternID[0] = 2.5f;   // ties go to the even number
  net.PatternID[1] = 3.5f;
  EXPECT_EQ(ResultsText(net),
            "0    0.500000 0.250000  2     \n"
            "1    1.000000 0.000000  4     \n");
  NetworkFree(net);
}
