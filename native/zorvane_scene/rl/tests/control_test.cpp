// RL controls on a two-armed robot of boxes (groups "left" and "right", or
// none declared) and on pybullet's KUKA iiwa: the reader's and the
// resolution's texts, the action widths, the four mappings with their
// clamping, and the Cartesian setpoint that advances only when the inverse
// kinematics converges.

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "test_support/require_data.hpp"
#include "zorvane_scene/rl/control.hpp"
#include "zorvane_scene/rollout/live_rollout.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/tests/scene_test_support.hpp"

namespace control_test_file {
namespace {

using namespace zorvane_scene;
using rl::Control;
using zorvane_base::Pose;

// A scene holding only the two-armed robot, with `groups` choosing whether its groups are
// declared, and one sequence "p" whose single step waits, so a rollout can be opened with nothing
// else moving.
Scene duo(bool groups) {
  Scene s = Scene::empty();
  s.add_robot(scene_test::two_arms(groups), "duo", Pose::identity());
  s.upsert_sequence({"p", {seq::Step{"wait", {}, {seq::Condition::Elapsed{1000}}, {}}}});
  return s;
}

rollout::LiveRollout open(const Scene& scene) {
  rollout::RolloutOptions o;
  o.max_duration = 2000;
  // Throws rather than asserting, because the gtest ASSERT macros cannot be used in a helper that
  // returns a value; max_duration caps the run at 2000.
  auto live = rollout::open_rollout(scene, std::vector<std::string>{"p"}, o, nullptr);
  if (!live) throw std::runtime_error(live.error().message());
  return std::move(*live);
}

// Folds both outcomes of binding into one string, the action width when bound or the refusal text,
// so each table row compares a single expected value; it uses robot 0 and no group by default.
std::string refusal(const Scene& scene, const std::string& text, std::optional<std::size_t> group = std::nullopt,
                    std::size_t robot = 0) {
  auto c = Control::from_json(text, scene, robot, group);
  return c ? "(bound, width " + std::to_string(c->width()) + ")" : c.error();
}

TEST(Controls, SpecsAreReadAndBoundWithTheirTexts) {
  const Scene scene = duo(true);
  // Widths traced: a rotating tcp_delta takes 3 translation and 3 rotation values, and its one
  // gripper entry adds one, so 7; without rotation it takes 3; the array form with rotate true
  // gives 6. A max_step_m of -0.0 binds, so a zero with a sign is not refused. Joint index 6 fails
  // because the robot's 6 joints are numbered 0 to 5. A torque control given no max_torque still
  // binds, at width 2.
  const struct {
    const char* text;
    const char* result;
  } cases[] = {
      {R"({"kind":"tcp_delta","max_step_m":0.01,"max_step_rad":0.1,"rotate":true,"frame":"tcp","gripper":[[2,0,0.03]]})",
       "(bound, width 7)"},
      {R"({"frame":"world","rotate":false,"max_step_rad":0.1,"max_step_m":-0.0,"kind":"tcp_delta"})",
       "(bound, width 3)"},
      {R"({"kind":"tcp_delta","max_step_m":0.01,"max_step_rad":0.1,"frame":"tcp"})",
       "control spec: missing field `rotate`"},
      {R"(["tcp_delta",0.01,0.1,true,"tcp"])", "(bound, width 6)"},
      {R"(["joint_delta",[0]])", "control spec: invalid length 1, expected struct variant ControlSpec::JointDelta with 2 elements"},
      {R"("joint_delta")", "control spec: invalid type: string \"joint_delta\", expected internally tagged enum ControlSpec at line 1 column 13"},
      {R"({"kind":"tcp_delta","max_step_m":0.01,"max_step_rad":0.1,"rotate":true,"frame":"World"})",
       "control: frame must be \"world\" or \"tcp\", got \"World\""},
      {R"({"kind":"tcp_delta","max_step_m":-0.01,"max_step_rad":0.1,"rotate":true,"frame":"tcp"})",
       "control: max_step_m must be finite and non-negative, got -0.01"},
      {R"({"kind":"tcp_delta","max_step_m":0.01,"max_step_rad":0.1,"rotate":true,"frame":"tcp","gripper":[[6,0,1]]})",
       "control: joint index 6 out of range (dof 6)"},
      {R"({"kind":"joint_delta","indices":[0,9,7],"max_step":0.1})", "control: joint index 9 out of range (dof 6)"},
      {R"({"kind":"joint_target","indices":[0,1],"limits":[[-1,1]]})", "control: 1 limits for 2 joints"},
      {R"({"kind":"torque","indices":[0,1],"max_torque":[5]})", "control: 1 torque caps for 2 joints"},
      {R"({"kind":"torque","indices":[0,1],"max_torque":[5,0]})", "control: max_torque must be positive, got 0"},
      {R"({"kind":"torque","indices":[0,2]})", "(bound, width 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(refusal(scene, c.text), c.result);
  }
  // Out-of-range group and robot indices are refused at binding, each with its own text.
  EXPECT_EQ(refusal(scene, R"(["joint_delta",[0],0.1])", 2), "control: no group 2");
  EXPECT_EQ(refusal(scene, R"(["joint_delta",[0],0.1])", std::nullopt, 1), "control: no robot at index 1");
}

// j1 declares effort 7 and j2 declares effort 0, and an effort of 0 counts as no limit.
TEST(Controls, TorqueCapsComeFromEffortLimits) {
  const std::string urdf = R"(<robot name="r"><link name="a"/><link name="b"/><link name="c"/>
    <joint name="j1" type="revolute"><parent link="a"/><child link="b"/><limit lower="-1" upper="1" effort="7" velocity="1"/></joint>
    <joint name="j2" type="revolute"><parent link="b"/><child link="c"/><limit lower="-1" upper="1" effort="0" velocity="1"/></joint>
    </robot>)";
  Scene s = Scene::empty();
  s.add_robot(scene_test::from_urdf_text(urdf), "r", Pose::identity());
  // Only joint 0 is controlled, so j2 is never consulted and the single cap comes straight from
  // j1's effort.
  auto ok = Control::from_json(R"(["torque",[0]])", s, 0, std::nullopt);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->caps(), std::vector<double>{7.0});
  EXPECT_EQ(refusal(s, R"(["torque",[0,1]])"), "control: joint `j2` declares no effort limit — pass max_torque");
}

TEST(Controls, GroupsBindAsDeclared) {
  // Two declared groups and none named: no group, every joint free, the
  // default TCP link; one group named: its joints and its tip.
  const Scene two = duo(true);
  auto none = Control::from_json(R"(["joint_delta",[0],0.1])", two, 0, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->mask());
  EXPECT_EQ(none->tcp_link(), two.robots[0].model->default_tcp_link().value());
  auto left = Control::from_json(R"(["joint_delta",[0],0.1])", two, 0, 0);
  ASSERT_TRUE(left);
  ASSERT_TRUE(left->mask());
  // Group 0 leaves exactly two joints free in the mask, and its TCP is the `left_hand` link rather
  // than the default.
  EXPECT_EQ(std::count(left->mask()->begin(), left->mask()->end(), true), 2);
  EXPECT_EQ(left->tcp_link(), two.robots[0].model->link_index("left_hand")->value());
}

TEST(Controls, JointAndTorqueActionsMapWithClamping) {
  const Scene scene = duo(true);
  auto live = open(scene);
  // The start positions, copied before any action, are the base every expected target is built
  // from.
  const std::vector<double> q = live.rollout.state.poses.world.q[0];
  rl::ControlState state;
  rl::Command out;
  const double nan = std::numeric_limits<double>::quiet_NaN();

  // Actions are clipped to [-1, 1] and scaled by max_step, and a joint listed twice takes both
  // steps. Joint 0 gets min(2.0, 1) × 0.1 + 0.5 × 0.1 = 0.15, joint 1 gets -0.25 × 0.1 = -0.025,
  // and joint 2, not listed, keeps its start value.
  auto delta = Control::from_json(R"({"kind":"joint_delta","indices":[0,0,1],"max_step":0.1})", scene, 0, 0);
  ASSERT_TRUE(delta);
  ASSERT_TRUE(delta->apply(state, live.rollout, std::vector<double>{2.0, 0.5, -0.25}, out).value());
  auto& t = std::get<std::vector<double>>(out);
  EXPECT_EQ(t[0], q[0] + 0.1 + 0.05);
  EXPECT_EQ(t[1], q[1] - 0.025);
  EXPECT_EQ(t[2], q[2]);

  // The action is mapped through the joint's limits [-1, 1]: an action of 0 reads 0, and 3 is
  // clipped to the limit 1.
  auto target = Control::from_json(R"(["joint_target",[1],[[-1,1]]])", scene, 0, std::nullopt);
  ASSERT_TRUE(target);
  ASSERT_TRUE(target->apply(state, live.rollout, std::vector<double>{0.0}, out));
  EXPECT_EQ(std::get<std::vector<double>>(out)[1], 0.0);
  ASSERT_TRUE(target->apply(state, live.rollout, std::vector<double>{3.0}, out));
  EXPECT_EQ(std::get<std::vector<double>>(out)[1], 1.0);
  // For this control a NaN action is not refused; it is carried into the target as NaN.
  ASSERT_TRUE(target->apply(state, live.rollout, std::vector<double>{nan}, out));
  EXPECT_TRUE(std::isnan(std::get<std::vector<double>>(out)[1]));

  // Caps follow the listed order, so joint 1 is capped at 4 and joint 0 at 2. Actions are clipped
  // to [-1, 1] before scaling: -5 gives -1 × 4 = -4, and 0.5 gives 0.5 × 2 = 1. Each torque is
  // kept as a (joint, value) pair in listing order.
  auto torque = Control::from_json(R"({"kind":"torque","indices":[1,0],"max_torque":[4,2],"gravity_compensation":true})",
                                   scene, 0, std::nullopt);
  ASSERT_TRUE(torque);
  ASSERT_TRUE(torque->apply(state, live.rollout, std::vector<double>{-5, 0.5}, out));
  const auto& tc = std::get<rl::TorqueCommand>(out);
  ASSERT_EQ(tc.torques.size(), 2u);
  EXPECT_EQ(tc.torques[0], (std::pair<std::size_t, double>{1, -4.0}));
  EXPECT_EQ(tc.torques[1], (std::pair<std::size_t, double>{0, 1.0}));
  EXPECT_TRUE(tc.gravity_compensation);

  // An action of the wrong length is refused with a text naming both counts; it is not read in
  // part.
  auto short_action = torque->apply(state, live.rollout, std::vector<double>{1}, out);
  ASSERT_FALSE(short_action);
  EXPECT_EQ(short_action.error(), "action has 1 values, the control takes 2");
}

TEST(Controls, CartesianSetpointAdvancesOnlyOnConvergence) {
  // Skips the test unless the pybullet data directory is present, since the KUKA model is read
  // from it.
  ZV_REQUIRE_REAL_DATA(zorvane_test::pybullet_data_dir(), "pybullet_data");
  Scene scene = Scene::empty();
  scene.add_robot(scene_test::kuka(), "arm", Pose::identity());
  ASSERT_TRUE(scene.set_joint_positions_for(RobotIndex(0), {0.1, 0.5, 0.0, -1.2, 0.0, 0.8, 0.0}));
  scene.upsert_sequence({"p", {seq::Step{"wait", {}, {seq::Condition::Elapsed{1000}}, {}}}});
  auto live = open(scene);
  auto c = Control::from_json(R"({"kind":"tcp_delta","max_step_m":0.02,"max_step_rad":0.1,"rotate":true,"frame":"world"})",
                              scene, 0, std::nullopt);
  ASSERT_TRUE(c) << c.error();
  rl::ControlState state;
  rl::Command out;
  const Pose tcp0 = zorvane_scene::rollout::link_pose(live.rollout.cell(), live.rollout.state.poses.world, RobotIndex(0),
                                                        zorvane_model::LinkIndex(c->tcp_link()));
  // A unit x action in the world frame moves the setpoint by max_step_m, 0.02 m along world x. The
  // inner flag reports that the inverse kinematics converged.
  auto ok = c->apply(state, live.rollout, std::vector<double>{1, 0, 0, 0, 0, 0}, out);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(*ok);
  ASSERT_TRUE(state.setpoint);
  EXPECT_NEAR(state.setpoint->translation.x(), tcp0.translation.x() + 0.02, 1e-15);
  // The targets reach the new setpoint.
  Scene posed = zorvane_scene::rollout::scene_of(live.rollout.cell(), live.rollout.state.poses);
  // Posing a copy of the world at the output joints checks the targets by forward kinematics
  // instead of taking the setpoint on trust.
  ASSERT_TRUE(posed.set_joint_positions_for(RobotIndex(0), std::get<std::vector<double>>(out)));
  const Pose reached = posed.link_pose_for(RobotIndex(0), zorvane_model::LinkIndex(c->tcp_link()));
  EXPECT_LT((reached.translation - state.setpoint->translation).norm(), 1e-5);

  // A step far out of reach with one iteration: no convergence, the
  // setpoint stays, the targets hold the current joints.
  auto far = Control::from_json(R"({"kind":"tcp_delta","max_step_m":5,"max_step_rad":0,"rotate":false,"frame":"tcp","max_iters":1})",
                                scene, 0, std::nullopt);
  ASSERT_TRUE(far);
  rl::ControlState held;
  // A fresh state takes tcp0 as its setpoint even though the step fails. value() is false, meaning
  // no convergence, rather than an error.
  ASSERT_FALSE(far->apply(held, live.rollout, std::vector<double>{1, 1, 1}, out).value());
  ASSERT_TRUE(held.setpoint);
  EXPECT_EQ(*held.setpoint, tcp0);
  EXPECT_EQ(std::get<std::vector<double>>(out), live.rollout.state.poses.world.q[0]);
  // A second failing call does not accumulate: the setpoint is still exactly tcp0.
  ASSERT_FALSE(far->apply(held, live.rollout, std::vector<double>{1, 1, 1}, out).value());
  EXPECT_EQ(*held.setpoint, tcp0);

  // A NaN component is refused before the setpoint is taken or moved, as
  // a joint control's NaN target is; an infinity is clipped as any value.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  rl::ControlState fresh;
  auto refused = c->apply(fresh, live.rollout, std::vector<double>{0, nan, 0, 0, 0, 0}, out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "action value NaN is not finite");
  EXPECT_FALSE(fresh.setpoint);
  const Pose before = *state.setpoint;
  // A NaN in the last rotation component, on a state that already holds a setpoint, is refused
  // too, and the setpoint is left bit for bit.
  ASSERT_FALSE(c->apply(state, live.rollout, std::vector<double>{0, 0, 0, 0, 0, nan}, out));
  EXPECT_EQ(*state.setpoint, before);
}

}  // namespace
}  // namespace control_test_file
