#include <gtest/gtest.h>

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
