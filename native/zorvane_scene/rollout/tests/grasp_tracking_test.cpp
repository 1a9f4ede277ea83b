// Grasping and part tracking in a bake. A kinematic pick makes the object's
// baked track ride the link; a physics grasp records a hold instead; latches
// are taken, frozen by a grasp and released by arm; and pybullet's KUKA iiwa
// follows a part that moves under it, within the solver's tolerance at every
// tick, until the part vanishes or runs out of reach.

#include <cmath>
#include <cstdint>
#include <limits>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/alloc_counter.hpp"
#include "test_support/require_data.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/tests/equipment_test_support.hpp"
#include "zorvane_scene/tests/scene_test_support.hpp"
#include "zorvane_traj/joint_trajectory.hpp"

namespace grasp_tracking_test_file {
namespace {

using namespace zorvane_scene;
using namespace zorvane_scene::rollout;
using scene_test::at;
using equipment_test::fire;
using A = seq::Action;
using C = seq::Condition;

seq::Step step(std::string name, std::vector<seq::Action> actions = {}, C transition = {C::Immediately{}}) {
  return seq::Step{std::move(name), std::move(actions), std::move(transition), {}};
}
seq::Action attach(std::string object, std::optional<std::string> group = std::nullopt,
                   std::optional<std::string> link = std::nullopt) {
  return {A::Attach{std::nullopt, std::move(object), std::move(link), std::nullopt, std::move(group)}};
}
seq::Action detach(std::string object) { return {A::Detach{std::move(object)}}; }
seq::Action track(std::string object, std::optional<std::string> group = std::nullopt,
                  std::optional<std::string> link = std::nullopt) {
  return {A::Track{std::nullopt, std::move(object), std::move(link), std::move(group)}};
}
seq::Action untrack(std::optional<std::string> group = std::nullopt) { return {A::Untrack{std::nullopt, std::move(group)}}; }
seq::Action ramp(std::string joint, double value, double duration) {
  return {A::StartRamp{std::nullopt, {{std::move(joint), value}}, duration, false}};
}

// A rollout of the scene's program "p", built without the preparation's
// checks (which refuse some of the programs whose run-time errors are
// tested here), and started.
Rollout started(const Scene& scene, RolloutOptions options = {}) {
  Rollout r = Rollout::make(scene, {*scene.sequence("p")}, options, nullptr, {});
  if (auto s = r.start(); !s) throw std::runtime_error(s.error().message());
  return r;
}
std::string start_error(const Scene& scene) {
  Rollout r = Rollout::make(scene, {*scene.sequence("p")}, {}, nullptr, {});
  auto s = r.start();
  return s ? std::string("(started)") : s.error().message();
}

Pose link_pose(const Scene& scene, RobotIndex robot, std::span<const double> q, LinkIndex link) {
  const SceneRobot& sr = scene.robot_at(robot);
  return (*zorvane_kin::forward_kinematics_with_base(*sr.model, q, sr.base_pose))[link.value()];
}

// ---- Grasps on the two-arm robot --------------------------------------------

class Grasps : public ::testing::Test {
 protected:
  void SetUp() override {
    scene = Scene::empty();
    scene.add_robot(scene_test::two_arms(true), "duo", at(0, 0, 0));
    // Just past each hand (the hands stand at x = 0.7, y = ±0.25, z = 0.5).
    ASSERT_TRUE(scene.add_obstacle("box", scene_test::box(0.04, 0.04, 0.04), at(0.75, 0.25, 0.5)));
    ASSERT_TRUE(scene.add_obstacle("tray", scene_test::box(0.04, 0.04, 0.04), at(0.75, -0.25, 0.5)));
  }
  Scene scene;
};

// A pick, a swing and a place: the object's baked track rides the link
// (its pose is the link's pose under the baked joints composed with the
// grasp at every sampled time) and stays where it was let go.
TEST_F(Grasps, KinematicPickRidesTheLink) {
  scene.upsert_sequence({"p",
                         {step("wait", {}, {C::Elapsed{0.5}}), step("pick", {attach("box", "left")}),
                          step("swing", {ramp("left_shoulder", 1.2, 1.0)}, {C::Done{}}),
                          step("place", {detach("box")}, {C::Elapsed{0.3}})}});
  Rollout r = started(scene);
  while (!r.state.programs.runs[0].finished()) ASSERT_TRUE(r.tick());
  const SequenceTimeline tl = r.timeline_from(std::nullopt);
  ASSERT_EQ(tl.objects.size(), 1u);
  const ObjectTrack& box = tl.objects[0];
  ASSERT_EQ(box.spans.size(), 3u);
  const auto* hold = std::get_if<TrackSpan::Hold>(&box.spans[0].value);
  const auto* ride = std::get_if<TrackSpan::OnLink>(&box.spans[1].value);
  const auto* after = std::get_if<TrackSpan::Hold>(&box.spans[2].value);
  ASSERT_TRUE(hold && ride && after);
  EXPECT_EQ(hold->end, 0.5);
  EXPECT_EQ(ride->start, 0.5);
  EXPECT_EQ(ride->end, 1.5);
  const zorvane_model::RobotModel& model = *scene.robots[0].model;
  EXPECT_EQ(ride->link, *model.link_index("left_hand"));

  // Taken where it stood.
  const std::vector<std::vector<Pose>> at_pick{
      *zorvane_kin::forward_kinematics_with_base(model, tl.robots[0].positions[0], at(0, 0, 0))};
  EXPECT_TRUE(scene_test::near(*SequenceTimeline::span_pose(box.spans, at_pick, 0.5), at(0.75, 0.25, 0.5), 1e-12));

  const RobotTrack& duo = tl.robots[0];
  std::vector<double> q(duo.positions[0].size());
  for (double t = 0.5; t <= 1.5 + 1e-12; t += 0.125) {
    SCOPED_TRACE(t);
    zorvane_traj::hermite_sample_into(duo.times, duo.positions, duo.velocities, t, q);
    const std::vector<std::vector<Pose>> links{*zorvane_kin::forward_kinematics_with_base(model, q, at(0, 0, 0))};
    const Pose want = links[0][ride->link.value()] * ride->offset;
    EXPECT_TRUE(scene_test::near(*SequenceTimeline::span_pose(box.spans, links, t), want, 1e-12));
  }
  // Let go at the end of the swing: the box stays where the hand left it.
  const Pose released = link_pose(scene, RobotIndex(0), r.state.poses.world.q[0], ride->link) * ride->offset;
  EXPECT_TRUE(scene_test::near(after->pose, released, 1e-12));
  EXPECT_TRUE(scene_test::near(r.state.poses.world.X_WO[0], released, 1e-12));
  EXPECT_TRUE(r.state.poses.carried.empty());
  // The swing carried it a long way from where it stood.
  EXPECT_GT((released.translation - Eigen::Vector3d(0.75, 0.25, 0.5)).norm(), 0.3);
}

// An object put somewhere while carried rides on from there (its grasp
// changes, the collision queries are due for a rebuild); putting a loose
// one somewhere leaves every grasp and the revision as they were.
TEST_F(Grasps, PutWhileCarriedRidesOnFromThere) {
  scene.upsert_sequence({"p", {step("pick", {attach("box", "left")}, {C::Elapsed{100}})}});
  Rollout r = started(scene);
  ASSERT_EQ(r.state.poses.carried.size(), 1u);
  const ObstacleIndex box = *r.cell().obstacle_index("box");
  const ObstacleIndex tray = *r.cell().obstacle_index("tray");
  const Pose grasp = r.state.poses.carried[0].grasp;
  const std::uint64_t revision = r.state.poses.structure_revision;

  move_obstacle(r.cell(), r.state.poses, tray, at(0.75, -0.25, 0.6));
  EXPECT_TRUE(r.state.poses.world.X_WO[tray.value()] == at(0.75, -0.25, 0.6));
  EXPECT_TRUE(r.state.poses.carried[0].grasp == grasp);
  EXPECT_EQ(r.state.poses.structure_revision, revision);

  const Pose put = at(0.8, 0.3, 0.55);
  move_obstacle(r.cell(), r.state.poses, box, put);
  EXPECT_TRUE(r.state.poses.world.X_WO[box.value()] == put);
  EXPECT_FALSE(r.state.poses.carried[0].grasp == grasp);
  EXPECT_EQ(r.state.poses.structure_revision, revision + 1);
  // Placed again from its link, it stays where it was put.
  place_attached(r.cell(), r.state.poses);
  EXPECT_TRUE(scene_test::near(r.state.poses.world.X_WO[box.value()], put, 1e-12));
}

// Attach and Detach in one step leave two spans of zero length at the
// clock, after the earlier span stretched to it.
TEST_F(Grasps, AttachAndDetachInOneStep) {
  scene.upsert_sequence({"p", {step("wait", {}, {C::Elapsed{0.25}}), step("touch", {attach("box", "left"), detach("box")})}});
  Rollout r = started(scene);
  while (!r.state.programs.runs[0].finished()) ASSERT_TRUE(r.tick());
  const std::vector<TrackSpan>& spans = r.state.recording.objects.at(0).spans;
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0], (TrackSpan{TrackSpan::Hold{0, 0.25, at(0.75, 0.25, 0.5)}}));
  const auto& ride = std::get<TrackSpan::OnLink>(spans[1].value);
  EXPECT_EQ(std::pair(ride.start, ride.end), std::pair(0.25, 0.25));
  const auto& put = std::get<TrackSpan::Hold>(spans[2].value);
  EXPECT_EQ(std::pair(put.start, put.end), std::pair(0.25, 0.25));
  EXPECT_TRUE(scene_test::near(put.pose, at(0.75, 0.25, 0.5), 1e-15));
}

TEST_F(Grasps, RefusalsNameTheStep) {
  struct Case {
    const char* name;
    std::vector<seq::Action> actions;
    std::string message;
  };
  const std::vector<Case> cases{
      {"detach of a free object", {detach("box")}, "step 0 (`s`): `box` is not attached"},
      {"attach twice", {attach("box", "left"), attach("box", "right")}, "step 0 (`s`): obstacle `box` is already attached"},
      // An attach's refusals come in this order: the object, whether it is
      // carried already, then the carrying link.
      {"attach a ghost by an unknown link", {attach("ghost", std::nullopt, "elbow")}, "step 0 (`s`): unknown obstacle `ghost`"},
      {"attach twice, then by an unknown link",
       {attach("box", "left"), attach("box", std::nullopt, "elbow")},
       "step 0 (`s`): obstacle `box` is already attached"},
      {"attach by an unknown link", {attach("box", std::nullopt, "elbow")}, "step 0 (`s`): unknown link `elbow`"},
      {"attach with an unknown arm", {attach("box", "middle")}, "step 0 (`s`): unknown group `middle`"},
      {"track an unknown link", {track("box", "left", "elbow")}, "step 0 (`s`): unknown link `elbow`"},
      {"track a ghost", {track("ghost", "left")}, "step 0 (`s`): unknown obstacle `ghost`"},
      {"untrack, nothing tracked", {untrack()}, "step 0 (`s`): untrack without an active track"},
      {"untrack an unknown arm", {track("box", "left"), untrack("middle")}, "step 0 (`s`): unknown group `middle`"},
      {"untrack an idle arm", {track("box", "left"), untrack("right")}, "step 0 (`s`): `right` has no active track"},
      {"untrack with two arms tracking",
       {track("box", "left"), track("tray", "right"), untrack()},
       "step 0 (`s`): the robot tracks with several arms; name the group to release"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scene.upsert_sequence({"p", {step("s", c.actions)}});
    EXPECT_EQ(start_error(scene), c.message);
  }
}

// Latches by arm: a named link is servoed with the arm's joints; a grasp of
// the tracked part by the tracking arm freezes that latch only; untrack by
// group releases one arm and leaves its joints commanded where they stand.
TEST_F(Grasps, LatchesFreezeAndReleaseByArm) {
  scene.upsert_sequence({"p", {step("s", {track("box", "left", "left_fore"), track("tray", "right")}, {C::Elapsed{9}})}});
  Rollout r = started(scene);
  const zorvane_model::RobotModel& model = *scene.robots[0].model;
  RobotRuntime& rt = r.state.robots.runtimes[0];
  ASSERT_EQ(rt.latches.size(), 2u);
  EXPECT_EQ(rt.latches[0].link, *model.link_index("left_fore"));
  EXPECT_EQ(rt.latches[0].joints, r.cell().group_joints(RobotIndex(0), 0));
  EXPECT_EQ(rt.latches[1].link, r.cell().group_tool_mount(RobotIndex(0), 1));
  EXPECT_EQ(rt.latches[1].group, 1u);
  EXPECT_TRUE(rt.busy());

  // The right hand grasps the part the left arm tracks: the left arm's
  // joints do not move the right hand, so its latch keeps following.
  ASSERT_TRUE(fire(r, {attach("box", "right")}));
  EXPECT_FALSE(rt.latches[0].fixed);
  ASSERT_TRUE(fire(r, {detach("box")}));
  ASSERT_TRUE(fire(r, {attach("tray", "right")}));
  EXPECT_TRUE(rt.latches[1].fixed);

  const std::size_t right_shoulder = model.joints[model.joint_index("right_shoulder")->value()].q_index->value();
  r.state.poses.world.q[0][right_shoulder] = 0.4;  // where tracking left it
  ASSERT_TRUE(fire(r, {untrack("right")}));
  ASSERT_EQ(rt.latches.size(), 1u);
  EXPECT_EQ(rt.latches[0].object, *r.cell().obstacle_index("box"));
  EXPECT_EQ(rt.commanded[right_shoulder], 0.4);
}

// In a physics bake a dynamic robot grasping a dynamic object takes a hold:
// no attachment, no track span; Detach closes the first open hold only. A
// kinematic object is still grasped kinematically there.
TEST_F(Grasps, PhysicsHoldsAreRecordsOnly) {
  scene.upsert_sequence({"p", {step("s", {}, {C::Elapsed{9}})}});
  Rollout r = Rollout::make(scene, {*scene.sequence("p")}, {}, nullptr, {});
  r.state.physics.world.emplace();
  r.state.robots.runtimes[0].dynamic = true;
  r.state.physics.dynamic_bodies = {*r.cell().obstacle_index("box")};
  r.state.clock.now = 0.5;
  ASSERT_TRUE(fire(r, {attach("box", "left")}));
  ASSERT_TRUE(fire(r, {attach("box", "left")}));
  ASSERT_EQ(r.state.robots.grasps.size(), 2u);
  const GraspHold& h = r.state.robots.grasps[0];
  EXPECT_EQ(h.link, *scene.robots[0].model->link_index("left_hand"));
  EXPECT_EQ(h.group, "left");
  EXPECT_EQ(h.start, 0.5);
  EXPECT_TRUE(std::isnan(h.end));
  // The hand at (0.7, 0.25, 0.5), the box 5 cm further along x.
  EXPECT_TRUE(scene_test::near(h.offset, at(0.05, 0, 0), 1e-12));
  EXPECT_TRUE(r.state.poses.carried.empty());
  EXPECT_TRUE(r.state.recording.objects.empty());

  r.state.clock.now = 0.75;
  ASSERT_TRUE(fire(r, {detach("box")}));
  EXPECT_EQ(r.state.robots.grasps[0].end, 0.75);
  EXPECT_TRUE(std::isnan(r.state.robots.grasps[1].end));
  EXPECT_TRUE(r.state.recording.objects.empty());

  ASSERT_TRUE(fire(r, {attach("tray", "right")}));
  EXPECT_NE(carried_of(r.state.poses, *r.cell().obstacle_index("tray")), nullptr);
  ASSERT_TRUE(fire(r, {detach("tray")}));
  EXPECT_EQ(carried_of(r.state.poses, *r.cell().obstacle_index("tray")), nullptr);
}

// ---- Tracking on a real arm -------------------------------------------------

class Tracking : public ::testing::Test {
 protected:
  void SetUp() override {
    ZV_REQUIRE_REAL_DATA(zorvane_test::pybullet_data_dir(), "pybullet_data");
    scene = Scene::empty();
    scene.add_robot(scene_test::kuka(), "kuka", at(0, 0, 0));
    // Bent clear of the straight-up singularity.
    ASSERT_TRUE(scene.set_joint_positions_for(RobotIndex(0), {0.1, 0.7, 0.0, -1.3, 0.0, 0.9, 0.2}));
    ASSERT_TRUE(scene.add_obstacle("part", scene_test::box(0.1, 0.1, 0.1), at(0.6, 0.0, 0.2)));
    scene.upsert_sequence({"p", {step("follow", {track("part")}, {C::Elapsed{100}})}});
  }
  // Moves the part by (dx, dy, dz) in the rollout's world, as a conveyor would.
  static void move_part(Rollout& r, double dx, double dy = 0, double dz = 0) {
    Pose moved = r.state.poses.world.X_WO[0];
    moved.translation += Eigen::Vector3d(dx, dy, dz);
    move_obstacle(r.cell(), r.state.poses, ObstacleIndex(0), moved);
  }
  Scene scene;
};

// The part moves at 0.1 m/s along x: every tick the servoed link stands
// where its latched pose carried by the part's displacement is, and the
// arm records its path tick by tick.
TEST_F(Tracking, ArmFollowsAMovingPart) {
  Rollout r = started(scene);
  const TrackLatch& latch = r.state.robots.runtimes[0].latches.at(0);
  EXPECT_EQ(scene.robots[0].model->links[latch.link.value()].name, "lbr_iiwa_link_7");
  const Pose start = link_pose(scene, RobotIndex(0), r.state.poses.world.q[0], latch.link);
  for (int k = 1; k <= 100; ++k) {
    move_part(r, 0.001);
    ASSERT_TRUE(r.tick()) << k;
    const Pose now = link_pose(scene_of(r.cell(), r.state.poses), RobotIndex(0), r.state.poses.world.q[0], latch.link);
    Pose want = start;
    want.translation.x() += 0.001 * k;
    ASSERT_LT((now.translation - want.translation).norm(), 1e-6) << "tick " << k;
    ASSERT_LT(now.rotation.angularDistance(want.rotation), 2e-6) << "tick " << k;
  }
  EXPECT_EQ(r.state.robots.runtimes[0].times.size(), 101u);
}

// Conveyor tracking: the belt carries the part at 0.1 m/s along x and the
// arm's link rides along with it at every tick of the bake.
TEST_F(Tracking, ArmRidesAlongWithABelt) {
  scene.upsert_device({"belt", {seq::DeviceKind::Conveyor{at(0.6, 0, 0.2), {1.0, 0.4, 0.2}, {0.1, 0, 0}, true}}});
  Rollout r = started(scene);
  const TrackLatch& latch = r.state.robots.runtimes[0].latches.at(0);
  const Pose start = link_pose(scene, RobotIndex(0), r.state.poses.world.q[0], latch.link);
  for (int k = 1; k <= 100; ++k) {
    ASSERT_TRUE(r.tick()) << k;
    const Eigen::Vector3d carried = r.state.poses.world.X_WO[0].translation - Eigen::Vector3d(0.6, 0, 0.2);
    ASSERT_NEAR(carried.x(), 0.001 * k, 1e-12) << k;
    const Pose now = link_pose(scene_of(r.cell(), r.state.poses), RobotIndex(0), r.state.poses.world.q[0], latch.link);
    ASSERT_LT((now.translation - (start.translation + carried)).norm(), 1e-6) << "tick " << k;
    ASSERT_LT(now.rotation.angularDistance(start.rotation), 2e-6) << "tick " << k;
  }
}

// A part that stands still leaves the arm exactly where it is.
TEST_F(Tracking, StillPartStillArm) {
  Rollout r = started(scene);
  const std::vector<double> q0 = r.state.poses.world.q[0];
  for (int k = 0; k < 5; ++k) ASSERT_TRUE(r.tick());
  EXPECT_EQ(r.state.poses.world.q[0], q0);
}

TEST_F(Tracking, OutOfReachPartEndsTheBake) {
  Rollout far = started(scene);
  move_part(far, 3.0);
  const std::string message = far.tick().error().message();
  EXPECT_TRUE(std::regex_match(message, std::regex(R"(step 0 \(`follow`\): tracking `part`: the part ran out of reach at )"
                                                   R"(t = 0\.01s \(\d+\.\d{3} mm / \d+\.\d{4} rad short after \d+ )"
                                                   R"(iterations\))")))
      << message;
}

// Grasping the tracked part with the tracking arm freezes the latch: the
// arm no longer chases the part, even once the part is set down far away.
TEST_F(Tracking, GraspFreezesTheLatch) {
  scene.upsert_sequence(
      {"p", {step("follow", {track("part")}, {C::Elapsed{0.05}}), step("grip", {attach("part")}, {C::Elapsed{100}})}});
  Rollout r = started(scene);
  while (r.state.programs.runs[0].cursor == 0) ASSERT_TRUE(r.tick());
  EXPECT_TRUE(r.state.robots.runtimes[0].latches.at(0).fixed);
  const std::vector<double> q = r.state.poses.world.q[0];
  ASSERT_TRUE(fire(r, detach("part")));
  move_part(r, 3.0);
  ASSERT_TRUE(r.tick());
  for (std::size_t j = 0; j < q.size(); ++j) EXPECT_NEAR(r.state.poses.world.q[0][j], q[j], 1e-9);
}

// A dynamic robot's tracking sets its servo targets; the engine moves the
// joints and records them, so no position changes and no waypoint here.
TEST_F(Tracking, DynamicRobotTracksThroughItsServos) {
  Rollout r = started(scene);
  r.state.robots.runtimes[0].dynamic = true;
  const std::vector<double> q0 = r.state.poses.world.q[0];
  move_part(r, 0.001);
  ASSERT_TRUE(r.tick());
  EXPECT_EQ(r.state.poses.world.q[0], q0);
  EXPECT_NE(r.state.robots.runtimes[0].servo_target, q0);
  EXPECT_EQ(r.state.robots.runtimes[0].times.size(), 1u);
}

// Once warm, a tracking tick allocates nothing, the waypoint it records
// included (written into the path's kept capacity).
TEST_F(Tracking, WarmTicksAllocateNothing) {
  Rollout r = started(scene);
  for (int k = 0; k < 10; ++k) {
    move_part(r, 0.001);
    ASSERT_TRUE(r.tick());
  }
  RobotRuntime& rt = r.state.robots.runtimes[0];
  rt.times.reserve(1000);
  rt.path_positions.reserve(1000, r.state.poses.world.q[0].size());
  rt.path_velocities.reserve(1000, r.state.poses.world.q[0].size());
  const long before = zorvane_test::allocations();
  for (int k = 0; k < 100; ++k) {
    move_part(r, 0.001);
    if (!r.tick()) break;
  }
  EXPECT_EQ(zorvane_test::allocations() - before, 0);
  EXPECT_EQ(r.state.clock.ticks, 110u);
}

}  // namespace
}  // namespace grasp_tracking_test_file
