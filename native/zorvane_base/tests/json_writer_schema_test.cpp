// Confirms the writers (number layout, string escapes, the indented layout,
// the in-memory value, strict refusal of non-finite numbers) and the schema
// emitter (definitions once, references, optional and default rules, key
// order of the schema text).
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvane_base/json/record.hpp"
#include "zorvane_base/json/schema.hpp"
#include "zorvane_base/json/shortest.hpp"
#include "zorvane_base/json/writer.hpp"

using namespace zorvane_base::json;

// Integral values keep a trailing .0. The cases show plain decimals from 0.00001 up to 1e15, and
// exponent form with a signed exponent outside that range, as in 1e-6 and 1e+16. NaN and both
// infinities are written as null.
TEST(JsonWriter, NumberLayout) {
  struct Case {
    double v;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // 9007199254740993.0 is not representable as a double; the literal rounds to 2^53, so its
  // expected text is 9007199254740992.0.
  const Case cases[] = {
      {3.0, "3.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {12.5, "12.5"},
      {0.25, "0.25"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.00001, "0.00001"},
      {0.000015, "0.000015"},
      {1e-6, "1e-6"},
      {1.25e-7, "1.25e-7"},
      {1e15, "1000000000000000.0"},
      {123456789012345.6, "123456789012345.6"},
      {1e16, "1e+16"},
      {2.5e16, "2.5e+16"},
      {1e17, "1e+17"},
      {1.5e20, "1.5e+20"},
      {1e21, "1e+21"},
      {-1e-7, "-1e-7"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {-1.2345678901234567e-100, "-1.2345678901234567e-100"},
      {1e300, "1e+300"},
      {9007199254740993.0, "9007199254740992.0"},
      {2251799813685248.5, "2251799813685248.5"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    Writer w(out, Writer::Style::Compact);
    w.number(c.v);
    EXPECT_EQ(out, c.text);
    // Reading the text back with strtod must give the exact same double.
    if (std::isfinite(c.v)) {
      EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.v);
    }
  }
  // Single-precision values print their own shortest digits.
  std::string f;
  Writer wf(f, Writer::Style::Compact);
  wf.begin_array();
  wf.number(0.1f);
  wf.number(1e-6f);
  wf.number(16777216.0f);
  wf.number(3.4028235e38f);
  wf.end_array();
  EXPECT_EQ(f, "[0.1,1e-6,16777216.0,3.4028235e+38]");
}

// The digits the writer finds itself are the ones std::to_chars gives, for
// doubles and for floats (their own shortest digits): every binade's ends
// and middle, and random bit patterns.
TEST(JsonWriter, ShortestDigitsAgreeWithToChars) {
  // Turns to_chars scientific text into integer digits and a power of ten, the form
  // shortest_decimal reports. "1.25e-07" gives digits 125 and exponent -7 - 3 + 1 = -9, so
  // "125e-9". Trailing zeros are moved into the exponent.
  const auto expected = [](auto v) {
    char buf[40];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string text(buf, r.ptr);
    const std::size_t e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e))
      if (c != '.') digits.push_back(c);
    int exponent = std::stoi(text.substr(e + 1)) - static_cast<int>(digits.size()) + 1;
    while (digits.size() > 1 && digits.back() == '0') {
      digits.pop_back();
      ++exponent;
    }
    return digits + "e" + std::to_string(exponent);
  };
  const auto found = [](auto v) {
    const zorvane_base::json::detail::Decimal d = zorvane_base::json::detail::shortest_decimal(v);
    return std::to_string(d.digits) + "e" + std::to_string(d.exponent);
  };
  // Stops after ten mismatches to keep the failure output short.
  const auto agree = [&](const auto& values) {
    int wrong = 0;
    for (auto v : values) {
      if (found(v) == expected(v)) continue;
      ADD_FAILURE() << std::hexfloat << v << ": " << found(v) << " where to_chars gives " << expected(v);
      if (++wrong == 10) break;
    }
  };
  std::vector<double> values;
  // Every normal biased exponent from 1 through 2046, each with six mantissas: the smallest three,
  // the middle bit alone, and the largest two.
  for (std::uint64_t e = 1; e < 2047; ++e)
    for (std::uint64_t m : {0ULL, 1ULL, 2ULL, 1ULL << 51, (1ULL << 52) - 2, (1ULL << 52) - 1})
      values.push_back(std::bit_cast<double>(e << 52 | m));
  // A fixed seed keeps the set the same on every run. Shifting right by one clears the sign bit.
  // Exponent 0 (zero and subnormals) and exponent 2047 (infinity and NaN) are skipped.
  std::mt19937_64 rng(11);
  while (values.size() < 200'000) {
    const std::uint64_t bits = rng() >> 1;
    const std::uint64_t e = bits >> 52;
    if (e != 0 && e != 2047) values.push_back(std::bit_cast<double>(bits));
  }
  agree(values);
  std::vector<float> floats;
  for (std::uint32_t e = 1; e < 255; ++e)
    for (std::uint32_t m : {0U, 1U, 2U, 1U << 22, (1U << 23) - 2, (1U << 23) - 1})
      floats.push_back(std::bit_cast<float>(e << 23 | m));
  while (floats.size() < 200'000) {
    // Shifting a 64-bit draw right by 33 leaves 31 bits, so the float's sign bit is clear.
    const auto bits = static_cast<std::uint32_t>(rng() >> 33);
    const std::uint32_t e = bits >> 23;
    if (e != 0 && e != 255) floats.push_back(std::bit_cast<float>(bits));
  }
  agree(floats);
  // The text reads back as the same value, negative or not.
  for (std::size_t i = 0; i < values.size(); i += 97) {
    const double v = i % 2 ? -values[i] : values[i];
    EXPECT_EQ(std::strtod(number_text(v).c_str(), nullptr), v) << number_text(v);
  }
}

TEST(JsonWriter, StringsEscapeOnlyQuoteBackslashAndControls) {
  std::string out;
  Writer w(out, Writer::Style::Compact);
  w.string("tab\t\x01/\xc3\xa9\x7f\"\\\b\f\n\r\x1f");
  EXPECT_EQ(out, "\"tab\\t\\u0001/\xc3\xa9\x7f\\\"\\\\\\b\\f\\n\\r\\u001f\"");
}

// Strings are checked eight bytes at a time: a byte to escape is found in
// every place of a block and of the tail, and nothing else is escaped.
TEST(JsonWriter, EveryByteToEscapeIsFoundWhereverItSits) {
  // Writes s, parses the output back, and returns the decoded string, or a marker if the output
  // does not parse as a string.
  const auto round_trip = [](const std::string& s) {
    std::string out;
    Writer w(out, Writer::Style::Compact);
    w.string(s);
    auto back = parse(out);
    return back && back->is_string() ? std::string(back->as_string()) : std::string("<unreadable>");
  };
  // A 21-byte string is two full eight-byte blocks plus a five-byte tail. Placing each escapable
  // byte at every index therefore covers every place in both.
  for (char c : {'"', '\\', '\0', '\x1f', '\n'})
    for (std::size_t at = 0; at < 21; ++at) {
      std::string s(21, 'a');
      s[at] = c;
      EXPECT_EQ(round_trip(s), s) << int(c) << " at " << at;
    }
  // Every byte from 0x20 to 0xff except quote and backslash, including lone high bytes, must be
  // copied unchanged.
  std::string plain;
  for (int b = 0x20; b < 0x100; ++b)
    if (b != '"' && b != '\\') plain.push_back(static_cast<char>(b));
  std::string out;
  Writer w(out, Writer::Style::Compact);
  w.string(plain);
  EXPECT_EQ(out, "\"" + plain + "\"");
}

// Each level indents two more spaces, a key is followed by ": ", and empty containers stay as []
// and {} on one line.
TEST(JsonWriter, IndentedLayout) {
  auto v = parse(R"({"a":[],"b":[1,{"c":{}}],"d":{"e":"f"}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_pretty(*v),
            "{\n"
            "  \"a\": [],\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": {}\n"
            "    }\n"
            "  ],\n"
            "  \"d\": {\n"
            "    \"e\": \"f\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(to_compact(*v), R"({"a":[],"b":[1,{"c":{}}],"d":{"e":"f"}})");
}

namespace {

// w is optional with no modifier, so it is left out while empty, as the compact text below shows.
struct Point {
  std::array<double, 3> p{};
  std::optional<float> w;
  static const RecordDesc& json_desc() {
    static const auto d = record<Point>("Point", [](auto& r) {
      r.field("p", &Point::p);
      r.field("w", &Point::w);
    });
    return d;
  }
};

// points is defaulted, so a missing key reads as an empty list.
struct Cloud {
  std::string name;
  std::vector<Point> points;
  static const RecordDesc& json_desc() {
    static const auto d = record<Cloud>("Cloud", [](auto& r) {
      r.field("name", &Cloud::name);
      r.field("points", &Cloud::points).defaulted();
    });
    return d;
  }
};

}  // namespace

TEST(JsonWriter, StrictModeRefusesNonFiniteNumbersNamingTheField) {
  // The second point holds NaN at p[1].
  Cloud c{"c", {Point{{1, 2, 3}, {}}, Point{{0, std::nan(""), 0}, {}}}};
  // Studio messages keep the null rule.
  EXPECT_EQ(to_compact(c), R"({"name":"c","points":[{"p":[1.0,2.0,3.0]},{"p":[0.0,null,0.0]}]})");
  auto strict = to_pretty_strict(c);
  ASSERT_FALSE(strict);
  // The field path names each member and each element index on the way down to the bad number.
  EXPECT_EQ(strict.error().message(), "field `points[1].p[1]` holds NaN, which JSON cannot represent");
  EXPECT_EQ(strict.error().kind(), JsonError::Kind::NonFinite);
  c.points[1].p[1] = 0;
  c.points[0].w = -std::numeric_limits<float>::infinity();
  // With the NaN cleared, the first non-finite value is now an infinity reached through an
  // optional float.
  EXPECT_EQ(to_pretty_strict(c).error().message(), "field `points[0].w` holds -inf, which JSON cannot represent");
  c.points[0].w = 0.5f;
  auto ok = to_pretty_strict(c);
  ASSERT_TRUE(ok);
  // Once every number is finite, strict output is the same text as to_pretty.
  EXPECT_EQ(*ok, to_pretty(c));
  // A NaN written by the lenient writer does not read back.
  c.points[0].p[0] = std::nan("");
  auto back = from_text<Cloud>(to_compact(c));
  ASSERT_FALSE(back);
  // The NaN was written as null, and null is not accepted as an f64.
  EXPECT_EQ(back.error().text(), "invalid type: null, expected f64");
}

namespace {

// Its doc strings become schema descriptions, with the newline and quotes escaped in the text.
struct Node {
  std::string name;
  std::vector<Node> kids;
  bool operator==(const Node&) const = default;
  static const RecordDesc& json_desc() {
    static const auto d = record<Node>("Node", [](auto& r) {
      r.doc("A tree node.\nSecond line.");
      r.field("name", &Node::name).doc("The node's \"name\".");
      r.field("kids", &Node::kids).omit_if_default();
    });
    return d;
  }
};

// Each field shows one schema rule. The unique_ptr field is required and is a bare reference. The
// optionals are nullable and not required. write_null adds "default": null. The defaulted vector
// gets "default": [].
struct Forest {
  std::vector<Node> trees;
  std::unique_ptr<Node> boxed;
  std::optional<Node> spare;
  std::optional<std::uint32_t> count;
  std::optional<std::string> label;
  static const RecordDesc& json_desc() {
    static const auto d = record<Forest>("Forest", [](auto& r) {
      r.field("trees", &Forest::trees).defaulted().doc("Every tree.");
      r.field("boxed", &Forest::boxed);
      r.field("spare", &Forest::spare).doc("A spare node.");
      r.field("count", &Forest::count);
      r.field("label", &Forest::label).write_null();
    });
    return d;
  }
};

enum class Mode { Fast, Slow, Careful };

}  // namespace

template <>
struct zorvane_base::json::Traits<Mode> {
  static const EnumDesc& desc() {
    // slow carries a doc string, so in the schema it gets its own const entry with that
    // description, while the undocumented names share one enum entry.
    static const auto d = string_enum<Mode>(
        "Mode", {{"fast", Mode::Fast}, {"slow", Mode::Slow, "Half speed."}, {"careful", Mode::Careful}});
    return d;
  }
};

TEST(JsonSchema, DefinitionsOnceReferencesAndOptionalRules) {
  const Value doc = schema_document<Forest>();
  const std::string text = write_schema(doc);
  // Properties come out in byte order rather than registration order, and only boxed is required.
  // Node is defined once under $defs, although boxed, spare, trees and Node's own kids all refer
  // to it.
  EXPECT_EQ(text,
            R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "Forest",
  "type": "object",
  "properties": {
    "boxed": {
      "$ref": "#/$defs/Node"
    },
    "count": {
      "type": [
        "integer",
        "null"
      ],
      "format": "uint32",
      "minimum": 0
    },
    "label": {
      "type": [
        "string",
        "null"
      ],
      "default": null
    },
    "spare": {
      "description": "A spare node.",
      "anyOf": [
        {
          "$ref": "#/$defs/Node"
        },
        {
          "type": "null"
        }
      ]
    },
    "trees": {
      "description": "Every tree.",
      "type": "array",
      "default": [],
      "items": {
        "$ref": "#/$defs/Node"
      }
    }
  },
  "required": [
    "boxed"
  ],
  "$defs": {
    "Node": {
      "description": "A tree node.\nSecond line.",
      "type": "object",
      "properties": {
        "kids": {
          "type": "array",
          "items": {
            "$ref": "#/$defs/Node"
          }
        },
        "name": {
          "description": "The node's \"name\".",
          "type": "string"
        }
      },
      "required": [
        "name"
      ]
    }
  }
})");
  // Two runs give the same text.
  EXPECT_EQ(write_schema(schema_document<Forest>()), text);
  // The root refers to itself as "#".
  const Value node_doc = schema_document<Node>();
  EXPECT_EQ(to_compact(*node_doc.find("properties")->find("kids")), R"({"type":"array","items":{"$ref":"#"}})");
  EXPECT_FALSE(node_doc.find("$defs"));
}

TEST(JsonSchema, EnumsAndNullableForms) {
  // subschema_for records the definition of Mode in the generator, where definitions() finds it by
  // name.
  SchemaGenerator g;
  g.subschema_for<Mode>();
  EXPECT_EQ(to_compact(g.definitions().at("Mode")),
            R"({"oneOf":[{"type":"string","enum":["fast","careful"]},{"type":"string","const":"slow","description":"Half speed."}]})");
  struct Case {
    const char* in;
    const char* out;
  };
  // make_nullable adds null to a schema's type and wraps a $ref or oneOf in anyOf with null. It
  // leaves an anyOf that already allows null alone. It turns a const into an enum and appends null
  // to an enum. The boolean schema true stays as it is.
  const Case cases[] = {
      {R"({"type":"number","format":"double"})", R"({"type":["number","null"],"format":"double"})"},
      {R"({"$ref":"#/$defs/A"})", R"({"anyOf":[{"$ref":"#/$defs/A"},{"type":"null"}]})"},
      {R"({"oneOf":[{"type":"string"}]})", R"({"anyOf":[{"oneOf":[{"type":"string"}]},{"type":"null"}]})"},
      {R"({"anyOf":[{"type":"string"},{"type":"null"}]})", R"({"anyOf":[{"type":"string"},{"type":"null"}]})"},
      {R"({"type":["string","integer"]})", R"({"type":["string","integer","null"]})"},
      {R"({"type":"string","const":"a"})", R"({"type":["string","null"],"enum":["a",null]})"},
      {R"({"type":"string","enum":["a"]})", R"({"type":["string","null"],"enum":["a",null]})"},
      {"true", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Value v = *parse(c.in);
    make_nullable(v);
    EXPECT_EQ(to_compact(v), c.out);
  }
}

TEST(JsonSchema, KeyOrderOfTheText) {
  // Every schema object lists its leading keywords first, the rest in byte
  // order, `$defs` last; `default` values are written as held.
  Value s = *parse(
      R"({"$defs":{"b":{"minItems":1,"maxItems":1,"type":"array"},"a":true},"required":["z","a"],"properties":{"z":{"default":{"z":1,"a":2},"type":"number"},"a":{"$ref":"#/$defs/a","description":"d"}},"type":"object","$schema":"s","$id":"i","title":"t","description":"x","additionalProperties":false})");
  // The indented schema text is parsed and written compactly so the expected order fits on one
  // line. The default object keeps z before a.
  EXPECT_EQ(to_compact(*parse(write_schema(s))),
            R"({"$id":"i","$schema":"s","title":"t","description":"x","type":"object","properties":{"a":{"description":"d","$ref":"#/$defs/a"},"z":{"type":"number","default":{"z":1,"a":2}}},"additionalProperties":false,"required":["z","a"],"$defs":{"a":true,"b":{"type":"array","maxItems":1,"minItems":1}}})");
}
