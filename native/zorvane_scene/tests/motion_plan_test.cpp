// Named motions: the error texts, the editing of the motion list, the
// helpers (limits, timing, joining, constraints), and planning with joint
// and Cartesian segments on a gantry whose tip follows its joints exactly
// and on a real arm whose sampled trajectory must stay valid.

#include <algorithm>
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "scene_test_support.hpp"
#include "test_support/alloc_counter.hpp"
#include "zorvane_base/rng.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_scene/motion/motion.hpp"
#include "zorvane_scene/scene_query.hpp"

namespace motion_plan_test_file {
namespace {

using namespace scene_test;
using zorvane_scene::Scene;
using namespace zorvane_scene::motion;

// x, y, z slides and a yaw axis carrying a small ball: the tip moves by the
// joint deltas, so step counts and failure points can be written down.
RobotModelPtr gantry() {
  return from_urdf_text(R"(<robot name="gantry">
  <link name="base"/>
  <joint name="x" type="prismatic"><parent link="base"/><child link="cx"/><axis xyz="1 0 0"/>
    <limit lower="-1" upper="1" velocity="0.5" effort="1"/></joint>
  <link name="cx"/>
  <joint name="y" type="prismatic"><parent link="cx"/><child link="cy"/><axis xyz="0 1 0"/>
    <limit lower="-1" upper="1" velocity="0.5" effort="1"/></joint>
  <link name="cy"/>
  <joint name="z" type="prismatic"><parent link="cy"/><child link="cz"/><axis xyz="0 0 1"/>
    <limit lower="-1" upper="1" velocity="0" effort="1"/></joint>
  <link name="cz"/>
  <joint name="yaw" type="revolute"><parent link="cz"/><child link="tool"/><axis xyz="0 0 1"/>
    <limit lower="-3" upper="3" velocity="2" effort="1"/></joint>
  <link name="tool"><collision><geometry><sphere radius="0.002"/></geometry></collision></link>
</robot>)");
}

Segment joint_segment(std::vector<double> goal) { return Segment{SegmentKind::Joint, std::move(goal), {}}; }
Segment line_segment(std::vector<double> goal) { return Segment{SegmentKind::CartesianLine, std::move(goal), {}}; }

zorvane_plan::PlanOptions plan_options() { return zorvane_plan::PlanOptions{}; }

TEST(MotionErrors, EveryVariantShowsItsExactMessage) {
  struct Case {
    MotionError error;
    std::string message;
  };
  const Case cases[] = {
      {MotionError::unknown_motion("pick"), "unknown motion `pick`"},
      {MotionError::unknown_group("left"), "unknown group `left`"},
      {MotionError::no_segments("pick"), "motion `pick` has no segments"},
      {MotionError::goal_length(0, 7, 6), "segment 0 goal expects 7 joint values, got 6"},
      {MotionError::segment_out_of_range(2), "segment 2 is out of range"},
      {MotionError::start_violates_constraints(1), "segment 1: start violates its constraints"},
      {MotionError::planning_failed(1, zorvane_plan::PlanError::no_plan(10000)),
       "segment 1: planning failed: " + zorvane_plan::PlanError::no_plan(10000).message()},
      {MotionError::cartesian_failed(3, 75.0, "constraint violation"),
       "segment 3: cartesian line failed at 75%: constraint violation"},
      {MotionError::cartesian_failed(0, 12.5, "joint limit violation"),
       "segment 0: cartesian line failed at 12%: joint limit violation"},
      {MotionError::start_collides(0, "a x b"), "segment 0: start configuration collides: a x b"},
      {MotionError::goal_collides(2, "a x b, c x d"), "segment 2: goal configuration collides: a x b, c x d"},
      {MotionError::timing(zorvane_traj::TrajError::empty_path()),
       "time parameterization failed: " + zorvane_traj::TrajError::empty_path().message()},
      {MotionError::trajectory_invalid(1, 0.4125, 0.00025, "collision: tool x wall"),
       "segment 1: planned trajectory is not valid at 0.4125 s with its edges checked every 0.25 mm: "
       "collision: tool x wall"},
      {MotionError::goal_outside_group(2, "goal moves joints outside group `left` (...)"),
       "segment 2: goal moves joints outside group `left` (...)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.message);
  EXPECT_EQ(MotionError::goal_length(0, 7, 6).debug(), "GoalLength { segment: 0, expected: 7, got: 6 }");
}

TEST(MotionHelpers, LimitsTimingAndJoining) {
  const RobotModelPtr model = gantry();
  const zorvane_traj::Limits limits = traj_limits(*model);
  EXPECT_EQ(limits.velocity, (std::vector<double>{0.5, 0.5, 1.0, 2.0}));
  EXPECT_EQ(limits.acceleration, (std::vector<double>{1.0, 1.0, 2.0, 4.0}));

  // Three waypoints: two pieces, at rest at every waypoint, the middle once.
  const std::vector<std::vector<double>> path{{0, 0, 0, 0}, {0.2, 0, 0, 0}, {0.2, 0.1, 0, 0}};
  auto timed = time_joint_path(path, limits);
  ASSERT_TRUE(timed);
  int middle = 0;
  for (std::size_t k = 0; k < timed->times.size(); ++k) {
    if (timed->positions[k] == path[1]) {
      ++middle;
      for (double v : timed->velocities[k]) EXPECT_EQ(v, 0.0);
    }
  }
  EXPECT_EQ(middle, 1);
  for (double v : timed->velocities.back()) EXPECT_EQ(v, 0.0);
  EXPECT_FALSE(time_joint_path({}, limits));

  zorvane_traj::JointTrajectory a{{0, 1}, {{0}, {1}}, {{0}, {0}}};
  zorvane_traj::JointTrajectory b{{0, 2}, {{1}, {3}}, {{0}, {0}}};
  zorvane_traj::JointTrajectory joined = concatenate(a, b);
  EXPECT_EQ(joined.times, (std::vector<double>{0, 1, 3}));
  zorvane_traj::JointTrajectory c{{0, 2}, {{5}, {6}}, {{0}, {0}}};
  joined = concatenate(a, c);  // ends apart: c's first knot lands at a's end time
  EXPECT_EQ(joined.times, (std::vector<double>{0, 1, 1, 3}));
  EXPECT_EQ(concatenate({}, b).times, b.times);
}

TEST(MotionHelpers, ConstraintsHoldWithTheirSlack) {
  Scene scene = Scene::with_base(gantry(), at(0, 0, 1));
  const zorvane_model::LinkIndex tool = *scene.robots[0].model->link_index("tool");
  const std::vector<double> q{0.1, 0.2, 0.0, 0.0};
  auto box_c = [](std::array<double, 3> lo, std::array<double, 3> hi) {
    return Constraint{Constraint::PositionBox{lo, hi}};
  };
  auto cone = [](std::array<double, 3> local, std::array<double, 3> world, double angle) {
    return Constraint{Constraint::OrientationCone{local, world, angle}};
  };
  struct Case {
    const char* what;
    std::vector<Constraint> constraints;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"none", {}, true},
      {"inside", {box_c({0, 0, 0.9}, {0.2, 0.3, 1.1})}, true},
      {"on the face within slack", {box_c({0.1 + 5e-10, 0, 0.9}, {0.2, 0.3, 1.1})}, true},
      {"outside", {box_c({0.11, 0, 0.9}, {0.2, 0.3, 1.1})}, false},
      {"cone holds", {cone({1, 0, 0}, {0, 2, 0}, std::numbers::pi / 2)}, true},
      {"cone fails", {cone({1, 0, 0}, {0, 1, 0}, 0.1)}, false},
      {"zero axis never holds", {cone({0, 0, 0}, {0, 0, 1}, 4.0)}, false},
      {"second fails", {box_c({0, 0, 0.9}, {0.2, 0.3, 1.1}), cone({0, 0, 1}, {0, 0, -1}, 0.5)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(constraints_ok(scene, RobotIndex(0), q, c.constraints, tool), c.ok);
  }
  EXPECT_FALSE(constraints_ok(scene, RobotIndex(0), std::vector<double>{0.0}, cases[1].constraints, tool));
}

// An arm worked by hand: a turning joint's weight is the farthest its
// links' shapes (and what they carry) can lie from its axis, down the whole
// chain at any posture; a slide's is 1; a mimic follower adds its share.
TEST(LinkWeights, AHandWorkedArmWithASlideAMimicAndACarriedBar) {
  Scene scene = Scene::empty();
  scene.add_robot(from_urdf_text(R"(<robot name="arm">
  <link name="base"/>
  <joint name="j1" type="revolute"><parent link="base"/><child link="l1"/><origin xyz="0 0 0.1"/>
    <axis xyz="0 0 1"/><limit lower="-3" upper="3" velocity="1" effort="1"/></joint>
  <link name="l1"><collision><origin xyz="0 0 0.2"/><geometry><box size="0.1 0.1 0.4"/></geometry></collision></link>
  <joint name="j2" type="revolute"><parent link="l1"/><child link="l2"/><origin xyz="0 0 0.4"/>
    <axis xyz="0 1 0"/><limit lower="-3" upper="3" velocity="1" effort="1"/></joint>
  <link name="l2"><collision><geometry><sphere radius="0.05"/></geometry></collision></link>
  <joint name="j3" type="prismatic"><parent link="l2"/><child link="l3"/><origin xyz="0.1 0 0"/>
    <axis xyz="1 0 0"/><limit lower="-0.2" upper="0.3" velocity="1" effort="1"/></joint>
  <link name="l3"><collision><geometry><sphere radius="0.01"/></geometry></collision></link>
  <joint name="j4" type="revolute"><parent link="l2"/><child link="l4"/><origin xyz="0 0.1 0"/>
    <axis xyz="1 0 0"/><limit lower="-3" upper="3" velocity="1" effort="1"/><mimic joint="j2" multiplier="-2"/></joint>
  <link name="l4"><collision><geometry><sphere radius="0.02"/></geometry></collision></link>
</robot>)"), std::nullopt, Pose{});
  const double r3 = 0.01 * std::sqrt(3.0), r4 = 0.02 * std::sqrt(3.0);
  // Below j2: l3 lies at most 0.1 + 0.3 of travel + its ball's box away,
  // l4 at most 0.1 + its own.
  const double below_j2 = std::max({0.05 * std::sqrt(3.0), 0.1 + 0.3 + r3, 0.1 + r4});
  // Below j1: l1's box reaches its far corner, l2 and below hang 0.4 up.
  const double below_j1 = std::max(std::sqrt(0.05 * 0.05 * 2 + 0.4 * 0.4), 0.4 + below_j2);
  const std::vector<double> hand{below_j1, below_j2 + 2.0 * r4, 1.0};
  const std::vector<double> weights = link_weights(scene, RobotIndex(0));
  ASSERT_EQ(weights.size(), hand.size());
  for (std::size_t d = 0; d < hand.size(); ++d) EXPECT_NEAR(weights[d], hand[d], 1e-12) << d;

  // A 0.6 m bar held 0.05 m off l3 reaches farther than anything the arm has.
  ASSERT_TRUE(scene.add_obstacle("bar", box(0.6, 0.02, 0.02), at(0, 0, 0)));
  scene.attachments.push_back({"bar", {}, RobotIndex(0), *scene.robots[0].model->link_index("l3"), at(0.05, 0, 0)});
  const double bar = std::sqrt(0.35 * 0.35 + 2 * 0.01 * 0.01);
  const std::vector<double> carrying = link_weights(scene, RobotIndex(0));
  EXPECT_NEAR(carrying[0], 0.4 + 0.1 + 0.3 + bar, 1e-12);
  EXPECT_NEAR(carrying[1], 0.1 + 0.3 + bar + 2.0 * r4, 1e-12);
  EXPECT_EQ(carrying[2], 1.0);
}

// The bound holds on a real arm: along straight edges between random
// postures of the iiwa, no corner of any link's shape box travels farther
// than the weighted sum of the joints' moves.
TEST(LinkWeights, BoundHowFarAnyPointOfARealArmTravels) {
  const RobotModelPtr model = kuka();
  ASSERT_TRUE(model);
  Scene scene = Scene::with_base(model, at(0.3, -0.2, 0.1));
  const std::vector<double> weights = link_weights(scene, RobotIndex(0));
  const auto& boxes = scene.robots[0].collider->link_aabbs;
  const auto [lower, upper] = model->sampling_bounds();
  zorvane_base::XorShift64Star rng(7);
  auto draw = [&] {
    std::vector<double> q(lower.size());
    for (std::size_t j = 0; j < q.size(); ++j) q[j] = lower[j] + rng.next_f64() * (upper[j] - lower[j]);
    return q;
  };
  auto corners = [&](const std::vector<double>& q) {
    const auto X_WL = *zorvane_kin::forward_kinematics_with_base(*model, q, scene.robots[0].base_pose);
    std::vector<Eigen::Vector3d> out;
    for (std::size_t l = 0; l < boxes.size(); ++l) {
      if (!boxes[l]) continue;
      for (int c = 0; c < 8; ++c) {
        const Eigen::Vector3d p((c & 1) ? boxes[l]->max.x() : boxes[l]->min.x(),
                                (c & 2) ? boxes[l]->max.y() : boxes[l]->min.y(),
                                (c & 4) ? boxes[l]->max.z() : boxes[l]->min.z());
        out.push_back(X_WL[l].rotation * p + X_WL[l].translation);
      }
    }
    return out;
  };
  double tightest = 0;
  for (int edge = 0; edge < 21; ++edge) {
    // The last edge swings the stretched arm about its second joint, where
    // the bound is nearly the truth.
    std::vector<double> a = draw(), b = draw();
    if (edge == 20) {
      a.assign(a.size(), 0.0);
      b = a;
      a[1] = -1.0;
      b[1] = 1.0;
    }
    double bound = 0;
    for (std::size_t j = 0; j < a.size(); ++j) bound += weights[j] * std::fabs(b[j] - a[j]);
    std::vector<Eigen::Vector3d> prev = corners(a);
    std::vector<double> travelled(prev.size(), 0.0);
    constexpr int kSteps = 200;
    for (int k = 1; k <= kSteps; ++k) {
      std::vector<double> q(a.size());
      for (std::size_t j = 0; j < a.size(); ++j) q[j] = a[j] + (static_cast<double>(k) / kSteps) * (b[j] - a[j]);
      const std::vector<Eigen::Vector3d> now = corners(q);
      for (std::size_t i = 0; i < now.size(); ++i) travelled[i] += (now[i] - prev[i]).norm();
      prev = now;
    }
    const double farthest = *std::max_element(travelled.begin(), travelled.end());
    EXPECT_LE(farthest, bound) << edge;
    tightest = std::max(tightest, farthest / bound);
  }
  // Not a bound that merely holds: the swing comes close to it.
  EXPECT_GT(tightest, 0.8);
}

TEST(MotionEditing, SegmentsAppendRemoveAndClear) {
  Scene scene = Scene::empty();
  scene.add_robot(two_arms(true), std::nullopt, Pose{});
  scene.add_robot(gantry(), std::nullopt, Pose{});
  const std::size_t dof0 = scene.robots[0].model->actuated.size();

  auto short_goal = scene.add_segment_in_group(RobotIndex(0), std::nullopt, "pick", joint_segment({0.0}));
  ASSERT_FALSE(short_goal);
  EXPECT_EQ(short_goal.error().message(),
            "segment 0 goal expects " + std::to_string(dof0) + " joint values, got 1");
  EXPECT_TRUE(scene.motions.empty());

  ASSERT_TRUE(scene.add_segment_in_group(RobotIndex(0), std::string_view("left"), "pick", joint_segment(std::vector<double>(dof0))));
  ASSERT_EQ(scene.motions.size(), 1u);
  EXPECT_EQ(scene.motions[0].group, std::optional<std::size_t>(0));
  // Another arm named: the motion keeps its own group.
  ASSERT_TRUE(scene.add_segment_in_group(RobotIndex(0), std::string_view("right"), "pick", line_segment(std::vector<double>(dof0))));
  EXPECT_EQ(scene.motions[0].group, std::optional<std::size_t>(0));
  auto unknown = scene.add_segment_in_group(RobotIndex(0), std::string_view("middle"), "pick", joint_segment(std::vector<double>(dof0)));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown group `middle`");
  // A different robot index appends to the existing motion, measured
  // against the motion's own robot.
  auto gantry_goal = scene.add_segment_in_group(RobotIndex(1), std::nullopt, "pick", joint_segment({0, 0, 0, 0}));
  ASSERT_FALSE(gantry_goal);
  EXPECT_EQ(gantry_goal.error().message(),
            "segment 2 goal expects " + std::to_string(dof0) + " joint values, got 4");
  // Stored whatever the other joints hold (a bake plans the group from
  // wherever the robot then stands); a plan from where it stands now
  // refuses the first goal that moves a joint outside the group, naming
  // each and the group.
  ASSERT_TRUE(
      scene.add_segment_in_group(RobotIndex(1), std::nullopt, "pick", joint_segment(std::vector<double>(dof0, 0.1))));
  auto moves_right = goals_within_group(scene, scene.motions[0]);
  ASSERT_FALSE(moves_right);
  EXPECT_EQ(moves_right.error().message(),
            "segment 2: goal moves joints outside group `left` (`right_shoulder` from 0 to 0.1, `right_elbow` from 0 "
            "to 0.1, `left_finger_joint` from 0 to 0.1, `right_finger_joint` from 0 to 0.1): a plan of the group "
            "leaves them where they stand");
  // Moved since: the first segment, whose zeros were where the robot stood.
  std::vector<double> moved(dof0, 0.02);
  moved[0] = moved[2] = 0.0;
  ASSERT_TRUE(scene.set_joint_positions_for(RobotIndex(0), moved));
  EXPECT_EQ(goals_within_group(scene, scene.motions[0]).error().message(),
            "segment 0: goal moves joints outside group `left` (`right_shoulder` from 0.02 to 0, `right_elbow` from "
            "0.02 to 0, `left_finger_joint` from 0.02 to 0, `right_finger_joint` from 0.02 to 0): a plan of the "
            "group leaves them where they stand");
  ASSERT_EQ(scene.motions[0].segments.size(), 3u);
  EXPECT_EQ(scene.motions[0].robot, RobotIndex(0));

  EXPECT_EQ(scene.motion_joints(scene.motions[0]), scene.robots[0].model->groups()[0].joints);
  zorvane_scene::motion::Motion stale = scene.motions[0];
  stale.group = 9;
  EXPECT_EQ(scene.motion_joints(stale).size(), dof0);

  EXPECT_EQ(scene.remove_segment("pick", 3).error().message(), "segment 3 is out of range");
  EXPECT_EQ(scene.remove_segment("drop", 0).error().message(), "unknown motion `drop`");
  ASSERT_TRUE(scene.remove_segment("pick", 0));
  EXPECT_EQ(scene.motions[0].segments[0].kind, SegmentKind::CartesianLine);
  ASSERT_TRUE(scene.clear_motion("pick"));
  ASSERT_EQ(scene.motions.size(), 1u);
  auto empty = plan_motion(scene, "pick", plan_options(), traj_limits(*scene.robots[0].model));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "motion `pick` has no segments");
  EXPECT_EQ(plan_motion(scene, "drop", plan_options(), {}).error().message(), "unknown motion `drop`");
  EXPECT_EQ(scene.clear_motion("drop").error().message(), "unknown motion `drop`");
  ASSERT_TRUE(scene.remove_motion("pick"));
  EXPECT_TRUE(scene.motions.empty());
  EXPECT_EQ(scene.remove_motion("pick").error().message(), "unknown motion `pick`");
  scene.set_motions({{"a", RobotIndex(1), std::nullopt, {}}, {"a", RobotIndex(1), std::nullopt, {}}});
  EXPECT_EQ(scene.motions.size(), 2u);
}

class GantryCell : public ::testing::Test {
 protected:
  void SetUp() override { scene.add_robot(gantry(), std::nullopt, at(0, 0, 1)); }
  zorvane_base::Result<PlannedMotion, MotionError> plan(std::vector<Segment> segments) {
    scene.set_motions({{"m", RobotIndex(0), std::nullopt, std::move(segments)}});
    return plan_motion(scene, "m", plan_options(), traj_limits(*scene.robots[0].model));
  }
  Scene scene = Scene::empty();
};

TEST_F(GantryCell, AGoalAtTheStartPlansAPathOfTwoEqualPoints) {
  auto planned = plan({joint_segment({0, 0, 0, 0})});
  ASSERT_TRUE(planned) << planned.error().message();
  ASSERT_EQ(planned->segments.size(), 1u);
  EXPECT_EQ(planned->segments[0].waypoints, (std::vector<std::vector<double>>{{0, 0, 0, 0}, {0, 0, 0, 0}}));
  EXPECT_EQ(planned->trajectory.times.size(), 1u);
  EXPECT_EQ(planned->trajectory.duration(), 0.0);
  EXPECT_EQ(planned->segment_ends, (std::vector<double>{0.0}));
  EXPECT_FALSE(planned->segments[0].speed);
}

TEST_F(GantryCell, CartesianStepsFollowTravelAndTurn) {
  struct Case {
    const char* what;
    std::vector<double> goal;
    std::size_t steps;
  };
  const Case cases[] = {
      {"no travel, no turn", {0, 0, 0, 0}, 1},
      {"0.25 m and 0.1 rad", {0.25, 0, 0, 0.1}, 25},
      {"0.48 rad over 0.02 m", {0, 0.02, 0, 0.48}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto planned = plan({line_segment(c.goal)});
    ASSERT_TRUE(planned) << planned.error().message();
    const auto& waypoints = planned->segments[0].waypoints;
    ASSERT_EQ(waypoints.size(), c.steps + 1);
    EXPECT_EQ(planned->segments[0].kind, SegmentKind::CartesianLine);
    // Every step lies on the straight line.
    for (std::size_t k = 0; k < waypoints.size(); ++k) {
      const double s = static_cast<double>(k) / static_cast<double>(c.steps);
      for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(waypoints[k][j], s * c.goal[j], 2e-5) << k;
    }
  }
}

TEST_F(GantryCell, FailuresNameTheSegmentTheStepAndThePairs) {
  // A thin wall across the tip's path at x = 0.03.
  ASSERT_TRUE(scene.add_obstacle("wall", box(0.004, 0.2, 0.2), at(0.03, 0, 1)));
  auto line = plan({joint_segment({0, 0, 0, 0}), line_segment({0.04, 0, 0, 0})});
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().message(), "segment 1: cartesian line failed at 75%: collision: tool x wall");

  auto goal = plan({joint_segment({0.03, 0, 0, 0})});
  ASSERT_FALSE(goal);
  EXPECT_EQ(goal.error().message(), "segment 0: goal configuration collides: tool x wall");

  Segment boxed = joint_segment({0.1, 0, 0, 0});
  boxed.constraints = {Constraint{Constraint::PositionBox{{0.5, -1, 0}, {1, 1, 2}}}};
  auto start = plan({boxed});
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message(), "segment 0: start violates its constraints");

  // A goal the planner refuses for no pair says which joint lies past which
  // limit, or that the segment's own box keeps it out.
  auto past = plan({joint_segment({0, 1.5, 0, -3.25})});
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(),
            "segment 0: planning failed: goal configuration is invalid (out of limits: `y` at 1.5 outside [-1, 1], "
            "`yaw` at -3.25 outside [-3, 3])");
  Segment fenced = joint_segment({0.6, 0, 0, 0});
  fenced.constraints = {Constraint{Constraint::PositionBox{{-0.5, -1, 0}, {0.5, 1, 2}}}};
  auto outside = plan({fenced});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(),
            "segment 0: planning failed: goal configuration is invalid (outside the segment's constraints)");

  auto length = plan({joint_segment({0, 0, 0, 0}), joint_segment({0, 0})});
  ASSERT_FALSE(length);
  EXPECT_EQ(length.error().message(), "segment 1 goal expects 4 joint values, got 2");

  // With a second robot the link carries the robot's name.
  scene.add_robot(gantry(), std::string("spare"), at(5, 5, 5));
  auto named = plan({joint_segment({0.03, 0, 0, 0})});
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message(), "segment 0: goal configuration collides: gantry:tool x wall");
}

TEST_F(GantryCell, DeclaredContactsAreNeverNamedAsCollisions) {
  ASSERT_TRUE(scene.add_obstacle("wall", box(0.004, 0.2, 0.2), at(0.03, 0, 1)));
  const LinkIndex tool = *scene.robots[0].model->link_index("tool");
  ASSERT_TRUE(scene.allow_link_obstacle_contact(RobotIndex(0), tool, "wall"));
  EXPECT_TRUE(collision_names(scene, RobotIndex(0), std::nullopt, std::vector<double>{0.03, 0, 0, 0}).empty());
  // A goal past the yaw limit whose tip rests in the excused wall: the
  // limit, not the wall, is what the planner refused.
  auto past_limit = plan({joint_segment({0.03, 0, 0, 3.5})});
  ASSERT_FALSE(past_limit);
  EXPECT_TRUE(past_limit.error().is<motion_error::PlanningFailed>());
  EXPECT_EQ(past_limit.error().message().rfind("segment 0: planning failed: ", 0), 0u) << past_limit.error().message();
}

TEST_F(GantryCell, SegmentsJoinIntoOneTrajectoryWithTheirEndTimes) {
  auto planned = plan({joint_segment({0.2, 0, 0, 0}), line_segment({0.2, 0.1, 0, 0.2}), joint_segment({0, 0, 0, 0})});
  ASSERT_TRUE(planned) << planned.error().message();
  ASSERT_EQ(planned->segment_ends.size(), 3u);
  EXPECT_LE(planned->segment_ends[0], planned->segment_ends[1]);
  EXPECT_LE(planned->segment_ends[1], planned->segment_ends[2]);
  EXPECT_EQ(planned->segment_ends.back(), planned->trajectory.duration());
  // The trajectory passes the end of every segment at its end time.
  for (std::size_t i = 0; i < 3; ++i) {
    const auto q = planned->trajectory.sample(planned->segment_ends[i]);
    const auto& last = planned->segments[i].waypoints.back();
    for (std::size_t j = 0; j < q.size(); ++j) EXPECT_NEAR(q[j], last[j], 1e-9);
  }
}

// A wall 4 mm thick across x = 0.03 lies between the two joint-space
// points 0.05 apart that a plain check of the move x: 0 -> 0.1 visits. With
// a link step the motion keeps off it at every millisecond, and the
// trajectory's own check finds the earliest sample inside it.
TEST_F(GantryCell, ALinkStepKeepsAJointSegmentOffAThinWall) {
  ASSERT_TRUE(scene.add_obstacle("wall", box(0.004, 0.2, 0.2), at(0.03, 0, 1)));
  const RobotIndex robot(0);
  auto inside = [&](const zorvane_traj::JointTrajectory& traj) {
    std::size_t n = 0;
    for (double t = 0; t < traj.duration(); t += 1e-3) n += scene.is_state_valid_for(robot, traj.sample(t)) ? 0 : 1;
    return n;
  };
  auto plain = plan({joint_segment({0.1, 0, 0, 0})});
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->segments[0].waypoints.size(), 2u);
  EXPECT_GT(inside(plain->trajectory), 0u);

  zorvane_plan::PlanOptions options;
  options.link_step = 0.002;
  scene.set_motions({{"m", robot, std::nullopt, {joint_segment({0.1, 0, 0, 0})}}});
  auto checked = plan_motion(scene, "m", options, traj_limits(*scene.robots[0].model));
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_GT(checked->segments[0].waypoints.size(), 2u);
  EXPECT_EQ(inside(checked->trajectory), 0u);
  EXPECT_EQ(checked->segments[0].waypoints.back(), (std::vector<double>{0.1, 0, 0, 0}));

  // The check of the plain trajectory: its first refused sample lies just
  // inside the wall (the ball's 2 mm and the wall's half thickness from
  // its middle), and no sample before it is refused.
  const std::vector<double> weights = link_weights(scene, robot);
  zorvane_scene::SceneQuery query(scene);
  const ConfigTest valid = [&](std::span<const double> q) { return query.is_state_valid_for(scene, robot, q); };
  const auto first = first_invalid_sample(plain->trajectory, weights, 0.002, valid);
  ASSERT_TRUE(first);
  EXPECT_GT(first->q[0], 0.03 - 0.004);
  EXPECT_LT(first->q[0], 0.03 - 0.004 + 0.002);
  EXPECT_EQ(first->q, plain->trajectory.sample(first->time));
  EXPECT_FALSE(first_invalid_sample(checked->trajectory, weights, 0.002, valid));

  // Warm, the check allocates its one buffer per call however many samples
  // it takes.
  (void)first_invalid_sample(checked->trajectory, weights, 0.002, valid);
  const long before = zorvane_test::allocations();
  EXPECT_FALSE(first_invalid_sample(checked->trajectory, weights, 0.0001, valid));
  EXPECT_EQ(zorvane_test::allocations() - before, 1);
}

TEST_F(GantryCell, PlanJointPathForAGroupPastTheListPlansTheWholeRobot) {
  const std::vector<double> start{0, 0, 0, 0}, goal{0.1, 0.1, 0.1, 0.1};
  auto whole = plan_joint_path_for(scene, RobotIndex(0), std::nullopt, start, goal, plan_options());
  auto past = plan_joint_path_for(scene, RobotIndex(0), std::size_t{5}, start, goal, plan_options());
  ASSERT_TRUE(whole && past);
  EXPECT_EQ(*whole, *past);
  EXPECT_EQ(whole->front(), start);
  EXPECT_EQ(whole->back(), goal);
}

TEST(MotionPlan, AJointAndACartesianSegmentOnARealArmStayValidWhenSampled) {
  const RobotModelPtr model = kuka();
  ASSERT_TRUE(model);
  Scene scene = Scene::with_base(model, Pose{});
  ASSERT_TRUE(scene.add_obstacle("table", box(2, 2, 0.1), at(0, 0, -0.08)));
  ASSERT_TRUE(scene.add_obstacle("post", box(0.15, 0.15, 1.4), at(0.55, 0.0, 0.7)));
  const std::vector<double> via{1.2, 0.7, 0.0, -1.1, 0.0, 0.8, 0.0};
  std::vector<double> to = via;
  to[1] += 0.25;
  to[3] -= 0.2;
  ASSERT_TRUE(scene.is_state_valid_for(RobotIndex(0), via));
  ASSERT_TRUE(scene.add_segment_in_group(RobotIndex(0), std::nullopt, "reach", joint_segment(via)));
  ASSERT_TRUE(scene.add_segment_in_group(RobotIndex(0), std::nullopt, "reach", line_segment(to)));
  auto planned = plan_motion(scene, "reach", plan_options(), traj_limits(*model));
  ASSERT_TRUE(planned) << planned.error().message();

  const auto& traj = planned->trajectory;
  for (double t = 0; t <= traj.duration(); t += 0.02) {
    ASSERT_TRUE(scene.is_state_valid_for(RobotIndex(0), traj.sample(t))) << "t = " << t;
  }
  // The Cartesian segment keeps the tip on the straight line between its ends.
  const LinkIndex tip = model->default_tcp_link();
  const auto& line = planned->segments[1].waypoints;
  auto tip_at = [&](const std::vector<double>& q) {
    return (*zorvane_kin::forward_kinematics_with_base(*model, q, Pose{}))[tip.value()].translation;
  };
  const Eigen::Vector3d a = tip_at(line.front()), b = tip_at(line.back());
  for (const auto& q : line) {
    const Eigen::Vector3d p = tip_at(q);
    const double s = (p - a).dot(b - a) / (b - a).squaredNorm();
    EXPECT_LT((a + s * (b - a) - p).norm(), 1e-4);
  }
  EXPECT_EQ(planned->segment_ends.back(), traj.duration());
  EXPECT_EQ(scene.robots[0].joint_positions, model->neutral_positions());  // planning changes nothing
}

}  // namespace
}  // namespace motion_plan_test_file
