// The file layer: the store's order rules, the builder's edge cases and
// fatal texts, the text reader's errors, and hostile crates.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "zorvane_usd/layer/crate.hpp"
#include "zorvane_usd/layer/layer_builder.hpp"
#include "zorvane_usd/layer/usda.hpp"

namespace layer_test_file {

using namespace zorvane_usd;

std::vector<std::string> tokens(const Layer& l, std::string_view path, std::string_view field) {
  const Spec* s = l.find(path);
  const Value* v = s ? s->field(field) : nullptr;
  return v ? v->text_items() : std::vector<std::string>{};
}

TEST(LayerStore, FieldsKeepTheirPlaceAndRecreatedSpecsStartEmpty) {
  // A field set again keeps its position; a spec created again is emptied in place.
  Layer l;
  Spec& a = l.create_spec("/A", SpecType::Prim);
  a.set("x", Value::of_int(1));
  a.set("y", Value::of_int(2));
  a.set("x", Value::of_int(3));
  ASSERT_EQ(a.fields.size(), 2u);
  EXPECT_EQ(a.fields[0].name, "x");
  EXPECT_EQ(a.fields[0].value, Value::of_int(3));
  l.create_spec("/B", SpecType::Prim);
  l.create_spec("/A", SpecType::Attribute);
  EXPECT_TRUE(l.find("/A")->fields.empty());
  EXPECT_EQ(l.specs()[0].first, "/A");
}

TEST(LayerBuilder, PrimsOversAndTypes) {
  // Ancestors become typeless overs; a def upgrades an over; the first type wins.
  LayerBuilder b;
  b.ensure_prim("/World/A/B", Specifier::Def, "Xform");
  b.ensure_prim("/World", Specifier::Def, "Xform");
  b.ensure_prim("/World/A/B", Specifier::Def, "Mesh");
  b.ensure_prim("/World/A/B", Specifier::Over, std::nullopt);
  b.ensure_prim("/World/M", Specifier::Over, std::nullopt);
  b.ensure_prim("/World/M", Specifier::Def, "Mesh");
  EXPECT_FALSE(b.is_mesh("/World/A/B"));
  EXPECT_TRUE(b.is_mesh("/World/M"));
  EXPECT_FALSE(b.is_mesh("/World/A"));
  EXPECT_FALSE(b.is_mesh("/Nowhere"));
  Layer l = std::move(b).finish();
  EXPECT_EQ(tokens(l, "/", "primChildren"), (std::vector<std::string>{"World"}));
  EXPECT_EQ(tokens(l, "/World", "primChildren"), (std::vector<std::string>{"A", "M"}));
  EXPECT_EQ(tokens(l, "/World/A", "primChildren"), (std::vector<std::string>{"B"}));
  EXPECT_EQ(l.find("/World/A")->field("typeName"), nullptr);
  EXPECT_EQ(tokens(l, "/World", "typeName"), (std::vector<std::string>{"Xform"}));
  EXPECT_EQ(tokens(l, "/World/A/B", "typeName"), (std::vector<std::string>{"Xform"}));
  EXPECT_EQ(l.find("/World")->field("specifier")->bits_at(0), 0u);
  EXPECT_EQ(l.find("/World/A")->field("specifier")->bits_at(0), 1u);
}

TEST(LayerBuilder, FatalTexts) {
  // Each broken precondition throws std::logic_error with its exact text.
  struct Case {
    const char* text;
    void (*run)();
  };
  const Case cases[] = {
      {"internal error: entered unreachable code: absolute prim path",
       [] { LayerBuilder().ensure_prim("World", Specifier::Def, std::nullopt); }},
      {"prim created via ensure_prim", [] { LayerBuilder().prim_field("/X", "active", Value::of_bool(true)); }},
      {"valid property name",
       [] {
         LayerBuilder b;
         b.ensure_prim("/X", Specifier::Def, std::nullopt);
         b.attr_meta("/X", "bad name", "float", Declared{});
       }},
      {"prim spec exists",
       [] {
         LayerBuilder b;
         b.attr_meta("/Ghost", "a", "float", Declared{});
         (void)std::move(b).finish();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      c.run();
      ADD_FAILURE() << "no throw";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST(UsdaReader, ErrorsCarryLineAndColumn) {
  // Bad texts end in an error naming where; deep nesting is refused, not recursed.
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"#usda 1.0\ndef \"A\" {\n  float x.spline = {}\n}\n", "usda parse: line 3, column 9: spline values are not supported"},
      {"#usda 1.0\ndef \"A\" {\n", "usda parse: line 3, column 1: expected '}', found end of input"},
      {"#usda 1.0\ndef \"A\" { foo x = 1 }\n", "usda parse: line 2, column 11: unknown value type 'foo'"},
      {"hello", "usda parse: line 1, column 1: expected '#usda 1.0'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_usda(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
  std::string deep = "#usda 1.0\ndef \"A\" { custom dictionary d = ";
  for (int i = 0; i < 10000; ++i) deep += "{ dictionary x = ";
  auto r = read_usda(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("nesting deeper than 1000 levels"), std::string::npos);
}

}  // namespace layer_test_file
