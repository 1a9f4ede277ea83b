// The USD export: names and layout, the driver's checks and authored
// layout, mesh layers, the writers' extension rules and side files, and the
// simulation checks.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>

#include "test_support/temp_dir.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_usd/layer/crate.hpp"
#include "zorvane_usd/layer/usda.hpp"
#include "zorvane_usd/stage_export/stage_export.hpp"

namespace stage_export_test_file {

using namespace zorvane_usd;
using namespace zorvane_usd::stage_export;
using zorvane_base::Pose;

// Exercises the USD stage export from name planning through written files. Each test builds its
// input from small helpers: box objects, inline URDF robots and meshes written into a TempDir. It
// then calls export_stage, export_simulation, write_animation or write_exported and reads the
// authored fields back from the resulting Layer by prim or property path. Lookups go through
// field, which yields null when the spec or the field is missing, so EXPECT_FALSE on it checks
// that nothing was authored. Failures are matched on their exact message text, and writing tests
// check afterwards that a refused write left no file or folder behind.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Null when the path has no spec or the spec lacks the field, so callers both dereference it for
// values and test its truth as an existence check.
const Value* field(const Layer& l, std::string_view path, std::string_view name) {
  const Spec* s = l.find(path);
  return s ? s->field(name) : nullptr;
}

// A fixed-pose object with a 2 × 1 × 0.5 box; tests then override pose, geometry, visibility or
// physics, and later checks rely on these edges, such as the x scale of 2.
ObjectSpec box(std::string name, Pose pose = {}) {
  ObjectSpec o;
  o.name = std::move(name);
  o.pose = PoseTrack::fixed(pose);
  o.geometry = zorvane_model::Box{Eigen::Vector3d(2, 1, 0.5)};
  return o;
}

TEST(ExportNames, SanitizeUniqueAndSegments) {
  // Prim names from free text, and the mended uniqueness rule that never
  // hands a name out twice.
  const std::pair<const char*, const char*> cases[] = {
      {"", "_"}, {"arm", "arm"}, {"2nd arm", "_2nd_arm"}, {"-x", "__x"}, {"tool.stl", "tool_stl"},
      {"\xC3\x9cnit", "__nit"}, {"_a", "_a"}, {"a\xC3\xBC", "a_"}, {"a//b", "a__b"},
  };
  // The cases show the rules: a leading character that is not a letter or underscore gets an
  // underscore prefix ("2nd arm" → "_2nd_arm", "-x" → "_" + "_x"), other invalid characters become
  // one underscore each, a multi-byte character counts as one ("a" plus one such character →
  // "a_"), and an empty name becomes "_".
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(sanitize_name(in), out);
  }
  ChildNames names;
  std::vector<std::string> got;
  // The second "a" gets "a_2"; the literal "a_2" then clashes and becomes "a_2_2"; the third "a"
  // skips the taken "a_2" and gets "a_3".
  for (const char* n : {"a", "a", "a_2", "a"}) got.push_back(unique_child(names, n));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "a_2", "a_2_2", "a_3"}));
  ChildNames reserved;
  // A reserved name counts as taken even though no child asked for it first.
  reserved.reserve("Env");
  EXPECT_EQ(unique_child(reserved, "Env"), "Env_2");
  // Empty segments are dropped and, when none remain, the single segment "object" is used; kept
  // segments are sanitised, so "1" becomes "_1".
  EXPECT_EQ(env_segments(""), std::vector<std::string>{"object"});
  EXPECT_EQ(env_segments("///"), std::vector<std::string>{"object"});
  EXPECT_EQ(env_segments("a b/1"), (std::vector<std::string>{"a_b", "_1"}));
}

TEST(ExportNames, EnvironmentLayout) {
  // Groups, duplicate names, shallow units first with flattening, and
  // objects of a unit nested under it.
  std::vector<ObjectSpec> objs{box("table"), box("table/lamp"), box("box"), box("box")};
  // With no simulation spec there are no units, so the layout follows the slash-separated names
  // alone.
  EnvLayout l = plan_env_layout(objs, nullptr);
  // "table" has a child, so it becomes a group and its own geometry moves to a geom child; the
  // second "box" is renamed "box_2". The lamp has no child and so no separate geom path.
  EXPECT_EQ(l.object_paths, (std::vector<std::string>{"/World/Env/table", "/World/Env/table/lamp", "/World/Env/box",
                                                      "/World/Env/box_2"}));
  EXPECT_EQ(l.geom_paths[0], "/World/Env/table/geom");
  EXPECT_FALSE(l.geom_paths[1]);

  SimulationSpec sim;
  // Unit 0's name has a slash but is flattened to one segment; objects 0 and 1 are assigned to
  // unit 1, object 2 to no unit.
  sim.units.resize(2);
  sim.units[0].name = "cart/tray";
  sim.units[1].name = "cart";
  std::vector<ObjectSpec> units_objs{box("cart"), box("lid"), box("bin")};
  sim.object_units = {{1, false}, {1, false}, {std::nullopt, false}};
  l = plan_env_layout(units_objs, &sim);
  // unit_paths follow unit index order. Object "cart" takes its unit's own prim, "lid" nests under
  // it, and the unitless "bin" stays directly under /World/Env.
  EXPECT_EQ(l.unit_paths, (std::vector<std::string>{"/World/Env/cart_tray", "/World/Env/cart"}));
  EXPECT_EQ(l.object_paths, (std::vector<std::string>{"/World/Env/cart", "/World/Env/cart/lid", "/World/Env/bin"}));
  // Sharing the unit's prim, object "cart" keeps its geometry on a geom child.
  EXPECT_EQ(l.geom_paths[0], "/World/Env/cart/geom");
}

TEST(ExportStage, InputChecksInOrder) {
  // The checks, first failure wins, with their texts; the bound on frames ×
  // posed prims before any frame's poses are looked at.
  std::vector<double> none, one{0.0}, five{0, 1, 2, 3, 4}, too_many(4'000'001);
  std::vector<ObjectSpec> objs{box("box")};
  // Four samples match none of the frame counts below, so each case would also fail the per-object
  // sample check; only checks placed before it can produce the first three messages.
  objs[0].pose = PoseTrack::per_frame(std::vector<Pose>(4));
  std::vector<CameraSpec> cams(1);
  cams[0].name = "cam";
  cams[0].pose = PoseTrack::per_frame(std::vector<Pose>(2));
  struct Case {
    const char* name;
    ExportInput in;
    const char* message;
  };
  // The "poses" case would also fail on samples (4 for 4'000'001 frames), so its message shows the
  // bound is checked first; the "nothing" case carries a camera, which does not count as a robot
  // or object.
  const Case cases[] = {
      {"no frames", ExportInput{{}, none, objs, {}, {}, {}}, "invalid export input: no frames"},
      {"nothing", ExportInput{{}, one, {}, {}, cams, {}}, "invalid export input: no robots and no objects"},
      {"poses", ExportInput{{}, too_many, objs, {}, {}, {}},
       "invalid export input: 4000001 frames of 1 posed prims, 4000001 poses; at most 4000000 are exported"},
      {"object samples", ExportInput{{}, five, objs, {}, {}, {}},
       "invalid export input: object `box`: 4 samples for 5 frames"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument is frames per second, used to turn times into time codes.
    auto r = export_stage(c.in, false, nullptr, "s", 60);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // With the object now matching the five frames, the camera's two samples are the first mismatch,
  // so cameras are checked after objects.
  objs[0].pose = PoseTrack::per_frame(std::vector<Pose>(5));
  auto r = export_stage(ExportInput{{}, five, objs, {}, cams, {}}, false, nullptr, "s", 60);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid export input: camera `cam`: 2 samples for 5 frames");
}

TEST(ExportStage, ObjectsVisibilityAndMetadata) {
  // A box is a unit cube scaled to its edges; visibility is sampled only
  // where it changes; time codes are t × fps; no /World/Env without objects.
  std::vector<double> times{0, 0.5, 1.0, 1.5, 2.0};
  std::vector<ObjectSpec> objs{box("shelf"), box("shelf/box")};
  // Visible, visible, hidden, hidden, visible: the first frame and the two changes give three
  // samples.
  objs[1].visible = {true, true, false, false, true};
  std::vector<Pose> poses(5);
  // The child box moves along x by one per frame; the shelf's fixed pose is lifted to y = 1 below,
  // so the child's relative translation at frame i is (i, -1).
  for (int i = 0; i < 5; ++i) poses[i].translation.x() = i;
  objs[1].pose = PoseTrack::per_frame(poses);
  objs[0].pose.poses[0].translation.y() = 1;
  auto r = export_stage(ExportInput{{}, times, objs, {}, {}, {}}, false, nullptr, "s", 30);
  ASSERT_TRUE(r) << r.error().message();
  const Layer& l = r->layer;
  // Last time 2.0 s × 30 fps = 60.
  EXPECT_EQ(field(l, "/", "endTimeCode")->number_at(0), 60.0);
  EXPECT_EQ(field(l, "/World/Env/shelf/geom", "typeName")->text_items()[0], "Cube");
  // The box's x edge of 2 becomes the cube's x scale.
  EXPECT_EQ(field(l, "/World/Env/shelf/geom.xformOp:scale", "default")->number_at(0), 2.0);
  const auto& vis = field(l, "/World/Env/shelf/box.visibility", "timeSamples")->samples();
  ASSERT_EQ(vis.size(), 3u);
  EXPECT_EQ(vis[0].first, 0.0);
  // t = 1.0 (time code 30) is the first hidden frame; t = 1.5 is hidden too and gets no sample of
  // its own.
  EXPECT_EQ(vis[1].first, 30.0);
  EXPECT_EQ(vis[1].second.text_items()[0], "invisible");
  EXPECT_EQ(vis[2].first, 60.0);
  // The box's samples are relative to the shelf's pose.
  const auto& tr = field(l, "/World/Env/shelf/box.xformOp:translate", "timeSamples")->samples();
  ASSERT_EQ(tr.size(), 5u);
  // Frame 2: box x 2 minus shelf x 0 gives 2, box y 0 minus shelf y 1 gives -1.
  EXPECT_EQ(tr[2].second.number_at(0), 2.0);
  EXPECT_EQ(tr[2].second.number_at(1), -1.0);
  // The shelf's geometry sits at the identity under the group.
  EXPECT_EQ(field(l, "/World/Env/shelf/geom.xformOp:translate", "default")->number_at(1), 0.0);

  std::vector<CameraSpec> cams(2);
  // Two cameras share a name; the second is made unique as cam_2.
  cams[0].name = cams[1].name = "cam";
  cams[0].pose = cams[1].pose = PoseTrack::fixed({});
  cams[0].resolution = {640, 480};
  std::vector<CurveSpec> curves(1);
  curves[0].name = "c";
  // Three polylines: one with a NaN point, a single point, and a two-point line; the smallest x,
  // -1, comes from the third and the largest z, 3, from the first.
  curves[0].polylines = {{{0, 0, 0}, {1, 2, 3}, {NAN, 0, 0}}, {{5, 5, 5}}, {{-1, 0, 0}, {0, 0, 1}}};
  auto c = export_stage(ExportInput{{}, times, objs, curves, cams, {}}, false, nullptr, "s", 30);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->layer.find("/World/Cameras/cam_2"));
  EXPECT_EQ(field(c->layer, "/World/Cameras/cam.zorvane:resolution", "typeName")->text_items()[0], "int2");
  // The single-point polyline is dropped, leaving two curves; the one holding a NaN point is kept.
  EXPECT_EQ(field(c->layer, "/World/Toolpaths/c.curveVertexCounts", "default")->count(), 2u);
  // The extent is min xyz then max xyz, so indices 0, 3 and 5 are min x, max x and max z.
  const Value* ext = field(c->layer, "/World/Toolpaths/c.extent", "default");
  EXPECT_EQ(ext->number_at(0), -1.0);  // the NaN is ignored
  EXPECT_EQ(ext->number_at(3), 1.0);
  EXPECT_EQ(ext->number_at(5), 3.0);

  std::vector<ObjectSpec> none;
  std::vector<CurveSpec> only_points(1);
  only_points[0].name = "dots";
  // Only a single-point polyline, so the curve has nothing to draw.
  only_points[0].polylines = {{{0, 0, 0}}};
  std::vector<ClothSpec> cloths(2);
  cloths[0].name = "empty";
  cloths[1].name = "bad";
  // Index 3 points past the sample's three points, so the triangles and the samples do not match.
  cloths[1].triangles = {{0, 1, 3}};
  cloths[1].samples = {{0.0, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}};
  auto w = export_stage(ExportInput{{}, times, objs, only_points, {}, cloths}, false, nullptr, "s", 30);
  ASSERT_TRUE(w);
  // Skipped items are warnings, not errors: the export still succeeds, and the Toolpaths and
  // Cloths groups are made only when something goes into them.
  EXPECT_EQ(w->warnings, (std::vector<std::string>{"toolpath curve `dots` has no polyline with 2+ points; skipped",
                                                   "cloth `empty` has no samples; skipped",
                                                   "cloth `bad` has no triangles, or samples that do not match them; skipped"}));
  EXPECT_FALSE(w->layer.find("/World/Toolpaths"));
  EXPECT_FALSE(w->layer.find("/World/Cloths"));
}

TEST(ExportStage, ClothPointsAreSamplesWithADefault) {
  // More than one sample: time samples at t × fps plus a default of the first.
  std::vector<double> times{0.0};
  std::vector<ObjectSpec> objs{box("b")};
  std::vector<ClothSpec> cloths(1);
  cloths[0].name = "towel";
  cloths[0].triangles = {{0, 1, 2}};
  // Samples at 0, 0.5 and 1.0 s; the third point's z equals the time, so only the last sample
  // reaches z = 1.
  for (double t : {0.0, 0.5, 1.0}) cloths[0].samples.push_back({t, {{0, 0, 0}, {1, 0, 0}, {0, 1, static_cast<float>(t)}}});
  auto r = export_stage(ExportInput{{}, times, objs, {}, {}, cloths}, false, nullptr, "s", 30);
  ASSERT_TRUE(r);
  const Value* samples = field(r->layer, "/World/Cloths/towel.points", "timeSamples");
  ASSERT_TRUE(samples);
  // 0.5 s × 30 fps = 15.
  EXPECT_EQ(samples->samples()[1].first, 15.0);
  EXPECT_TRUE(field(r->layer, "/World/Cloths/towel.points", "default"));
  // Max z of 1 is reached only by the last sample, so the extent spans every sample, not just the
  // first one used as the default.
  EXPECT_EQ(field(r->layer, "/World/Cloths/towel.extent", "default")->number_at(5), 1.0);
}

// An empty vector when absent, which lets EXPECT_EQ compare directly without a null dereference.
std::vector<std::string> tokens_of(const Layer& l, std::string_view path, std::string_view name) {
  const Value* v = field(l, path, name);
  return v ? v->text_items() : std::vector<std::string>{};
}

TEST(ExportStage, MissingStagesWriteNothing) {
  // A visual asset or a robot whose stage does not open ends the export
  // before anything is written; a cylinder's extent is its half height.
  zorvane_test::TempDir dir;
  std::vector<double> one{0.0};
  std::vector<ObjectSpec> objs{box("tote")};
  // A path in the temp folder that is never created.
  const std::string missing = (dir.path() / "a.usd").string();
  objs[0].visual = zorvane_model::VisualAsset{missing, "/A", {}, false};
  // The failing asset stage is reported before the output file is written.
  auto r = write_animation(dir.path() / "v.usda", ExportInput{{}, one, objs, {}, {}, {}}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "robot stage export: failed to open USD stage `" + missing + "`: no file at `" + missing + "`");
  auto model = zorvane_model::RobotModel::from_urdf_str(
      "<robot name=\"r\"><link name=\"a\"><visual><geometry><cylinder radius=\"0.1\" length=\"0.4\"/></geometry>"
      "</visual></link></robot>");
  ASSERT_TRUE(model);
  auto from_usd = *model;
  // Marking the source as a USD stage makes the export open robot.usd, which it fails to do.
  from_usd.source = zorvane_model::RobotSource::Usd{"robot.usd", "/robot"};
  // One frame with one link pose and no joint positions.
  std::vector<RobotAnimation> robots{{"arm", std::make_shared<const zorvane_model::RobotModel>(from_usd), {{Pose{}}}, std::nullopt}};
  r = write_animation(dir.path() / "r.usda", ExportInput{robots, one, {}, {}, {}, {}}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to open robot stage `robot.usd`: ")) << r.error().message();
  // Neither failed write left a file or folder behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  robots[0].model = std::make_shared<const zorvane_model::RobotModel>(*model);
  // "Env" is held by the environment group, so this robot is placed at /World/Env_2.
  robots[0].name = "Env";
  auto ok = export_stage(ExportInput{robots, one, {}, {}, {}, {}}, false, nullptr, "s", 60);
  ASSERT_TRUE(ok);
  const Value* ext = field(ok->layer, "/World/Env_2/a/Visual_0.extent", "default");
  ASSERT_TRUE(ext);
  // Length 0.4 gives a z range of ±0.2; index 3 is max x, the 0.1 radius.
  EXPECT_EQ(ext->number_at(2), -0.2f);
  EXPECT_EQ(ext->number_at(3), 0.1f);
}

TEST(ExportStage, LinkMeshesThatCannotBeReadAreLeftOutAndNamed) {
  // A mesh no reader takes, or a file that is gone, leaves its shape out
  // of the stage, not the whole export: a link drawn by nothing is named as
  // left out, a shape left out beside drawn ones is named as that shape;
  // a simulation stage gives such a link no collider (and no collider of
  // shapes that were never drawn).
  zorvane_test::TempDir dir;
  // The .dae file is in a format the readers do not take; gone.stl is never written.
  const std::string dae = (dir.path() / "a.dae").string(), gone = (dir.path() / "gone.stl").string();
  auto model = zorvane_model::RobotModel::from_urdf_str(
      "<robot name=\"r\"><link name=\"a\"><visual><geometry><mesh filename=\"" + dae +
      "\"/></geometry></visual></link>"
      "<link name=\"b\"><visual><geometry><mesh filename=\"" + gone + "\"/></geometry></visual></link>"
      "<link name=\"c\"><visual><geometry><box size=\"1 1 1\"/></geometry></visual>"
      "<visual><geometry><mesh filename=\"" + gone + "\"/></geometry></visual>"
      "<collision><geometry><mesh filename=\"" + gone + "\"/></geometry></collision></link>"
      "<joint name=\"j\" type=\"fixed\"><parent link=\"a\"/><child link=\"b\"/></joint>"
      "<joint name=\"k\" type=\"fixed\"><parent link=\"b\"/><child link=\"c\"/></joint></robot>");
  ASSERT_TRUE(model) << model.error().message();
  std::vector<double> one{0.0};
  // One frame with poses for the three links a, b and c.
  std::vector<RobotAnimation> robots{
      {"r", std::make_shared<const zorvane_model::RobotModel>(*model), {std::vector<Pose>(3)}, std::nullopt}};
  // The shared reason for the two shapes that use the missing file.
  const std::string why = "mesh `" + gone + "`: failed to read `" + gone + "`: No such file or directory (os error 2)";
  const std::vector<std::string> expected{
      "link `a` is left out: its visual mesh `" + dae +
          "` is in a format the export cannot read, and it has no collision geometry",
      "link `b` is left out: its visual geometry cannot be read (" + why + ")",
      "link `c`: " + why + "; that shape is left out"};
  // Warnings and left-out prims match in both modes, and no side layer is made since no mesh was
  // read.
  for (const bool inline_meshes : {true, false}) {
    // The second argument is the negation of inline mode.
    auto r = export_stage(ExportInput{robots, one, {}, {}, {}, {}}, !inline_meshes, nullptr, "s", 60);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->warnings, expected);
    // The link prim itself is still authored when all its shapes are left out.
    EXPECT_TRUE(r->layer.find("/World/r/a"));
    EXPECT_FALSE(r->layer.find("/World/r/a/Visual_0"));
    EXPECT_FALSE(r->layer.find("/World/r/b/Visual_0"));
    EXPECT_TRUE(r->layer.find("/World/r/c/Visual_0"));
    EXPECT_FALSE(r->layer.find("/World/r/c/Visual_1"));
    EXPECT_TRUE(r->mesh_layers.empty());
  }
  SimulationSpec sim;
  // One articulation and one ride, lining up with the single robot.
  sim.articulations.emplace_back(ArticulationSpec{});
  sim.rides.emplace_back();
  auto r = export_simulation(ExportInput{robots, one, {}, {}, {}, {}}, sim, "s");
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> with_colliders = expected;
  // Link c's collision mesh is the same missing file, read only for the simulation stage, which
  // adds a fourth warning.
  with_colliders.push_back("link `c`: " + why + "; that collision shape is left out");
  EXPECT_EQ(r->warnings, with_colliders);
  EXPECT_FALSE(r->layer.find("/World/r/c/Collision_0"));
  EXPECT_FALSE(r->layer.find("/World/r/a/Visual_0"));
}

TEST(ExportMeshLayers, OneLayerPerFileAndScaleAndTheColourRules) {
  // Side layers are shared per (file, scale bits), named from the first
  // caller's sanitised name; face colours stay in the side layer unless the
  // caller gives a colour; inline mode never makes a layer.
  zorvane_test::TempDir dir;
  // A one-facet ASCII STL whose points span (-0.5, -0.5, -0.5) to (1, 2, 3).
  const auto stl = dir.write("cube.stl",
                             "solid c\nfacet normal 0 0 1\nouter loop\nvertex -0.5 -0.5 -0.5\nvertex 0.5 0.5 0.5\n"
                             "vertex 1 2 3\nendloop\nendfacet\nendsolid c\n");
  const std::string obj = std::string(ZORVANE_FIXTURES_DIR) + "/mesh/l_block.obj";
  LayerBuilder b;
  // Side-layer mode with "pick" as the stem of the assets folder.
  MeshLayers layers("pick", false);
  const std::array<double, 3> one{1, 1, 1}, half{0.5, 0.5, 0.5};
  const PoseArg at = BuilderPose{};
  ASSERT_TRUE(layers.author(b, "/World/a", "part", stl.string(), one, at, std::nullopt));
  // Same file and scale as /World/a, so it reuses the "part" layer even though its own name is
  // "other".
  ASSERT_TRUE(layers.author(b, "/World/b", "other", stl.string(), one, at, std::nullopt));
  // The same file at half scale is a different key; "part" is taken, so this layer becomes
  // "part_2".
  ASSERT_TRUE(layers.author(b, "/World/c", "part", stl.string(), half, at, std::nullopt));
  // "my part!" sanitises to "my_part_".
  ASSERT_TRUE(layers.author(b, "/World/d", "my part!", obj, one, at, std::nullopt));
  // Same OBJ and scale as /World/d, so it shares that layer; the given colour is authored on the
  // referencing prim.
  ASSERT_TRUE(layers.author(b, "/World/e", "x", obj, one, at, Color{1, 0, 0}));
  // A failed read returns an error for this shape alone and authors no prim.
  auto missing = layers.author(b, "/World/f", "gone", (dir.path() / "gone.stl").string(), one, at, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "mesh `" + (dir.path() / "gone.stl").string() + "`: failed to read `" +
                                           (dir.path() / "gone.stl").string() +
                                           "`: No such file or directory (os error 2)");
  const Layer main = std::move(b).finish();
  EXPECT_FALSE(main.find("/World/f"));
  auto made = std::move(layers).take_layers();
  // Three keys: the STL at scale 1, the STL at half scale, the OBJ at scale 1.
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(made[0].first, "pick_assets/meshes/part.usdc");
  EXPECT_EQ(made[1].first, "pick_assets/meshes/part_2.usdc");
  EXPECT_EQ(made[2].first, "pick_assets/meshes/my_part_.usdc");
  const Value* ref = field(main, "/World/b", "references");
  ASSERT_TRUE(ref);
  // The reference is prepended, points at the side layer relative to the main layer's folder, and
  // targets its /Mesh prim.
  EXPECT_EQ(ref->list().refs[ListOp::Prepended][0].asset_path, "./pick_assets/meshes/part.usdc");
  EXPECT_EQ(ref->list().refs[ListOp::Prepended][0].prim_path, "/Mesh");
  // An STL without colour: the default colour, no interpolation.
  EXPECT_EQ(field(main, "/World/a.primvars:displayColor", "default")->number_at(0), 0.604f);
  EXPECT_FALSE(field(main, "/World/a.primvars:displayColor", "interpolation"));
  // The OBJ's face colours live in its layer; the referencing prim has none,
  // or a constant one when the caller gives a colour.
  EXPECT_FALSE(main.find("/World/d.primvars:displayColor"));
  EXPECT_EQ(tokens_of(main, "/World/e.primvars:displayColor", "interpolation"), std::vector<std::string>{"constant"});
  auto side = read_crate(made[2].second);
  ASSERT_TRUE(side);
  EXPECT_EQ(tokens_of(*side, "/Mesh.primvars:displayColor", "interpolation"), std::vector<std::string>{"uniform"});
  // Bytes 8 to 10 follow the eight-byte file tag and hold the crate version declared for side
  // layers.
  EXPECT_EQ(made[2].second.substr(8, 3), std::string("\0\x08\0", 3));
  // Scaled points and the extent of the half-size layer.
  auto scaled = read_crate(made[1].second);
  ASSERT_TRUE(scaled);
  const Value* ext = field(*scaled, "/Mesh.extent", "default");
  // Half of the STL's -0.5 minimum and 3 maximum z: -0.25 and 1.5.
  EXPECT_EQ(ext->number_at(0), -0.25);
  EXPECT_EQ(ext->number_at(5), 1.5);

  LayerBuilder inl;
  MeshLayers inline_meshes("pick", true);
  ASSERT_TRUE(inline_meshes.author(inl, "/World/o", "x", obj, one, at, Color{0, 1, 0}));
  // Inline mode writes the mesh into the main layer and hands back no side layers.
  EXPECT_TRUE(std::move(inline_meshes).take_layers().empty());
  const Layer inline_layer = std::move(inl).finish();
  // With a colour given inline, a single value is written and no interpolation token.
  EXPECT_EQ(field(inline_layer, "/World/o.primvars:displayColor", "default")->count(), 1u);
  EXPECT_FALSE(field(inline_layer, "/World/o.primvars:displayColor", "interpolation"));
}

TEST(ExportAuthoring, SurfaceOrderAndObjectPhysics) {
  // The preview surface's property order; schema lists of a body that is
  // its own collider; materials shared by exact (friction, restitution).
  LayerBuilder b;
  b.ensure_prim("/World/a", Specifier::Def, "Cube");
  b.ensure_prim("/World/b", Specifier::Def, "Mesh");
  b.ensure_prim("/World/c", Specifier::Def, "Mesh");
  // No colour is given, yet diffuseColor is still listed last in the property order checked below.
  author_surface(b, "/World/a", SurfaceSpec{0.2f, 0.7f, std::nullopt});
  MaterialRegistry materials;
  // Prim and collider path are the same, so one prim carries both the rigid-body and the collision
  // schemas.
  author_object_physics(b, "/World/a", "/World/a", PhysicsSpec{1.0, 0.5, 0.1, true}, false, materials);
  // No mass and the fifth argument true: collision only, with the mesh collision API and an
  // approximation attribute.
  author_object_physics(b, "/World/b", "/World/b", PhysicsSpec{std::nullopt, 0.5, 0.1, false}, true, materials);
  // Same as /World/b but with the fifth argument false, so no approximation is written; (0.5,
  // -0.0) is not the (0.5, 0.1) pair already registered.
  author_object_physics(b, "/World/c", "/World/c", PhysicsSpec{std::nullopt, 0.5, -0.0, false}, false, materials);
  const Layer l = std::move(b).finish();
  EXPECT_EQ(tokens_of(l, "/World/a/ZorvaneMaterial/Surface", "properties"),
            (std::vector<std::string>{"info:id", "outputs:surface", "inputs:metallic", "inputs:roughness",
                                      "inputs:diffuseColor"}));
  EXPECT_EQ(field(l, "/World/a", "apiSchemas")->list().texts[ListOp::Prepended],
            (std::vector<std::string>{"PhysicsRigidBodyAPI", "PhysicsCollisionAPI", "PhysicsMassAPI", "MaterialBindingAPI"}));
  // Kinematic mesh: convex decomposition; a static mesh keeps its triangles.
  EXPECT_EQ(field(l, "/World/b", "apiSchemas")->list().texts[ListOp::Prepended],
            (std::vector<std::string>{"PhysicsCollisionAPI", "PhysicsMeshCollisionAPI", "MaterialBindingAPI"}));
  EXPECT_TRUE(l.find("/World/b.physics:approximation"));
  EXPECT_FALSE(l.find("/World/c.physics:approximation"));
  // /World/a and /World/b both give (0.5, 0.1), so they share mat_1.
  EXPECT_EQ(field(l, "/World/b.material:binding:physics", "targetPaths")->list().texts[ListOp::Explicit][0],
            "/World/PhysicsMaterials/mat_1");
  // 0.0 and -0.0 differ in their bits: a second material.
  EXPECT_EQ(field(l, "/World/c.material:binding:physics", "targetPaths")->list().texts[ListOp::Explicit][0],
            "/World/PhysicsMaterials/mat_2");
}

// Chain base → a → b → c → d → tool. Its revolute joint is itself named root_joint, the name the
// export gives its own root joint; axes include negative directions; "follow" mimics root_joint;
// base has off-diagonal inertia, link a only a collision sphere, and c, d and tool no shapes.
constexpr const char* kJointsUrdf = R"(<robot name="j">
  <link name="base"><inertial><mass value="2"/><origin xyz="0 0 0.1"/>
    <inertia ixx="0.3" ixy="0.01" ixz="0" iyy="0.2" iyz="0.02" izz="0.1"/></inertial>
    <visual><geometry><box size="0.1 0.1 0.1"/></geometry></visual></link>
  <link name="a"><collision><geometry><sphere radius="0.05"/></geometry></collision></link>
  <link name="b"><visual><geometry><box size="0.1 0.1 0.1"/></geometry></visual></link>
  <link name="c"/><link name="d"/><link name="tool"/>
  <joint name="root_joint" type="revolute"><parent link="base"/><child link="a"/><axis xyz="0 0 1"/>
    <limit lower="-3.141592653589793" upper="3.141592653589793" effort="10" velocity="2"/></joint>
  <joint name="slide" type="prismatic"><parent link="a"/><child link="b"/><axis xyz="0 0 -1"/>
    <limit lower="0" upper="0.5" effort="100" velocity="0.5"/></joint>
  <joint name="spin" type="continuous"><parent link="b"/><child link="c"/><axis xyz="-1 0 0"/></joint>
  <joint name="follow" type="revolute"><parent link="c"/><child link="d"/><axis xyz="0 1 0"/>
    <limit lower="-1" upper="1" effort="1" velocity="1"/><mimic joint="root_joint" multiplier="2" offset="0.1"/></joint>
  <joint name="weld" type="fixed"><parent link="d"/><child link="tool"/></joint>
</robot>)";

// A property's default value, null when unauthored.
const Value* attr_of(const Layer& l, std::string_view path) { return field(l, path, "default"); }

TEST(ExportPhysics, JointFrameAxes) {
  // Axis tokens and the rotation carrying the token's axis onto the model's.
  EXPECT_EQ(joint_frame({0, 0, 1}).first, "Z");
  // A 1e-10 component still counts as the Y axis.
  EXPECT_EQ(joint_frame({1e-10, 1, 0}).first, "Y");
  const auto [tx, rx] = joint_frame({-1, 0, 0});
  EXPECT_EQ(tx, "X");
  // w is cos(π/2) in double and z is 1: a half-turn about Z, carrying +X onto -X.
  EXPECT_EQ(rx.w(), 6.123233995736766e-17);
  EXPECT_EQ(rx.z(), 1.0);
  const auto [tz, rz] = joint_frame({0, 0, -1});
  // -Z is given the X token, with a rotation carrying X onto -Z.
  EXPECT_EQ(tz, "X");
  EXPECT_LT((rz * Eigen::Vector3d::UnitX() - Eigen::Vector3d(0, 0, -1)).norm(), 1e-15);
}

TEST(ExportPhysics, ArticulationJointsLimitsDrivesAndMimic) {
  // A robot standing in the cell: bodies, root joint, limits in degrees,
  // gains per degree, the mimic coupling, names clear of root_joint.
  auto model = std::make_shared<const zorvane_model::RobotModel>(zorvane_model::RobotModel::from_urdf_str(kJointsUrdf).value());
  std::vector<double> one{0.0};
  std::vector<Pose> poses(model->links.size());
  // The base link stands at (1, 2, 3); poses are given per link for the single frame.
  poses[0].translation = Eigen::Vector3d(1, 2, 3);
  // Joint positions for the one frame; the 0.5 rad lands on the renamed root joint, as checked
  // below.
  std::vector<RobotAnimation> robots{{"arm", model, {poses}, std::vector<std::vector<double>>{{0.5, 0.2, 0.3}}}};
  SimulationSpec sim;
  sim.articulations.emplace_back(ArticulationSpec{});
  sim.rides.emplace_back();
  auto r = export_simulation(ExportInput{robots, one, {}, {}, {}, {}}, sim, "s");
  ASSERT_TRUE(r) << r.error().message();
  const Layer& l = r->layer;
  // The URDF's own root_joint is renamed root_joint_2, since the export's world-fixed joint holds
  // root_joint.
  EXPECT_EQ(tokens_of(l, "/World/arm/joints/root_joint_2", "typeName"), std::vector<std::string>{"PhysicsRevoluteJoint"});
  // π rad becomes 180°.
  EXPECT_EQ(attr_of(l, "/World/arm/joints/root_joint_2.physics:upperLimit")->number_at(0), 180.0f);
  EXPECT_EQ(attr_of(l, "/World/arm/joints/root_joint_2.state:angular:physics:position")->number_at(0),
            static_cast<float>(0.5 * 57.29577951308232));
  // Gains are per degree: 100000 per radian becomes 100000 / 57.2958 ≈ 1745.3.
  EXPECT_EQ(attr_of(l, "/World/arm/joints/root_joint_2.drive:angular:physics:stiffness")->number_at(0),
            static_cast<float>(100000 / 57.29577951308232));
  // 2 rad/s becomes about 114.59 °/s.
  EXPECT_EQ(attr_of(l, "/World/arm/joints/root_joint_2.physxJoint:maxJointVelocity")->number_at(0),
            static_cast<float>(2 * 57.29577951308232));
  EXPECT_EQ(field(l, "/World/arm/joints/root_joint_2", "apiSchemas")->list().texts[ListOp::Prepended],
            (std::vector<std::string>{"PhysicsJointStateAPI:angular", "PhysxJointAPI", "PhysicsDriveAPI:angular"}));
  // The world-fixed root joint holds the base where it stands.
  EXPECT_EQ(attr_of(l, "/World/arm/joints/root_joint.physics:localPos0")->number_at(2), 3.0f);
  // A prismatic joint along -Z: token X, limits in metres, linear gains.
  EXPECT_EQ(tokens_of(l, "/World/arm/joints/slide.physics:axis", "default"), std::vector<std::string>{"X"});
  // Prismatic limits stay in metres, and the linear stiffness of 1e6 needs no degree conversion.
  EXPECT_EQ(attr_of(l, "/World/arm/joints/slide.physics:upperLimit")->number_at(0), 0.5f);
  EXPECT_EQ(attr_of(l, "/World/arm/joints/slide.drive:linear:physics:stiffness")->number_at(0), 1000000.0f);
  // A continuous joint has no limits authored.
  EXPECT_FALSE(l.find("/World/arm/joints/spin.physics:lowerLimit"));
  // The mimic follower: gearing −2, offset −0.1 rad in degrees, no drive.
  EXPECT_EQ(attr_of(l, "/World/arm/joints/follow.physxMimicJoint:rotY:gearing")->number_at(0), -2.0f);
  EXPECT_EQ(attr_of(l, "/World/arm/joints/follow.physxMimicJoint:rotY:offset")->number_at(0),
            static_cast<float>(-(0.1 * 57.29577951308232)));
  // The leader root_joint turns about Z, hence rotZ.
  EXPECT_EQ(tokens_of(l, "/World/arm/joints/follow.physxMimicJoint:rotY:referenceJointAxis", "default"),
            std::vector<std::string>{"rotZ"});
  // The mimic follower gets no drive.
  EXPECT_FALSE(l.find("/World/arm/joints/follow.drive:angular:physics:type"));
  EXPECT_EQ(tokens_of(l, "/World/arm/joints/weld", "typeName"), std::vector<std::string>{"PhysicsFixedJoint"});
  // Bodies: the inertia reproduced by its principal axes; a shapeless tool
  // frame gets placeholders; a link with a visual none.
  const Value* diag = attr_of(l, "/World/arm/base.physics:diagonalInertia");
  const Value* axes = attr_of(l, "/World/arm/base.physics:principalAxes");
  ASSERT_TRUE(diag && axes);
  // Rebuild the tensor as R·diag·Rᵀ from the authored axes (w, x, y, z) and diagonal, and compare
  // it with the URDF's.
  const Eigen::Quaterniond q(axes->number_at(0), axes->number_at(1), axes->number_at(2), axes->number_at(3));
  const Eigen::Matrix3d R = q.normalized().toRotationMatrix();
  const Eigen::Matrix3d I = R * Eigen::Vector3d(diag->number_at(0), diag->number_at(1), diag->number_at(2)).asDiagonal() *
                            R.transpose();
  Eigen::Matrix3d expected;
  expected << 0.3, 0.01, 0, 0.01, 0.2, 0.02, 0, 0.02, 0.1;
  EXPECT_LT((I - expected).cwiseAbs().maxCoeff(), 1e-6);
  // The tool link has no inertial and no shapes, so it gets a placeholder mass of 0.001.
  EXPECT_EQ(attr_of(l, "/World/arm/tool.physics:mass")->number_at(0), 0.001f);
  // Link b has a visual but no inertial: no mass is authored, and its visual doubles as its
  // collider.
  EXPECT_FALSE(l.find("/World/arm/b.physics:mass"));
  EXPECT_EQ(field(l, "/World/arm/b/Visual_0", "apiSchemas")->list().texts[ListOp::Prepended],
            std::vector<std::string>{"PhysicsCollisionAPI"});
  // Link a's collision sphere is authored with purpose guide.
  EXPECT_EQ(tokens_of(l, "/World/arm/a/Collision_0.purpose", "default"), std::vector<std::string>{"guide"});
  EXPECT_EQ(field(l, "/World/arm", "apiSchemas")->list().texts[ListOp::Prepended],
            (std::vector<std::string>{"PhysicsArticulationRootAPI", "PhysxArticulationAPI"}));
}

TEST(ExportPhysics, CarrierChainJoinsAndBelts) {
  // A robot riding a unit vehicle yawed 90°: six driven steps ending on the
  // unit and a mount joint to the root link; a second robot joining it is
  // bolted to that unit with prefixed names; the unit's belt turns into
  // its own frame.
  auto model = std::make_shared<const zorvane_model::RobotModel>(zorvane_model::RobotModel::from_urdf_str(kJointsUrdf).value());
  std::vector<double> one{0.0};
  std::vector<Pose> poses(model->links.size());
  std::vector<RobotAnimation> robots{{"a", model, {poses}, std::nullopt}, {"b", model, {poses}, std::nullopt}};
  Pose yawed;
  // A 90° yaw about Z.
  yawed.rotation = Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()));
  SimulationSpec sim;
  // Unit "cart" with belt velocity (0.5, 0, 0), posed at the yaw.
  sim.units.push_back(UnitSpec{std::nullopt, "cart", BeltSpec{{0.5, 0, 0}, true}, yawed, true});
  sim.articulations = {ArticulationSpec{}, ArticulationSpec{}};
  // Robot a rides unit 0; robot b joins robot 0.
  sim.rides = {Ride{Ride::UnitVehicle{0, yawed}}, Ride{Ride::Joins{0}}};
  sim.ground = 0.0;
  std::vector<ObjectSpec> objs{box("cart")};
  // Object "cart" belongs to unit 0 and so sits at the unit's prim /World/Env/cart.
  sim.object_units = {{0, false}};
  auto r = export_simulation(ExportInput{robots, one, objs, {}, {}, {}}, sim, "s");
  ASSERT_TRUE(r) << r.error().message();
  const Layer& l = r->layer;
  // The yaw step targets the unit's 90° yaw.
  EXPECT_EQ(attr_of(l, "/World/a/joints/base_yaw.drive:angular:physics:targetPosition")->number_at(0), 90.0f);
  // Linear carrier steps use a stiffness of 1e7.
  EXPECT_EQ(attr_of(l, "/World/a/joints/base_x.drive:linear:physics:stiffness")->number_at(0), 10000000.0f);
  // base_roll is the last step and ends on the unit's prim.
  EXPECT_EQ(field(l, "/World/a/joints/base_roll.physics:body1", "targetPaths")->list().texts[ListOp::Explicit][0],
            "/World/Env/cart");
  // The mount joint's body1 is the root link under its robot-prefixed name.
  EXPECT_EQ(field(l, "/World/a/joints/a_mount_joint.physics:body1", "targetPaths")->list().texts[ListOp::Explicit][0],
            "/World/a/a_base");
  EXPECT_TRUE(l.find("/World/a/carrier_anchor"));
  // Its root joint holds the chain's anchor, not the robot, at the origin.
  EXPECT_EQ(field(l, "/World/a/joints/root_joint.physics:body1", "targetPaths")->list().texts[ListOp::Explicit][0],
            "/World/a/carrier_anchor");
  // The joiner: bolted to the unit, no articulation root of its own.
  EXPECT_EQ(field(l, "/World/b/joints/b_mount_joint.physics:body0", "targetPaths")->list().texts[ListOp::Explicit][0],
            "/World/Env/cart");
  // The joiner has no articulation root schemas.
  EXPECT_FALSE(field(l, "/World/b", "apiSchemas"));
  // The joiner's joints are prefixed with its name.
  EXPECT_TRUE(l.find("/World/b/joints/b_slide"));
  const Value* v = attr_of(l, "/World/Env/cart.physxSurfaceVelocity:surfaceVelocity");
  ASSERT_TRUE(v);
  // The world (0.5, 0, 0) seen in a frame yawed +90° is (0, -0.5, 0).
  EXPECT_NEAR(v->number_at(0), 0.0, 1e-7);
  EXPECT_NEAR(v->number_at(1), -0.5, 1e-7);
  EXPECT_TRUE(attr_of(l, "/World/Env/cart.physics:kinematicEnabled"));
  // A ground height of 0 authors the ground prim.
  EXPECT_TRUE(l.find("/World/Ground"));
}

TEST(ExportPhysics, FloatingAndUnpoweredRobots) {
  // A floating base roots the articulation on its root link with no root
  // joint even when it rides; motors off leave only the passive damping.
  auto model = std::make_shared<const zorvane_model::RobotModel>(zorvane_model::RobotModel::from_urdf_str(kJointsUrdf).value());
  std::vector<double> one{0.0};
  std::vector<Pose> poses(model->links.size());
  std::vector<RobotAnimation> robots{{"w", model, {poses}, std::nullopt}};
  SimulationSpec sim;
  ArticulationSpec spec;
  spec.floating = true;
  spec.powered = false;
  // Passive damping of 1, which revolute joints carry as 1/57.2958 per degree and prismatic joints
  // as is.
  spec.passive_damping = 1.0;
  sim.articulations.push_back(spec);
  // The robot rides a vehicle, yet the floating base gets no root joint or carrier anchor.
  sim.rides.push_back(Ride{Ride::Vehicle{Pose{}}});
  auto r = export_simulation(ExportInput{robots, one, {}, {}, {}, {}}, sim, "s");
  ASSERT_TRUE(r) << r.error().message();
  const Layer& l = r->layer;
  // The base link is the articulation root, so it carries both the rigid-body and the articulation
  // schemas.
  EXPECT_EQ(field(l, "/World/w/base", "apiSchemas")->list().texts[ListOp::Prepended],
            (std::vector<std::string>{"PhysicsRigidBodyAPI", "PhysicsMassAPI", "PhysicsArticulationRootAPI",
                                      "PhysxArticulationAPI"}));
  EXPECT_FALSE(l.find("/World/w/joints/root_joint"));
  EXPECT_FALSE(l.find("/World/w/carrier_anchor"));
  // Unpowered: zero stiffness, leaving only the damping.
  EXPECT_EQ(attr_of(l, "/World/w/joints/root_joint_2.drive:angular:physics:stiffness")->number_at(0), 0.0f);
  EXPECT_EQ(attr_of(l, "/World/w/joints/root_joint_2.drive:angular:physics:damping")->number_at(0),
            static_cast<float>(1 / 57.29577951308232));
  EXPECT_EQ(attr_of(l, "/World/w/joints/slide.drive:linear:physics:damping")->number_at(0), 1.0f);
  // Without joint positions: no joint state and no targets, limits still.
  EXPECT_FALSE(l.find("/World/w/joints/slide.state:linear:physics:position"));
  EXPECT_FALSE(l.find("/World/w/joints/slide.drive:linear:physics:targetPosition"));
  EXPECT_TRUE(l.find("/World/w/joints/slide.physics:upperLimit"));
  // A robot that joins a robot riding no unit and bolted to nothing: warned.
  SimulationSpec joins;
  // Robot a has no articulation and rides a plain vehicle; robot b joins it.
  joins.articulations = {std::nullopt, ArticulationSpec{}};
  joins.rides = {Ride{Ride::Vehicle{Pose{}}}, Ride{Ride::Joins{0}}};
  std::vector<RobotAnimation> two{{"a", model, {poses}, std::nullopt}, {"b", model, {poses}, std::nullopt}};
  auto w = export_simulation(ExportInput{two, one, {}, {}, {}, {}}, joins, "s");
  ASSERT_TRUE(w) << w.error().message();
  // The joiner is not refused: it falls back to a world anchor, with this warning.
  EXPECT_EQ(w->warnings, std::vector<std::string>{
                             "robot `b` cannot join robot `a`'s articulation: nothing to bolt to; anchored to the "
                             "world where it stands"});
}

TEST(ExportOutput, BracketRewrite) {
  // Bare token lists get brackets; everything else, and CRLF, is kept; a
  // second pass changes nothing.
  const std::string in =
      "    prepend apiSchemas = \"PhysicsRigidBodyAPI\"\r\n"
      "apiSchemas = \"PhysicsMassAPI\"\n"
      "apiSchemas = [\"A\"]\n"
      "apiSchemas = \"A\" (\n"
      "delete apiSchemas = \"\"\n"
      "kind = \"x\"";
  // Cases: indented prepend with CRLF, plain, already bracketed, a value followed by an opening
  // paren, delete with an empty string, and an unrelated key.
  const std::string out = bracket_api_schemas(in);
  // Only lines ending in a bare quoted value get brackets; the one followed by " (" and the other
  // key are left as they are.
  EXPECT_EQ(out,
            "    prepend apiSchemas = [\"PhysicsRigidBodyAPI\"]\r\n"
            "apiSchemas = [\"PhysicsMassAPI\"]\n"
            "apiSchemas = [\"A\"]\n"
            "apiSchemas = \"A\" (\n"
            "delete apiSchemas = [\"\"]\n"
            "kind = \"x\"");
  // Bracketed lines are not bracketed again.
  EXPECT_EQ(bracket_api_schemas(out), out);
}

TEST(ExportOutput, ExtensionsAndSideFiles) {
  // The extension picks the form; usdz writes nothing; unknown extensions
  // warn; crate side layers declare 0.8.0; destinations may not leave the
  // output's folder.
  zorvane_test::TempDir dir;
  const auto stl = dir.write("part.stl",
                             "solid p\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\n"
                             "endloop\nendfacet\nendsolid p\n");
  std::vector<double> times{0.0};
  std::vector<ObjectSpec> objs{box("a"), box("b"), box("c")};
  // a and b share file and scale, so one side layer named from the first, "a", serves both; c's
  // scale differs and makes its own.
  objs[0].geometry = objs[1].geometry = zorvane_model::Mesh{stl.string(), Eigen::Vector3d::Ones()};
  objs[2].geometry = zorvane_model::Mesh{stl.string(), Eigen::Vector3d(0.001, 0.001, 0.001)};
  const ExportInput in{{}, times, objs, {}, {}, {}};
  struct Case {
    const char* file;
    bool crate;
    std::vector<std::string> warnings;
  };
  // Extensions match regardless of case (.USD writes crate); a bare trailing dot counts as
  // unknown; no extension writes text without a warning.
  const Case cases[] = {
      {"o/x.usda", false, {}},
      {"o/x.USD", true, {}},
      {"o/x.usdc", true, {}},
      {"o/x.txt", false, {"unknown extension `.txt`: wrote usda text; use .usda, .usdc or .usd"}},
      {"o/x.", false, {"unknown extension `.`: wrote usda text; use .usda, .usdc or .usd"}},
      {"o/noext", false, {}},
  };
  // The output's folder is the caller's to make; a missing one is refused
  // by name before anything is written.
  auto missing = write_animation(dir.path() / "o/x.usda", in, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            (dir.path() / "o/x.usda").string() + ": folder `" + (dir.path() / "o").string() + "` does not exist");
  // The refused write does not create the folder.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "o"));
  std::filesystem::create_directory(dir.path() / "o");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto w = write_animation(dir.path() / c.file, in, {});
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(*w, c.warnings);
    const std::string bytes = read_file(dir.path() / c.file);
    // Crate files begin with the PXR-USDC tag; text files do not.
    EXPECT_EQ(bytes.starts_with("PXR-USDC"), c.crate);
  }
  // Side layers go to "<stem>_assets/meshes" beside the output; the x.* cases write here.
  const std::string side = read_file(dir.path() / "o/x_assets/meshes/a.usdc");
  ASSERT_GT(side.size(), 11u);
  // The side layer is crate even when the main layer is text, and carries the side-layer version
  // after its tag.
  EXPECT_EQ(side.substr(8, 3), std::string("\0\x08\0", 3));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "o/x_assets/meshes/c.usdc"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "o/x_assets/meshes/b.usdc"));
  std::filesystem::create_directory(dir.path() / "z");
  // usdz is refused as an input error, and no file is made.
  auto z = write_animation(dir.path() / "z/x.usdz", in, {});
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().message(),
            "invalid export input: usdz output is not supported (it is an asset package, not a layer); write .usda or .usdc");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "z/x.usdz"));

  // Exported under the stem "bad", so its side files belong under "bad_assets"; write_exported
  // writes it below.
  auto a = export_stage(in, true, nullptr, "bad", 60);
  ASSERT_TRUE(a);
  // Side files stay in the output's own assets folder; a bad one stops the
  // write before anything lands, a copied stage file included.
  const std::string src = (dir.path() / "o/x_assets/meshes/a.usdc").string();
  // Two paths climb out through "..", one is absolute, and one is relative but under another
  // stem's assets folder.
  for (const char* bad : {"../escape.usdc", "/abs.usdc", "s_assets/meshes/a.usdc", "bad_assets/../x.usdc"}) {
    for (bool robot_layer : {false, true}) {
      ExportedAnimation copy = *a;
      // A valid robot layer comes first, so the refusal of a later one shows that every
      // destination is checked before any copy.
      copy.robot_layers.emplace_back(src, "bad_assets/r/ok.usdc");
      if (robot_layer)
        copy.robot_layers.emplace_back(src, bad);
      else
        copy.mesh_layers.emplace_back(bad, "x");
      auto r = write_exported(dir.path() / "bad.usda", std::move(copy));
      ASSERT_FALSE(r);
      const std::string why = std::string_view(bad).starts_with("s_") ? "` is not under `bad_assets`"
                                                                       : "` leaves the output's folder";
      // Only the "s_assets" path gets the not-under message; the others leave the output's folder.
      EXPECT_EQ(r.error().message(), std::string("invalid export input: side file destination `") + bad + why);
    }
  }
  // Neither the stage nor the valid side file was written.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "bad.usda"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "bad_assets"));

  // A missing object mesh in side-layer mode fails the export, unlike the unreadable link meshes
  // above, which only warn.
  objs[0].geometry = zorvane_model::Mesh{(dir.path() / "missing.stl").string(), Eigen::Vector3d::Ones()};
  auto m = export_stage(in, true, nullptr, "s", 60);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message().starts_with("mesh `")) << m.error().message();
}

TEST(ExportOutput, SimulationChecks) {
  // The six checks of the simulation stage, in order.
  std::vector<double> one{0.0}, two{0.0, 1.0};
  std::vector<ObjectSpec> objs{box("b")};
  const ExportInput in{{}, one, objs, {}, {}, {}};
  SimulationSpec spec;
  // Two frames fail first, although the empty spec would fail as well.
  EXPECT_EQ(export_simulation(ExportInput{{}, two, objs, {}, {}, {}}, spec, "s").error().message(),
            "invalid export input: a simulation stage is one frame, got 2");
  // An empty spec has no entry for the one object.
  EXPECT_EQ(export_simulation(in, spec, "s").error().message(),
            "invalid export input: simulation spec does not line up with the objects and robots");
  // Unit index 3 with no units.
  spec.object_units = {{3, false}};
  EXPECT_EQ(export_simulation(in, spec, "s").error().message(), "invalid export input: object names unit 3 of 0");
  spec.object_units = {{std::nullopt, false}};
  // Unit 0 of none, robot 4, link 1: the message gives each index with its count.
  spec.welds.push_back({0, 4, 1, {}});
  EXPECT_EQ(export_simulation(in, spec, "s").error().message(),
            "invalid export input: weld names unit 0 of 0 on robot 4 link 1 of 0");
  spec.welds.clear();
  spec.ground = 0.0;
  // With physics set, the object makes the first physics material.
  objs[0].physics = PhysicsSpec{2.0, 0.5, 0.0, true};
  auto ok = export_simulation(in, spec, "s");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(ok->layer.find("/World/Ground"));
  EXPECT_TRUE(ok->layer.find("/World/PhysicsMaterials/mat_1"));
  // One frame: the translate is a plain default.
  EXPECT_TRUE(field(ok->layer, "/World/Env/b.xformOp:translate", "default"));
}

TEST(ExportOutput, RelativeTrack) {
  // The shorter of two sampled tracks decides; no parent copies the child.
  Pose p;
  p.translation.x() = 1;
  // Parent a has five frames at x = 1; child b has three identity frames.
  PoseTrack a = PoseTrack::per_frame(std::vector<Pose>(5, p)), b = PoseTrack::per_frame(std::vector<Pose>(3));
  // The result takes the shorter length, 3, and each x is 0 - 1 = -1.
  PoseTrack r = relative_track(&a, b);
  EXPECT_TRUE(r.sampled);
  ASSERT_EQ(r.poses.size(), 3u);
  EXPECT_EQ(r.poses[0].translation.x(), -1.0);
  // No parent and a fixed child: the result stays fixed.
  EXPECT_FALSE(relative_track(nullptr, PoseTrack::fixed(p)).sampled);
}

}  // namespace stage_export_test_file
