// Live rollouts with physics on the real engine adapter: the drag hand (what
// a name holds, the spring that pulls a body to its target and lets go),
// a drive that returns a torque-driven arm to its servos where it stands,
// contact history dropped with the rest, a warm dragging tick that
// allocates nothing, and a dual-arm composition of two real arms driven one
// drive per arm.

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/alloc_counter.hpp"
#include "test_support/require_data.hpp"
#include "zorvane_model/compose.hpp"
#include "zorvane_physics_tarvex/tarvex_backend.hpp"
#include "zorvane_scene/records/dynamics/resolve_dynamics.hpp"
#include "zorvane_scene/rollout/live_rollout.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/stages/control.hpp"
#include "zorvane_scene/rollout/stages/physics.hpp"
#include "zorvane_scene/tests/scene_test_support.hpp"
#include "zorvane_traj/joint_trajectory.hpp"

namespace live_physics_test_file {
namespace {

using namespace scene_test;
using zorvane_physics::BodyId;
using zorvane_physics::BodyKind;
using zorvane_scene::Scene;
using zorvane_scene::rollout::ContactSpan;
using zorvane_scene::rollout::LiveRollout;
using zorvane_scene::rollout::OpenContact;
using zorvane_scene::rollout::PhysicsOptions;
using zorvane_scene::rollout::RolloutOptions;
using zorvane_scene::rollout::TrackSpan;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void add(Scene& scene, const std::string& name, const Pose& X_WO, zorvane_model::Geometry shape) {
  auto added = scene.add_obstacle(name, std::move(shape), X_WO);
  ASSERT_TRUE(added) << added.error().message();
}

void set_kind(Scene& scene, const std::string& name, BodyKind kind, std::optional<double> mass = std::nullopt) {
  zorvane_physics::BodyProps p = zorvane_physics::default_body_props(kind);
  p.mass = mass;
  auto r = scene.set_obstacle_physics(name, p);
  ASSERT_TRUE(r) << r.error().message();
}

// A live rollout of no programs on the real engine, or none (the test has
// failed) when it cannot open.
std::optional<LiveRollout> open_live(const Scene& scene, const PhysicsOptions& physics, double duration = 100) {
  RolloutOptions o;
  o.physics = physics;
  auto live = zorvane_scene::rollout::open_physics_rollout(
      scene, duration, o, std::make_unique<zorvane_physics_tarvex::TarvexBackend>());
  EXPECT_TRUE(live) << live.error().message();
  if (!live) return std::nullopt;
  return std::move(*live);
}

void ticks(LiveRollout& live, int n) {
  for (int i = 0; i < n; ++i) {
    auto t = live.tick();
    ASSERT_TRUE(t) << t.error().message();
  }
}

BodyId body_named(const LiveRollout& live, std::string_view name) {
  const auto& names = live.rollout.state.physics.world->body_names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return BodyId(static_cast<std::uint32_t>(i));
  }
  ADD_FAILURE() << "no body " << name;
  return BodyId(0);
}

std::string error_of(const auto& result) { return result ? std::string("(succeeded)") : result.error().message(); }

// ---- The drag hand -----------------------------------------------------------

// The whole cell on a ground: a tote turned 0.5 rad about z (a floor and a
// wall, one rigid unit), a fixture declared static (a bolted unit,
// mirrored), and a one-joint arm whose post stays put and whose beam the
// engine moves.
Scene drag_cell() {
  Scene scene = Scene::empty();
  add(scene, "tote", turned(Eigen::Vector3d::UnitZ(), 0.5, {0, 0, 0.01}), box(0.4, 0.3, 0.02));
  add(scene, "tote/wall", turned(Eigen::Vector3d::UnitZ(), 0.5, {0.19 * std::cos(0.5), 0.19 * std::sin(0.5), 0.1}),
      box(0.02, 0.3, 0.16));
  add(scene, "fixture", at(1, 0, 0.1), box(0.2, 0.2, 0.2));
  set_kind(scene, "fixture", BodyKind::Static);
  scene.add_robot(from_urdf_text(R"(<robot name="swing">
  <link name="post"><collision><origin xyz="0 0 0.25"/><geometry><box size="0.1 0.1 0.5"/></geometry></collision></link>
  <joint name="turn" type="revolute"><parent link="post"/><child link="beam"/><origin xyz="0 0 0.55"/>
    <axis xyz="0 0 1"/><limit lower="-3" upper="3" effort="50" velocity="3"/></joint>
  <link name="beam"><collision><origin xyz="0.25 0 0"/><geometry><box size="0.5 0.05 0.05"/></geometry></collision></link>
</robot>)"),
                  std::string("arm"), at(-1, 0, 0));
  return scene;
}

PhysicsOptions whole_cell_on_ground() {
  PhysicsOptions p = PhysicsOptions::whole_cell();
  p.ground = 0.0;
  return p;
}

// What each name holds: a link body at the point unchanged, a tote's wall
// the tote's unit at the wall's point carried into the tote's frame; the
// bolted fixture and the arm's post are not the engine's to move, so the
// hand lets go of what it held and holds nothing. Refusals keep the hand.
TEST(LiveDrag, WhatANameHolds) {
  const Scene scene = drag_cell();
  auto live = open_live(scene, whole_cell_on_ground());
  ASSERT_TRUE(live);
  auto& hand = live->rollout.state.physics.world->drag;
  const Eigen::Vector3d point(0.01, 0.1, 0.05);
  const Eigen::Vector3d target(0.2, 0.3, 0.6);

  auto beam = live->drag("arm/beam", point, target);
  ASSERT_TRUE(beam) << beam.error().message();
  EXPECT_TRUE(*beam);
  ASSERT_TRUE(hand);
  EXPECT_EQ(hand->body, body_named(*live, "arm/beam"));
  EXPECT_EQ(hand->point, point);
  EXPECT_EQ(hand->goal, target);

  auto wall = live->drag("tote/wall", point, target);
  ASSERT_TRUE(wall) << wall.error().message();
  EXPECT_TRUE(*wall);
  ASSERT_TRUE(hand);
  EXPECT_EQ(hand->body, body_named(*live, "tote"));
  const Pose& X_WU = scene.obstacles[0].pose;
  const Pose& X_WM = scene.obstacles[1].pose;
  EXPECT_LT((hand->point - X_WU.inverse() * (X_WM * point)).norm(), 1e-12);

  struct Case {
    const char* name;
    std::string body;
    Eigen::Vector3d target;
    std::string message;  // empty: not refused, the hand is let go
  };
  const Case cases[] = {
      {"unknown name", "crate", target, "step 0 (`physics`): no physics body is called `crate`"},
      {"link of no robot", "arm/wrist", target, "step 0 (`physics`): no physics body is called `arm/wrist`"},
      {"not finite", "tote", {0, kNaN, 1},
       "step 0 (`physics`): drag point (0.01, 0.1, 0.05) and target (0, NaN, 1) must be finite"},
      {"bolted fixture", "fixture", target, ""},
      {"link that stays put", "arm/post", target, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(live->drag("tote/wall", point, target));
    auto r = live->drag(c.body, point, c.target);
    if (!c.message.empty()) {
      EXPECT_EQ(error_of(r), c.message);
      ASSERT_TRUE(hand);
      EXPECT_EQ(hand->body, body_named(*live, "tote"));
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_FALSE(*r);
      EXPECT_FALSE(hand);
    }
  }

  // A pull let go, by a drag on a body the engine does not move or by
  // release, leaves no force behind: the tote falls back and rests on the
  // ground instead of hanging on at the target.
  const BodyId tote = body_named(*live, "tote");
  for (const bool by_release : {false, true}) {
    SCOPED_TRACE(by_release ? "release" : "drag on the fixture");
    ASSERT_TRUE(live->drag("tote/wall", point, target));
    ticks(*live, 1);  // pulled from rest: the capped 50 m/s² toward the target
    ASSERT_GT(live->rollout.engine->body_velocity(tote).linear.norm(), 0.2);
    const Pose& X_WT = live->rollout.state.poses.world.X_WO[0];
    if (by_release) {
      live->release();
    } else {
      ASSERT_TRUE(live->drag("fixture", point, target));
    }
    EXPECT_FALSE(hand);
    ticks(*live, 200);
    EXPECT_LT(X_WT.translation.z(), 0.2);
    EXPECT_LT(live->rollout.engine->body_velocity(tote).linear.norm(), 1e-2);
  }
  live->release();  // nothing held: nothing happens
  EXPECT_FALSE(hand);
}

// A box pulled up off the ground by the middle of its top face rises to the
// target and settles with that point below it by g / 400 s⁻² whatever its
// mass (the force is mass × acceleration); let go, it falls back to the
// ground.
TEST(LiveDrag, ABoxSettlesUnderItsTargetAndFallsWhenLetGo) {
  for (const double mass : {0.5, 8.0}) {
    SCOPED_TRACE(mass);
    Scene scene = Scene::empty();
    add(scene, "box", at(0, 0, 0.05), box(0.1, 0.1, 0.1));
    set_kind(scene, "box", BodyKind::Dynamic, mass);
    PhysicsOptions p;
    p.ground = 0.0;
    auto live = open_live(scene, p);
    ASSERT_TRUE(live);
    const Eigen::Vector3d top(0, 0, 0.05);
    const Eigen::Vector3d target(0.2, -0.1, 0.5);
    auto held = live->drag("box", top, target);
    ASSERT_TRUE(held) << held.error().message();
    ASSERT_TRUE(*held);
    ticks(*live, 400);
    const Pose& X_WB = live->rollout.state.poses.world.X_WO[0];
    const Eigen::Vector3d sag(0, 0, -9.81 / 400);
    EXPECT_LT((X_WB * top - (target + sag)).norm(), 2e-3);
    // The box may still swing a little about the held point; the point
    // itself is still.
    const auto v = live->rollout.engine->body_velocity(body_named(*live, "box"));
    EXPECT_LT((v.linear + v.angular.cross(X_WB.rotation * top)).norm(), 1e-2);

    live->release();
    ticks(*live, 100);
    EXPECT_NEAR(live->rollout.state.poses.world.X_WO[0].translation.z(), 0.05, 0.06);
    EXPECT_LT(live->rollout.state.poses.world.X_WO[0].translation.z(), 0.11);
  }
}

// Once the held box has settled, a live tick allocates nothing but the
// pose it samples: a body the hand pulls never sleeps, so its track keeps
// sampling (room for the samples is made beforehand).
TEST(LiveDrag, WarmTickAllocatesNothing) {
  Scene scene = Scene::empty();
  add(scene, "box", at(0, 0, 0.05), box(0.1, 0.1, 0.1));
  set_kind(scene, "box", BodyKind::Dynamic, 1.0);
  PhysicsOptions p;
  p.ground = 0.0;
  auto live = open_live(scene, p);
  ASSERT_TRUE(live);
  ASSERT_TRUE(live->drag("box", Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 0.4)));
  ticks(*live, 400);
  auto& track = live->rollout.state.recording.objects.at(0);
  ASSERT_EQ(track.name, "box");
  auto* samples = std::get_if<TrackSpan::Sampled>(&track.spans.back().value);
  ASSERT_NE(samples, nullptr);
  samples->poses.reserve(samples->poses.size() + 200);
  const long before = zorvane_test::allocations();
  for (int i = 0; i < 100; ++i) {
    if (!live->tick()) break;
  }
  EXPECT_EQ(zorvane_test::allocations() - before, 0);
  EXPECT_EQ(live->rollout.state.clock.ticks, 500u);
  EXPECT_TRUE(live->rollout.state.physics.world->drag);
}

// ---- Drives over torques -----------------------------------------------------

// An iiwa let fall under zero torque, then driven anew: its joints return to
// their servos and hold where the arm stood when the drive began, instead
// of falling on or swinging back to the pose commanded before the torques.
TEST(LiveTorque, ANewDriveHoldsTheArmWhereItStands) {
  ZV_REQUIRE_REAL_DATA(zorvane_test::pybullet_data_dir(), "pybullet_data");
  const std::vector<double> bent{0.3, 0.6, -0.2, -1.2, 0.4, 0.8, 0.1};
  Scene scene = Scene::empty();
  scene.add_robot(kuka(), std::string("iiwa"), Pose{});
  ASSERT_TRUE(scene.set_joint_positions_for(RobotIndex(0), bent));
  ASSERT_TRUE(scene.set_robot_dynamics_with(RobotIndex(0), true, {}, std::nullopt));
  PhysicsOptions p;
  p.powered = true;
  auto live = open_live(scene, p);
  ASSERT_TRUE(live);
  auto& rt = live->rollout.state.robots.runtimes[0];
  ASSERT_TRUE(live->drive(0, std::nullopt, std::nullopt));
  std::vector<std::pair<std::size_t, double>> zero;
  for (std::size_t j = 0; j < 7; ++j) zero.emplace_back(j, 0.0);
  ASSERT_TRUE(zorvane_scene::rollout::command_torque(live->rollout.model(), live->rollout.state.clock,
                                                     live->rollout.state.programs, live->rollout.state.robots,
                                                     RobotIndex(0), zero, false));
  ticks(*live, 20);
  const std::vector<double> fallen = live->rollout.state.poses.world.q[0];
  double fell = 0;
  for (std::size_t j = 0; j < 7; ++j) fell = std::max(fell, std::abs(fallen[j] - bent[j]));
  ASSERT_GT(fell, 0.05);  // gravity took the arm

  zorvane_scene::rollout::stop_drive(live->rollout.model(), live->rollout.state.robots, 0);
  ASSERT_TRUE(live->drive(0, std::nullopt, std::nullopt));
  for (const auto& s : live->rollout.state.physics.world->servos) EXPECT_FALSE(s.torque_mode);
  EXPECT_EQ(rt.commanded, fallen);
  EXPECT_EQ(rt.previous, fallen);
  EXPECT_EQ(rt.servo_target, fallen);
  double worst = 0;
  for (int i = 0; i < 200; ++i) {
    ticks(*live, 1);
    for (std::size_t j = 0; j < 7; ++j) worst = std::max(worst, std::abs(live->rollout.state.poses.world.q[0][j] - fallen[j]));
  }
  EXPECT_LT(worst, 0.05);
  for (std::size_t j = 0; j < 7; ++j) EXPECT_NEAR(live->rollout.state.poses.world.q[0][j], fallen[j], 1e-2) << j;
}

// ---- History ------------------------------------------------------------------

// Closed contact episodes that ended by t go; one ending after t and the
// open contacts stay.
TEST(LiveForget, ClosedContactsEndingByTheTimeGo) {
  Scene scene = Scene::empty();
  add(scene, "box", at(0, 0, 0.3), box(0.1, 0.1, 0.1));
  set_kind(scene, "box", BodyKind::Dynamic);
  PhysicsOptions p;
  p.ground = 0.0;
  auto live = open_live(scene, p);
  ASSERT_TRUE(live);
  ticks(*live, 100);  // fallen: the touch with the ground is open
  auto& rt = *live->rollout.state.physics.world;
  ASSERT_EQ(rt.open.size(), 1u);
  const auto open = rt.open;
  const auto span = [](double end) { return ContactSpan{"ground", "box", end - 0.05, end, {0, 0, 0}, 1.0}; };
  rt.spans = {span(0.1), span(0.2), span(0.3)};
  live->forget_before(0.2);
  ASSERT_EQ(rt.spans.size(), 1u);
  EXPECT_EQ(rt.spans[0].end, 0.3);
  ASSERT_EQ(rt.open.size(), open.size());
  EXPECT_EQ(rt.open.begin()->second.start, open.begin()->second.start);
}

// ---- A dual-arm composition ----------------------------------------------------

// Two real iiwa arms composed on one body, driven one drive per arm: over
// 100 ticks commands to both move both; stopping the left leaves the right
// driven and following new commands while the left stays put.
TEST(LiveDualArm, BothArmsMoveAndStoppingOneLeavesTheOther) {
  ZV_REQUIRE_REAL_DATA(zorvane_test::pybullet_data_dir(), "pybullet_data");
  auto dual = zorvane_model::dual_arm(nullptr, *kuka(), *kuka(), std::nullopt, at(0, 0.4, 0), std::nullopt,
                                      at(0, -0.4, 0));
  ASSERT_TRUE(dual) << dual.error().message();
  const auto groups = dual->groups();
  ASSERT_EQ(groups.size(), 2u);
  ASSERT_EQ(groups[0].name, "left");
  Scene scene = Scene::empty();
  scene.add_robot(std::make_shared<const zorvane_model::RobotModel>(std::move(*dual)), std::string("duo"), Pose{});
  auto opened = zorvane_scene::rollout::open_physics_rollout(scene, 100, RolloutOptions{}, nullptr);  // no engine: kinematic
  ASSERT_TRUE(opened) << opened.error().message();
  LiveRollout& live = *opened;
  const auto left = live.drive(0, 0, 1.0);
  const auto right = live.drive(0, 1, 1.0);
  ASSERT_TRUE(left && right);
  ASSERT_EQ(left->size(), 7u);
  ASSERT_EQ(right->size(), 7u);

  const auto& rt = live.rollout.state.robots.runtimes[0];
  std::vector<double> target(live.rollout.state.poses.world.q[0].size(), 0.0);
  for (std::size_t k = 0; k < 7; ++k) {
    target[(*left)[k].value()] = 0.3;
    target[(*right)[k].value()] = -0.3;
  }
  ASSERT_TRUE(zorvane_scene::rollout::command_robot(live.rollout.model(), live.rollout.state.clock,
                                                    live.rollout.state.programs, live.rollout.state.robots, 0, target));
  ticks(live, 100);
  for (std::size_t k = 0; k < 7; ++k) {
    EXPECT_NEAR(live.rollout.state.poses.world.q[0][(*left)[k].value()], 0.3, 1e-12) << k;
    EXPECT_NEAR(live.rollout.state.poses.world.q[0][(*right)[k].value()], -0.3, 1e-12) << k;
  }

  zorvane_scene::rollout::stop_drive(live.rollout.model(), live.rollout.state.robots, 0, 0);
  EXPECT_TRUE(rt.driven);
  ASSERT_EQ(rt.active.size(), 1u);
  EXPECT_EQ(rt.active[0].joints, *right);
  std::fill(target.begin(), target.end(), 0.1);
  ASSERT_TRUE(zorvane_scene::rollout::command_robot(live.rollout.model(), live.rollout.state.clock,
                                                    live.rollout.state.programs, live.rollout.state.robots, 0, target));
  ticks(live, 50);
  for (std::size_t k = 0; k < 7; ++k) {
    EXPECT_NEAR(live.rollout.state.poses.world.q[0][(*left)[k].value()], 0.3, 1e-12) << k;
    EXPECT_NEAR(live.rollout.state.poses.world.q[0][(*right)[k].value()], 0.1, 1e-12) << k;
  }
  const auto tl = std::move(live).finish();
  // The track runs both arms straight out at 1 rad/s, holds them, and runs
  // the right arm straight back from where the hold ended.
  const zorvane_traj::JointTrajectory track{tl.robots[0].times, tl.robots[0].positions, tl.robots[0].velocities};
  for (int n = 0; n <= 1500; ++n) {
    const double t = 0.001 * n;
    const std::vector<double> q = track.sample(t);
    const double right_arm = t <= 1.0 ? std::max(-t, -0.3) : std::min(-0.3 + (t - 1.0), 0.1);
    for (std::size_t k = 0; k < 7; ++k) {
      EXPECT_NEAR(q[(*left)[k].value()], std::min(t, 0.3), 1e-12) << t;
      EXPECT_NEAR(q[(*right)[k].value()], right_arm, 1e-12) << t;
    }
  }
}

}  // namespace
}  // namespace live_physics_test_file
