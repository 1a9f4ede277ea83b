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
#include "zorvane_usd/layer/crate_format.hpp"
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
  l.create_spec("/A.x", SpecType::Attribute).set("default", Value::of_ints(std::vector<std::int32_t>{7, 8, 9}));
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

namespace layer_test_file {

// A small layer: the pseudo-root lists /A, which has an attribute x.
Layer small_layer() {
  Layer l;
  l.create_spec("/", SpecType::PseudoRoot).set("primChildren", Value::texts(Kind::TokenVector, false, {"A"}));
  Spec& a = l.create_spec("/A", SpecType::Prim);
  a.set("specifier", Value::of_specifier(Specifier::Def));
  a.set("typeName", Value::token("Xform"));
  a.set("properties", Value::texts(Kind::TokenVector, false, {"x"}));
  l.create_spec("/A.x", SpecType::Attribute).set("default", Value::of_int(1));
  return l;
}

// The bytes of `l` as a crate, with each NUL-ended token `from` of the
// token text replaced by `to` (of the same length; short token texts are
// stored as LZ4 literals, so they can be patched in place).
std::string crate_of(const Layer& l, std::string_view from = {}, std::string_view to = {}) {
  auto bytes = write_crate(l);
  EXPECT_TRUE(bytes.has_value());
  std::string out = bytes.value_or(std::string());
  if (!from.empty()) {
    const std::string a = std::string(1, '\0') + std::string(from) + '\0';
    const std::size_t at = out.find(a);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) out.replace(at + 1, to.size(), to);
  }
  return out;
}

std::string read_error(const std::string& bytes) {
  auto r = read_crate(bytes);
  if (r) return "read";
  // Drop "usdc read: section X at offset N: ": the offset depends on the
  // writer's layout, the reason does not.
  const std::string m = r.error().message();
  const std::size_t cut = m.find(": ", m.find(" at offset "));
  return cut == std::string::npos ? m : m.substr(cut + 2);
}

Value token_list_op(std::vector<std::string> items) {
  ListOp op;
  op.texts[ListOp::Prepended] = std::move(items);
  return Value::list_op(Kind::TokenListOp, std::move(op));
}

TEST(CrateReader, FieldsOfAnotherKindAndBadNamesAreRefused) {
  // A crate is refused, naming the field and the spec, when a field the
  // layer relies on holds another kind, when a spec lists a name the text
  // form cannot hold or lists one twice, when two specs share a path, or
  // when a spec's type does not fit its path.
  struct Case {
    const char* name;
    void (*edit)(Layer&);
    const char* from;
    const char* to;
    std::string what;
  };
  const Case cases[] = {
      {"typeName as a token list op", [](Layer& l) { l.find("/A")->set("typeName", token_list_op({"Xform"})); }, "", "",
       "field `typeName` of /A holds a token list op, not a token"},
      {"primChildren as a dictionary", [](Layer& l) { l.find("/")->set("primChildren", Value::dictionary({})); }, "", "",
       "field `primChildren` of / holds a dictionary, not a token list"},
      {"subLayers as a dictionary", [](Layer& l) { l.find("/")->set("subLayers", Value::dictionary({})); }, "", "",
       "field `subLayers` of / holds a dictionary, not a string list"},
      {"specifier as a double", [](Layer& l) { l.find("/A")->set("specifier", Value::of_double(2)); }, "", "",
       "field `specifier` of /A holds a double, not a specifier"},
      {"defaultPrim as a token array",
       [](Layer& l) { l.find("/")->set("defaultPrim", Value::texts(Kind::Token, true, {"A"})); }, "", "",
       "field `defaultPrim` of / holds a token[], not a token"},
      {"references as a path list op",
       [](Layer& l) { l.find("/A")->set("references", Value::list_op(Kind::PathListOp, {})); }, "", "",
       "field `references` of /A holds a path list op, not a reference list op"},
      {"a child named empty",
       [](Layer& l) { l.find("/")->set("primChildren", Value::texts(Kind::TokenVector, false, {"A", ""})); }, "", "",
       "field `primChildren` of / lists the invalid name \"\""},
      {"a child named dot",
       [](Layer& l) { l.find("/")->set("primChildren", Value::texts(Kind::TokenVector, false, {"."})); }, "", "",
       "field `primChildren` of / lists the invalid name \".\""},
      {"a child listed twice",
       [](Layer& l) { l.find("/")->set("primChildren", Value::texts(Kind::TokenVector, false, {"A", "A"})); }, "", "",
       "field `primChildren` of / lists the name \"A\" twice"},
      {"an empty property name",
       [](Layer& l) { l.find("/A")->set("properties", Value::texts(Kind::TokenVector, false, {"x", ""})); }, "", "",
       "field `properties` of /A lists the invalid property name \"\""},
      {"a prim path element of a dot", [](Layer& l) { l.create_spec("/A/B", SpecType::Prim); }, "B", ".",
       "invalid prim name \".\" under /A"},
      {"a prim name with a broken UTF-8 byte", [](Layer& l) { l.create_spec("/A/B", SpecType::Prim); }, "B", "\xff",
       "invalid prim name \"\xff\" under /A"},
      {"a prim name ending in a brace", [](Layer& l) { l.create_spec("/A/Bc", SpecType::Prim); }, "Bc", "B}",
       "invalid prim name \"B}\" under /A"},
      {"two prims of one name", [](Layer& l) { l.create_spec("/B", SpecType::Prim); }, "B", "A", "two specs at /A"},
      {"a prim spec at a property path", [](Layer& l) { l.create_spec("/A.y", SpecType::Prim); }, "", "",
       "a prim spec at /A.y"},
      {"an attribute spec at a prim path", [](Layer& l) { l.create_spec("/B", SpecType::Attribute); }, "", "",
       "an attribute spec at /B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Layer l = small_layer();
    c.edit(l);
    EXPECT_EQ(read_error(crate_of(l, c.from, c.to)), c.what);
  }
  EXPECT_EQ(read_error(crate_of(small_layer())), "read");
}

// An LZ4 frame of `size` bytes of "a\0" repeated, written directly (one
// literal pair, one long match two bytes back, twelve closing literals)
// rather than by compressing the whole text.
std::string lz4_repeated_a(std::uint64_t size) {
  std::string out(1, '\0');  // one block
  const std::uint64_t extra = size - 14 - 4 - 15;
  out += static_cast<char>(0x2f);
  out += std::string_view("a\0", 2);
  out += std::string_view("\x02\x00", 2);
  out.append(static_cast<std::size_t>(extra / 255), '\xff');
  out += static_cast<char>(extra % 255);
  out += static_cast<char>(0xc0);
  for (int i = 0; i < 6; ++i) out += std::string_view("a\0", 2);
  return out;
}

TEST(CrateReader, CountsAndSizesAreBoundBeforeAnythingIsBuilt) {
  // Token counts and texts are bound by the bytes that hold them, and what
  // a layer may build by the size of its file, before any of it is built:
  // a 2 MB file of LZ4 that expands to 512 MiB of one-byte tokens is
  // refused without decompressing it.
  const std::string good = crate_of(small_layer());
  std::uint64_t toc;
  std::memcpy(&toc, good.data() + 16, 8);
  const std::size_t entry = static_cast<std::size_t>(toc + 8);  // TOKENS comes first
  ASSERT_EQ(good.substr(entry, 6), "TOKENS");
  std::uint64_t start;
  std::memcpy(&start, good.data() + entry + 16, 8);

  std::string many = good;
  const std::uint64_t count = std::uint64_t{1} << 27;
  std::uint64_t text_size;
  std::memcpy(many.data() + start, &count, 8);
  std::memcpy(&text_size, many.data() + start + 8, 8);
  EXPECT_EQ(read_error(many), "134217728 tokens cannot fit in " + std::to_string(text_size) + " bytes of text");

  // A new TOKENS section at the end of the file: 2^28 tokens "a", framed.
  // (A small one shows the frame is one the reader takes.)
  const auto small = crate::lz4_unframe(lz4_repeated_a(1000), 1000);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(*small, [] {
    std::string t;
    for (int i = 0; i < 500; ++i) t += std::string_view("a\0", 2);
    return t;
  }());
  std::string bomb = good;
  const std::uint64_t raw = std::uint64_t{1} << 29;
  const std::string framed = lz4_repeated_a(raw);
  const std::uint64_t at = bomb.size(), n = raw / 2, fsize = framed.size();
  for (std::uint64_t v : {n, raw, fsize}) bomb.append(reinterpret_cast<const char*>(&v), 8);
  bomb += framed;
  const std::uint64_t size = bomb.size() - at;
  std::memcpy(bomb.data() + entry + 16, &at, 8);
  std::memcpy(bomb.data() + entry + 24, &size, 8);
  const std::uint64_t limit = ((std::uint64_t{256} << 20) + 64 * bomb.size()) >> 20;
  EXPECT_EQ(read_error(bomb), "reading the layer would take more than " + std::to_string(limit) + " MiB for a file of " +
                                  std::to_string(bomb.size()) + " bytes");
}

TEST(CrateWriter, TextsWithNulAndBrokenPathsAreRefusedAsValues) {
  // The token table is NUL-separated, so a text holding a NUL is refused
  // rather than written; a path no crate can hold is an error, not an
  // exception, whatever its last character.
  Layer nul = small_layer();
  nul.find("/A.x")->set("default", Value::text(Kind::String, std::string("a\0b", 3)));
  auto r = write_crate(nul);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "usdc write: the text \"a\\0b\" holds a NUL byte");
  for (const char* path : {"/A}", "/A{", "/A.x]", "/A[/B]"}) {
    SCOPED_TRACE(path);
    Layer l = small_layer();
    l.create_spec(path, SpecType::Prim);
    auto w = write_crate(l);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().message(), std::string("usdc write: invalid path <") + path + ">");
  }
}

TEST(UsdaReader, NulBytesAndBrokenUtf8NamesAreRefused) {
  // A NUL cannot reach a token through the text form, escaped or raw; a
  // prim name must be whole UTF-8 (accented names read).
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"#usda 1.0\ndef \"A\" {\n  string s = \"a\\0b\"\n}\n", "usda parse: line 3, column 14: a string holds a NUL byte"},
      {"#usda 1.0\ndef \"A\" {\n  token t = \"a\\x00\"\n}\n", "usda parse: line 3, column 13: a string holds a NUL byte"},
      {std::string("#usda 1.0\ndef \"A\" {\n  rel r = </A/") + '\0' + ">\n}\n",
       "usda parse: line 3, column 15: NUL byte"},
      {"#usda 1.0\ndef \"A\xff\" {\n}\n", "usda parse: line 2, column 5: invalid prim name \"A\xff\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_usda(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_TRUE(read_usda("#usda 1.0\ndef \"Caf\xc3\xa9\" {\n}\n").has_value());
}

}  // namespace layer_test_file

namespace layer_test_file {

TEST(UsdaWriter, FieldsOfAnotherKindReadAsAbsent) {
  // A layer made in memory may still give a well-known field another kind:
  // the writer reads such a field as absent instead of as the payload of
  // another kind (the sanitizers check the accessors), and a number past a
  // value's end reads as 0.
  Layer l = small_layer();
  l.find("/")->set("subLayers", Value::dictionary({}));
  l.find("/")->set("comment", token_list_op({"c"}));
  l.find("/A")->set("typeName", token_list_op({"Xform"}));
  l.find("/A")->set("primChildren", Value::layer_offsets({{1, 2}}));
  l.find("/A.x")->set("custom", Value::numeric(Kind::Double, true, {}));
  const std::string text = write_usda(l);
  EXPECT_NE(text.find("def \"A\""), std::string::npos) << text;
  EXPECT_TRUE(token_list_op({"a"}).text_items().empty());
  EXPECT_TRUE(Value::token("a").dict().items.empty());
  EXPECT_TRUE(Value::dictionary({}).samples().empty());
  EXPECT_EQ(Value::of_int(7).number_at(1), 0.0);
  EXPECT_EQ(Value::of_doubles(Kind::Vec3d, std::vector<double>{1, 2, 3}, false).number_at(2), 3.0);
}

}  // namespace layer_test_file
