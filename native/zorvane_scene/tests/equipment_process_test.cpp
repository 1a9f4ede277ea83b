// Process declarations: toolpaths and the marks drawn on them, applicators
// and the brushes that name them, and the effects bound to a robot and a
// signal, each with the references it resolves and the texts it fails with.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scene_test_support.hpp"
#include "zorvane_scene/records/coat/coat_error.hpp"
#include "zorvane_scene/records/toolpath/toolpath_error.hpp"

namespace equipment_process_test_file {
namespace {

using namespace scene_test;
using zorvane_scene::PathMark;
using zorvane_scene::Scene;
using zorvane_scene::SceneError;
namespace scene_error = zorvane_scene::scene_error;
namespace seq = zorvane_scene::seq;
namespace coat = zorvane_scene::coat;
namespace toolpath = zorvane_scene::toolpath;

// A one-move toolpath: one feed move at `speed` to one default target. The speed lets a test tell
// a redefinition from the original.
toolpath::Toolpath path(std::string name, double speed) {
  toolpath::ToolMove move;
  move.kind = toolpath::Feed{speed};
  move.targets = {toolpath::PathTarget{}};
  return toolpath::Toolpath{std::move(name), std::nullopt, {move}};
}

// Folds a result into "ok" or its error text for direct comparison.
std::string outcome(const zorvane_base::Result<void, SceneError>& r) { return r ? "ok" : r.error().message(); }

TEST(ProcessDeclarations, ToolpathsAndTheirMarks) {
  Scene scene = Scene::empty();
  scene.add_toolpath(path("seam", 0.01));
  scene.add_toolpath(path("edge", 0.02));
  // Two marks, each a position with a label.
  const std::vector<PathMark> marks = {{{0, 0, 1}, "reach"}, {{0, 1, 1}, "collision"}};
  ASSERT_TRUE(scene.set_toolpath_marks("seam", marks));
  ASSERT_TRUE(scene.set_toolpath_marks("edge", marks));
  auto missing = scene.set_toolpath_marks("bead", marks);
  ASSERT_FALSE(missing);
  // An unknown toolpath is refused, and no marks are stored for it.
  EXPECT_EQ(missing.error().message(), "unknown toolpath `bead`");

  // Redefining drops the marks and keeps the place in the list.
  scene.add_toolpath(path("seam", 0.03));
  // Adding `seam` again replaces it at its old index, keeping 2 toolpaths with speed now 0.03. Its
  // marks are dropped while edge's marks stay.
  ASSERT_EQ(scene.toolpaths.size(), 2u);
  EXPECT_EQ(scene.toolpaths[0].name, "seam");
  EXPECT_EQ(std::get<toolpath::Feed>(scene.toolpath("seam")->moves[0].kind).speed, 0.03);
  ASSERT_EQ(scene.toolpath_marks.size(), 1u);
  EXPECT_EQ(scene.toolpath_marks[0].first, "edge");

  // An empty list clears a toolpath's marks without leaving a pair.
  ASSERT_TRUE(scene.set_toolpath_marks("edge", {}));
  EXPECT_TRUE(scene.toolpath_marks.empty());

  // Marks are put back on `edge`, so removing it shows that removal drops its marks too.
  ASSERT_TRUE(scene.set_toolpath_marks("edge", marks));
  // An unknown name returns false and leaves the list as it was.
  EXPECT_FALSE(scene.remove_toolpath("bead"));
  EXPECT_EQ(scene.toolpaths.size(), 2u);
  EXPECT_TRUE(scene.remove_toolpath("edge"));
  EXPECT_TRUE(scene.toolpath_marks.empty());
  EXPECT_EQ(scene.toolpath("edge"), nullptr);

  ASSERT_TRUE(scene.set_toolpath_marks("seam", marks));
  // Replacing the whole list drops every mark, including seam's, even though no toolpath named
  // seam remains.
  scene.set_toolpaths({path("a", 0.1), path("b", 0.1)});
  EXPECT_TRUE(scene.toolpath_marks.empty());
  EXPECT_EQ(scene.toolpaths.size(), 2u);
}

TEST(ProcessDeclarations, BrushesNeedAValidRecordAndADefinedApplicator) {
  Scene scene = Scene::empty();
  // Every case but the last also names the undefined `gun`, yet reports its record problem, so the
  // record is checked before the applicator lookup. NaN and infinity are refused and printed as
  // NaN and inf.
  const std::vector<std::pair<coat::Brush, std::string>> refused = {
      {{"", "gun", 1, 0, 0}, "a brush needs a name"},
      {{"b", "gun", -1, 0, 0}, "brush `b`: flow must be >= 0, got -1"},
      {{"b", "gun", NAN, 0, 0}, "brush `b`: flow must be >= 0, got NaN"},
      {{"b", "gun", 1, -0.1, 0.2}, "brush `b`: lead and lag are non-negative seconds, got -0.1 / 0.2"},
      {{"b", "gun", 1, 0.1, INFINITY}, "brush `b`: lead and lag are non-negative seconds, got 0.1 / inf"},
      {{"b", "gun", 1, 0.1, 0.2}, "unknown applicator `gun`"},
  };
  for (const auto& [brush, text] : refused) {
    auto r = scene.define_brush(brush);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), text);
  }
  EXPECT_TRUE(scene.brushes.empty());

  const coat::Applicator gun{0.25, coat::Pattern::Round{0.1, 1}, 1e-6, 0.6, 1.0};
  // A default-constructed applicator is refused and not stored.
  ASSERT_FALSE(scene.define_applicator("gun", coat::Applicator{}));
  EXPECT_TRUE(scene.applicators.empty()) << "a refused applicator is not stored";
  ASSERT_TRUE(scene.define_applicator("gun", gun));
  // Defining the same name twice keeps one entry.
  ASSERT_TRUE(scene.define_applicator("gun", gun));
  EXPECT_EQ(scene.applicators.size(), 1u);
  ASSERT_TRUE(scene.define_brush({"b", "gun", 1, 0.1, 0.2}));
  // Defining brush `b` again replaces it, and the flow becomes 2.
  ASSERT_TRUE(scene.define_brush({"b", "gun", 2, 0.1, 0.2}));
  ASSERT_EQ(scene.brushes.size(), 1u);
  EXPECT_EQ(scene.brushes[0].flow, 2);

  EXPECT_TRUE(scene.remove_applicator("gun"));
  // Removal returns true once and false after that.
  EXPECT_FALSE(scene.remove_applicator("gun"));
  EXPECT_EQ(scene.brushes.size(), 1u) << "brushes naming a removed applicator stay";

  // The brush list holds `b1` twice. A single remove_brush("b1") drops both, leaving only `b2`,
  // and a second call finds nothing.
  scene.set_process_settings({}, {{"b1", "gun"}, {"b2", "gun"}, {"b1", "gun"}});
  EXPECT_TRUE(scene.remove_brush("b1"));
  ASSERT_EQ(scene.brushes.size(), 1u);
  EXPECT_EQ(scene.brushes[0].name, "b2");
  EXPECT_FALSE(scene.remove_brush("b1"));
}

TEST(ProcessDeclarations, EffectsResolveRobotThenSignalThenTheirOwnParts) {
  Scene scene = Scene::empty();
  scene.add_robot(kuka(), std::string("arm"), Pose{});
  scene.add_robot(two_arms(false), std::string("pair"), at(3, 0, 0));
  // `torch` is a signal and `beam` a sensor; the weld flash below uses the sensor's name as its
  // signal.
  scene.define_signal("torch", false);
  scene.sensors = {{"beam", {seq::SensorKind::Beam{}}, {}, std::nullopt}};

  // Both the robot and the signal are unknown, and the robot is reported, so the robot resolves
  // first and the signal second.
  EXPECT_EQ(outcome(scene.add_spray_cone("cone", "nothing", "ghost", 0, 0)), "unknown robot `ghost`");
  EXPECT_EQ(outcome(scene.add_spray_cone("cone", "nothing", "arm", 0, 0)), "unknown signal `nothing`");
  // Length 0.2 with radius 0 is refused as BadEffect, with both values in the text.
  auto flat = scene.add_spray_cone("cone", "torch", "arm", 0.2, 0);
  ASSERT_FALSE(flat);
  EXPECT_TRUE(flat.error().is<scene_error::BadEffect>());
  EXPECT_EQ(flat.error().message(), "spray cone `cone`: length and radius must be positive, got 0.2 / 0");
  // The single arm has no `left_fore` link; the `pair` robot does.
  EXPECT_EQ(outcome(scene.add_spin("mill", "torch", "arm", "left_fore")), "unknown link `left_fore`");
  EXPECT_EQ(outcome(scene.add_cut_trace("cut", "torch", "arm", std::string("left_fore"))), "unknown link `left_fore`");
  // None of the refused effects was stored.
  EXPECT_TRUE(scene.flashes.empty());

  EXPECT_EQ(outcome(scene.add_weld_flash("weld", "beam", "arm")), "ok");  // a sensor's name is a signal here
  EXPECT_EQ(outcome(scene.add_cut_trace("cut", "torch", "pair", std::string("left_fore"))), "ok");
  // A trace with no link is also accepted.
  EXPECT_EQ(outcome(scene.add_cut_trace("plain", "torch", "pair", std::nullopt)), "ok");
  EXPECT_EQ(outcome(scene.add_spray_cone("cone", "torch", "arm", 0.2, 0.05)), "ok");
  EXPECT_EQ(outcome(scene.add_spin("weld", "torch", "pair", "right_fore")), "ok");  // replaced, kind changed

  // The effects stay in first-added order: weld, cut, plain, cone. `weld` keeps index 0 after its
  // replacement.
  ASSERT_EQ(scene.flashes.size(), 4u);
  EXPECT_EQ(scene.flashes[0].name, "weld");
  EXPECT_EQ(scene.flashes[0].kind, seq::FlashKind::Spin);
  EXPECT_EQ(scene.flashes[0].spin_link, std::string("right_fore"));
  EXPECT_EQ(scene.flashes[0].robot, "pair");
  EXPECT_EQ(scene.flashes[1].kind, seq::FlashKind::Trace);
  // `plain` was added without a link, so it has none.
  EXPECT_EQ(scene.flashes[2].spin_link, std::nullopt);
  EXPECT_EQ(scene.flashes[3].kind, seq::FlashKind::Spray);
  ASSERT_TRUE(scene.flashes[3].cone);
  EXPECT_EQ(scene.flashes[3].cone->radius, 0.05);

  // Setting an empty list clears every effect.
  scene.set_weld_flashes({});
  EXPECT_TRUE(scene.flashes.empty());
}

}  // namespace
}  // namespace equipment_process_test_file
