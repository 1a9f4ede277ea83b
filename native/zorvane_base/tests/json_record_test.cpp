// Confirms the record rules on both reading paths (JSON text, and an already
// parsed value): keys in any order and unknown keys skipped, duplicate and
// missing fields, optional and defaulted fields with null, the array form,
// internally tagged unions with their tag forms, string enumerations, the
// value forms and their messages, and where errors carry positions.
#include "zorvane_base/json/record.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "test_support/read_error.hpp"

using namespace zorvane_base::json;
using zorvane_test::read_error;

namespace {

// Two required fields and no modifiers, so an object missing either one fails. Rec holds it as an
// optional nested record, and Small holds it as the second element of a pair.
struct Inner {
  double a = 0;
  std::string b;
  bool operator==(const Inner&) const = default;
  // The descriptor is built once, in a function-local static, on the first call, and every later
  // call returns that same object. Fields are registered in the order of the r.field calls.
  static const RecordDesc& json_desc() {
    static const auto d = record<Inner>("Inner", [](auto& r) {
      r.field("a", &Inner::a);
      r.field("b", &Inner::b);
    });
    return d;
  }
};

// Read and written through the string names given by the Traits specialization below, not by
// enumerator number.
enum class Gear { Forward, Reverse };

// Body of the box variant: one required fixed-length array, so [1,2] or a string is refused.
struct BoxV {
  std::array<double, 3> size{};
  bool operator==(const BoxV&) const = default;
};
// Body of the ball variant: radius is required, while margin may be absent or null.
struct BallV {
  double radius = 0;
  std::optional<double> margin;
  bool operator==(const BallV&) const = default;
};
// A variant with no fields. In object form, keys other than the tag are ignored; in array form, it
// takes zero elements after the tag.
struct NoneV {
  bool operator==(const NoneV&) const = default;
};

// A union read from an object whose "kind" member names the variant, and the tag may come before
// or after the body fields. The variants are numbered 0, 1, 2 in registration order. The buffered
// path also accepts that number as the tag, so "kind":1 selects ball there, while the text path
// refuses it.
struct Shape : std::variant<BoxV, BallV, NoneV> {
  using variant::variant;
  static const UnionDesc& json_desc() {
    static const auto d = tagged_union<Shape>("Shape", "kind", [](auto& u) {
      // The first name is the tag text. The second appears only in messages, as in "struct variant
      // Shape::Box", so "Ball" as a tag is an unknown variant.
      u.template variant<BoxV>("box", "Box", [](auto& r) { r.field("size", &BoxV::size); });
      u.template variant<BallV>("ball", "Ball", [](auto& r) {
        r.field("radius", &BallV::radius);
        r.field("margin", &BallV::margin);
      });
      u.template variant<NoneV>("none", "None");
    });
    return d;
  }
};

// Covers each field modifier once. In the array form, the nine fields appear by position in
// registration order: name, tags, size, note, count, flag, shape, inner, gear.
struct Rec {
  std::string name;
  std::vector<std::string> tags;  // defaulted, left out when empty
  std::array<double, 3> size{};
  std::optional<std::string> note;  // optional, left out when absent
  std::uint32_t count = 0;          // defaulted to 7, always written
  bool flag = false;                // defaulted
  Shape shape;
  std::optional<Inner> inner;  // optional, written as null
  Gear gear = Gear::Forward;   // defaulted
  bool operator==(const Rec&) const = default;

  static const RecordDesc& json_desc() {
    static const auto d = record<Rec>("Rec", [](auto& r) {
      r.doc("A record of every field kind.");
      r.field("name", &Rec::name);
      // Skipped on write while empty. On read, a missing key leaves the vector empty, but a null
      // here is still a type error.
      r.field("tags", &Rec::tags).omit_if_default();
      r.field("size", &Rec::size);
      // No modifier is needed for a std::optional: a missing key or a null both read as empty.
      r.field("note", &Rec::note);
      // A missing count reads as 7, not 0, but a null is still refused with "expected u32".
      r.field("count", &Rec::count).defaulted(7);
      r.field("flag", &Rec::flag).defaulted();
      r.field("shape", &Rec::shape);
      r.field("inner", &Rec::inner).write_null();
      r.field("gear", &Rec::gear).defaulted();
    });
    return d;
  }
};

// Refuses unknown keys. The error names the key and lists every declared one, as in "unknown field
// `url`, expected `kind` or `ref`".
struct Strict {
  std::string kind;
  std::optional<std::string> ref;
  static const RecordDesc& json_desc() {
    static const auto d = record<Strict>("Strict", [](auto& r) {
      r.deny_unknown();
      r.field("kind", &Strict::kind);
      r.field("ref", &Strict::ref).write_null();
    });
    return d;
  }
};

// Every field is defaulted, so each case in ScalarWidthsAndFreeValues supplies only the member it
// checks. index is std::uint64_t, yet its messages name it usize. any is a free Value that takes
// whatever JSON is given.
struct Small {
  std::int8_t i8 = 0;
  std::uint64_t index = 0;
  float f = 0;
  std::pair<std::string, Inner> pair;
  std::map<std::string, double> map;
  Value any;
  static const RecordDesc& json_desc() {
    static const auto d = record<Small>("Small", [](auto& r) {
      r.field("i8", &Small::i8).defaulted();
      r.field("index", &Small::index).defaulted();
      r.field("f", &Small::f).defaulted();
      r.field("pair", &Small::pair).defaulted();
      r.field("map", &Small::map).defaulted();
      r.field("any", &Small::any).defaulted();
    });
    return d;
  }
};

// A recursive record that declares how deep it nests in itself.
struct Tree {
  // std::vector allows an element type that is still incomplete, which lets Tree hold its own
  // children.
  std::vector<Tree> children;
  static const RecordDesc& json_desc() {
    static const auto d = record<Tree>("Tree", [](auto& r) {
      // "trees" is the word used in the refusal "trees nest deeper than 3 levels". Three nested
      // Trees pass and a fourth is refused. Depth is counted along one path, so siblings at the
      // same depth do not add up.
      r.max_nesting(3, "trees");
      r.field("children", &Tree::children);
    });
    return d;
  }
};

}  // namespace

// Supplies the string names for Gear. A text outside the list fails with a message naming both, as
// in "expected `forward` or `reverse`". The match is case-sensitive, so "Reverse" is refused.
template <>
struct zorvane_base::json::Traits<Gear> {
  static const EnumDesc& desc() {
    static const auto d = string_enum<Gear>("Gear", {{"forward", Gear::Forward}, {"reverse", Gear::Reverse}});
    return d;
  }
};

namespace {

// Reads a document on the text path and on the buffered path (parsed first);
// "ok" for success, else the error text (without position).
template <class T>
std::pair<std::string, std::string> read_both(std::string_view doc) {
  // first holds the text-path result, second the buffered-path result.
  std::pair<std::string, std::string> out;
  auto t = from_text<T>(doc);
  out.first = t ? "ok" : t.error().text();
  // If parsing fails, the parse error stands for the buffered side too. That is why syntax errors
  // such as a trailing comma read the same on both paths.
  auto v = parse(doc);
  if (!v) {
    out.second = v.error().text();
  } else {
    auto b = from_value<T>(*v);
    out.second = b ? "ok" : b.error().text();
    // The buffered path has no text to point into, so its errors must not carry a position.
    if (!b) {
      EXPECT_FALSE(b.error().position()) << "a buffered-path error has no position";
    }
  }
  // Every type passed here is a record, and a record's text-path error must point into the text.
  if (!t) {
    EXPECT_TRUE(t.error().position()) << "a text-path error of a record has a position";
  }
  return out;
}

// Builds a Rec object that already has every required field (name, size and a ball shape of radius
// 1) and appends one more member, so the result turns on that member alone. For example,
// rec_with("\"x\":0") ends in ...\"radius\":1},\"x\":0}.
std::string rec_with(std::string_view member) {
  return "{\"name\":\"n\",\"size\":[1,2,3],\"shape\":{\"kind\":\"ball\",\"radius\":1}," + std::string(member) + "}";
}
// Like rec_with, but the caller supplies the shape value, for the union cases; shape is then the
// last member.
std::string rec_shape(std::string_view shape) {
  return "{\"name\":\"n\",\"size\":[1,2,3],\"shape\":" + std::string(shape) + "}";
}

}  // namespace

TEST(JsonRecord, FailureFormsOnBothPaths) {
  struct Case {
    const char* name;
    std::string doc;
    std::string text;  // on the text path
    std::string tree;  // on the buffered path ("" = the same)
  };
  // Where the paths differ, the text path fails as it reads. A fixed array of three stops after
  // three elements, so a fourth is seen as trailing characters, while the buffered path sees the
  // whole array and reports its length. Integers past u64, and -0, are read as floating point,
  // hence "floating point `-0.0`". In the array form, a short array reports the index of the first
  // required field not given: for ["n"], tags at index 1 is defaulted and size at 2 is required,
  // so the message is "invalid length 2".
  const Case cases[] = {
      {"minimal", rec_with("\"x\":0"), "ok", ""},
      {"missing field", R"({"size":[1,2,3],"shape":{"kind":"none"}})", "missing field `name`", ""},
      {"first missing in declaration order", R"({"shape":{"kind":"none"}})", "missing field `name`", ""},
      {"missing after name", R"({"name":"n","shape":{"kind":"none"}})", "missing field `size`", ""},
      {"duplicate even when equal", rec_with(R"("name":"n")"), "duplicate field `name`", ""},
      {"unknown keys repeat freely", rec_with(R"("zz":1,"zz":{"a":[]})"), "ok", ""},
      {"unknown key still well-formed", rec_with(R"("zz":[1,})"), "expected value", ""},
      {"null for a defaulted list", rec_with(R"("tags":null)"), "invalid type: null, expected a sequence", ""},
      {"null for a defaulted number", rec_with(R"("count":null)"), "invalid type: null, expected u32", ""},
      {"null for a defaulted flag", rec_with(R"("flag":null)"), "invalid type: null, expected a boolean", ""},
      {"null for an optional", rec_with(R"("note":null,"inner":null)"), "ok", ""},
      {"null for a required string", R"({"name":null})", "invalid type: null, expected a string", ""},
      {"string given a number", R"({"name":1.5})", "invalid type: floating point `1.5`, expected a string", ""},
      {"flag given a string", rec_with(R"("flag":"true")"), "invalid type: string \"true\", expected a boolean", ""},
      {"list given a map", rec_with(R"("tags":{})"), "invalid type: map, expected a sequence", ""},
      {"fixed array too short", R"({"name":"n","size":[1,2]})", "invalid length 2, expected an array of length 3", ""},
      {"fixed array surplus", R"({"name":"n","size":[1,2,3,4]})", "trailing characters",
       "invalid length 4, expected 3 elements in sequence"},
      {"fixed array trailing comma", R"({"name":"n","size":[1,2,3,]})", "trailing comma", "trailing comma"},
      {"fixed array element", R"({"name":"n","size":[1,"x",3]})", "invalid type: string \"x\", expected f64", ""},
      {"fixed array given a number", R"({"name":"n","size":3})", "invalid type: integer `3`, expected an array of length 3", ""},
      {"f64 given null", R"({"name":"n","size":[1,null,3]})", "invalid type: null, expected f64", ""},
      {"f64 given a sequence", R"({"name":"n","size":[1,[],3]})", "invalid type: sequence, expected f64", ""},
      {"u32 negative", rec_with(R"("count":-1)"), "invalid value: integer `-1`, expected u32", ""},
      {"u32 past width", rec_with(R"("count":4294967296)"), "invalid value: integer `4294967296`, expected u32", ""},
      {"u32 at width", rec_with(R"("count":4294967295)"), "ok", ""},
      {"u32 with fraction", rec_with(R"("count":1.5)"), "invalid type: floating point `1.5`, expected u32", ""},
      {"u32 with exponent", rec_with(R"("count":1e3)"), "invalid type: floating point `1000.0`, expected u32", ""},
      {"u32 negative zero", rec_with(R"("count":-0)"), "invalid type: floating point `-0.0`, expected u32", ""},
      {"u32 past u64", rec_with(R"("count":18446744073709551616)"),
       "invalid type: floating point `1.8446744073709552e+19`, expected u32", ""},
      {"record given a string", R"("x")", "invalid type: string \"x\", expected struct Rec", ""},
      {"record given a boolean", "true", "invalid type: boolean `true`, expected struct Rec", ""},
      {"record given null", "null", "invalid type: null, expected struct Rec", ""},
      {"array form", R"(["n",[],[1,2,3],null,7,false,["none"],null,"forward"])", "ok", ""},
      {"array form with defaults", R"(["n",["t"],[1,2,3],null,7,false,{"kind":"none"}])", "ok", ""},
      {"array form ends at a defaulted field before a required one", R"(["n"])",
       "invalid length 2, expected struct Rec with 9 elements", ""},
      {"array form ends at a required field", R"(["n",[],[1,2,3]])",
       "invalid length 6, expected struct Rec with 9 elements", ""},
      {"array form surplus", R"(["n",[],[1,2,3],null,7,false,["none"],null,"forward",1])", "trailing characters",
       "invalid length 10, expected 9 elements in sequence"},
      {"nested record null in optional", rec_with(R"("inner":{"a":1})"), "missing field `b`", ""},
      {"tag last", rec_shape(R"({"radius":2,"kind":"ball"})"), "ok", ""},
      {"tag missing", rec_shape(R"({"radius":2})"), "missing field `kind`", ""},
      {"tag differs in case", rec_shape(R"({"Kind":"ball","radius":2})"), "missing field `kind`", ""},
      {"tag repeated", rec_shape(R"({"kind":"ball","kind":"ball","radius":2})"), "duplicate field `kind`", ""},
      {"tag unknown", rec_shape(R"({"kind":"Ball","radius":2})"),
       "unknown variant `Ball`, expected one of `box`, `ball`, `none`", ""},
      {"tag unknown before body checked", rec_shape(R"({"radius":"x","kind":"cube"})"),
       "unknown variant `cube`, expected one of `box`, `ball`, `none`", ""},
      {"integer tag", rec_shape(R"({"kind":1,"radius":2})"),
       "invalid type: integer `1`, expected variant identifier", "ok"},
      {"integer tag past the variants", rec_shape(R"({"kind":3,"radius":2})"),
       "invalid type: integer `3`, expected variant identifier",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"negative tag", rec_shape(R"({"kind":-1})"), "invalid type: integer `-1`, expected variant identifier", ""},
      {"float tag", rec_shape(R"({"kind":1.0})"), "invalid type: floating point `1.0`, expected variant identifier", ""},
      {"union given a string", rec_shape(R"("box")"), "invalid type: string \"box\", expected internally tagged enum Shape",
       ""},
      {"union given null", rec_shape("null"), "invalid type: null, expected internally tagged enum Shape", ""},
      {"union empty array", rec_shape("[]"), "missing field `kind`", ""},
      {"union array form", rec_shape(R"(["ball",2])"), "ok", ""},
      {"union array form integer tag", rec_shape(R"([1,2])"), "invalid type: integer `1`, expected variant identifier",
       "ok"},
      {"union array form too short", rec_shape(R"(["box"])"),
       "invalid length 0, expected struct variant Shape::Box with 1 element", ""},
      {"union array form surplus", rec_shape(R"(["box",[1,2,3],4])"), "invalid length 2, expected 1 element in sequence",
       ""},
      {"variant without fields takes nothing in array form", rec_shape(R"(["none",1])"),
       "invalid length 1, expected 0 elements in sequence", ""},
      {"variant without fields ignores other keys", rec_shape(R"({"kind":"none","radius":"x","kind2":[]})"), "ok", ""},
      {"body duplicate after the tag", rec_shape(R"({"radius":1,"radius":1,"kind":"ball"})"),
       "duplicate field `radius`", ""},
      {"body missing", rec_shape(R"({"kind":"ball"})"), "missing field `radius`", ""},
      {"body wrong type", rec_shape(R"({"kind":"box","size":"big"})"),
       "invalid type: string \"big\", expected an array of length 3", ""},
      {"body optional null", rec_shape(R"({"kind":"ball","radius":1,"margin":null})"), "ok", ""},
      {"body unknown key skipped", rec_shape(R"({"kind":"ball","radius":1,"zz":{"kind":3}})"), "ok", ""},
      {"enum by name", rec_with(R"("gear":"reverse")"), "ok", ""},
      {"enum unknown name", rec_with(R"("gear":"Reverse")"), "unknown variant `Reverse`, expected `forward` or `reverse`",
       ""},
      {"enum as map with null", rec_with(R"("gear":{"reverse":null})"), "ok", ""},
      {"enum as map with empty map", rec_with(R"("gear":{"reverse":{}})"), "invalid type: map, expected unit", "ok"},
      {"enum as map of two", rec_with(R"("gear":{"reverse":null,"forward":null})"), "expected value",
       "invalid value: map, expected map with a single key"},
      {"enum given a number", rec_with(R"("gear":1)"), "expected value",
       "invalid type: integer `1`, expected string or map"},
      {"enum given null", rec_with(R"("gear":null)"), "expected value", "invalid type: null, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [text, tree] = read_both<Rec>(c.doc);
    EXPECT_EQ(text, c.text);
    // An empty tree column means the buffered path must give the same text as the text path.
    EXPECT_EQ(tree, c.tree.empty() ? c.text : c.tree);
  }
}

TEST(JsonRecord, ScalarWidthsAndFreeValues) {
  struct Case {
    const char* name;
    const char* doc;
    const char* message;
  };
  // i8 accepts -128 through 127, a float field accepts an integer, and a pair must be a
  // two-element array, not an object.
  const Case cases[] = {
      {"i8 bounds", R"({"i8":-128})", "ok"},
      {"i8 below", R"({"i8":-129})", "invalid value: integer `-129`, expected i8"},
      {"i8 above", R"({"i8":128})", "invalid value: integer `128`, expected i8"},
      {"index negative", R"({"index":-5})", "invalid value: integer `-5`, expected usize"},
      {"index max", R"({"index":18446744073709551615})", "ok"},
      {"f32 from integer", R"({"f":3})", "ok"},
      {"f32 given a string", R"({"f":"3"})", "invalid type: string \"3\", expected f32"},
      {"pair", R"({"pair":["a",{"a":1,"b":"x"}]})", "ok"},
      {"pair as object", R"({"pair":{"a":1}})", "invalid type: map, expected a tuple of size 2"},
      {"pair too short", R"({"pair":["a"]})", "invalid length 1, expected a tuple of size 2"},
      {"map", R"({"map":{"b":1,"a":2}})", "ok"},
      {"map given a list", R"({"map":[]})", "invalid type: sequence, expected a map"},
      {"free value", R"({"any":{"z":[1,{"y":2,"x":3}],"a":null}})", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case in this table gives the same message on both paths.
    const auto [text, tree] = read_both<Small>(c.doc);
    EXPECT_EQ(text, c.message);
    EXPECT_EQ(tree, c.message);
  }
  // A pair with a third element: trailing characters from text, a length
  // error from a parsed value.
  const auto [t3, v3] = read_both<Small>(R"({"pair":["a",{"a":1,"b":"x"},3]})");
  EXPECT_EQ(t3, "trailing characters");
  EXPECT_EQ(v3, "invalid length 3, expected 2 elements in sequence");

  // Free values keep the last of a repeated key and sort their keys.
  auto s = from_text<Small>(R"({"any":{"b":1,"a":{"y":1,"x":2},"b":2},"map":{"k":1,"k":2}})");
  ASSERT_TRUE(s);
  EXPECT_EQ(to_compact(s->any), R"({"a":{"x":2,"y":1},"b":2})");
  EXPECT_EQ(s->map.at("k"), 2.0);
}

TEST(JsonRecord, DenyUnknownNamesTheKeys) {
  const auto [t, v] = read_both<Strict>(R"({"kind":"a","url":"b"})");
  EXPECT_EQ(t, "unknown field `url`, expected `kind` or `ref`");
  EXPECT_EQ(v, t);
  // ref may be missing on read, and because it writes null, the compact output still names it.
  EXPECT_EQ(to_compact(*from_text<Strict>(R"({"kind":"a"})")), R"({"kind":"a","ref":null})");
}

TEST(JsonRecord, AnyOrderAndUnknownKeysReadAsDeclarationOrder) {
  const std::string ordered =
      R"({"name":"n","tags":["t"],"size":[1,2,3],"note":"x","count":3,"flag":true,"shape":{"kind":"box","size":[4,5,6]},"inner":{"a":1,"b":"b"},"gear":"reverse"})";
  const std::string shuffled =
      R"({"gear":"reverse","zz":[{}],"inner":{"b":"b","a":1},"shape":{"size":[4,5,6],"kind":"box"},"flag":true,"count":3,"note":"x","size":[1,2,3],"tags":["t"],"name":"n"})";
  auto a = from_text<Rec>(ordered);
  auto b = from_text<Rec>(shuffled);
  // The shuffled text also carries an unknown key "zz", which is skipped.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // Output follows registration order whatever the input order, and every double is written with a
  // fractional part, so 1 becomes 1.0.
  EXPECT_EQ(to_compact(*b),
            R"({"name":"n","tags":["t"],"size":[1.0,2.0,3.0],"note":"x","count":3,"flag":true,"shape":{"kind":"box","size":[4.0,5.0,6.0]},"inner":{"a":1.0,"b":"b"},"gear":"reverse"})");
  // The same from a parsed value, with the union tag as an index.
  auto tree = parse(R"({"gear":"reverse","inner":{"b":"b","a":1},"shape":{"size":[4,5,6],"kind":0},"flag":true,"count":3,"note":"x","size":[1,2,3],"tags":["t"],"name":"n"})");
  // "kind":0 selects box, the first registered variant; the buffered path accepts this index form.
  auto c = from_value<Rec>(*tree);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(*c, *a);
}

TEST(JsonRecord, DefaultsOmissionsAndNullWrites) {
  // The unknown member "x" is skipped, and every field not given takes its default.
  auto r = from_text<Rec>(rec_with("\"x\":0"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->count, 7u);
  EXPECT_TRUE(r->tags.empty());
  EXPECT_FALSE(r->note);
  // tags left out while empty, note left out while absent, inner written
  // as null, count and flag always written.
  EXPECT_EQ(to_compact(*r),
            R"({"name":"n","size":[1.0,2.0,3.0],"count":7,"flag":false,"shape":{"kind":"ball","radius":1.0},"inner":null,"gear":"forward"})");
  // The in-memory value sorts keys; the union's tag sits among them.
  EXPECT_EQ(to_compact(to_value(*r)),
            R"({"count":7,"flag":false,"gear":"forward","inner":null,"name":"n","shape":{"kind":"ball","radius":1.0},"size":[1.0,2.0,3.0]})");
  // Round trip of every writer through both readers.
  for (const std::string& text : {to_compact(*r), to_pretty(*r), to_compact(to_value(*r))}) {
    auto back = from_text<Rec>(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, *r);
  }
  // The same round trip without going through text.
  auto back = from_value<Rec>(to_value(*r));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *r);
}

// Columns count from 1 on each line. In the first case, the second line is ` "size":[1,"x",3]}`,
// and column 14 is the closing quote of "x", so a value error points at the end of the bad value.
TEST(JsonRecord, ErrorPositionsFollowTheReadingPath) {
  // A plain field error points into the text.
  EXPECT_EQ(read_error<Rec>("{\"name\":\"n\",\n \"size\":[1,\"x\",3]}").message(),
            "invalid type: string \"x\", expected f64 at line 2 column 14");
  // An error inside a union's fields is found after the union was gathered:
  // it carries the position just after the union's closing brace.
  EXPECT_EQ(
      read_error<Rec>("{\"name\":\"n\",\"size\":[1,2,3],\n\"shape\":{\"kind\":\"ball\",\"radius\":\"r\"} }").message(),
      "invalid type: string \"r\", expected f64 at line 2 column 36");
  // A union read as the whole text (as a studio message is) reports errors in
  // its fields without a position, but its tag errors with one.
  EXPECT_EQ(read_error<Shape>(R"({"kind":"ball","radius":"r"})").message(), "invalid type: string \"r\", expected f64");
  // Tag errors still carry a position: column 25 is the closing quote of "cube".
  EXPECT_EQ(read_error<Shape>(R"({"radius":1,"kind":"cube"})").message(),
            "unknown variant `cube`, expected one of `box`, `ball`, `none` at line 1 column 25");
  // Anything after the union's closing brace is refused. Column 28 is the x that follows the
  // space.
  EXPECT_EQ(read_error<Shape>(R"({"kind":"ball","radius":1} x)").message(), "trailing characters at line 1 column 28");
  // Missing fields are reported after the object's closing brace.
  EXPECT_EQ(read_error<Inner>("{\"a\":1}").message(), "missing field `b` at line 1 column 7");
}

TEST(JsonRecord, UnknownMembersOfATaggedBodyAreSkippedAtAnyDepth) {
  // As a record's unknown members are: checked for syntax only, neither
  // kept nor counted toward the container limit, before or after the tag.
  const std::string pad = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string shape : {"{\"kind\":\"none\",\"pad\":" + pad + "}", "{\"pad\":" + pad + ",\"kind\":\"none\"}",
                                  "{\"kind\":\"ball\",\"pad\":" + pad + ",\"radius\":1}"}) {
    // Only the first 40 characters are printed on failure, since the padding is 200000 bytes long.
    EXPECT_TRUE(from_text<Rec>("{\"size\":[1,2,3],\"name\":\"n\",\"shape\":" + shape + "}")) << shape.substr(0, 40);
  }
  // Syntax inside a skipped member is still checked: column 27 is the ] right after the trailing
  // comma in [[[1,]]].
  EXPECT_EQ(read_error<Shape>("{\"kind\":\"ball\",\"pad\":[[[1,]]],\"radius\":1}").message(),
            "trailing comma at line 1 column 27");
}

TEST(JsonRecord, ADeclaredNestingLimitHoldsOnBothPaths) {
  // Root, child and grandchild make three levels, with a second child beside the first.
  const char* three = R"({"children":[{"children":[{"children":[]}]},{"children":[]}]})";
  const char* four = R"({"children":[{"children":[{"children":[{"children":[]}]}]}]})";
  EXPECT_EQ(read_both<Tree>(three), std::make_pair(std::string("ok"), std::string("ok")));
  EXPECT_EQ(read_both<Tree>(four), std::make_pair(std::string("trees nest deeper than 3 levels"),
                                                  std::string("trees nest deeper than 3 levels")));
  // On the text path the refusal stands where the fourth level begins.
  EXPECT_EQ(read_error<Tree>(four).message(), "trees nest deeper than 3 levels at line 1 column 39");
  // Levels are given back on the way out: siblings do not add up.
  const char* wide = R"([[[[[[]]]],[[[[]]]],[[[[]]]]]])";
  EXPECT_EQ(read_both<Tree>(wide), std::make_pair(std::string("ok"), std::string("ok")));
}
