// Live rollouts stepped from outside on a two-arm robot: drives toward
// commanded targets at the joints' rate limits, the refusals of every
// operation, one drive per arm (a command reaches both, stopping one leaves
// the other), a failed tick that stops the rollout for good, history
// dropped before a time, the finished timeline, warm ticks that allocate
// nothing but the waypoint they record, and a walker whose legs its gait
// keeps from a drive.

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/alloc_counter.hpp"
#include "walker_cell.hpp"
#include "zorvane_scene/rollout/live_rollout.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/stages/control.hpp"
#include "zorvane_scene/rollout/stages/locomotion.hpp"
#include "zorvane_scene/tests/scene_test_support.hpp"
#include "zorvane_traj/joint_trajectory.hpp"

namespace live_rollout_test_file {
namespace {

using namespace zorvane_scene;
using namespace zorvane_scene::rollout;
using scene_test::at;
using C = seq::Condition;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The two-arm robot's DOF of a joint.
std::size_t dof(const char* joint) {
  static const zorvane_model::RobotModelPtr model = scene_test::two_arms(true);
  return model->joints[model->joint_index(joint)->value()].q_index->value();
}
// A full joint vector from (joint, value) pairs, zero elsewhere.
std::vector<double> joints(std::vector<std::pair<const char*, double>> values) {
  std::vector<double> q(6, 0.0);
  for (const auto& [name, v] : values) q[dof(name)] = v;
  return q;
}

class Live : public ::testing::Test {
 protected:
  void SetUp() override {
    scene = Scene::empty();
    scene.add_robot(scene_test::two_arms(true), "duo", at(0, 0, 0));
    scene.upsert_sequence({"p", {seq::Step{"wait", {}, {C::Elapsed{1000}}, {}}}});
  }
  LiveRollout open(double max_duration = 2000) {
    RolloutOptions o;
    o.max_duration = max_duration;
    auto live = open_rollout(scene, std::vector<std::string>{"p"}, o, nullptr);
    if (!live) throw std::runtime_error(live.error().message());
    return std::move(*live);
  }
  Scene scene;
};

// A drive moves each joint toward its target by at most its rate × dt per
// tick (the model's velocity limit, capped by max_velocity) and stops on
// it; the baked path shows no faster step.
TEST_F(Live, DriveRespectsTheRateLimits) {
  LiveRollout live = open();
  auto driven = live.drive(0, 0, 0.5);  // the left arm, limit 2 rad/s capped to 0.5
  ASSERT_TRUE(driven);
  EXPECT_EQ(*driven, (std::vector<DofIndex>{DofIndex(dof("left_shoulder")), DofIndex(dof("left_elbow"))}));
  ASSERT_TRUE(zorvane_scene::rollout::command_robot(live.rollout.model(), live.rollout.state.clock,
                                                    live.rollout.state.programs, live.rollout.state.robots, 0,
                                                    joints({{"left_shoulder", 0.2}, {"left_elbow", -0.1}})));
  for (int k = 1; k <= 60; ++k) ASSERT_TRUE(live.tick());
  const RobotRuntime& rt = live.rollout.state.robots.runtimes[0];
  const std::size_t shoulder = dof("left_shoulder");
  EXPECT_DOUBLE_EQ(live.rollout.state.poses.world.q[0][shoulder], 0.2);  // 40 ticks of 0.005, then held
  EXPECT_DOUBLE_EQ(live.rollout.state.poses.world.q[0][dof("left_elbow")], -0.1);
  const SequenceTimeline tl = std::move(live).finish();
  const RobotTrack& duo = tl.robots[0];
  EXPECT_DOUBLE_EQ(tl.duration, 0.6);
  // Between the ticks the joints run straight at the capped rate, then
  // hold where they arrived.
  const zorvane_traj::JointTrajectory track{duo.times, duo.positions, duo.velocities};
  for (int k = 0; k <= 600; ++k) {
    const double t = 0.001 * k;
    const std::vector<double> q = track.sample(t);
    EXPECT_NEAR(q[shoulder], std::min(0.5 * t, 0.2), 1e-12) << t;
    EXPECT_NEAR(q[dof("left_elbow")], std::max(-0.5 * t, -0.1), 1e-12) << t;
  }
}

// Which limit a joint gets: the model's when finite and positive, capped by
// a finite positive max_velocity; anything else leaves it unlimited.
TEST_F(Live, SpeedLimitsOfTheDrive) {
  zorvane_model::RobotModel model = *scene_test::two_arms(true);
  model.joints[model.joint_index("left_elbow")->value()].limits->velocity = 0;
  model.joints[model.joint_index("right_elbow")->value()].limits->velocity = -1;
  model.joints[model.joint_index("right_shoulder")->value()].limits->velocity = kInf;
  scene = Scene::empty();
  scene.add_robot(std::make_shared<const zorvane_model::RobotModel>(std::move(model)), "duo", at(0, 0, 0));
  scene.upsert_sequence({"p", {seq::Step{"wait", {}, {C::Elapsed{1000}}, {}}}});
  struct Case {
    std::optional<double> max_velocity;
    std::vector<double> rate;
  };
  // The left shoulder keeps its 2 rad/s, the left elbow has 0 (none), the
  // right shoulder infinity, the right elbow -1, the fingers 0.1 m/s.
  auto rates = [](double shoulder, double other, double finger) {
    std::vector<double> r = joints({{"left_shoulder", shoulder}, {"left_finger_joint", finger},
                                    {"right_finger_joint", finger}});
    for (const char* j : {"left_elbow", "right_shoulder", "right_elbow"}) r[dof(j)] = other;
    return r;
  };
  const std::vector<Case> cases{
      {std::nullopt, rates(2, kInf, 0.1)},
      {0.5, rates(0.5, 0.5, 0.1)},
      {0.0, rates(2, kInf, 0.1)},
      {kInf, rates(2, kInf, 0.1)},
  };
  for (const Case& c : cases) {
    LiveRollout live = open();
    ASSERT_TRUE(live.drive(0, std::nullopt, c.max_velocity));
    EXPECT_EQ(std::get<DriveMove>(live.rollout.state.robots.runtimes[0].active.at(0).kind).rate, c.rate);
  }
}

// Every refusal once, with its text, leaving the rollout as it was.
TEST_F(Live, RefusalsOfEachOperation) {
  LiveRollout live = open();
  const std::vector<double> six(6, 0.0);
  std::vector<double> nan = six;
  nan[2] = kNaN;
  std::vector<double> inf = six;
  inf[4] = kInf;
  const std::vector<double> two{kNaN, 0};
  struct Case {
    const char* name;
    std::function<std::string()> run;
    std::string message;
  };
  auto error_of = [](const auto& result) { return result ? std::string("(succeeded)") : result.error().message(); };
  const std::vector<Case> cases{
      {"drive, no such robot", [&] { return error_of(live.drive(5, std::nullopt, std::nullopt)); },
       "step 0 (`wait`): no robot at index 5"},
      {"drive, no such group", [&] { return error_of(live.drive(0, 2, std::nullopt)); },
       "step 0 (`wait`): robot `duo` has no group 2"},
      {"command, no such robot", [&] { return error_of(zorvane_scene::rollout::command_robot(
          live.rollout.model(), live.rollout.state.clock, live.rollout.state.programs, live.rollout.state.robots, 1,
          six)); },
       "step 0 (`wait`): no robot at index 1"},
      {"command, wrong length before NaN", [&] { return error_of(zorvane_scene::rollout::command_robot(
          live.rollout.model(), live.rollout.state.clock, live.rollout.state.programs, live.rollout.state.robots, 0,
          two)); },
       "step 0 (`wait`): robot `duo` has 6 joints, got 2 targets"},
      {"command, NaN before the drive check", [&] { return error_of(zorvane_scene::rollout::command_robot(
          live.rollout.model(), live.rollout.state.clock, live.rollout.state.programs, live.rollout.state.robots, 0,
          nan)); },
       "step 0 (`wait`): joint target NaN is not finite"},
      {"command, infinity", [&] { return error_of(zorvane_scene::rollout::command_robot(
          live.rollout.model(), live.rollout.state.clock, live.rollout.state.programs, live.rollout.state.robots, 0,
          inf)); },
       "step 0 (`wait`): joint target inf is not finite"},
      {"command, not driven", [&] { return error_of(zorvane_scene::rollout::command_robot(
          live.rollout.model(), live.rollout.state.clock, live.rollout.state.programs, live.rollout.state.robots, 0,
          six)); },
       "step 0 (`wait`): robot `duo` is not driven; call drive first"},
      {"act without a control", [&] { return error_of(live.act_for(0, six)); },
       "step 0 (`wait`): no control bound on robot 0: call set_control for it first"},
      {"drag without physics", [&] { return error_of(live.drag("box", {0, 0, 0}, {0, 0, 1})); },
       "step 0 (`wait`): there is no physics in this rollout to drag a body through"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), c.message);
    EXPECT_TRUE(live.rollout.state.robots.runtimes[0].active.empty());
    EXPECT_FALSE(live.rollout.state.robots.runtimes[0].driven);
  }
  // A second drive over driven joints meets the first in the claim check.
  ASSERT_TRUE(live.drive(0, 0, std::nullopt));
  EXPECT_EQ(error_of(live.drive(0, std::nullopt, std::nullopt)),
            "step 0 (`wait`): `drive` cannot start: joint `left_shoulder` of `duo` is driven externally by `drive`; "
            "wait for it to finish (done) or undrive it first");
  EXPECT_EQ(live.rollout.state.robots.runtimes[0].active.size(), 1u);
}

// One drive per arm of the dual-arm robot: a command reaches both arms,
// positions clamped to the joints' limits; stopping the left arm leaves the
// right driven and following later commands; stopping all clears the robot.
TEST_F(Live, OneDrivePerArm) {
  LiveRollout live = open();
  ASSERT_TRUE(live.drive(0, 0, std::nullopt));
  ASSERT_TRUE(live.drive(0, 1, std::nullopt));
  // The right elbow past its limit of 2.5; the fingers are in no arm.
  std::vector<double> target = joints({{"left_shoulder", 0.5}, {"left_elbow", 0.25}, {"left_finger_joint", 0.02},
                                       {"right_shoulder", -0.5}, {"right_elbow", 9.0}, {"right_finger_joint", 0.02}});
  ASSERT_TRUE(zorvane_scene::rollout::command_robot(live.rollout.model(), live.rollout.state.clock,
                                                    live.rollout.state.programs, live.rollout.state.robots, 0, target));
  for (int k = 0; k < 150; ++k) ASSERT_TRUE(live.tick());
  const RobotRuntime& rt = live.rollout.state.robots.runtimes[0];
  const std::vector<double> want =
      joints({{"left_shoulder", 0.5}, {"left_elbow", 0.25}, {"right_shoulder", -0.5}, {"right_elbow", 2.5}});
  for (std::size_t j = 0; j < want.size(); ++j) EXPECT_DOUBLE_EQ(live.rollout.state.poses.world.q[0][j], want[j]) << j;

  live.rollout.state.robots.driven_collisions = {{"a", "b"}};
  zorvane_scene::rollout::stop_drive(live.rollout.model(), live.rollout.state.robots, 0, 0);
  EXPECT_TRUE(live.rollout.state.robots.driven_collisions.empty());
  ASSERT_EQ(rt.active.size(), 1u);
  EXPECT_EQ(rt.active[0].joints, live.rollout.cell().group_joints(RobotIndex(0), 1));
  EXPECT_TRUE(rt.driven);
  target[dof("left_shoulder")] = -1.0;
  target[dof("right_shoulder")] = 0.0;
  ASSERT_TRUE(zorvane_scene::rollout::command_robot(live.rollout.model(), live.rollout.state.clock,
                                                    live.rollout.state.programs, live.rollout.state.robots, 0, target));
  for (int k = 0; k < 50; ++k) ASSERT_TRUE(live.tick());
  EXPECT_DOUBLE_EQ(live.rollout.state.poses.world.q[0][dof("left_shoulder")], 0.5);
  EXPECT_NEAR(live.rollout.state.poses.world.q[0][dof("right_shoulder")], 0.0, 1e-15);

  zorvane_scene::rollout::stop_drive(live.rollout.model(), live.rollout.state.robots,
                                     7);  // no such robot: only the pairs go
  EXPECT_EQ(rt.active.size(), 1u);
  zorvane_scene::rollout::stop_drive(live.rollout.model(), live.rollout.state.robots, 0);
  EXPECT_TRUE(rt.active.empty());
  EXPECT_FALSE(rt.driven);
}

// Starting a drive cuts the baked path back to the clock: a ramp that had
// written its end ahead is sampled tick by tick from now on.
TEST_F(Live, DriveCutsThePathAhead) {
  scene.upsert_sequence(
      {"p", {seq::Step{"swing", {{seq::Action::StartRamp{std::nullopt, {{"left_shoulder", 1.0}}, 1.0, false}}},
                       {C::Elapsed{1000}}, {}}}});
  LiveRollout live = open();
  const RobotRuntime& rt = live.rollout.state.robots.runtimes[0];
  EXPECT_EQ(rt.times, (std::vector<double>{0, 1}));
  for (int k = 0; k < 10; ++k) ASSERT_TRUE(live.tick());
  ASSERT_TRUE(live.drive(0, 1, std::nullopt));
  EXPECT_EQ(rt.times, (std::vector<double>{0}));
  ASSERT_TRUE(live.tick());
  // The joints held at 0.1 until this tick moved them: the hold's last
  // tick is recorded before it.
  ASSERT_EQ(rt.times.size(), 3u);
  EXPECT_NEAR(rt.times[1], 0.1, 1e-12);
  EXPECT_NEAR(rt.times.back(), 0.11, 1e-12);
}

// A tick that fails leaves the world between two sub-steps; the rollout
// says so and refuses every later tick, but still bakes what happened.
TEST_F(Live, FailedRolloutRefusesToTickOn) {
  LiveRollout live = open(0.055);
  for (int k = 0; k < 5; ++k) ASSERT_TRUE(live.tick());
  const auto failure = live.tick();
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error().message(), "timed out after 0.055s waiting in step 0 (`wait`)");
  const auto again = live.tick();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "step 0 (`wait`): the rollout failed at t = 0.06s and cannot tick on: timed out after 0.055s waiting in "
            "step 0 (`wait`)");
  EXPECT_EQ(live.rollout.state.clock.ticks, 6u);
  EXPECT_DOUBLE_EQ(std::move(live).finish().duration, 0.06);
}

// Dropping history keeps the last waypoint at or before t, so the path
// still starts there, and trims the object tracks the same way.
TEST_F(Live, ForgetBefore) {
  LiveRollout live = open();
  ASSERT_TRUE(live.drive(0, std::nullopt, std::nullopt));
  // Far enough that every tick moves (a held robot records no knots).
  ASSERT_TRUE(zorvane_scene::rollout::command_robot(live.rollout.model(), live.rollout.state.clock,
                                                    live.rollout.state.programs, live.rollout.state.robots, 0,
                                                    joints({{"left_shoulder", 1.0}})));
  for (int k = 0; k < 10; ++k) ASSERT_TRUE(live.tick());
  live.rollout.state.recording.objects.push_back(ObjectTrack{"box", {TrackSpan{TrackSpan::Hold{0, 0.04, at(1, 0, 0)}},
                                                     TrackSpan{TrackSpan::Hold{0.04, 0.1, at(2, 0, 0)}}}});
  const RobotRuntime& rt = live.rollout.state.robots.runtimes[0];
  live.forget_before(-1);  // earlier than every waypoint
  EXPECT_EQ(rt.times.size(), 11u);
  live.forget_before(0.005);  // only the first at or before it
  EXPECT_EQ(rt.times.size(), 11u);
  live.forget_before(0.055);
  ASSERT_EQ(rt.times.size(), 6u);
  EXPECT_NEAR(rt.times.front(), 0.05, 1e-12);
  EXPECT_EQ(rt.path_positions.size(), 6u);
  EXPECT_EQ(rt.path_velocities.size(), 6u);
  ASSERT_EQ(live.rollout.state.recording.objects[0].spans.size(), 1u);
  EXPECT_EQ(std::get<TrackSpan::Hold>(live.rollout.state.recording.objects[0].spans[0].value).pose.translation.x(), 2.0);
}

// Each tick names what a driven robot touches: a post in the left arm's
// way is reported against the arm's link until the drive swings it clear.
TEST_F(Live, DrivenRobotCollisionsEachTick) {
  ASSERT_TRUE(scene.add_obstacle("post", scene_test::box(0.05, 0.05, 0.3), at(0.3, 0.25, 0.5)));
  LiveRollout live = open();
  ASSERT_TRUE(live.tick());
  EXPECT_TRUE(live.rollout.state.robots.driven_collisions.empty());  // nothing is driven yet
  ASSERT_TRUE(live.drive(0, 0, std::nullopt));
  ASSERT_TRUE(live.tick());
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const Pairs& touching = live.rollout.state.robots.driven_collisions;
  ASSERT_EQ(touching.size(), 1u);
  const auto& [a, b] = touching[0];
  EXPECT_EQ(a == "post" ? b : a, "duo/left_upper");
  EXPECT_EQ(a == "post" ? a : b, "post");
  ASSERT_TRUE(zorvane_scene::rollout::command_robot(live.rollout.model(), live.rollout.state.clock,
                                                    live.rollout.state.programs, live.rollout.state.robots, 0,
                                                    joints({{"left_shoulder", 1.5}})));
  for (int k = 0; k < 100; ++k) ASSERT_TRUE(live.tick());
  EXPECT_EQ(live.rollout.state.robots.driven_collisions, Pairs{});
}

// Once warm, a live tick of a driven robot (its driven-robot collision
// check and the waypoint it records included) allocates nothing.
TEST_F(Live, WarmTicksAllocateNothing) {
  LiveRollout live = open();
  ASSERT_TRUE(live.drive(0, std::nullopt, std::nullopt));
  ASSERT_TRUE(zorvane_scene::rollout::command_robot(live.rollout.model(), live.rollout.state.clock,
                                                    live.rollout.state.programs, live.rollout.state.robots, 0,
                                                    joints({{"left_shoulder", 0.3}, {"right_elbow", -0.2}})));
  for (int k = 0; k < 50; ++k) ASSERT_TRUE(live.tick());
  RobotRuntime& rt = live.rollout.state.robots.runtimes[0];
  ASSERT_DOUBLE_EQ(live.rollout.state.poses.world.q[0][dof("left_shoulder")], 0.3);
  rt.times.reserve(1000);
  rt.path_positions.reserve(1000, live.rollout.state.poses.world.q[0].size());
  rt.path_velocities.reserve(1000, live.rollout.state.poses.world.q[0].size());
  const long before = zorvane_test::allocations();
  for (int k = 0; k < 100; ++k) {
    if (!live.tick()) break;
  }
  EXPECT_EQ(zorvane_test::allocations() - before, 0);
  EXPECT_EQ(live.rollout.state.clock.ticks, 150u);
}

// While a walker walks, its legs are its gait's: a drive over them is
// refused before anything changes.
TEST(LiveWalker, LegsOfAWalkingRobotRefuseADrive) {
  seq::GaitSpec g = gait_test::stool_gait();
  g.max_stride = 0.4;
  const Scene scene = walker_cell::walker_scene(walker_cell::stool(), "stool", g,
                                                walker_cell::agv({{0, 0, 0}, {1, 0, 0}}));
  Rollout r = Rollout::make(scene, {}, {}, nullptr, {});
  const auto profile = walker_cell::dispatch(r, {walker_cell::straight({1, 0, 0}, {0.3, 0, 0})});
  ASSERT_TRUE(profile) << profile.error().message();
  ASSERT_TRUE(zorvane_scene::rollout::start_gaits(r.model(), r.state.clock, r.state.programs, r.state.robots,
                                                  r.state.poses, r.scratch.query, walker_cell::agv_in(r), *profile));
  const auto refused = zorvane_scene::rollout::start_drive(r.model(), r.state.clock, r.state.programs, r.state.poses,
                                                           r.state.robots, r.state.physics, r.engine.get(), 0,
                                                           std::nullopt, "drive", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "step 0 (`physics`): robot `" + scene.robots[0].model->name +
                "` is walking: its legs are the gait's until device_done");
  EXPECT_TRUE(r.state.robots.runtimes[0].active.empty());
  EXPECT_FALSE(r.state.robots.runtimes[0].driven);
}

}  // namespace
}  // namespace live_rollout_test_file
