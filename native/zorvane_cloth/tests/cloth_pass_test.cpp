// The cloth pass: its step grid, grip events and hand-overs, split steps
// and failures, its refusals and bounds, and its checks against a cycle.
#include <cmath>
#include <memory>

#include <gtest/gtest.h>

#include "zorvane_cloth/cloth_pass.hpp"
#include "zorvane_cloth/tests/cloth_fixture.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/records/rollout/timeline/timeline.hpp"
#include "zorvane_scene/scene_robot.hpp"

namespace cloth_pass_test {

using namespace zorvane_cloth;
using namespace zorvane_cloth::pass;
using zorvane_base::Pose;
using zorvane_scene::cloth::ClothTrack;

using cloth_fixture::small_sheet;
// A 5 × 5 sheet on a floor at 0.8 m: the centre is vertex 12 at (0, 0, h).
constexpr double kTop = cloth_fixture::kSmallTop;

Pose at(double x, double y, double z) { return Pose::from_xyz_quat({x, y, z}, {0, 0, 0, 1}); }

// A gripper over the centre that lifts at `speed` m/s while `closed` says so.
GripperDrive lifter(std::function<bool(double)> closed, double speed = 0.1) {
  GripperDrive d;
  d.radius = 0.01;
  d.pose = [speed](double t) { return at(0, 0, kTop + speed * t); };
  d.grip = std::move(closed);
  return d;
}

ClothTrack run(const std::vector<GripperDrive>& drives, double duration, double step) {
  auto t = drive("sheet", small_sheet(), cloth_fixture::kSmallFloor, drives, duration, step);
  if (!t) throw std::runtime_error(t.error().message());
  return std::move(*t);
}

TEST(ClothPassGrid, EqualStepsEndingExactlyAtTheDuration) {
  const auto always = [](double) { return true; };
  for (double step : {0.3, 0.4}) {
    const ClothTrack t = run({lifter(always)}, 1.0, step);
    EXPECT_EQ(t.times, (std::vector<double>{0.0, 1.0 / 3.0, 2.0 / 3.0, 1.0})) << step;
    EXPECT_TRUE(t.warnings.empty());
    EXPECT_FALSE(t.failure);
    ASSERT_EQ(t.held.size(), 4u);
    for (const auto& h : t.held) EXPECT_EQ(h, std::vector<std::uint32_t>{12});
    EXPECT_NEAR(t.positions.back()[12][2], kTop + 0.1, 1e-6);
    EXPECT_EQ(t.triangles.size(), 32u);
    EXPECT_EQ(t.landmarks.at("center"), 12u);
  }
  // A cycle of no length: one sample, after the grasps at 0.
  const ClothTrack zero = run({lifter(always)}, 0.0, 0.1);
  EXPECT_EQ(zero.times, std::vector<double>{0.0});
  EXPECT_EQ(zero.held, std::vector<std::vector<std::uint32_t>>{{12}});
}

TEST(ClothPassGrid, ClosingOnNothingWarnsAndReleasesNothing) {
  GripperDrive away = lifter([](double t) { return t > 0.1 && t < 0.3; });
  away.pose = [](double) { return at(3, 3, 3); };
  const ClothTrack t = run({away}, 0.4, 0.1);
  EXPECT_EQ(t.warnings, std::vector<std::string>{"gripper 0 closed on nothing at 0.20 s"});
  for (const auto& h : t.held) EXPECT_TRUE(h.empty());
}

TEST(ClothPassGrid, AHandOverMovesTheWholePatch) {
  // Gripper 0 takes the centre and its four neighbours at 0 and opens at
  // 0.2 s; gripper 1 closes on the centre at that same instant and takes
  // the whole patch, so nothing drops.
  GripperDrive first = lifter([](double t) { return t < 0.15; }, 0.0);
  first.radius = 0.051;
  GripperDrive second = lifter([](double t) { return t > 0.15; }, 0.0);
  const ClothTrack t = run({first, second}, 0.4, 0.1);
  ASSERT_EQ(t.held.size(), t.times.size());
  const std::vector<std::uint32_t> patch{7, 11, 12, 13, 17};
  for (const auto& h : t.held) EXPECT_EQ(h, patch);
  EXPECT_TRUE(t.warnings.empty());
}

TEST(ClothPassGrid, SofteningNeverOverflowsTheCompliance) {
  // 10^400 would not be a finite compliance: softening stops at 1e30,
  // as good as released.
  GripperDrive d = lifter([](double t) { return t < 0.25; });
  d.soften = 400;
  const ClothTrack t = run({d}, 0.4, 0.1);
  EXPECT_FALSE(t.failure);
  EXPECT_EQ(t.times.back(), 0.4);
  EXPECT_TRUE(t.held.back().empty());
}

TEST(ClothPassSplit, ARejectedStepIsRetriedInHalves) {
  // The first target at 0.2 s cannot be reached in one step; the halves
  // can.
  auto calls = std::make_shared<int>(0);
  GripperDrive d = lifter([](double) { return true; });
  d.pose = [calls](double t) {
    if (t == 0.2 && (*calls)++ == 0) return at(0, 0, NAN);
    return at(0, 0, kTop + 0.1 * t);
  };
  const ClothTrack t = run({d}, 0.4, 0.1);
  EXPECT_EQ(t.warnings, std::vector<std::string>{"the step to 0.20 s was taken in 2 parts"});
  EXPECT_FALSE(t.failure);
  ASSERT_EQ(t.times.size(), 6u);
  EXPECT_DOUBLE_EQ(t.times[2], 0.15);
  EXPECT_NEAR(t.positions.back()[12][2], kTop + 0.04, 1e-6);
}

TEST(ClothPassSplit, AStepRejectedInEighthsEndsTheTrack) {
  GripperDrive d = lifter([](double) { return true; });
  d.pose = [](double t) { return t > 0.12 ? at(0, 0, NAN) : at(0, 0, kTop + 0.1 * t); };
  auto t = drive("sheet", small_sheet(), cloth_fixture::kSmallFloor, {d}, 0.3, 0.1);
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_TRUE(t->failure);
  EXPECT_EQ(t->failure->first, t->times.back());
  // Cut down to eighths: 0.1 to 0.1125 went, 0.1125 to 0.125 did not.
  EXPECT_DOUBLE_EQ(t->failure->first, 0.1125);
  EXPECT_FALSE(t->failure->second.starts_with("cloth step rejected"));
  EXPECT_FALSE(t->failure->second.empty());
}

TEST(ClothPassRefusals, InputsAndBounds) {
  const auto always = [](double) { return true; };
  GripperDrive no_radius = lifter(always);
  no_radius.radius = 0;
  GripperDrive negative = lifter(always);
  negative.compliance = -1;
  ClothCellSpec big = small_sheet();
  big.kind = Sheet{0.5, 0.5, 0.005};  // 10,201 vertices
  big.thickness = big.band = 0.001;  // within its cells' reach
  struct Case {
    ClothCellSpec spec;
    std::vector<GripperDrive> drives;
    double duration, step;
    std::string text;
  };
  const Case cases[] = {
      {small_sheet(), {}, 1, 0, "the cloth step must be positive"},
      {small_sheet(), {}, 1, NAN, "the cloth step must be positive"},
      {small_sheet(), {}, INFINITY, 0.1, "the cycle has no finite duration"},
      {small_sheet(), {}, -1, 0.1, "the cycle has no finite duration"},
      {small_sheet(), {lifter(always), no_radius}, 1, 0.1, "gripper 1: the grasp radius must be positive"},
      {small_sheet(), {negative}, 1, 0.1, "gripper 0: the compliance must not be negative"},
      {small_sheet(), {}, 10, 1e-12, "the cloth pass needs 10000000000000 steps (at most 10000000); raise `step`"},
      {big, {}, 2451.1, 0.1, "the cloth track would hold 250046912 vertex samples (at most 250000000)"},
      {small_sheet(), {GripperDrive{GripperPad{{0, 1, 1}, {}}, 0.1, 0, 0, {}, {}, {}}}, 1, 0.1,
       "cloth: a pad needs positive half extents"},
  };
  for (const Case& c : cases) {
    auto t = drive("sheet", c.spec, cloth_fixture::kSmallFloor, c.drives, c.duration, c.step);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().message(), c.text);
  }
}

// ---- the pass against a cycle ------------------------------------------------------------

zorvane_model::RobotModelPtr lift_arm() {
  static const auto model = [] {
    auto m = zorvane_model::RobotModel::from_urdf_str(R"(<robot name="lift">
  <link name="base"/>
  <joint name="z" type="prismatic">
    <parent link="base"/><child link="hand"/><axis xyz="0 0 1"/>
    <limit lower="0" upper="2" effort="30" velocity="1"/>
  </joint>
  <link name="hand"/>
</robot>)");
    if (!m) throw std::runtime_error(m.error().message());
    return std::make_shared<const zorvane_model::RobotModel>(std::move(*m));
  }();
  return model;
}

struct Cycle {
  std::vector<zorvane_scene::SceneRobot> robots;
  zorvane_scene::rollout::SequenceTimeline timeline;
};

// One lift standing at the sheet's centre, its hand from the sheet's top up
// by 0.1 m over a second, its grip closed from 0.
Cycle lift_cycle() {
  Cycle c;
  zorvane_scene::SceneRobot r;
  r.name = "lift";
  r.model = lift_arm();
  r.base_pose = Pose::from_xyz_quat({0, 0, kTop}, {0, 0, 0, 1});
  c.robots.push_back(r);
  zorvane_scene::rollout::RobotTrack track;
  track.name = "lift";
  track.times = {0, 1};
  track.positions = {{0}, {0.1}};
  track.velocities = {{0}, {0}};
  c.timeline.robots.push_back(track);
  c.timeline.signals.push_back({"grip", {{0, true}}});
  c.timeline.duration = 1.0;
  return c;
}

ClothPass lift_pass() {
  ClothPass p;
  p.name = "towel";
  p.spec = small_sheet();
  p.ground = cloth_fixture::kSmallFloor;
  p.grippers.push_back({std::nullopt, 0.01, 0.0, 0, "grip", 0, 1});
  p.step = 0.25;
  return p;
}

TEST(ClothPassAnimate, TheHandCarriesTheGraspedVertex) {
  const Cycle c = lift_cycle();
  auto t = animate(c.robots, c.timeline, lift_pass());
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->name, "towel");
  EXPECT_EQ(t->times, (std::vector<double>{0, 0.25, 0.5, 0.75, 1.0}));
  EXPECT_EQ(t->held.front(), std::vector<std::uint32_t>{12});
  EXPECT_NEAR(t->positions.back()[12][2], kTop + 0.1, 1e-6);
}

TEST(ClothPassAnimate, Refusals) {
  struct Case {
    std::function<void(Cycle&, ClothPass&)> change;
    std::string text;
  };
  const Case cases[] = {
      {[](Cycle& c, ClothPass&) { c.timeline.robots.clear(); }, "the cycle has 0 robot tracks but the scene 1 robots"},
      {[](Cycle&, ClothPass& p) { p.grippers[0].robot = 1; }, "gripper 0: the scene has no robot 1"},
      {[](Cycle&, ClothPass& p) { p.grippers[0].link = 2; }, "gripper 0: robot `lift` has no link 2"},
      // A later knot of the wrong width is refused before anything steps.
      {[](Cycle& c, ClothPass&) { c.timeline.robots[0].positions[1] = {0.1, 0.0}; },
       "gripper 0: the cycle's track of robot `lift` does not match its model"},
      {[](Cycle&, ClothPass& p) { p.grippers[0].signal = "Grip"; }, "gripper 0: the cycle has no signal `Grip`"},
  };
  for (const Case& k : cases) {
    Cycle c = lift_cycle();
    ClothPass p = lift_pass();
    k.change(c, p);
    auto t = animate(c.robots, c.timeline, p);
    ASSERT_FALSE(t) << k.text;
    EXPECT_EQ(t.error(), ClothCellError::invalid(k.text));
  }
}

}  // namespace cloth_pass_test
