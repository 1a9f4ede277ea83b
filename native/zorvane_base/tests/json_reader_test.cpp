// Confirms the JSON text reader: syntax errors with their exact words and
// positions, number kinds, string escapes, the nesting limit, and that
// skipping an unknown value survives nesting far past that limit.
#include "zorvane_base/json/reader.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/read_error.hpp"
#include "zorvane_base/json/path.hpp"
#include "zorvane_base/json/record.hpp"

using namespace zorvane_base::json;
using zorvane_test::read_error;

namespace {

std::string parse_error(std::string_view text) {
  auto r = parse(text);
  return r ? std::string("ok") : r.error().message();
}

}  // namespace

TEST(JsonReader, SyntaxErrorsCarryTheReaderWordsAndPosition) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"[]\n\n  }", "trailing characters at line 3 column 3"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul1", "expected ident at line 1 column 4"},
      {"?", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\u12x4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_error(c.text), c.message);
  }
}

TEST(JsonReader, NumbersKeepTheirKind) {
  auto v = parse("[0, 18446744073709551615, 18446744073709551616, -1, -0, -9223372036854775808, 1.5, 1e-400, 2E2]");
  ASSERT_TRUE(v) << v.error().message();
  const auto& a = v->as_array();
  EXPECT_EQ(a[0].kind(), Value::Kind::UInt);
  EXPECT_EQ(a[1].as_uint(), 18446744073709551615ull);
  // Past the unsigned range an integer literal becomes a float.
  EXPECT_EQ(a[2].kind(), Value::Kind::Float);
  EXPECT_EQ(a[3].as_int(), -1);
  // -0 is a float, so it keeps its sign.
  EXPECT_EQ(a[4].kind(), Value::Kind::Float);
  EXPECT_TRUE(std::signbit(a[4].as_float()));
  EXPECT_EQ(a[5].as_int(), INT64_MIN);
  EXPECT_EQ(a[6].as_float(), 1.5);
  EXPECT_EQ(a[7].as_float(), 0.0);
  EXPECT_EQ(a[8].as_float(), 200.0);
  // Correct rounding of a long literal.
  auto p = parse("0.1000000000000000055511151231257827021181583404541015625");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->as_float(), 0.1);
}

// Short literals take an exact shortcut; every literal reads as from_chars
// reads it, bit for bit, on both sides of the shortcut's bounds (19 digits,
// 2^53, 10^±22), signed zeros included.
TEST(JsonReader, FloatLiteralsReadAsFromCharsReadsThem) {
  std::mt19937_64 rng(5);
  std::vector<std::string> texts = {"-0.0", "0.0", "9007199254740993.0", "9007199254740992.5", "1e22", "1e23",
                                    "1.5e-22", "1.5e-23", "1234567890123456789.0", "12345678901234567890.0",
                                    "0.30000000000000004", "4.35", "-1e-7"};
  while (texts.size() < 20'000) {
    std::string t = rng() % 2 ? "-" : "";
    const std::size_t whole = rng() % 12, frac = 1 + rng() % 14;
    t.push_back(whole == 0 ? '0' : static_cast<char>('1' + rng() % 9));
    for (std::size_t i = 1; i < whole; ++i) t.push_back(static_cast<char>('0' + rng() % 10));
    t.push_back('.');
    for (std::size_t i = 0; i < frac; ++i) t.push_back(static_cast<char>('0' + rng() % 10));
    if (rng() % 3 == 0) t += "e" + std::to_string(static_cast<int>(rng() % 60) - 30);
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    double expected = 0;
    std::from_chars(t.data(), t.data() + t.size(), expected);
    auto v = parse(t);
    ASSERT_TRUE(v) << t;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(v->as_float()), std::bit_cast<std::uint64_t>(expected)) << t;
  }
}

TEST(JsonReader, StringEscapesDecodeToUtf8) {
  auto v = parse(R"(["a\"\\\/\b\f\n\r\t", "\u00e9\u20ac\ud83d\ude00", "é/"])");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->as_array()[0].as_string(), "a\"\\/\b\f\n\r\t");
  EXPECT_EQ(v->as_array()[1].as_string(), "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ(v->as_array()[2].as_string(), "\xc3\xa9/");
}

TEST(JsonReader, ObjectsKeepRepeatsInDocumentOrder) {
  auto v = parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v);
  const auto& o = v->as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].key, "b");
  EXPECT_EQ(o[2].value.as_uint(), 3u);
}

TEST(JsonReader, NestingLimitIs511OpenContainers) {
  const std::string ok = std::string(511, '[') + std::string(511, ']');
  EXPECT_EQ(parse_error(ok), "ok");
  const std::string deep = std::string(512, '[') + std::string(512, ']');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 512");
  std::string mixed;
  for (int i = 0; i < 512; ++i) mixed += (i % 2) ? "{\"k\":" : "[";
  EXPECT_EQ(parse_error(mixed).substr(0, 24), "recursion limit exceeded");
}

namespace {
struct Holder {
  double x = 0;
  static const RecordDesc& json_desc() {
    static const auto d = record<Holder>("Holder", [](auto& r) { r.field("x", &Holder::x); });
    return d;
  }
};
}  // namespace

TEST(JsonReader, SkippedUnknownValueIsNotCountedAndNeedsNoStack) {
  // A hostile unknown member a million levels deep: skipped iteratively.
  const int depth = 1000000;
  std::string deep = "{\"junk\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"x\":2}";
  auto r = from_text<Holder>(deep);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->x, 2.0);
  // The skipped value is still checked for syntax.
  std::string bad = "{\"junk\":" + std::string(1000, '[') + "1,]" + ",\"x\":2}";
  EXPECT_EQ(read_error<Holder>(bad).message(), "trailing comma at line 1 column 1011");
  EXPECT_EQ(read_error<Holder>(R"({"junk":{"a":[1,{"b":tru}]},"x":1})").text(), "expected ident");
  EXPECT_EQ(read_error<Holder>(R"({"junk":{"a" 1},"x":1})").text(), "expected `:`");
}

TEST(JsonReader, SkippedValueIsCheckedForSyntaxOnly) {
  // Well-formed values the record would refuse if it read them: a record
  // that ignores the key reads; the same value read as a whole fails.
  struct Case {
    std::string_view value;
    std::string_view parse_error;  // of the value read on its own
  };
  const Case accepted[] = {
      {"1e999", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\udc00x")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"({"\ud800":[1e999,"\ud800\u0041"]})", "unexpected end of hex escape at line 1 column 9"},
  };
  for (const Case& c : accepted) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_error(c.value), c.parse_error);
    auto r = from_text<Holder>("{\"junk\":" + std::string(c.value) + ",\"x\":2}");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->x, 2.0);
  }
  // Syntax still counts inside a skipped string or number.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"("\ud8")", "invalid escape"},
      {R"("\q")", "invalid escape"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\"\xff\"", "invalid unicode code point"},
      {"1e", "invalid number"},
      {"01", "invalid number"},
  };
  for (const auto& [value, error] : refused) {
    SCOPED_TRACE(value);
    EXPECT_EQ(read_error<Holder>("{\"junk\":" + std::string(value) + ",\"x\":2}").text(), error);
  }
}

// A refusal placed in a text is named by the path of the innermost value
// holding its place: a refused value's end, a refused key's end.
TEST(JsonErrorPath, NamesTheInnermostValueAtThePlace) {
  const std::string text = "{\"a\": [1, {\"b\": 2}], \"c\": \"x\",\n \"d\": {}}";
  struct Case {
    std::size_t line, column;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {1, 17, "a[1].b"},  // just after 2
      {1, 18, "a[1]"},    // after its object's brace
      {1, 24, ""},        // after the key "c"
      {1, 29, "c"},       // after "x"
      {2, 8, "d"},        // the second line
      {2, 9, ""},         // the whole text's end
  };
  for (const Case& c : cases) {
    const JsonError e(JsonError::Kind::InvalidType, "t", TextPosition{c.line, c.column});
    EXPECT_EQ(error_path(text, e), c.path) << c.line << ":" << c.column;
  }
  EXPECT_EQ(error_at_path(text, JsonError(JsonError::Kind::InvalidType, "t", TextPosition{1, 17})), "`a[1].b`: t");
  EXPECT_EQ(error_at_path(text, JsonError(JsonError::Kind::InvalidType, "t", TextPosition{1, 17}), "a"), "`[1].b`: t");
  EXPECT_EQ(error_at_path(text, JsonError(JsonError::Kind::MissingField, "t", TextPosition{2, 9})), "t");
  // No place, or a text that is not JSON there: the message as it was.
  EXPECT_EQ(error_path(text, JsonError(JsonError::Kind::InvalidType, "t")), std::nullopt);
  EXPECT_EQ(error_at_path("{\"a\": }", JsonError(JsonError::Kind::Syntax, "expected value", TextPosition{1, 7})),
            "expected value at line 1 column 7");
}
