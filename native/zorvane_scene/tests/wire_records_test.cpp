// Confirms the pose, frame, name-and-pose and geometry records: their
// readers on the text and buffered paths with every failure text, their
// writers, their schema definitions, and the conversions to and from the
// model's rigid transforms and geometry.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "zorvane_base/json/schema.hpp"
#include "zorvane_scene/tests/wire_test_support.hpp"
#include "zorvane_scene/wire/geometry_msg.hpp"
#include "zorvane_scene/wire/pose_msg.hpp"

using namespace zorvane_scene::wire;
namespace json = zorvane_base::json;

using wire_test::Case;
using wire_test::read_both;
using wire_test::run_cases;

// Each case gives a name, the input, the expected text of the first read path, and, where not
// null, a differing text for the second path; with a surplus array element one path stops at
// "trailing characters" while the other counts three elements against two.
TEST(PoseMsg, ReadsBothFormsAndRefusesWithTheRecordTexts) {
  // With `{}` the reader names `position` before `quaternion`, so missing fields are reported in
  // member order. The array form holds the same two members by position, each inner array being x,
  // y, z and x, y, z, w.
  run_cases<PoseMsg>({
      {"members in order", R"({"position":[1,2,3],"quaternion":[0,0,0,1]})", "ok", nullptr},
      {"members reversed, extra key", R"({"comment":"x","quaternion":[0,0,0,1],"position":[1,2,3]})", "ok", nullptr},
      {"array form", R"([[1,2,3],[0,0,0,1]])", "ok", nullptr},
      {"position missing first", R"({})", "missing field `position`", nullptr},
      {"quaternion missing", R"({"position":[1,2,3]})", "missing field `quaternion`", nullptr},
      {"duplicate", R"({"position":[1,2,3],"position":[1,2,3]})", "duplicate field `position`", nullptr},
      {"array too short", R"([[1,2,3]])", "invalid length 1, expected struct PoseMsg with 2 elements", nullptr},
      {"array empty", R"([])", "invalid length 0, expected struct PoseMsg with 2 elements", nullptr},
      {"array surplus", R"([[1,2,3],[0,0,0,1],5])", "trailing characters", "invalid length 3, expected 2 elements in sequence"},
      {"a string", R"("pose")", "invalid type: string \"pose\", expected struct PoseMsg", nullptr},
      {"a number", R"(3)", "invalid type: integer `3`, expected struct PoseMsg", nullptr},
      {"position short", R"({"position":[1,2],"quaternion":[0,0,0,1]})", "invalid length 2, expected an array of length 3",
       nullptr},
      {"quaternion short", R"({"position":[1,2,3],"quaternion":[0,0,1]})",
       "invalid length 3, expected an array of length 4", nullptr},
      {"position with four numbers", R"({"position":[1,2,3,4],"quaternion":[0,0,0,1]})", "trailing characters",
       "invalid length 4, expected 3 elements in sequence"},
      {"element null", R"({"position":[1,null,3],"quaternion":[0,0,0,1]})", "invalid type: null, expected f64", nullptr},
      {"element string", R"({"position":[1,2,3],"quaternion":[0,0,"w",1]})",
       "invalid type: string \"w\", expected f64", nullptr},
  });
  // Members arrive quaternion first with an unknown key `zz` between them; the unknown key is
  // skipped and both members land in their fields.
  auto p = json::from_text<PoseMsg>(R"({"quaternion":[0,0,0,-1],"zz":1,"position":[1,-2,3]})");
  ASSERT_TRUE(p);
  // Reading keeps a negative w as given; no normalising or sign flip happens on the record itself.
  EXPECT_EQ(p->quaternion[3], -1.0);
  // Whole numbers come back with a point; position is written first.
  EXPECT_EQ(json::to_compact(*p), R"({"position":[1.0,-2.0,3.0],"quaternion":[0.0,0.0,0.0,-1.0]})");
  // The pretty writer indents by two spaces, puts a space after each colon and gives every array
  // element its own line.
  EXPECT_EQ(json::to_pretty(*p),
            "{\n  \"position\": [\n    1.0,\n    -2.0,\n    3.0\n  ],\n  \"quaternion\": [\n    0.0,\n    0.0,\n"
            "    0.0,\n    -1.0\n  ]\n}");
}

// FrameMsg is a name and a pose, in that order in the array form; the nested pose may itself use
// either form, as the second case shows.
TEST(FrameMsg, ReadsAndRefuses) {
  // `{}` reports `name` first because it precedes `pose`, and a non-string name is refused with
  // the string expectation.
  run_cases<FrameMsg>({
      {"object", R"({"pose":{"position":[0,0,0],"quaternion":[0,0,0,1]},"name":"f"})", "ok", nullptr},
      {"array form", R"(["f",[[0,0,0],[0,0,0,1]]])", "ok", nullptr},
      {"name missing before pose", R"({})", "missing field `name`", nullptr},
      {"name not a string", R"({"name":1,"pose":[[0,0,0],[0,0,0,1]]})", "invalid type: integer `1`, expected a string",
       nullptr},
      {"array too short", R"(["f"])", "invalid length 1, expected struct FrameMsg with 2 elements", nullptr},
      {"a list", R"(true)", "invalid type: boolean `true`, expected struct FrameMsg", nullptr},
  });
}

// Unlike FrameMsg, each entry here is a fixed two-element tuple of name and pose: an object with
// `name` and `pose` keys is refused as a map, and a pair of three elements fails on both paths.
TEST(NamedPoseList, PairsAreTwoElementArrays) {
  // The pose inside a pair still takes either the object or the array form, as the two entries of
  // the first case show.
  run_cases<NamedPoseList>({
      {"pairs", R"([["a",{"position":[0,0,0],"quaternion":[0,0,0,1]}],["b",[[1,1,1],[0,0,0,1]]]])", "ok", nullptr},
      {"pair as object", R"([{"name":"a","pose":[[0,0,0],[0,0,0,1]]}])", "invalid type: map, expected a tuple of size 2",
       nullptr},
      {"pair too short", R"([["a"]])", "invalid length 1, expected a tuple of size 2", nullptr},
      {"pair of three", R"([["a",[[0,0,0],[0,0,0,1]],1]])", "trailing characters",
       "invalid length 3, expected 2 elements in sequence"},
      {"list not an array", R"({"a":1})", "invalid type: map, expected a sequence", nullptr},
      {"list null", R"(null)", "invalid type: null, expected a sequence", nullptr},
  });
}

TEST(PoseMsg, ConversionsCopyOutAndNormaliseIn) {
  // `q` is the quaternion put into the record and `unit` the x, y, z, w that the model pose must
  // hold after `pose_from_msg`.
  struct QCase {
    const char* name;
    std::array<double, 4> q;
    std::array<double, 4> unit;
  };
  const double nan = std::nan("");
  // A quaternion of norm two is scaled to unit length, so (0, 0, 0, 2) becomes (0, 0, 0, 1); a
  // zero norm, a norm as small as 1e-10 and a NaN entry all fall back to the identity, and a
  // negated w stays negated.
  const QCase cases[] = {
      {"zeros", {0, 0, 0, 0}, {0, 0, 0, 1}},
      {"norm two", {0, 0, 0, 2}, {0, 0, 0, 1}},
      {"norm two tilted", {0, 2, 0, 0}, {0, 1, 0, 0}},
      {"norm 1e-10", {1e-10, 0, 0, 0}, {0, 0, 0, 1}},
      {"not a number", {nan, 0, 0, 1}, {0, 0, 0, 1}},
      {"negated", {0, 0, 0, -1}, {0, 0, 0, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the same position so that only the rotation differs between them.
    const auto X = pose_from_msg(PoseMsg{{1, 2, 3}, c.q});
    EXPECT_EQ(X.quat_xyzw(), c.unit);
    // The position passes through the conversion unchanged whatever happens to the quaternion.
    EXPECT_EQ(X.xyz(), (std::array<double, 3>{1, 2, 3}));
  }
  // Out of the model exactly as stored: no normalising, no sign change.
  zorvane_base::Pose X;
  // Written w, x, y, z this is w = -0.5, x = 0.5, y = -0.5, z = 0.5.
  X.rotation = Eigen::Quaterniond(-0.5, 0.5, -0.5, 0.5);  // w first
  X.translation = {0.1, 0.2, 0.3};
  const PoseMsg m = pose_msg(X);
  // The record stores x, y, z, w, so the same rotation reads (0.5, -0.5, 0.5, -0.5) here, with the
  // negative w kept.
  EXPECT_EQ(m.quaternion, (std::array<double, 4>{0.5, -0.5, 0.5, -0.5}));
  EXPECT_EQ(m.position, (std::array<double, 3>{0.1, 0.2, 0.3}));
  // Writing compact and reading back yields a record equal to the one written, decimal
  // translations such as 0.1 included.
  auto back = json::from_text<PoseMsg>(json::to_compact(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

// The compact writer does not fail on NaN; it writes null, and the reader then refuses that null
// because it expects a number.
TEST(PoseMsg, NonFiniteIsWrittenNullAndRefusedOnReading) {
  PoseMsg m{{1, std::nan(""), 3}, {0, 0, 0, 1}};
  const std::string text = json::to_compact(m);
  // Only the NaN slot becomes null; the finite neighbours keep their `.0` form.
  EXPECT_EQ(text, R"({"position":[1.0,null,3.0],"quaternion":[0.0,0.0,0.0,1.0]})");
  auto back = json::from_text<PoseMsg>(text);
  ASSERT_FALSE(back);
  // Column 21 is the last letter of `null`: the brace is column 1, `"position"` columns 2 to 11,
  // the colon 12, the bracket 13, `1.0` columns 14 to 16, the comma 17 and `null` columns 18 to
  // 21.
  EXPECT_EQ(back.error().message(), "invalid type: null, expected f64 at line 1 column 21");
  // The project writer's strict form names the field instead.
  EXPECT_EQ(json::to_pretty_strict(m).error().message(), "field `position[1]` holds NaN, which JSON cannot represent");
}

// In the object form `kind` selects the variant and may come anywhere; in the array form the tag
// comes first and the variant's fields follow in order, a cylinder being radius then length.
TEST(GeometryMsg, ReadsTagsAndFieldsWithTheUnionTexts) {
  // Tags match only in lower case, keys a variant does not use (a `size` on a sphere) are skipped,
  // and sizes are not range-checked while reading. An integer tag is refused on the text path but
  // read as a variant index on the other: 2 picks `sphere`, while 7 lies past the four kinds.
  run_cases<GeometryMsg>({
      {"box, kind last", R"({"size":[1,2,3],"kind":"box"})", "ok", nullptr},
      {"box array form", R"(["box",[1,2,3]])", "ok", nullptr},
      {"cylinder array form", R"(["cylinder",0.5,2])", "ok", nullptr},
      {"sphere with a further size", R"({"kind":"sphere","radius":1,"size":[1,2,3]})", "ok", nullptr},
      {"negative radius passes", R"({"kind":"cylinder","radius":-1,"length":2})", "ok", nullptr},
      {"integer tag", R"({"kind":2,"radius":1})", "invalid type: integer `2`, expected variant identifier", "ok"},
      {"integer tag past the kinds", R"({"kind":7,"radius":1})", "invalid type: integer `7`, expected variant identifier",
       "invalid value: integer `7`, expected variant index 0 <= i < 4"},
      {"tag with a capital", R"({"kind":"Box","size":[1,2,3]})",
       "unknown variant `Box`, expected one of `box`, `cylinder`, `sphere`, `mesh`", nullptr},
      {"no tag", R"({"size":[1,2,3]})", "missing field `kind`", nullptr},
      {"empty array", R"([])", "missing field `kind`", nullptr},
      {"tag twice", R"({"kind":"box","kind":"box","size":[1,2,3]})", "duplicate field `kind`", nullptr},
      {"neither object nor array", R"("box")", "invalid type: string \"box\", expected internally tagged enum GeometryMsg",
       nullptr},
      {"mesh without ext", R"({"kind":"mesh","url":"a.stl","scale":[1,1,1]})", "missing field `ext`", nullptr},
      {"mesh without anything", R"({"kind":"mesh"})", "missing field `url`", nullptr},
      {"cylinder without length", R"({"kind":"cylinder","radius":1})", "missing field `length`", nullptr},
      {"member twice", R"({"kind":"sphere","radius":1,"radius":1})", "duplicate field `radius`", nullptr},
      {"box array short", R"(["box"])", "invalid length 0, expected struct variant GeometryMsg::Box with 1 element", nullptr},
      {"cylinder array short", R"(["cylinder",1])",
       "invalid length 1, expected struct variant GeometryMsg::Cylinder with 2 elements", nullptr},
      {"sphere array short", R"(["sphere"])",
       "invalid length 0, expected struct variant GeometryMsg::Sphere with 1 element", nullptr},
      {"mesh array short", R"(["mesh","a","stl"])",
       "invalid length 2, expected struct variant GeometryMsg::Mesh with 3 elements", nullptr},
      {"sphere array surplus", R"(["sphere",1,2])", "invalid length 2, expected 1 element in sequence", nullptr},
      {"size of four", R"({"kind":"box","size":[1,2,3,4]})", "invalid length 4, expected 3 elements in sequence", nullptr},
      {"size of two", R"({"kind":"box","size":[1,2]})", "invalid length 2, expected an array of length 3", nullptr},
      {"radius a string", R"({"kind":"sphere","radius":"1"})", "invalid type: string \"1\", expected f64", nullptr},
      {"url a number", R"({"kind":"mesh","url":1,"ext":"","scale":[1,1,1]})",
       "invalid type: integer `1`, expected a string", nullptr},
  });
  // Read with `kind` last, the box is written with `kind` first and each size as a decimal.
  auto g = json::from_text<GeometryMsg>(R"({"size":[1,2,3],"kind":"box"})");
  ASSERT_TRUE(g);
  EXPECT_EQ(json::to_compact(*g), R"({"kind":"box","size":[1.0,2.0,3.0]})");
  // A mesh in array form is tag, url, ext and scale; an empty `ext` is kept and written back as an
  // empty string.
  auto m = json::from_text<GeometryMsg>(R"(["mesh","/meshes/0","",[1,1,2]])");
  ASSERT_TRUE(m);
  EXPECT_EQ(json::to_compact(*m), R"({"kind":"mesh","url":"/meshes/0","ext":"","scale":[1.0,1.0,2.0]})");
}

// The four model shapes are converted to records and back, checking both the exact compact text
// and that each round trip returns the same kind of shape.
TEST(GeometryMsg, ConversionsMirrorTheModel) {
  const zorvane_model::Geometry shapes[] = {
      zorvane_model::Box{Eigen::Vector3d(1, 2, 3)},
      zorvane_model::Cylinder{0.5, 2},
      zorvane_model::Sphere{0.25},
      zorvane_model::Mesh{"/data/Part.STL", Eigen::Vector3d(1, 1, 0.001)},
  };
  std::vector<std::string> asked;
  // The mesh callback records every path it is handed and answers with a fixed url and extension,
  // so the test can check which shapes consult it.
  const MeshUrlFn url = [&](const std::string& path) {
    asked.push_back(path);
    return std::make_pair(std::string("/meshes/0"), std::string("stl"));
  };
  const char* texts[] = {
      R"({"kind":"box","size":[1.0,2.0,3.0]})",
      R"({"kind":"cylinder","radius":0.5,"length":2.0})",
      R"({"kind":"sphere","radius":0.25})",
      R"({"kind":"mesh","url":"/meshes/0","ext":"stl","scale":[1.0,1.0,0.001]})",
  };
  // Each shape is paired by position with its expected text, so `shapes` and `texts` must stay in
  // the same order.
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(texts[i]);
    const GeometryMsg msg = geometry_msg(shapes[i], url);
    EXPECT_EQ(json::to_compact(msg), texts[i]);
    const auto back = geometry_from_msg(msg);
    ASSERT_TRUE(back);
    // Only the variant index is compared; the box, cylinder and sphere values themselves are
    // checked through the written text above.
    EXPECT_EQ(back->index(), shapes[i].index());
  }
  // Only the mesh consults the callback, once, with its model path.
  EXPECT_EQ(asked, std::vector<std::string>{"/data/Part.STL"});
  // From a record, the mesh url becomes the model path as written and the scale is copied
  // component by component.
  const auto mesh = std::get<zorvane_model::Mesh>(*geometry_from_msg(GeometryMsg::Mesh{"a/b.obj", "obj", {2, 3, 4}}));
  EXPECT_EQ(mesh.path, "a/b.obj");
  EXPECT_EQ(mesh.scale, Eigen::Vector3d(2, 3, 4));
}

TEST(WireGeometry, SizesThatNoCollisionShapeTakesAreRefusedOnConversion) {
  // The reader passes any number; the conversion into the scene refuses a
  // negative (or negatively signed zero) size before a shape is built.
  struct Case {
    const char* name;
    GeometryMsg msg;
    const char* message;
  };
  const double nan = std::nan("");
  // The refusal texts print NaN as `NaN`, infinity as `inf` and a negatively signed zero as `-0`,
  // and give both cylinder values even when only one is out of range.
  const Case cases[] = {
      {"negative box edge", GeometryMsg::Box{{1, -2, 3}}, "box size (1, -2, 3) must be finite and not negative"},
      {"box edge not a number", GeometryMsg::Box{{1, 2, nan}}, "box size (1, 2, NaN) must be finite and not negative"},
      {"negative cylinder radius", GeometryMsg::Cylinder{-0.5, 2},
       "cylinder radius -0.5 and length 2 must be finite and not negative"},
      {"negative zero cylinder length", GeometryMsg::Cylinder{0.5, -0.0},
       "cylinder radius 0.5 and length -0 must be finite and not negative"},
      {"infinite sphere", GeometryMsg::Sphere{INFINITY}, "sphere radius inf must be finite and not negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = geometry_from_msg(c.msg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Zero itself is accepted for every size, so the lower bound is inclusive.
  EXPECT_TRUE(geometry_from_msg(GeometryMsg::Cylinder{0, 0}));
  EXPECT_TRUE(geometry_from_msg(GeometryMsg::Box{{0, 0, 0}}));
}

// The generator collects a named definition for each record type it meets, and the test compares
// each definition's full text.
TEST(WireSchema, DefinitionsOfThePoseFrameAndGeometryRecords) {
  json::SchemaGenerator g;
  g.subschema_for<FrameMsg>();
  g.subschema_for<GeometryMsg>();
  // Asking for FrameMsg also defines PoseMsg, which it refers to by `$ref`, so two requests yield
  // three definitions.
  ASSERT_EQ(g.definitions().size(), 3u);
  // Each definition goes through `write_schema`, is parsed again and rewritten compact, so the
  // comparisons below are on single-line text.
  auto text = [&](const char* name) { return json::to_compact(*json::parse(json::write_schema(g.definitions().at(name)))); };
  const std::string number_array3 = R"({"type":"array","items":{"type":"number","format":"double"},"maxItems":3,"minItems":3})";
  EXPECT_EQ(text("PoseMsg"),
            R"({"description":"Position + quaternion (x, y, z, w), in meters / world frame unless noted.","type":"object","properties":{"position":)" +
                number_array3 +
                R"(,"quaternion":{"type":"array","items":{"type":"number","format":"double"},"maxItems":4,"minItems":4}},"required":["position","quaternion"]})");
  EXPECT_EQ(text("FrameMsg"),
            R"({"description":"A named world-frame pose (mount point / teach reference).","type":"object","properties":{"name":{"type":"string"},"pose":{"$ref":"#/$defs/PoseMsg"}},"required":["name","pose"]})");
  const std::string dbl = R"({"type":"number","format":"double"})";
  // GeometryMsg is a `oneOf` with one object per kind, each pinning `kind` with `const`. Within
  // each alternative the properties appear alphabetically (`length` before `radius`; `ext`,
  // `kind`, `scale`, `url`), while `required` keeps member order.
  EXPECT_EQ(text("GeometryMsg"),
            R"({"oneOf":[{"type":"object","properties":{"kind":{"type":"string","const":"box"},"size":)" + number_array3 +
                R"(},"required":["kind","size"]},{"type":"object","properties":{"kind":{"type":"string","const":"cylinder"},"length":)" +
                dbl + R"(,"radius":)" + dbl +
                R"(},"required":["kind","radius","length"]},{"type":"object","properties":{"kind":{"type":"string","const":"sphere"},"radius":)" +
                dbl +
                R"(},"required":["kind","radius"]},{"type":"object","properties":{"ext":{"description":"Lower-case file extension so the client can pick a loader.","type":"string"},"kind":{"type":"string","const":"mesh"},"scale":)" +
                number_array3 +
                R"(,"url":{"description":"URL the studio can fetch the mesh from (e.g. `/meshes/0`).","type":"string"}},"required":["kind","url","ext","scale"]}]})");
}
