// Confirms the message formatting of numbers and names: shortest round-trip
// digits without exponent, fixed and exponent precision forms, debug quoting.
#include "zorvane_base/markdown.hpp"
#include "zorvane_base/same_bytes.hpp"
#include "zorvane_base/shown.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_base/utf8.hpp"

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
  // Far from 1 the digits take an exponent, never hundreds of zeros.
  const Case far[] = {{1e-24, "0.000000000000000000000001"},
                      {1e24, "1000000000000000000000000"},
                      {1e25, "1e25"},
                      {-1.5e-25, "-1.5e-25"},
                      {1e300, "1e300"},
                      {5e-324, "5e-324"},
                      {1.7976931348623157e308, "1.7976931348623157e308"}};
  for (const auto& c : far) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fmt_num(c.v), c.text);
    EXPECT_EQ(std::strtod(fmt_num(c.v).c_str(), nullptr), c.v);
  }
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

// The signed form always shows the sign, the sign of -0 included; NaN has
// none. The debug form always shows a fraction or an exponent.
TEST(FmtFixed, SignedAndDebugForms) {
  EXPECT_EQ(fmt_fixed_signed(0.25, 3), "+0.250");
  EXPECT_EQ(fmt_fixed_signed(-0.25, 3), "-0.250");
  EXPECT_EQ(fmt_fixed_signed(0.0, 3), "+0.000");
  EXPECT_EQ(fmt_fixed_signed(-0.0, 3), "-0.000");
  EXPECT_EQ(fmt_fixed_signed(-0.0001, 3), "-0.000");
  EXPECT_EQ(fmt_fixed_signed(std::numeric_limits<double>::infinity(), 3), "+inf");
  EXPECT_EQ(fmt_fixed_signed(-std::numeric_limits<double>::infinity(), 3), "-inf");
  EXPECT_EQ(fmt_fixed_signed(std::nan(""), 3), "NaN");

  EXPECT_EQ(fmt_num_debug(0.0), "0.0");
  EXPECT_EQ(fmt_num_debug(-0.0), "-0.0");
  EXPECT_EQ(fmt_num_debug(2.0), "2.0");
  EXPECT_EQ(fmt_num_debug(0.8), "0.8");
  EXPECT_EQ(fmt_num_debug(1e-4), "0.0001");
  EXPECT_EQ(fmt_num_debug(1e-5), "1e-5");
  EXPECT_EQ(fmt_num_debug(1e15), "1000000000000000.0");
  EXPECT_EQ(fmt_num_debug(1e16), "1e16");
  EXPECT_EQ(fmt_num_debug(std::nan("")), "NaN");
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

TEST(Shown, QuotedValuesOfAFinishedMessageAreCut) {
  const std::string long_name(300, 'n');
  const std::string cut = std::string(200, 'n') + "\xE2\x80\xA6";
  struct Case {
    std::string message, expected;
  };
  const Case cases[] = {
      {"unknown robot `arm`", "unknown robot `arm`"},
      {"unknown robot `" + long_name + "`; add it first", "unknown robot `" + cut + "`; add it first"},
      {"name " + std::string(1, '"') + long_name + "\" is taken", "name \"" + cut + "\" is taken"},
      // Escaped quotes stay inside their value; text outside is never cut.
      {"got \"a\\\"b\" after " + long_name, "got \"a\\\"b\" after " + long_name},
      // An opening quote never closed leaves the rest as it is.
      {"odd `" + long_name, "odd `" + long_name},
      {"`" + std::string(10, 'x') + "` and `" + long_name + "`", "`" + std::string(10, 'x') + "` and `" + cut + "`"},
  };
  for (const Case& c : cases) EXPECT_EQ(with_quotes_shown(c.message), c.expected) << c.message.substr(0, 40);
  // Characters, not bytes: 250 two-byte characters are cut after 200 of them.
  std::string wide;
  for (int i = 0; i < 250; ++i) wide += "\xC3\xA9";
  const std::string wide_cut = with_quotes_shown("`" + wide + "`");
  EXPECT_EQ(wide_cut, "`" + wide.substr(0, 400) + "\xE2\x80\xA6`");
}

TEST(Cat, MixesTextAndNumbers) {
  EXPECT_EQ(cat("expected ", 6, " joint positions, got ", 7u), "expected 6 joint positions, got 7");
  EXPECT_EQ(cat("t = ", 0.5), "t = 0.5");
}

// Names in Markdown: plain text keeps bars and line breaks from breaking a
// row and HTML from swallowing `<cell>`; a code span shows its text as it
// is, whatever backticks it holds, with the bar escaped only in a table.
TEST(Markdown, TextAndCodeSpans) {
  struct Case {
    const char* text;
    const char* plain;
    const char* cell_code;
    const char* inline_code;
  };
  const Case cases[] = {
      {"plain", "plain", "`plain`", "`plain`"},
      {"<cell>", "&lt;cell&gt;", "`<cell>`", "`<cell>`"},
      {"a & b", "a &amp; b", "`a & b`", "`a & b`"},
      {"&amp;", "&amp;amp;", "`&amp;`", "`&amp;`"},
      {"a|b", "a\\|b", "`a\\|b`", "`a|b`"},
      {"a\r\nb\rc\nd", "a b c d", "`a b c d`", "`a b c d`"},
      {"x`y", "x`y", "``x`y``", "``x`y``"},
      {"`x", "`x", "`` `x ``", "`` `x ``"},
      {" x ", " x ", "`  x  `", "`  x  `"},
      {"  ", "  ", "`  `", "`  `"},
      {"", "", "` `", "` `"},
      {"a\\b \xc3\xa9", "a\\b \xc3\xa9", "`a\\b \xc3\xa9`", "`a\\b \xc3\xa9`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(md_text(c.text), c.plain);
    EXPECT_EQ(md_code(c.text, MdSpan::Cell), c.cell_code);
    EXPECT_EQ(md_code(c.text, MdSpan::Inline), c.inline_code);
  }
}

// Strict validity and the lossy decoding agree on what is ill-formed, and
// each maximal ill-formed subpart becomes one U+FFFD.
TEST(Utf8, StrictCheckAndLossyDecoding) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", true, "plain"},
      {"caf\xC3\xA9", true, "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", false, R + R},                  // overlong lead byte
      {"\xE0\x80\xAF", false, R + R + R},          // overlong three-byte form
      {"\xED\xA0\x80", false, R + R + R},          // surrogate
      {"\xF4\x90\x80\x80", false, R + R + R + R},  // above U+10FFFF
      {"a\xE2\x82", false, "a" + R},               // truncated at the end
      {"\xE2\x82x", false, R + "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(is_valid_utf8(c.in), c.valid);
    EXPECT_EQ(utf8_lossy(c.in), c.lossy);
  }
  const auto at = line_column_at("ab\ncd", 4);
  EXPECT_EQ(at.line, 2u);
  EXPECT_EQ(at.column, 2u);
}

// Every length around the 4- and 8-byte load boundaries, with one byte
// changed at each position in turn: the overlapping last load must still
// see a change in the first or last byte, and unequal lengths never match.
TEST(SameBytes, FindsEveryDifferingByte) {
  for (std::size_t n = 0; n <= 25; ++n) {
    SCOPED_TRACE(n);
    std::string a(n, '\0'), b;
    for (std::size_t i = 0; i < n; ++i) a[i] = static_cast<char>('a' + i);
    b = a;
    EXPECT_TRUE(same_bytes(a, b));
    EXPECT_TRUE(same_bytes(a.data(), b.data(), n));
    for (std::size_t i = 0; i < n; ++i) {
      b[i] ^= 0x20;
      EXPECT_FALSE(same_bytes(a, b)) << i;
      b[i] = a[i];
    }
    EXPECT_FALSE(same_bytes(a, a + "x"));
  }
}
