// The file layer: the store's order rules, the builder's edge cases and
// fatal texts, the text reader's errors, and hostile crates.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "zorvane_base/rng.hpp"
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

namespace layer_test_file {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(ZORVANE_FIXTURES_DIR) + "/usd/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CrateReader, MutantsEndInAValueOrAnError) {
  // Seeded mutants of crates usd-core wrote: bit flips, truncations, huge
  // sizes and offsets past the end. Every one reads to a layer or an error;
  // the sanitizers check that nothing reads out of bounds on the way.
  std::vector<std::string> seeds;
  for (const char* f : {"arcs.usdc", "props.usdc", "values.usdc", "props_0_4_0.usdc"}) {
    seeds.push_back(fixture(f));
    ASSERT_TRUE(read_crate(seeds.back()).has_value()) << f;
  }
  zorvane_base::XorShift64Star rng(0x5eed'1234'abcdULL);
  const std::uint64_t huge[] = {std::uint64_t{1} << 31, std::uint64_t{1} << 63, ~std::uint64_t{0}, 1'000'000'000};
  int errors = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string m = seeds[rng.next_u64() % seeds.size()];
    std::size_t at = static_cast<std::size_t>(rng.next_u64() % m.size());
    switch (rng.next_u64() % 5) {
      case 0:
        for (int k = 0; k < 4; ++k) {
          std::size_t bit = static_cast<std::size_t>(rng.next_u64() % (m.size() * 8));
          m[bit / 8] = static_cast<char>(m[bit / 8] ^ (1 << (bit % 8)));
        }
        break;
      case 1: m.resize(at); break;
      case 2: {
        std::uint64_t v = huge[rng.next_u64() % 4];
        std::memcpy(m.data() + std::min(at & ~std::size_t{7}, m.size() - 8), &v, 8);
        break;
      }
      case 3: {  // a table or section offset past the end
        std::uint64_t toc;
        std::memcpy(&toc, m.data() + 16, 8);
        std::size_t slot = static_cast<std::size_t>(toc + 8 + 32 * (rng.next_u64() % 6) + 16 + 8 * (rng.next_u64() % 2));
        std::uint64_t v = m.size() + rng.next_u64() % 1000;
        if (rng.next_u64() % 2) std::memcpy(m.data() + 16, &v, 8);
        else if (slot + 8 <= m.size()) std::memcpy(m.data() + slot, &v, 8);
        break;
      }
      default: {  // one byte set to a small signed value: jumps to themselves, counts of -1
        m[at] = static_cast<char>(static_cast<int>(rng.next_u64() % 5) - 2);
        break;
      }
    }
    auto r = read_crate(m);
    if (!r) ++errors;
  }
  EXPECT_GT(errors, 0);
}

TEST(CrateReader, HugeDeclaredArrayIsRefused) {
  // An array that declares 10^9 elements in a small file is refused before
  // anything is allocated.
  Layer l;
  l.create_spec("/", SpecType::PseudoRoot);
  l.create_spec("/A", SpecType::Attribute).set("default", Value::of_ints(std::vector<std::int32_t>{7, 8, 9}));
  auto bytes = write_crate(l);
  ASSERT_TRUE(bytes.has_value());
  std::string m = *bytes;
  const char pattern[] = {3, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0};
  std::size_t at = m.find(std::string(pattern, sizeof pattern));
  ASSERT_NE(at, std::string::npos);
  std::uint64_t n = 1'000'000'000;
  std::memcpy(m.data() + at, &n, 8);
  auto r = read_crate(m);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "usdc read: section values at offset " + std::to_string(at + 8) +
                ": 1000000000 items of 4 bytes run past the end of the file");
}

}  // namespace layer_test_file

namespace layer_test_file {

// The builder's edge cases, each a layer compared with a text usd-core
// writes for itself (tests/test_usd_layer.py checks every such file).
struct BuilderCase {
  const char* name;
  void (*author)(LayerBuilder&);
};

BuilderPose pose(double x, double w) {
  BuilderPose p;
  p.t = {x, 2, 3};
  p.q_xyzw = {0, 0, std::sqrt(1 - w * w), w};
  return p;
}

const BuilderCase kBuilderCases[] = {
    {"overs_and_upgrades",
     [](LayerBuilder& b) {
       b.root_field("defaultPrim", Value::token("World"));
       b.root_field("metersPerUnit", Value::of_double(1));
       b.root_field("upAxis", Value::token("Z"));
       b.ensure_prim("/World/A/B", Specifier::Def, "Xform");
       b.ensure_prim("/Other", Specifier::Def, std::nullopt);
       b.ensure_prim("/World", Specifier::Def, "Xform");
       b.ensure_prim("/World/A/B", Specifier::Def, "Mesh");
       b.ensure_prim("/World/A/B", Specifier::Over, std::nullopt);
     }},
    {"attribute_authored_twice",
     [](LayerBuilder& b) {
       b.ensure_prim("/W", Specifier::Def, "Xform");
       b.attr_meta("/W", "z", "float", Default{Value::of_float(1)}, {{"custom", Value::of_bool(true)}});
       b.attr_meta("/W", "a", "float", Default{Value::of_float(2)});
       b.attr_meta("/W", "z", "token", Uniform{Value::token("second")});
     }},
    {"single_samples",
     [](LayerBuilder& b) {
       b.ensure_prim("/W", Specifier::Def, std::nullopt);
       b.attr_meta("/W", "kept", "double", Samples{{{3.0, Value::of_double(0.5)}}});
       b.attr_meta("/W", "empty", "double", Samples{});
       b.attr_meta("/W", "both", "float", Samples{{{1.0, Value::of_float(0.9f)}, {0.0, Value::of_float(0.1f)}}},
                   {{"default", Value::of_float(2)}, {"interpolation", Value::token("uniform")}});
       b.collapse_single_samples = true;
       b.attr_meta("/W", "collapsed", "double", Samples{{{3.0, Value::of_double(0.5)}}});
     }},
    {"xforms",
     [](LayerBuilder& b) {
       b.ensure_prim("/W/Sampled", Specifier::Def, "Xform");
       b.xform("/W/Sampled", SampledPoses{{0, 1, 2}, {pose(1, 1), pose(-0.5, 0.6)}}, std::nullopt);
       b.ensure_prim("/W/Scaled", Specifier::Def, "Mesh");
       b.xform("/W/Scaled", pose(0.1, 1), std::array<double, 3>{0.001, 0.001, 0.001});
     }},
    {"rels_and_connections",
     [](LayerBuilder& b) {
       b.ensure_prim("/W", Specifier::Def, "Material");
       b.prim_field("/W", "apiSchemas", [] {
         ListOp op;
         op.texts[ListOp::Prepended] = {"PhysicsRigidBodyAPI"};
         op.texts[ListOp::Deleted] = {"PhysicsMassAPI"};
         return Value::list_op(Kind::TokenListOp, std::move(op));
       }());
       b.rel("/W", "material:binding", "/W/Look");
       b.connect("/W", "outputs:surface", "token", "/W/Shader.outputs:surface");
       b.ensure_prim("/W/Ref", Specifier::Def, "Mesh");
       ListOp refs;
       refs.refs[ListOp::Prepended].push_back(Reference{"./W_assets/meshes/part.usdc", "/Mesh", {}, nullptr});
       b.prim_field("/W/Ref", "references", Value::list_op(Kind::ReferenceListOp, std::move(refs)));
       b.prim_field("/W/Ref", "active", Value::of_bool(true));
     }},
};

TEST(LayerBuilder, EdgeCasesGiveTheTextUsdCoreWrites) {
  for (const auto& c : kBuilderCases) {
    SCOPED_TRACE(c.name);
    LayerBuilder b;
    c.author(b);
    Layer l = std::move(b).finish();
    EXPECT_EQ(write_usda(l), fixture(std::string("builder/") + c.name + ".usda"));
    // Text written by us reads back to the same text.
    auto again = read_usda(write_usda(l));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(write_usda(*again), write_usda(l));
  }
}

TEST(LayerBuilder, OrdersAndAppliedSchemas) {
  // Property order is first authoring; applied_schemas answers prepended items only.
  LayerBuilder b;
  b.ensure_prim("/W", Specifier::Def, std::nullopt);
  b.attr_meta("/W", "z", "float", Declared{});
  b.xform("/W", BuilderPose{}, std::nullopt);
  b.attr_meta("/W", "z", "float", Declared{});
  ListOp explicit_op;
  explicit_op.is_explicit = true;
  explicit_op.texts[ListOp::Explicit] = {"A"};
  b.ensure_prim("/E", Specifier::Def, std::nullopt);
  b.prim_field("/E", "apiSchemas", Value::list_op(Kind::TokenListOp, explicit_op));
  ListOp mixed;
  mixed.texts[ListOp::Prepended] = {"P"};
  mixed.texts[ListOp::Appended] = {"Q"};
  b.prim_field("/W", "apiSchemas", Value::list_op(Kind::TokenListOp, mixed));
  EXPECT_EQ(b.applied_schemas("/W"), (std::vector<std::string>{"P"}));
  EXPECT_TRUE(b.applied_schemas("/E").empty());
  EXPECT_TRUE(b.applied_schemas("/None").empty());
  Layer l = std::move(b).finish();
  EXPECT_EQ(tokens(l, "/W", "properties"),
            (std::vector<std::string>{"z", "xformOp:translate", "xformOp:orient", "xformOpOrder"}));
  EXPECT_EQ(tokens(l, "/", "primChildren"), (std::vector<std::string>{"W", "E"}));
}

}  // namespace layer_test_file

namespace layer_test_file {

TEST(UsdaReader, HostileTextsEndInAValueOrAnError) {
  // Deep prims are refused at the cap, not recursed into; seeded mutants of
  // real texts (bytes dropped, changed, truncated) read or fail cleanly.
  std::string deep = "#usda 1.0\n";
  for (int i = 0; i < 10000; ++i) deep += "def \"P\" {\n";
  auto r = read_usda(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("nesting deeper than 1000 levels"), std::string::npos);

  std::vector<std::string> seeds;
  for (const char* f : {"arcs.usdc", "props.usdc", "values.usdc"}) seeds.push_back(write_usda(*read_crate(fixture(f))));
  const char bytes[] = "{}[]()<>@\"'=,:;.\n #-0123456789e";
  zorvane_base::XorShift64Star rng(0x7e47'0001ULL);
  for (int i = 0; i < 2000; ++i) {
    std::string m = seeds[rng.next_u64() % seeds.size()];
    std::size_t at = static_cast<std::size_t>(rng.next_u64() % m.size());
    switch (rng.next_u64() % 3) {
      case 0: m[at] = bytes[rng.next_u64() % (sizeof bytes - 1)]; break;
      case 1: m.erase(at, 1 + rng.next_u64() % 8); break;
      default: m.resize(at); break;
    }
    auto parsed = read_usda(m);
    if (parsed) (void)write_usda(*parsed);
  }
}

}  // namespace layer_test_file
