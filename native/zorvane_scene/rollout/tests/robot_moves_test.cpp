// Robots moving in a bake: named motions planned when their step is entered
// (records, refusals, held objects in hand for the plan, planning before
// claims, overlap with a running move), the ramp's line check and its
// records, the sampling of active moves in the world advance (trajectory
// clamp, latched joints, the drop rule, pinning and re-baking), and the
// collision checks that end a bake: robot against robot and arm against
// arm, each at the first touching tick. Warm ticks allocate nothing.

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/alloc_counter.hpp"
#include "test_support/require_data.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/gait/gait_plan.hpp"
#include "zorvane_scene/gait/tests/gait_fixtures.hpp"
#include "zorvane_scene/motion/motion.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/tests/scene_test_support.hpp"

namespace robot_moves_test_file {
namespace {

using namespace zorvane_scene;
using namespace zorvane_scene::rollout;
using scene_test::at;
using scene_test::box;
using A = seq::Action;
using C = seq::Condition;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

seq::Step step(std::string name, std::vector<seq::Action> actions, C transition = {C::Done{}}) {
  return seq::Step{std::move(name), std::move(actions), std::move(transition), {}};
}
seq::Action motion(std::string name) { return {A::StartMotion{std::move(name)}}; }
seq::Action ramp(std::vector<std::pair<std::string, double>> targets, double duration, bool check = false,
                 std::optional<std::string> robot = std::nullopt) {
  return {A::StartRamp{std::move(robot), std::move(targets), duration, check}};
}

// A rollout of the scene's sequence "p", built without the preparation's
// checks so that runtime states can be set before it starts.
Rollout made(const Scene& scene, RolloutOptions options = {}) {
  return Rollout::make(scene, {*scene.sequence("p")}, options, nullptr, {});
}

// The two-arm robot's joint vector, DOFs numbered breadth first: the two
// shoulders, the two elbows, the two fingers (left before right).
std::vector<double> arms(double left_shoulder, double right_shoulder) {
  return {left_shoulder, right_shoulder, 0, 0, 0, 0};
}

motion::Segment joint_goal(std::vector<double> q) { return {motion::SegmentKind::Joint, std::move(q), {}}; }

// Ticks until the program finishes or a tick fails; the failure, if any.
std::optional<SeqError> run_out(Rollout& r, int max_ticks = 2000) {
  for (int i = 0; i < max_ticks && !r.state.programs.runs[0].finished(); ++i) {
    if (auto t = r.tick(); !t) return t.error();
  }
  return std::nullopt;
}

// ---- Motions ---------------------------------------------------------------------

// Runtime states set before a rollout starts: the robot mounted on a cart
// with a leg of its route left to drive; the robot crouching until 1.254 s.
// (The cell's last device is the vehicle "cart".)
void on_driving_cart(Rollout& r) {
  r.state.robots.runtimes[0].mount = MountRuntime{};
  r.state.robots.runtimes[0].mount->vehicle = "cart";
  r.state.robots.runtimes[0].mount->device = DeviceIndex(r.state.equipment.devices.size() - 1);
  std::get<DeviceRuntime::Vehicle>(r.state.equipment.devices.back().value).legs.push_back(Leg{Leg::Turn{1.0, 0.5}});
}
void crouching(Rollout& r) {
  r.state.robots.runtimes[0].mount = MountRuntime{};
  r.state.robots.runtimes[0].mount->crouch.value = CrouchState::Crouching{0, 1.254, 0.1, 0};
}

class Motions : public ::testing::Test {
 protected:
  void SetUp() override {
    scene = Scene::empty();
    scene.add_robot(scene_test::two_arms(true), "duo", at(0, 0, 0));
    ASSERT_TRUE(scene.add_segment_in_group(RobotIndex(0), "left", "reach", joint_goal(arms(1.0, 0))));
  }
  Scene scene;
};

// A motion is planned at the clock, written into the baked path knot by
// knot, played tick by tick along its trajectory, and recorded as a span,
// a planned move and the end its step waits for.
TEST_F(Motions, PlanRecordAndPlay) {
  scene.upsert_sequence({"p", {step("go", {motion("reach")})}});
  const auto expected = motion::plan_motion(scene, "reach", RolloutOptions{}.planner,
                                          motion::traj_limits(*scene.robots[0].model));
  ASSERT_TRUE(expected);
  const zorvane_traj::JointTrajectory& plan = expected->trajectory;
  const double d = plan.duration();
  ASSERT_GT(d, 0.1);

  Rollout r = made(scene);
  ASSERT_TRUE(r.start());
  const RobotRuntime& rt = r.state.robots.runtimes[0];
  EXPECT_EQ(rt.times, plan.times);  // knots at clock 0 + knot time; the first is the seed
  EXPECT_EQ(rt.moves, (std::vector<StepSpan>{{"reach", 0, d, "p", 0, "left"}}));
  ASSERT_EQ(rt.planned.size(), 1u);
  EXPECT_EQ(rt.planned[0].name, "reach");
  EXPECT_EQ(rt.planned[0].duration, d);
  EXPECT_EQ(rt.planned[0].segments.size(), expected->segments.size());
  EXPECT_EQ(r.state.programs.runs[0].done_times, (std::vector<double>{d}));
  ASSERT_EQ(rt.active.size(), 1u);
  EXPECT_EQ(rt.active[0].label, "reach");
  EXPECT_EQ(rt.active[0].joints, (std::vector<DofIndex>{DofIndex(0), DofIndex(2)}));

  // Every tick the left arm stands where the trajectory puts it; the right
  // arm, which the motion does not claim, stays.
  while (!r.state.programs.runs[0].finished()) {
    ASSERT_TRUE(r.tick());
    const std::vector<double> want = plan.sample(std::min(r.state.clock.now, d));
    ASSERT_EQ(r.state.poses.world.q[0][0], want[0]) << r.state.clock.now;
    ASSERT_EQ(r.state.poses.world.q[0][2], want[2]) << r.state.clock.now;
    ASSERT_EQ(r.state.poses.world.q[0][1], 0.0);
  }
  EXPECT_EQ(r.state.poses.world.q[0], arms(1.0, 0));  // the final tick writes the goal
  EXPECT_TRUE(rt.active.empty());
  EXPECT_NEAR(r.state.clock.now, d, 0.01);
}

// The refusals of a motion and where each is decided: before planning
// (unknown, a driving vehicle, a crouch), in planning (the error form of a
// planning failure, reported before a claim conflict), at the claim.
TEST_F(Motions, Refusals) {
  ASSERT_TRUE(scene.add_segment_in_group(RobotIndex(0), "left", "into_wall", joint_goal(arms(0.5, 0))));
  ASSERT_TRUE(scene.add_obstacle("wall", box(0.2, 0.2, 0.2), at(0.62, 0.6, 0.5)));
  seq::DeviceKind::Vehicle cart;
  cart.path.waypoints = {{10, 0, 0}, {11, 0, 0}};
  cart.path.stations = {{"a", 0}, {"b", 1}};
  cart.speed = 0.5;
  cart.turn_speed = 1.0;
  cart.start = "a";
  scene.upsert_device({"cart", {cart}});
  struct Case {
    const char* name;
    std::vector<seq::Action> actions;
    std::string message;
    void (*prepare)(Rollout&) = nullptr;
  };
  const std::vector<Case> cases{
      {"unknown motion", {motion("fly")}, "step 0 (`s`): unknown motion `fly`"},
      {"vehicle driving",
       {motion("reach")},
       "step 0 (`s`): motion `reach` cannot start while `cart` is driving: plans are baked in world coordinates, so "
       "wait for device_done first (a ramp may run while travelling)",
       on_driving_cart},
      {"crouching",
       {motion("reach")},
       "step 0 (`s`): motion `reach` cannot start while `duo` crouches (until t = 1.25s): plans are baked in world "
       "coordinates, so wait for done first (a ramp may run meanwhile)",
       crouching},
      {"planning fails before the claim",
       {ramp({{"left_shoulder", 0.2}}, 5), motion("into_wall")},
       "step 0 (`s`): planning failed: segment 0: goal configuration collides: left_fore x wall, left_hand x wall, "
       "left_finger x wall"},
      {"toolpath on a vehicle driving",
       {{A::StartToolpath{"seam", std::nullopt}}},
       "step 0 (`s`): toolpath `seam` cannot start while `cart` is driving: the bake is world-frame, so wait for "
       "device_done first",
       on_driving_cart},
      {"toolpath while crouching",
       {{A::StartToolpath{"seam", std::nullopt}}},
       "step 0 (`s`): toolpath `seam` cannot start while `duo` crouches (until t = 1.25s): the bake is world-frame, "
       "so wait for done first",
       crouching},
      {"claim", {ramp({{"left_elbow", 0.2}}, 5), motion("reach")},
       "step 0 (`s`): `reach` cannot start: joint `left_elbow` of `duo` is driven by `ramp` until t = 5.00s; wait for "
       "it first (done, or robot_done with group=)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scene.upsert_sequence({"p", {step("s", c.actions)}});
    Rollout r = made(scene);
    if (c.prepare) c.prepare(r);
    auto s = r.start();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.message);
  }
}

// An object held in a physics grasp rides with the plan: attached for it
// and detached after, whether the plan succeeds, fails, or the object
// cannot be attached at all.
TEST_F(Motions, HeldObjectsRideThePlanAndAreLetGo) {
  // Clear of the wall by 2 cm at the goal; the box in hand reaches into it.
  ASSERT_TRUE(scene.add_obstacle("wall", box(0.4, 0.2, 0.4), at(0.7, 0.98, 0.5)));
  ASSERT_TRUE(scene.add_obstacle("part", box(0.06, 0.3, 0.06), at(0.72, 0.25 + 0.19, 0.5)));
  ASSERT_TRUE(scene.add_segment_in_group(RobotIndex(0), "left", "lift", joint_goal(arms(0.45, 0))));
  const LinkIndex hand = *scene.robots[0].model->link_index("left_hand");
  auto hold = [&](std::string object) {
    return GraspHold{std::move(object), std::string("left"), std::nullopt, RobotIndex(0), hand, Pose(), 0, kNaN};
  };
  struct Case {
    const char* name;
    std::vector<GraspHold> holds;
    std::optional<std::string> message;
  };
  GraspHold released = hold("part");
  released.end = 0;  // let go before this step: not in hand
  const std::vector<Case> cases{
      {"empty hand", {}, std::nullopt},
      {"released part", {released}, std::nullopt},
      {"part in hand", {hold("part")},
       "step 0 (`s`): planning failed: segment 0: goal configuration collides: part x wall"},
      {"unknown object", {hold("ghost")}, "step 0 (`s`): `ghost` in hand for the plan: unknown obstacle `ghost`"},
  };
  scene.upsert_sequence({"p", {step("s", {motion("lift")})}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rollout r = made(scene);
    r.state.robots.grasps = c.holds;
    auto s = r.start();
    if (c.message) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), *c.message);
    } else {
      EXPECT_TRUE(s) << s.error().message();
    }
    EXPECT_EQ(carried_of(r.state.poses, *r.cell().obstacle_index("part")), nullptr);
    EXPECT_TRUE(r.state.poses.carried.empty());
  }
}

// A motion started while another arm moves finds the robot busy: the path
// after the clock is cut and the robot is sampled every tick until both end.
TEST_F(Motions, OverlappingAMoveDrivesTheRobot) {
  scene.upsert_sequence({"p", {step("s", {ramp({{"right_shoulder", -0.5}}, 0.5), motion("reach")})}});
  Rollout r = made(scene);
  ASSERT_TRUE(r.start());
  const RobotRuntime& rt = r.state.robots.runtimes[0];
  EXPECT_TRUE(rt.driven);
  EXPECT_EQ(rt.times, (std::vector<double>{0}));
  ASSERT_FALSE(run_out(r));
  EXPECT_FALSE(rt.driven);
  EXPECT_EQ(rt.times.size(), r.state.clock.ticks + 1);  // one waypoint per tick
  const auto last = rt.path_positions.back();
  EXPECT_EQ(std::vector<double>(last.begin(), last.end()), arms(1.0, -0.5));
}

// ---- Ramps -----------------------------------------------------------------------

// The line of a checked ramp is tested at m + 1 evenly spaced points, m =
// ceil(|Δq| / resolution): 0.12 rad at 0.05 tests 0, 0.04, 0.08 and 0.12;
// the wall is first met at the second, a third of the way.
TEST(RampLine, MeetsTheCellAtTheFirstTouchingPoint) {
  Scene scene = Scene::empty();
  scene.add_robot(scene_test::two_arms(true), "duo", at(0, 0, 0));
  // The left hand's outer edge sweeps from y = 0.29 (clear) past 0.305.
  ASSERT_TRUE(scene.add_obstacle("wall", box(0.1, 0.1, 0.1), at(0.7, 0.355, 0.5)));
  scene.upsert_sequence({"p", {step("s", {ramp({{"left_shoulder", 0.12}}, 1, true)})}});
  Rollout r = made(scene);
  auto s = r.start();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "step 0 (`s`): the ramp meets the cell 33% of the way: left_hand x wall");

  // Unchecked, the same ramp runs into the wall.
  scene.upsert_sequence({"p", {step("s", {ramp({{"left_shoulder", 0.12}}, 1, false)})}});
  Rollout unchecked = made(scene);
  EXPECT_TRUE(unchecked.start());
}

// A ramp without targets claims nothing and still records its span, its
// one joint segment (two equal knots) and a move over no joints.
TEST(RampLine, WithoutTargetsRecordsAnEmptyMove) {
  Scene scene = Scene::empty();
  scene.add_robot(scene_test::two_arms(true), "duo", at(0, 0, 0));
  scene.upsert_sequence({"p", {step("s", {ramp({}, 0.5, true)})}});
  Rollout r = made(scene);
  ASSERT_TRUE(r.start());
  const RobotRuntime& rt = r.state.robots.runtimes[0];
  ASSERT_EQ(rt.planned.size(), 1u);
  ASSERT_EQ(rt.planned[0].segments.size(), 1u);
  EXPECT_EQ(rt.planned[0].segments[0].waypoints, (std::vector<std::vector<double>>{arms(0, 0), arms(0, 0)}));
  EXPECT_FALSE(rt.planned[0].name);
  ASSERT_EQ(rt.moves.size(), 1u);
  EXPECT_EQ(rt.moves[0].name, "ramp");
  EXPECT_EQ(rt.moves[0].end, 0.5);
  ASSERT_EQ(rt.active.size(), 1u);
  EXPECT_TRUE(rt.active[0].joints.empty());
  ASSERT_FALSE(run_out(r));
  EXPECT_EQ(r.state.clock.now, 0.5);
}

// A ramp of a robot whose wheels roll or whose legs crouch leaves its path
// to locomotion, which records that robot itself: no end waypoint.
TEST(RampLine, LocomotionKeepsItsOwnPath) {
  Scene scene = Scene::empty();
  scene.add_robot(scene_test::two_arms(true), "duo", at(0, 0, 0));
  scene.upsert_sequence({"p", {step("s", {ramp({{"left_finger_joint", 0.02}}, 0.5)})}});
  struct Case {
    const char* name;
    void (*prepare)(RobotRuntime&);
    std::size_t waypoints;
  };
  const std::vector<Case> cases{
      {"standing", [](RobotRuntime&) {}, 2},
      {"rolling",
       [](RobotRuntime& rt) {
         rt.mount = MountRuntime{};
         rt.mount->vehicle = "cart";
         rt.mount->wheels = WheelDriveRuntime{{DofIndex(5)}, true};
       },
       1},
      {"crouching",
       [](RobotRuntime& rt) {
         rt.mount = MountRuntime{};
         rt.mount->crouch.value = CrouchState::Crouching{0, 1, 0.1, 0};
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rollout r = made(scene);
    c.prepare(r.state.robots.runtimes[0]);
    ASSERT_TRUE(r.start());
    EXPECT_EQ(r.state.robots.runtimes[0].times.size(), c.waypoints);
    EXPECT_EQ(r.state.robots.runtimes[0].moves.size(), 1u);
  }
}

// A walker's legs belong to its gait while it has a walk planned: a ramp
// of a leg is refused naming the vehicle; without a plan the legs ramp.
TEST(RampLine, GaitOwnedLegsAreRefused) {
  ZV_REQUIRE_REAL_DATA(zorvane_test::pybullet_data_dir(), "pybullet_data");
  scene_test::use_test_cache();
  Scene s = Scene::empty();
  ASSERT_TRUE(s.add_obstacle("chassis", box(0.6, 0.4, 0.2), at(0, 2, 0.1)));
  seq::DeviceKind::Vehicle agv;
  agv.path.waypoints = {{0, 2, 0}, {3, 2, 0}};
  agv.path.stations = {{"a", 0}, {"b", 1}};
  agv.body = {"chassis"};
  agv.speed = 0.5;
  agv.turn_speed = 0.5;
  agv.start = "a";
  s.upsert_device({"agv", {agv}});
  s.add_robot(scene_test::load_urdf_file(scene_test::pybullet_data() + "/a1/a1.urdf"), "dog", at(0, 2, 0.4));
  const seq::GaitSpec gait = gait_test::a1_deep_stance_gait();
  MountOptions mount;
  mount.gait = gait;
  ASSERT_TRUE(s.mount_robot_with_gear(RobotIndex(0), "agv", mount));
  s.upsert_sequence({"p", {step("s", {ramp({{"FR_hip_joint", 0.1}}, 0.5)})}});

  Rollout parked = made(s);
  EXPECT_TRUE(parked.start());
  Rollout walking = made(s);
  walking.state.robots.runtimes[0].mount->plan = gait::GaitPlan{};
  auto refused = walking.start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "step 0 (`s`): joint `FR_hip_joint` is driven by the gait while `agv` walks; ramp it after device_done");
}

// ---- Active moves in the world advance ---------------------------------------------

// Sub-step 1 on hand-made moves: a trajectory holds its end past its last
// knot and is dropped on the tick that reaches it; a robot without moves is
// not written at all; pinning and the re-baked tail. (Latched arms are the
// tracking tests' subject: a latch there needs a real part to follow.)
TEST(ActiveMoves, SamplingDropLatchesAndPins) {
  Scene scene = Scene::empty();
  scene.add_robot(scene_test::two_arms(true), "duo", at(0, 0, 0));
  scene.upsert_sequence({"p", {step("wait", {}, {C::Elapsed{10}})}});
  Rollout r = made(scene);
  ASSERT_TRUE(r.start());
  RobotRuntime& rt = r.state.robots.runtimes[0];

  // A straight trajectory over two knots, 2 s long, started at t0 = 1.0.
  zorvane_traj::JointTrajectory line{{0, 2}, {arms(0, 0), arms(1, 1)}, {arms(0, 0), arms(0, 0)}};
  rt.active.push_back(ActiveMove{{DofIndex(0), DofIndex(1)}, "line", TrajectoryMove{line, 1.0}});
  while (r.state.clock.now < 2.985) ASSERT_TRUE(r.tick());
  EXPECT_NEAR(r.state.clock.now, 2.99, 1e-12);
  EXPECT_EQ(rt.active.size(), 1u);  // stays while t < t0 + 2 − 1e-9
  EXPECT_EQ(r.state.poses.world.q[0][0], line.sample(r.state.clock.now - 1.0)[0]);
  EXPECT_EQ(r.state.poses.world.q[0][1], line.sample(r.state.clock.now - 1.0)[1]);
  ASSERT_TRUE(r.tick());
  EXPECT_EQ(r.state.poses.world.q[0][0], 1.0);  // sampled at 3.0, then dropped
  EXPECT_TRUE(rt.active.empty());

  // Without a move, sub-step 1 leaves a joint set elsewhere alone.
  r.state.poses.world.q[0][2] = 0.7;
  ASSERT_TRUE(r.tick());
  EXPECT_EQ(r.state.poses.world.q[0][2], 0.7);
  EXPECT_EQ(rt.previous[2], 0.7);

  // Pinning holds a joint at the caller's value in every kind of move; the
  // tail re-bakes only from a single move of a robot not sampled per tick.
  std::vector<double> hold = arms(0.3, 0.4);
  ActiveMove traj{{DofIndex(0)}, "t", TrajectoryMove{line, r.state.clock.now}};
  ActiveMove blend{{DofIndex(0)}, "ramp", RampMove{arms(0, 0), arms(1, 1), r.state.clock.now, 1}};
  ActiveMove drive{{DofIndex(0)}, "drive", DriveMove{arms(1, 1), arms(1, 1)}};
  const std::vector<DofIndex> pinned{DofIndex(0)};
  for (ActiveMove* m : {&traj, &blend, &drive}) m->pin_joints(pinned, hold);
  for (const auto& q : std::get<TrajectoryMove>(traj.kind).trajectory.positions) EXPECT_EQ(q[0], 0.3);
  for (const auto& v : std::get<TrajectoryMove>(traj.kind).trajectory.velocities) EXPECT_EQ(v[0], 0.0);
  EXPECT_EQ(std::get<RampMove>(blend.kind).from[0], 0.3);
  EXPECT_EQ(std::get<RampMove>(blend.kind).to[0], 0.3);
  EXPECT_EQ(std::get<DriveMove>(drive.kind).target[0], 0.3);

  const std::size_t before = rt.times.size();
  rt.active = {traj, blend};
  rt.rebake_active_tail(r.state.clock.now);
  EXPECT_EQ(rt.times.size(), before);  // two moves: nothing
  rt.active = {blend};
  rt.driven = true;
  rt.rebake_active_tail(r.state.clock.now);
  EXPECT_EQ(rt.times.size(), before);  // driven: nothing
  rt.driven = false;
  rt.rebake_active_tail(r.state.clock.now);
  ASSERT_EQ(rt.times.size(), before + 1);
  EXPECT_EQ(rt.times.back(), r.state.clock.now + 1);
  EXPECT_EQ(rt.path_positions.back()[0], 0.3);
}

// ---- Collision checks ----------------------------------------------------------------

// Two two-arm robots side by side, 1 m apart along y: "a" at the origin,
// "b" at y = 1. Each arm sweeps in its own horizontal plane at z = 0.5, so
// a's left arm turning toward +y meets b's right arm turning toward −y.
class Crossing : public ::testing::Test {
 protected:
  void SetUp() override {
    scene = Scene::empty();
    scene.add_robot(scene_test::two_arms(true), "a", at(0, 0, 0));
    scene.add_robot(scene_test::two_arms(true), "b", at(0, 1, 0));
  }
  // The tick at which the bake failed, and the tick before it, replayed on
  // the scene's own one-off query with each arm where its move put it.
  void expect_first_touch(const Rollout& r, const std::vector<ActiveMove>& a, const std::vector<ActiveMove>& b) {
    auto pose_at = [&](Scene& s, double t) {
      for (std::size_t k = 0; k < 2; ++k) {
        std::vector<double> q = r.state.poses.world.q[k];
        for (const ActiveMove& m : (k == 0 ? a : b)) {
          const auto& blend = std::get<RampMove>(m.kind);
          double u = std::clamp((t - blend.start) / blend.duration, 0.0, 1.0);
          const double w = u * u * (3 - 2 * u);
          for (DofIndex j : m.joints) q[j.value()] = blend.from[j.value()] + w * (blend.to[j.value()] - blend.from[j.value()]);
        }
        ASSERT_TRUE(s.set_joint_positions_for(RobotIndex(k), q));
      }
    };
    Scene s = scene_of(r.cell(), r.state.poses);
    pose_at(s, r.state.clock.now);
    EXPECT_FALSE(s.check_cross_robot_collisions().empty());
    pose_at(s, r.state.clock.now - r.options().dt);
    EXPECT_TRUE(s.check_cross_robot_collisions().empty());
  }
  Scene scene;
};

TEST_F(Crossing, RobotsCollideAtTheFirstTouchingTick) {
  scene.upsert_sequence(
      {"p", {step("s", {ramp({{"left_shoulder", 0.6}}, 1, false, "a"), ramp({{"right_shoulder", -0.6}}, 1, false, "b")})}});
  Rollout r = made(scene);
  ASSERT_TRUE(r.start());
  const std::vector<ActiveMove> a = r.state.robots.runtimes[0].active;
  const std::vector<ActiveMove> b = r.state.robots.runtimes[1].active;
  const auto e = run_out(r);
  ASSERT_TRUE(e);
  const auto* hit = e->get_if<seq_error::RobotsCollide>();
  ASSERT_NE(hit, nullptr) << e->message();
  EXPECT_EQ(e->message(), "robots `a` and `b` collide at t = " + zorvane_base::fmt_fixed(r.state.clock.now, 3) + "s (" +
                              hit->part + " × " + hit->other_part +
                              "); add an interlock (zone sensor / robot_done) so one waits for the other");
  EXPECT_EQ(hit->part.rfind("left_", 0), 0u);
  EXPECT_EQ(hit->other_part.rfind("right_", 0), 0u);
  expect_first_touch(r, a, b);
}

// A part carried by one robot that touches the other names the carrier and
// the part; the same touch within one robot's reach is not a robot pair.
TEST_F(Crossing, ACarriedPartSpeaksForItsRobot) {
  // A long bar in a's left hand, reaching toward b; b turns its right arm
  // into it.
  ASSERT_TRUE(scene.add_obstacle("bar", box(0.05, 0.3, 0.05), at(0.7, 0.45, 0.5)));
  ASSERT_TRUE(scene.attach_obstacle_in_group(RobotIndex(0), "bar", {std::string("left"), std::nullopt, std::nullopt}));
  scene.upsert_sequence({"p", {step("s", {ramp({{"right_shoulder", -0.4}}, 1, false, "b")})}});
  Rollout r = made(scene);
  ASSERT_TRUE(r.start());
  const auto e = run_out(r);
  ASSERT_TRUE(e);
  const auto* hit = e->get_if<seq_error::RobotsCollide>();
  ASSERT_NE(hit, nullptr) << e->message();
  // The pair comes in the query's order; either side may be the bar's.
  const bool bar_first = hit->robot == "a";
  EXPECT_EQ(bar_first ? hit->part : hit->other_part, "bar");
  EXPECT_EQ(bar_first ? hit->other : hit->robot, "b");
}

// Arms of one robot are checked against each other only while two moves
// (or latches) run on it: one move reaching into the other arm passes, two
// crossing moves fail at the first touching tick.
TEST(ArmCheck, OnlyWithTwoMovesAtOnce) {
  Scene scene = Scene::empty();
  scene.add_robot(scene_test::two_arms(true), "duo", at(0, 0, 0));
  scene.upsert_sequence({"p", {step("s", {ramp({{"left_shoulder", -1.2}}, 1)})}});
  Rollout one = made(scene);
  ASSERT_TRUE(one.start());
  EXPECT_FALSE(run_out(one));

  scene.upsert_sequence({"p", {step("s", {ramp({{"left_shoulder", -0.6}}, 1), ramp({{"right_shoulder", 0.6}}, 1)})}});
  Rollout two = made(scene);
  ASSERT_TRUE(two.start());
  const auto e = run_out(two);
  ASSERT_TRUE(e);
  const auto* hit = e->get_if<seq_error::ArmsCollide>();
  ASSERT_NE(hit, nullptr) << e->message();
  EXPECT_EQ(e->message(), "arms `" + hit->arm + "` and `" + hit->other_arm + "` of `duo` collide at t = " +
                              zorvane_base::fmt_fixed(two.state.clock.now, 3) + "s (" + hit->detail +
                              "); add an interlock (robot_done(group=) / a zone sensor on one arm) so one arm waits "
                              "for the other");
  // The tick before, the same arms stood clear.
  Scene before = scene_of(two.cell(), two.state.poses);
  std::vector<double> q = two.state.robots.runtimes[0].previous;
  ASSERT_TRUE(before.set_joint_positions_for(RobotIndex(0), q));
  EXPECT_TRUE(before.check_self_collisions_for(RobotIndex(0)).empty());
  EXPECT_FALSE(scene_of(two.cell(), two.state.poses).check_self_collisions_for(RobotIndex(0)).empty());
}

// ---- Allocation ----------------------------------------------------------------------

// Once warm, a tick that samples a motion and a ramp on two robots and runs
// the robot and arm checks allocates nothing.
TEST(WarmTicks, AllocateNothing) {
  Scene scene = Scene::empty();
  scene.add_robot(scene_test::two_arms(true), "a", at(0, 0, 0));
  scene.add_robot(scene_test::two_arms(true), "b", at(0, 3, 0));
  // Long enough to outlast the ticks below.
  ASSERT_TRUE(scene.add_segment_in_group(RobotIndex(0), "left", "reach", joint_goal(arms(2.5, 0))));
  scene.upsert_sequence(
      {"p", {step("s", {motion("reach"), ramp({{"right_shoulder", -1.0}}, 3, false, "a"),
                        ramp({{"left_shoulder", 1.0}}, 3, false, "b")})}});
  Rollout r = made(scene);
  ASSERT_TRUE(r.start());
  r.state.robots.runtimes[0].driven = false;  // the busy robot records its own waypoints per tick; sampling alone here
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(r.tick());
  const double before = r.state.poses.world.q[0][0];
  const long allocations = zorvane_test::allocations();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(r.tick());
  EXPECT_EQ(zorvane_test::allocations() - allocations, 0);
  EXPECT_NE(r.state.poses.world.q[0][0], before);  // the sampling ran
  EXPECT_EQ(r.state.robots.runtimes[0].active.size(), 2u);
}

}  // namespace
}  // namespace robot_moves_test_file
