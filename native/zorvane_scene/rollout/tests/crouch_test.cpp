// Crouching, on a four-legged stool whose sliding feet reach exactly 0.2 m
// further down than its stance (so the first sixteenth that cannot keep a
// foot planted is known beforehand) and on a real A1: the scene's crouch
// query with its refusals and percentages; the bake's Crouch action with
// its timing, its refusals, feet that stay planted while the body goes down,
// the query's answer reached at the crouch's end, and a crouch that meets
// an obstacle.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/require_data.hpp"
#include "walker_cell.hpp"
#include "zorvane_scene/rollout/crouch_pose.hpp"
#include "zorvane_scene/tests/scene_test_support.hpp"

namespace crouch_test_file {
namespace {

using namespace zorvane_scene;
using namespace zorvane_scene::rollout;
using namespace walker_cell;
using scene_test::at;
using A = seq::Action;
using C = seq::Condition;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

seq::Step step(std::string name, std::vector<seq::Action> actions, C transition = {C::Done{}}) {
  return seq::Step{std::move(name), std::move(actions), std::move(transition), {}};
}
seq::Action crouch(double depth, double lean = 0, std::optional<double> duration = std::nullopt,
                   std::optional<std::string> robot = std::nullopt) {
  return {A::Crouch{std::move(robot), depth, lean, duration}};
}

Scene stool_cell(std::vector<seq::Step> steps = {}) {
  Scene s = walker_scene(stool(), "stool", gait_test::stool_gait(), agv({{0, 0, 0}, {2, 0, 0}}));
  if (!steps.empty()) s.upsert_sequence({"p", std::move(steps)});
  return s;
}

// Built without the preparation's checks, for programs they would refuse.
Rollout started(const Scene& s) {
  Rollout r = Rollout::make(s, {*s.sequence("p")}, {}, nullptr, {});
  auto ok = r.start();
  EXPECT_TRUE(ok) << ok.error().message();
  return r;
}

// The fixed part of a crouch that cannot keep a foot planted, up to its
// percentage.
std::string cannot_crouch(double depth) {
  return "`stool` cannot crouch to " + zorvane_base::fmt_fixed(depth, 3) +
         " m (lean 0.000 rad): leg `FR` cannot keep its foot planted ";
}
constexpr std::string_view kLess = " rad short) — crouch less deep, or lean less";

TEST(CrouchPose, RefusalsInOrder) {
  Scene s = stool_cell();
  s.add_robot(stool(), "plain", at(3, 0, 0.5));
  struct Case {
    std::size_t robot;
    double depth, lean;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {5, 0.1, 0, "unknown robot `5`"},
           {1, 0.1, 0, "`plain` has no gait to crouch on — mount it with `gait=`"},
           {0, -0.01, 0, "a crouch is a depth >= 0 (m) and a finite lean (rad), got -0.01 / 0"},
           {0, 0.1, kNaN, "a crouch is a depth >= 0 (m) and a finite lean (rad), got 0.1 / NaN"},
       }) {
    const auto r = crouch_pose(s, RobotIndex(c.robot), c.depth, c.lean);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// The sixteenths of the way: the stool's slides reach 0.2 m, so 0.41 m fails
// at the eighth (50 %), 0.38 m at the ninth (56.25 %).
TEST(CrouchPose, PercentOfTheWayAFootCannotKeep) {
  const Scene s = stool_cell();
  for (const auto& [depth, percent] : {std::pair{0.41, "50"}, {0.38, "56.25"}}) {
    const auto r = crouch_pose(s, RobotIndex(0), depth, 0);
    ASSERT_FALSE(r);
    const std::string text = r.error().message();
    EXPECT_TRUE(text.starts_with(cannot_crouch(depth) + percent + "% of the way (")) << text;
    EXPECT_TRUE(text.ends_with(kLess)) << text;
    EXPECT_NE(text.find("e-"), std::string::npos) << text;  // shortfalls in scientific notation
  }
}

// A crouch within reach keeps every foot where the stance puts it; a depth
// of −0 is the standing pose; the scene is not changed.
TEST(CrouchPose, FeetStayPlanted) {
  const Scene s = stool_cell();
  const SceneRobot& sr = s.robots[0];
  const auto g = *gait::resolve_gait(*sr.model, *sr.mount->gait, sr.joint_positions);
  const std::vector<Pose> standing = feet(*sr.model, g, g.stance, sr.base_pose);

  const auto zero = crouch_pose(s, RobotIndex(0), -0.0, 0);
  ASSERT_TRUE(zero) << zero.error().message();
  EXPECT_TRUE(scene_test::near(zero->first, sr.base_pose, 1e-12));
  EXPECT_LT(feet_apart(feet(*sr.model, g, zero->second, zero->first), standing), 1e-6);

  for (const auto& [depth, lean] : {std::pair{0.15, 0.0}, {0.1, 0.2}, {0.05, -0.2}}) {
    SCOPED_TRACE(depth);
    const auto r = crouch_pose(s, RobotIndex(0), depth, lean);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_NEAR(r->first.translation.z(), sr.base_pose.translation.z() - depth, 1e-12);
    // A positive lean lowers the body's +x end.
    EXPECT_NEAR((r->first.rotation * Eigen::Vector3d::UnitX()).z(), -std::sin(lean), 1e-12);
    EXPECT_LT(feet_apart(feet(*sr.model, g, r->second, r->first), standing), 1e-4);
  }
  EXPECT_EQ(s.robots[0].joint_positions, g.stance);
}

// A crouch in a bake: the default duration, feet that stay planted while
// the body goes down, the query's posture at its end; crouching again to
// the same depth finishes in the same tick; standing up brings the body
// back.
TEST(CrouchAction, BakesTheQuerysPosture) {
  const Scene s = stool_cell({step("down", {crouch(0.15)}), step("again", {crouch(0.15)}),
                              step("up", {crouch(0, 0, 0.5)})});
  auto prepared = prepare_rollout(s, std::vector<std::string>{"p"}, {}, nullptr, {});
  ASSERT_TRUE(prepared) << prepared.error().message();
  Rollout r = std::move(*prepared);
  ASSERT_TRUE(r.start());
  const Pose standing_body = r.state.poses.world.X_WB[0];
  const std::vector<Pose> standing = feet_of(r, 0);
  const auto query = crouch_pose(s, RobotIndex(0), 0.15, 0);
  ASSERT_TRUE(query);

  double deepest = 0;
  while (r.state.clock.now < 0.75 - 1e-9) {
    auto t = r.tick();
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_LT(feet_apart(feet_of(r, 0), standing), 1e-4) << r.state.clock.now;
    deepest = std::max(deepest, standing_body.translation.z() - r.state.poses.world.X_WB[0].translation.z());
  }
  // 1.5 × 0.15 / 0.3 = 0.75 s.
  EXPECT_NEAR(r.state.clock.now, 0.75, 1e-9);
  EXPECT_NEAR(deepest, 0.15, 1e-12);
  EXPECT_TRUE(scene_test::near(r.state.poses.world.X_WB[0], query->first, 1e-12));
  for (std::size_t k = 0; k < query->second.size(); ++k) EXPECT_NEAR(r.state.poses.world.q[0][k], query->second[k], 1e-5);
  // "again" finished in the tick "down" did; "up" started in it.
  EXPECT_EQ(r.state.programs.runs[0].cursor, 2u);
  ASSERT_EQ(r.state.robots.runtimes[0].moves.size(), 2u);
  EXPECT_EQ(r.state.robots.runtimes[0].moves[0], (StepSpan{"crouch", 0, 0.75, "p", 0, std::nullopt}));
  EXPECT_NEAR(r.state.robots.runtimes[0].moves[1].start, 0.75, 1e-9);
  EXPECT_NEAR(r.state.robots.runtimes[0].moves[1].end, 1.25, 1e-9);

  // Standing up, the body and the legs come back.
  while (!r.state.programs.runs[0].finished()) {
    auto t = r.tick();
    ASSERT_TRUE(t) << t.error().message();
  }
  EXPECT_NEAR(r.state.clock.now, 1.25, 1e-9);
  const SequenceTimeline done = r.timeline_from(std::nullopt);
  const RobotTrack& track = done.robots[0];
  ASSERT_EQ(track.height.size(), 2u);
  EXPECT_EQ(track.height.back().y1, 0.0);
  const SceneRobot& sr = s.robots[0];
  const auto g = *gait::resolve_gait(*sr.model, *sr.mount->gait, sr.joint_positions);
  EXPECT_LT(feet_apart(feet(*sr.model, g, track.positions.back(), standing_body), standing), 1e-4);
}

TEST(CrouchAction, TimingAndRefusals) {
  // Durations: 1.5 × |Δdepth| / 0.3, 1.5 × |Δlean| / 0.6, never under 0.6 s.
  for (const auto& [depth, lean, seconds] : {std::tuple{0.15, 0.0, 0.75}, {0.05, 0.0, 0.6}, {0.0, 0.3, 0.75}}) {
    Rollout r = started(stool_cell({step("a", {crouch(depth, lean)})}));
    ASSERT_EQ(r.state.robots.runtimes[0].moves.size(), 1u);
    EXPECT_NEAR(r.state.robots.runtimes[0].moves[0].end, seconds, 1e-12) << depth << " " << lean;
  }

  Scene plain = stool_cell();
  plain.add_robot(stool(), "plain", at(3, 0, 0.5));
  struct Case {
    Scene scene;
    std::string message;  // the start of it
  };
  const std::vector<Case> cases{
      {stool_cell({step("a", {crouch(0.1)}, {C::Immediately{}}), step("b", {crouch(0.05)})}),
       "step 1 (`b`): `stool` is still crouching (until t = 0.60s); wait for done before the next crouch"},
      {stool_cell({step("a", {{A::StartRamp{std::nullopt, {{"RL_hip", 0.2}}, 1.0, false}}}, {C::Immediately{}}),
                   step("b", {crouch(0.1)})}),
       "step 1 (`b`): `crouch` cannot start: joint `RL_hip` of `stool` is driven by `ramp` until t = 1.00s; wait for "
       "it first (done, or robot_done with group=)"},
      // The body eases down: at the sixth sixteenth of the time it has gone
      // 0.316 of the way, 0.221 m of 0.7 m, beyond the slides' 0.2 m (the
      // fifth: 0.162 m); 37.5 % prints as 38.
      {stool_cell({step("a", {crouch(0.7)})}), "step 0 (`a`): " + cannot_crouch(0.7) + "38% of the way ("},
  };
  for (const Case& c : cases) {
    Rollout r = Rollout::make(c.scene, {*c.scene.sequence("p")}, {}, nullptr, {});
    auto run = std::move(r).run();
    ASSERT_FALSE(run);
    EXPECT_TRUE(run.error().message().starts_with(c.message)) << run.error().message();
  }
  plain.upsert_sequence({"p", {step("a", {crouch(0.1, 0, std::nullopt, "plain")})}});
  auto run = std::move(Rollout::make(plain, {*plain.sequence("p")}, {}, nullptr, {})).run();
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(),
            "step 0 (`a`): `plain` has no gait to crouch on — crouch is for a legged robot mounted with `gait=`");
}

// A real A1 crouching over a stone under its belly: the bake stops at the
// tick its trunk meets it; the walkable floor it stands on is no obstacle.
TEST(CrouchAction, MeetsAnObstacleBelowTheBody) {
  ZV_REQUIRE_REAL_DATA(zorvane_test::pybullet_data_dir(), "pybullet_data");
  const gait_test::Walker a1 = gait_test::a1();
  Scene s = walker_scene(scene_test::load_urdf_file(a1.file->string()), "dog", a1.gait, agv({{0, 0, 0}, {2, 0, 0}}));
  ASSERT_TRUE(s.add_obstacle("floor", scene_test::box(2, 2, 0.1), at(0, 0, -0.05)));
  ASSERT_TRUE(s.set_obstacle_walkable("floor", true));
  // The trunk's collision box is 0.114 m tall: 2 cm of air under it.
  const double trunk_z = s.link_poses_for(RobotIndex(0))[s.robots[0].model->link_index("trunk")->value()].translation.z();
  const double top = trunk_z - 0.057 - 0.02;
  ASSERT_TRUE(s.add_obstacle("stone", scene_test::box(0.08, 0.08, top), at(0, 0, top / 2)));
  s.upsert_sequence({"p", {step("a", {crouch(0.08)})}});
  auto run = std::move(Rollout::make(s, {*s.sequence("p")}, {}, nullptr, {})).run();
  ASSERT_FALSE(run);
  const auto* hit = run.error().get_if<seq_error::CrouchCollides>();
  ASSERT_NE(hit, nullptr) << run.error().message();
  EXPECT_EQ(hit->obstacle, "stone");
  EXPECT_EQ(hit->link, "trunk");
  EXPECT_GT(hit->time, 0.0);
  EXPECT_TRUE(run.error().message().starts_with("robot `dog` crouching to 0.080 m meets `stone` at t = "))
      << run.error().message();
}

}  // namespace
}  // namespace crouch_test_file
