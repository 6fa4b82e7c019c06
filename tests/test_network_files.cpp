#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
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

// Below the program the files' readers and writers say what failed and go
// on; the program (cli/run_files.h) says so and ends, or lowers the count.
TEST(NetworkFiles, FailuresAreReturnedToTheProgram) {
  Network net;
  NetworkAllocate(net, 2, 1, 1, 1);
  const std::string missing = "no-such-folder-of-bpnet/file.txt";
  EXPECT_FALSE(WeightsReadFile(net, missing));
  EXPECT_EQ(PatternsReadFile(net, missing), -1);
  ErrorLog log;
  EXPECT_FALSE(ErrorLogTryOpen(log, missing));
  EXPECT_EQ(log.fp, nullptr);
  EXPECT_FALSE(ResultsWriteFile("0    0.500000  1     \n", missing));

  // One pattern of the two: counted, and the count left to the program.
  const std::string shortFile = "network_files_test_short.pat";
  std::FILE* f = std::fopen(shortFile.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("0.5 1 7\n", f);
  std::fclose(f);
  EXPECT_EQ(PatternsReadFile(net, shortFile), 1);
  EXPECT_EQ(net.nPatterns, 2);
  EXPECT_EQ(net.PatternID[0], 7.0f);
  std::remove(shortFile.c_str());
  NetworkFree(net);
}
