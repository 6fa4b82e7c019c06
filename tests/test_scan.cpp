#include <gtest/gtest.h>

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "io/scan.h"

#include "float_bits.h"

using namespace bpnet::detail;

namespace {

TextInput Filtered(std::string bytes) {
  TextModeFilter(bytes);
  return TextInputFromString(bytes);
}

// Reads n reals the way the weights file is read: results ignored, a failed
// read leaves the slot at its previous 0.
std::vector<float> ReadReals(TextInput input, int n) {
  std::vector<float> values(n, 0.0f);
  for (float& v : values) ScanReal(input, v);
  return values;
}

}  // namespace

TEST(ScanReal, TokenForms) {
  struct Case {
    const char* text;
    std::vector<float> expected;
  } cases[] = {
      {"1e -.5 +3. - 2 1.5.25 x 7 7", {1, -0.5f, 3, 0, 2, 1.5f, 0.25f, 0, 0}},
      {"1e+ 4", {1, 4}},
      {"2.5E-1 -7e2 +.125", {0.25f, -700, 0.125f}},
      {". 5", {0, 5}},            // a lone point is consumed, then 5
      {"-x 5", {0, 0}},           // the sign is consumed, x stops every later read
      {"1.5abc 2", {1.5f, 0}},    // a letter after a number stops later reads
      {"0.15", {0.15f}},
      {"  \t\n\v\f42", {42}},
      {"", {0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadReals(TextInputFromString(c.text), c.expected.size()), c.expected) << c.text;
  }
}

TEST(ScanReal, InfinityAndNanWords) {
  TextInput input = TextInputFromString("+INF -INF +NAN -NAN INF");
  float v = 0;
  ASSERT_TRUE(ScanReal(input, v));
  EXPECT_EQ(v, std::numeric_limits<float>::infinity());
  ASSERT_TRUE(ScanReal(input, v));
  EXPECT_EQ(v, -std::numeric_limits<float>::infinity());
  ASSERT_TRUE(ScanReal(input, v));
  EXPECT_TRUE(std::isnan(v) && !std::signbit(v));
  ASSERT_TRUE(ScanReal(input, v));
  EXPECT_TRUE(std::isnan(v) && std::signbit(v));
  v = 3;
  EXPECT_FALSE(ScanReal(input, v));  // no sign: not a number
  EXPECT_EQ(v, 3);
}

TEST(ScanReal, OnlyEighteenSignificantDigitsCount) {
  // The 19th digit and beyond are dropped, not rounded: these two decimals
  // straddle the float midpoint 1 + 2^-24 = 1.000000059604644775390625.
  float below = 0, above = 0;
  TextInput a = TextInputFromString("1.00000005960464477999");  // cut to ...4477: below
  TextInput b = TextInputFromString("1.00000005960464478");     // 18 digits: above
  ASSERT_TRUE(ScanReal(a, below));
  ASSERT_TRUE(ScanReal(b, above));
  EXPECT_EQ(below, 1.0f);
  EXPECT_EQ(above, std::nextafter(1.0f, 2.0f));
  // Digits past the 18th before the point still count as places.
  TextInput c = TextInputFromString("1234567890123456789000");
  float big = 0;
  ASSERT_TRUE(ScanReal(c, big));
  EXPECT_EQ(big, 1.234567890123456789e21f);
}

TEST(ScanReal, RangeLimits) {
  TextInput input = TextInputFromString("1e39 -1e39 1e-50 1e-40 0e999999");
  float v;
  ScanReal(input, v);
  EXPECT_EQ(v, std::numeric_limits<float>::infinity());
  ScanReal(input, v);
  EXPECT_EQ(v, -std::numeric_limits<float>::infinity());
  ScanReal(input, v);
  EXPECT_EQ(v, 0.0f);
  ScanReal(input, v);
  EXPECT_EQ(v, 1e-40f);  // subnormal, kept
  ScanReal(input, v);
  EXPECT_EQ(v, 0.0f);
}

TEST(ScanInt, SignsLimitsAndLow16Bits) {
  struct Case {
    const char* text;
    bool read;
    int16_t value;
  } cases[] = {
      {"42", true, 42},       {"+4", true, 4},         {"-17x", true, -17},
      {"70000", true, 4464},  {"40000", true, -25536}, {"65536", true, 0},
      // Gathered in 32 bits, stopping at the limits: 2^31-1 and -2^31.
      {"99999999999", true, -1}, {"-99999999999", true, 0},
      {"-", false, 7},        {"x1", false, 7},        {"", false, 7},
      {"1.9", true, 1},
  };
  for (const Case& c : cases) {
    TextInput input = TextInputFromString(c.text);
    int16_t v = 7;
    EXPECT_EQ(ScanInt(input, v), c.read) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
}

// What the text says, before the low 16 bits are kept.
TEST(ScanInt32, GatheredValue) {
  const std::pair<const char*, int32_t> cases[] = {
      {"70000", 70000}, {"-40000", -40000}, {"99999999999", 2147483647},
      {"-99999999999", -2147483647 - 1}};
  for (const auto& c : cases) {
    TextInput input = TextInputFromString(c.first);
    int32_t v = 7;
    EXPECT_TRUE(ScanInt32(input, v)) << c.first;
    EXPECT_EQ(v, c.second) << c.first;
  }
  TextInput sign = TextInputFromString("- 5");
  int32_t v = 7;
  EXPECT_FALSE(ScanInt32(sign, v));
  EXPECT_EQ(v, 7);
}

TEST(ScanName, KeptUpToTheFirstNulByte) {
  TextInput input = TextInputFromString(std::string("w1\0junk next \0x", 15));
  std::string name;
  ASSERT_TRUE(ScanName(input, name));
  EXPECT_EQ(name, "w1");
  ASSERT_TRUE(ScanName(input, name));
  EXPECT_EQ(name, "next");
  ASSERT_TRUE(ScanName(input, name));  // a token that begins with NUL is an empty name
  EXPECT_EQ(name, "");
  EXPECT_FALSE(ScanName(input, name));
  // A name longer than any system takes keeps its first kNameKept bytes.
  TextInput huge = TextInputFromString(std::string(kNameKept + 10, 'n') + " x");
  ASSERT_TRUE(ScanName(huge, name));
  EXPECT_EQ(name, std::string(kNameKept, 'n'));
  ASSERT_TRUE(ScanName(huge, name));
  EXPECT_EQ(name, "x");
}

TEST(ScanName, WhiteSpaceSeparatesNames) {
  TextInput input = TextInputFromString("  res.txt\terr.txt\n\nx");
  std::string name;
  ASSERT_TRUE(ScanName(input, name));
  EXPECT_EQ(name, "res.txt");
  ASSERT_TRUE(ScanName(input, name));
  EXPECT_EQ(name, "err.txt");
  ASSERT_TRUE(ScanName(input, name));
  EXPECT_EQ(name, "x");
  EXPECT_FALSE(ScanName(input, name));
}

TEST(TextMode, CarriageReturnsDroppedAndCtrlZEnds) {
  // A CR inside a number joins its halves; Ctrl-Z ends the file.
  std::vector<float> values = ReadReals(Filtered("1\r2 -0.\r5\r\n3\x1a 9 9"), 4);
  EXPECT_EQ(values, (std::vector<float>{12, -0.5f, 3, 0}));
}

// A file is read in pieces: every conversion gives the same as on the whole
// text at once, also for tokens, CRs and a Ctrl-Z that straddle the pieces;
// so do the line numbers and the look at the next character.
TEST(TextInputOpen, PiecesReadLikeTheWholeText) {
  std::mt19937 rng(11);
  const char* tokens[] = {"1.5", "-0.25e-3", "12345678901234567890123", "+INF", "-NA", "x",
                          ".", "-", "1e", "0000000000000.000000000001", "7", "name\x01"};
  const char* gaps[] = {" ", "\r", "\r\n", "\t", "\n\n", "\r\r "};
  std::string bytes;
  while (bytes.size() < 3 * kTextChunk) {
    bytes += tokens[rng() % 12];
    bytes += gaps[rng() % 6];
    if (rng() % 50 == 0) bytes += std::string(rng() % 3000, '3');  // a long number
  }
  bytes += "\x1a 99";
  char name[] = "/tmp/bpnet-scan-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  for (unsigned seed = 0; seed < 8; ++seed) {
    TextInput file;
    ASSERT_TRUE(TextInputOpen(name, file));
    TextInput whole = Filtered(bytes);
    TextInputCountLines(file);
    TextInputCountLines(whole);
    std::mt19937 order(seed);
    for (int step = 0; step < 200000; ++step) {
      const int op = order() % 5;
      bool a = false, b = false;
      if (op == 0) {
        float x = 7, y = 7;
        a = ScanReal(file, x);
        b = ScanReal(whole, y);
        ASSERT_EQ(std::memcmp(&x, &y, sizeof x), 0) << "step " << step;
      } else if (op == 1) {
        int16_t x = 7, y = 7;
        a = ScanInt(file, x);
        b = ScanInt(whole, y);
        ASSERT_EQ(x, y) << "step " << step;
      } else if (op == 2) {
        std::string x, y;
        a = ScanName(file, x);
        b = ScanName(whole, y);
        ASSERT_EQ(x, y) << "step " << step;
      } else if (op == 3) {
        ScanSkipSpace(file);
        ScanSkipSpace(whole);
      } else {
        ASSERT_EQ(TextInputPeek(file), TextInputPeek(whole)) << "step " << step;
        ASSERT_EQ(TextInputLine(file), TextInputLine(whole)) << "step " << step;
      }
      ASSERT_EQ(a, b) << "step " << step;
      if (op == 2 && !a) break;  // both at the end
    }
    EXPECT_FALSE(TextInputReadFailed(file));
  }
  unlink(name);
}

TEST(TextInputOpen, FolderCantBeRead) {
  TextInput input;
  EXPECT_FALSE(TextInputOpen("/", input));
}

TEST(ScanRealFastConversion, MatchesExactConversion) {
  // Random decimals of 1 to 18 significant digits across float's range,
  // subnormals and halfway cases included, against the library's exact
  // conversion of the same digits.
  std::mt19937_64 rng(31337);
  int checked = 0;
  for (int round = 0; round < 300000; ++round) {
    const int digits = 1 + static_cast<int>(rng() % 18);
    uint64_t mantissa = rng() % 1000000000000000000ull;
    for (int d = digits; d < 18; ++d) mantissa /= 10;
    const int exponent = static_cast<int>(rng() % 100) - 62;
    char text[64];
    const int length = std::snprintf(text, sizeof text, "%llue%d",
                                     static_cast<unsigned long long>(mantissa), exponent);
    float expected;
    const auto result = std::from_chars(text, text + length, expected);
    if (result.ec != std::errc()) continue;  // beyond float's range
    TextInput input = TextInputFromString(text);
    float value = -1.0f;
    ASSERT_TRUE(ScanReal(input, value)) << text;
    ASSERT_EQ(Bits(value), Bits(expected)) << text;
    ++checked;
  }
  EXPECT_GT(checked, 200000);
}
