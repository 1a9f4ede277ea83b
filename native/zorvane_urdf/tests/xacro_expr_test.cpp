// Confirms the xacro expression evaluator: Python's arithmetic and number
// layout, short-circuit evaluation, the function list, its error texts, and
// that hostile input fails with an error instead of exhausting the stack.
#include "zorvane_urdf/xacro_expr.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace zorvane_urdf;

namespace {

// Properties visible to the expressions under test.
zorvane_base::Result<std::optional<XacroValue>, std::string> lookup(std::string_view name) {
  // Known names yield a value. "broken" yields an error text, which the evaluator passes on
  // unchanged, as the case "broken + 1" shows. Every other name yields an empty optional, which
  // the evaluator reports as "name '...' is not defined". The dotted "ns.value" is looked up as
  // one property name, so "ns.value * 2" gives 14.
  if (name == "a") return XacroValue(std::int64_t{3});
  if (name == "f") return XacroValue(0.5);
  if (name == "s") return XacroValue(std::string("abc"));
  if (name == "t") return XacroValue(true);
  if (name == "empty") return XacroValue(std::string());
  if (name == "ns.value") return XacroValue(std::int64_t{7});
  if (name == "broken") return std::unexpected(std::string("broken property"));
  return std::optional<XacroValue>();
}

// Folds success and failure into one comparable string; the "error: " prefix keeps an error from
// ever matching an expected value text.
std::string eval_text(const std::string& expr) {
  auto r = evaluate_expression(expr, lookup);
  if (!r) return "error: " + r.error();
  return to_text(*r);
}

}  // namespace

TEST(XacroExpr, ValuesFollowPython) {
  struct Case {
    const char* expr;
    const char* text;
  };
  // Worked examples: "-7//2" floors to -4, where C++ integer division would truncate to -3; "-7%3"
  // takes the divisor's sign, giving 2; "-2**2" applies ** before the unary minus, giving -4;
  // "2**3**2" groups from the right as 2**9 = 512; "0 and 1/0" gives 0 because its right side is
  // never evaluated.
  const Case cases[] = {
      // division and modulo keep Python's signs and types
      {"1/2", "0.5"},
      {"4/2", "2.0"},
      {"7//2", "3"},
      {"-7//2", "-4"},
      {"-7%3", "2"},
      {"7%-3", "-2"},
      {"7.5//2", "3.0"},
      {"-7.5%2", "0.5"},
      {"2**10", "1024"},
      {"2**-1", "0.5"},
      {"-2**2", "-4"},
      {"2**3**2", "512"},
      {"2**62", "4611686018427387904"},
      // float layout is Python's repr
      {"1e16", "1e+16"},
      {"1e-5", "1e-05"},
      {"0.0001", "0.0001"},
      {"1e15", "1000000000000000.0"},
      {"1.5e-7", "1.5e-07"},
      {"2.0**70", "1.1805916207174113e+21"},
      {"3*1.0", "3.0"},
      {"0.1+0.2", "0.30000000000000004"},
      {"-0.0", "-0.0"},
      {"1e300*1e10", "inf"},
      {"0x10 + 0b11", "19"},
      {".5 + 5.", "5.5"},
      // other types
      {"True", "True"},
      {"None", "None"},
      {"True + 1", "2"},
      {"a + 1", "4"},
      {"a * f", "1.5"},
      {"s + 'd'", "abcd"},
      {"'a' \"b\"", "ab"},
      {"'it\\'s'", "it's"},
      {"ns.value * 2", "14"},
      // comparisons, chains and boolean operators
      {"1 if a > 2 else 2", "1"},
      {"'x' if empty else 'y'", "y"},
      {"a < 4 < 5", "True"},
      {"1 < 2 > 3", "False"},
      {"s == 3", "False"},
      {"s != 3", "True"},
      {"1 == 1.0", "True"},
      {"'abc' < 'abd'", "True"},
      {"not empty", "True"},
      {"not a == 3", "False"},
      {"empty or 'x'", "x"},
      {"a and s", "abc"},
      {"0 and 1/0", "0"},
      {"1 if t else 1/0", "1"},
      {"(1 or 1/0) + 1", "2"},
      // functions
      {"floor(2.5)", "2"},
      {"ceil(-2.5)", "-2"},
      {"fabs(-3)", "3.0"},
      {"abs(-3)", "3"},
      {"abs(-2.5)", "2.5"},
      {"int(2.7)", "2"},
      {"int(-2.7)", "-2"},
      {"int(' 12 ')", "12"},
      {"float('1e3')", "1000.0"},
      {"float(3)", "3.0"},
      {"str(2) + 'x'", "2x"},
      {"str(0.1)", "0.1"},
      {"len('abc')", "3"},
      {"min(1, 2.0)", "1"},
      {"max(1, 2, 3)", "3"},
      {"max('a', 'b')", "b"},
      {"bool(0)", "False"},
      {"bool(s)", "True"},
      {"pow(2, 3)", "8.0"},
      {"log(8, 2)", "3.0"},
      {"log(e)", "1.0"},
      {"log10(1000)", "3.0"},
      {"exp(0)", "1.0"},
      {"sqrt(16)", "4.0"},
      {"radians(180)", "3.141592653589793"},
      {"radians(90)", "1.5707963267948966"},
      {"degrees(pi)", "180.0"},
      {"atan2(1, 1)", "0.7853981633974483"},
      {"sin(0) + cos(0) + tan(0)", "1.0"},
      {"asin(1)", "1.5707963267948966"},
      {"acos(1) + atan(0)", "0.0"},
      {"math.pi", "3.141592653589793"},
      {"math.sqrt(2)", "1.4142135623730951"},
      {"e", "2.718281828459045"},
  };
  // SCOPED_TRACE labels any failure with its expression, and EXPECT_EQ lets the loop go on, so one
  // run reports every failing case of the table.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(eval_text(c.expr), c.text);
  }
}

TEST(XacroExpr, ErrorsAreTextsNotCrashes) {
  struct Case {
    std::string expr;
    const char* error;  // a part of the error text
  };
  // Each expected text is only a part of the error and is matched with find below. The last four
  // cases build 5000 levels of parentheses, unary minus, not and right-grouped ** so that each
  // kind of nesting reaches the depth limit.
  const Case cases[] = {
      {"undefined_name", "name 'undefined_name' is not defined"},
      {"1/0", "division by zero"},
      {"1.0/0", "float division by zero"},
      {"1//0", "integer division or modulo by zero"},
      {"1%0", "integer division or modulo by zero"},
      {"'a' + 1", "unsupported operand type(s) for +: 'str' and 'int'"},
      {"s * 2", "unsupported operand type(s) for *: 'str' and 'int'"},
      {"'a' < 1", "'<' not supported between instances of 'str' and 'int'"},
      {"-s", "bad operand type for unary -: 'str'"},
      {"sqrt(-1)", "math domain error"},
      {"log(0)", "math domain error"},
      {"asin(2)", "math domain error"},
      {"exp(1000)", "math range error"},
      {"(-8)**(1/3)", "complex"},
      {"0.0**-1", "cannot be raised to a negative power"},
      {"2**64", "integer overflow"},
      {"9223372036854775807 + 1", "integer overflow"},
      {"int(1e300)", "integer overflow"},
      {"int('x')", "invalid literal for int() with base 10: 'x'"},
      {"float('x')", "could not convert string to float: 'x'"},
      {"floor(inf)", "cannot convert float infinity to integer"},
      {"len(3)", "object of type 'int' has no len()"},
      {"sqrt(1, 2)", "sqrt() takes exactly 1 argument (2 given)"},
      {"broken + 1", "broken property"},
      // only the fixed function list, no attribute access, no Python
      {"open('/etc/passwd')", "function 'open' is not available"},
      {"__import__('os')", "function '__import__' is not available"},
      {"s.upper()", "function 's.upper' is not available"},
      {"'abc'.upper()", "attribute access is not supported"},
      {"(1).real", "attribute access is not supported"},
      {"[1, 2]", "lists and indexing ([...]) are not supported in expressions"},
      {"'a%d' % 3", "% formatting of text is not supported ('str' % 'int'); build the text with + and str()"},
      {"lambda x", "invalid syntax"},
      {"a if a", "invalid syntax"},
      {"1 +", "unexpected end of expression"},
      {"'unterminated", "unterminated string literal"},
      {"01", "leading zeros"},
      // hostile nesting is refused before the stack runs out
      {std::string(5000, '(') + "1" + std::string(5000, ')'), "nested too deeply"},
      {std::string(5000, '-') + "1", "nested too deeply"},
      {[] {
         std::string s;
         for (int i = 0; i < 5000; ++i) s += "not ";
         return s + "1";
       }(),
       "nested too deeply"},
      {[] {
         // Each "**2" nests one level deeper, because ** groups from the right: 2**(2**(2**...)).
         std::string s = "2";
         for (int i = 0; i < 5000; ++i) s += "**2";
         return s;
       }(),
       "nested too deeply"},
  };
  for (const auto& c : cases) {
    // Only the first 60 characters go into the trace, which keeps it readable for the
    // 10000-character expressions.
    SCOPED_TRACE(c.expr.substr(0, 60));
    auto r = evaluate_expression(c.expr, lookup);
    // The streamed to_text(*r) runs only when the assertion fails, that is when r holds a value; a
    // failed ASSERT returns from the whole test, so later cases are then not checked.
    ASSERT_FALSE(r.has_value()) << to_text(*r);
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
}

// 100000 terms is far beyond the 5000 levels refused above, so the depth limit must count only
// nesting and not the length of a chain of + at one level.
TEST(XacroExpr, LongFlatChainsNeedNoRecursion) {
  // A sum of 100000 terms is flat, not deep: it evaluates.
  std::string expr = "0";
  for (int i = 0; i < 100000; ++i) expr += "+1";
  EXPECT_EQ(eval_text(expr), "100000");
}

// literal_value reads a property text as a value. Integers, floats and the spellings
// true/True/false/False convert, and surrounding spaces are dropped, so " 2 " becomes the integer
// 2. Quotes are stripped. "TRUE", "1_0", "0x10" and "0 0 1" stay texts, although "0x10" is a valid
// literal inside an expression.
TEST(XacroExpr, LiteralValuesOfPropertyTexts) {
  struct Case {
    const char* text;
    XacroValue value;
  };
  const Case cases[] = {
      {"0.00", XacroValue(0.0)},
      {" 2 ", XacroValue(std::int64_t{2})},
      {"-5", XacroValue(std::int64_t{-5})},
      {"1e3", XacroValue(1000.0)},
      {"'abc def'", XacroValue(std::string("abc def"))},
      {"'1'", XacroValue(std::string("1"))},
      {"1_0", XacroValue(std::string("1_0"))},
      {"true", XacroValue(true)},
      {"False", XacroValue(false)},
      {"TRUE", XacroValue(std::string("TRUE"))},
      {"0x10", XacroValue(std::string("0x10"))},
      {"0 0 1", XacroValue(std::string("0 0 1"))},
      {"", XacroValue(std::string())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(literal_value(c.text), c.value);
  }
  // The texts inf and nan are read as floats and printed back in Python's spelling.
  EXPECT_EQ(to_text(literal_value("inf")), "inf");
  EXPECT_EQ(to_text(literal_value("nan")), "nan");
}

TEST(XacroExpr, FloatReprRoundTrips) {
  // Each printed text must parse back with strtod to the identical double. 5e-324 and
  // 1.7976931348623157e308 are the smallest positive double and the largest finite one, the two
  // ends of the range.
  for (double v : {0.1, 1.0 / 3.0, 1e-300, 5e-324, 1.7976931348623157e308, 123456.789, 1e16, 9.999999999999999e15}) {
    const std::string text = python_float_repr(v);
    SCOPED_TRACE(text);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v);
  }
  // Texts printed by Python's repr for the same values.
  EXPECT_EQ(python_float_repr(9999999999999998.0), "9999999999999998.0");
  // 1234567890123456.7 has no exact double; the nearest one prints as the shortest text that reads
  // back to it, which ends in .8. Below, 0.000012 is under 1e-4 and so switches to exponent form
  // with a two-digit exponent, e-05; 123456789012345678 is at least 1e16 and switches as well.
  EXPECT_EQ(python_float_repr(1234567890123456.7), "1234567890123456.8");
  EXPECT_EQ(python_float_repr(0.000012), "1.2e-05");
  EXPECT_EQ(python_float_repr(123456789012345678.0), "1.2345678901234568e+17");
  EXPECT_EQ(python_float_repr(-1.5e-10), "-1.5e-10");
  EXPECT_EQ(python_float_repr(5e-324), "5e-324");
}
