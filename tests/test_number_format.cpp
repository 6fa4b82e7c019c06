#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include "io/number_format.h"

using namespace bpnet::detail;

namespace {
std::string G(double v) {
  std::string s;
  AppendWeightG(s, v);
  return s;
}
}  // namespace

TEST(WeightG, Forms) {
  // Rounding precedes the choice of form, so 9999995 turns into 1e+07. Ties take the even sixth
  // digit: 1234565 gives 1234560.
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1234567, "1234570"},     {1000000, "1000000"},     {999999.5, "1000000"},
      {1234565, "1234560"},     {1234575, "1234580"},     {12345678, "1.23457e+07"},
      {1.5e-05, "1.5e-05"},     {0.0001, "0.0001"},       {0.00012345678, "0.000123457"},
      {0, "0"},                 {-0.5, "-0.5"},           {-1234567, "-1234570"},
      {123456, "123456"},       {100, "100"},             {0.1f, "0.1"},
      {0.15f, "0.15"},          {3.0, "3"},               {1e-30, "1e-30"},
      {1e+38, "1e+38"},         {-2.5e-07, "-2.5e-07"},   {9999995, "1e+07"},
      {0.449188, "0.449188"},   {0.00910944, "0.00910944"}, {1.40129846e-45, "1.4013e-45"},
  };
  for (const Case& c : cases) EXPECT_EQ(G(c.value), c.text) << c.value;
}

// The error log's forms against printf's: every float of a random sample of
// bit patterns, and the ones that break a naive conversion (ties of the sixth
// decimal, subnormals, the edge of the range left to printf, signed zeros,
// the most negative whole number).
TEST(LogForms, AsPrintfWritesThem) {
  auto fixed = [](float v) {
    std::string s;
    AppendFixed6(s, v);
    return s;
  };
  auto printed = [](const char* format, double v) {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, format, v);
    return std::string(buffer);
  };
  std::vector<float> values = {0.0f, -0.0f, 0.0078125f, 0.0234375f, -0.0078125f, 1.0f / 64,
                               0.5e-6f, 1.5e-6f, 4.999999e-7f, 5e-7f, 1.4e-45f, 1.17549435e-38f,
                               8589934591.0f, 8589934592.0f, 3.4e38f, -3.4e38f, 0.25f, 0.999999f,
                               0.9999995f, 1234567.875f, std::numeric_limits<float>::infinity(),
                               std::numeric_limits<float>::quiet_NaN()};
  for (int k = 1; k < 4096; ++k) values.push_back(k / 128.0f);  // ties of the sixth decimal
  std::mt19937 bits(7);
  for (int k = 0; k < 2000000; ++k) {
    const uint32_t b = bits();
    float v;
    std::memcpy(&v, &b, sizeof v);
    values.push_back(v);
  }
  for (float v : values) {
    ASSERT_EQ(fixed(v), printed("%f", static_cast<double>(v))) << v;
  }
  for (int q : {0, 7, 10, 32767, -31072, 2147483647, -2147483647 - 1}) {
    std::string s;
    AppendWhole(s, q);
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%d", q);
    EXPECT_EQ(s, buffer) << q;
  }
}
