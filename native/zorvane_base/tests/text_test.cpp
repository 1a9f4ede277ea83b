// Confirms the message formatting of numbers and names: shortest round-trip
// digits without exponent, fixed and exponent precision forms, debug quoting.
#include "zorvane_base/text.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace zorvane_base;

TEST(FmtNum, Table) {
  struct Case {
    double v;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {1.5e-10, "0.00000000015"},
      {1e21, "1000000000000000000000"},
      {123456789.125, "123456789.125"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::nan(""), "NaN"},
      {inf, "inf"},
      {-inf, "-inf"},
};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fmt_num(c.v), c.text);
    if (std::isfinite(c.v)) {
      EXPECT_EQ(std::strtod(fmt_num(c.v).c_str(), nullptr), c.v);
    }
  }
  // The smallest subnormal: 323 zeros after the point, then its one digit.
  EXPECT_EQ(fmt_num(5e-324), "0." + std::string(323, '0') + "5");
}

TEST(FmtNum, SinglePrecisionUsesItsOwnDigits) {
  EXPECT_EQ(fmt_num(0.1f), "0.1");
  EXPECT_EQ(fmt_num(0.8f), "0.8");
  EXPECT_EQ(fmt_num(static_cast<double>(0.8f)), "0.800000011920929");
  EXPECT_EQ(fmt_num(-0.0f), "-0");
  EXPECT_EQ(fmt_num(std::numeric_limits<float>::infinity()), "inf");
}

TEST(FmtFixed, RoundsCorrectly) {
  EXPECT_EQ(fmt_fixed(0.1234, 3), "0.123");
  EXPECT_EQ(fmt_fixed(2.5, 0), "2");       // ties to even on the exact value
  EXPECT_EQ(fmt_fixed(0.125, 2), "0.12");  // 0.125 is exact: tie to even
  EXPECT_EQ(fmt_fixed(0.15, 1), "0.1");    // 0.15 is stored below .15
  EXPECT_EQ(fmt_fixed(12.0, 1), "12.0");
  EXPECT_EQ(fmt_fixed(-0.04, 1), "-0.0");
  EXPECT_EQ(fmt_fixed(std::nan(""), 3), "NaN");
}

TEST(FmtExp, PrecisionAndShortest) {
  EXPECT_EQ(fmt_exp(0.00123, 1), "1.2e-3");
  EXPECT_EQ(fmt_exp(1200.0, 1), "1.2e3");
  EXPECT_EQ(fmt_exp(1.0, 2), "1.00e0");
  EXPECT_EQ(fmt_exp_shortest(1200.0), "1.2e3");
  EXPECT_EQ(fmt_exp_shortest(1e-6), "1e-6");
}

TEST(DebugQuote, NamesAndLists) {
  EXPECT_EQ(debug_str("arm"), "\"arm\"");
  EXPECT_EQ(debug_str("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(debug_str("l\n\t\r"), "\"l\\n\\t\\r\"");
  EXPECT_EQ(debug_str(std::string("x\x01y", 3)), "\"x\\u{1}y\"");
  EXPECT_EQ(debug_str(std::string("\0", 1)), "\"\\0\"");
  EXPECT_EQ(debug_str("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  const std::vector<std::string> two = {"left", "right"};
  EXPECT_EQ(debug_list(two), "[\"left\", \"right\"]");
  EXPECT_EQ(debug_list(std::vector<std::string>{}), "[]");
}

TEST(Cat, MixesTextAndNumbers) {
  EXPECT_EQ(cat("expected ", 6, " joint positions, got ", 7u), "expected 6 joint positions, got 7");
  EXPECT_EQ(cat("t = ", 0.5), "t = 0.5");
}
