#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "io/scan.h"

#include "float_bits.h"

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
