// Gripper drives and grasp closing: the drive joints of a real parallel
// gripper (the Franka hand of example-robot-data, one driver with a mimic
// follower), the motor settings a drive stores, and the close a sweep finds
// against a 40 mm cube, compared with the contact worked out from the
// fingers' pad boxes. A small two-finger gripper shows the sweeps of
// fingers closing towards either end and the messages.

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scene_test_support.hpp"
#include "test_support/require_data.hpp"
#include "zorvane_scene/motion/grasp_close.hpp"

namespace equipment_grasp_test_file {
namespace {

using namespace scene_test;
using zorvane_scene::Scene;
using zorvane_scene::SceneError;
namespace scene_error = zorvane_scene::scene_error;

RobotModelPtr panda() {
  static const RobotModelPtr model = [] {
    const std::filesystem::path path =
        std::filesystem::path(example_robot_data()) / "panda_description" / "urdf" / "panda.urdf";
    return std::filesystem::exists(path) ? load_urdf_file(path.string()) : nullptr;
  }();
  return model;
}

// Two pads on a palm, each sliding along y on its own joint: `left` closes
// towards its lower limit, `right` towards its upper limit. `spin` turns a
// small block above the palm without limits; `bare` moves a link without
// collision shapes.
RobotModelPtr tongs() {
  static const RobotModelPtr model = from_urdf_text(R"(<robot name="tongs">
  <link name="palm"><collision><geometry><box size="0.02 0.1 0.02"/></geometry></collision></link>
  <joint name="left" type="prismatic">
    <parent link="palm"/><child link="left_pad"/><origin xyz="0 0 0.05"/><axis xyz="0 1 0"/>
    <limit lower="0" upper="0.05" effort="30" velocity="0.1"/>
  </joint>
  <link name="left_pad"><collision><geometry><box size="0.02 0.01 0.04"/></geometry></collision></link>
  <joint name="right" type="prismatic">
    <parent link="palm"/><child link="right_pad"/><origin xyz="0 0 0.05"/><axis xyz="0 1 0"/>
    <limit lower="-0.05" upper="0" effort="30" velocity="0.1"/>
  </joint>
  <link name="right_pad"><collision><geometry><box size="0.02 0.01 0.04"/></geometry></collision></link>
  <joint name="spin" type="continuous">
    <parent link="palm"/><child link="rotor"/><origin xyz="0 0 0.09"/><axis xyz="0 0 1"/>
  </joint>
  <link name="rotor"><collision><geometry><box size="0.01 0.01 0.01"/></geometry></collision></link>
  <joint name="bare" type="prismatic">
    <parent link="palm"/><child link="ghost"/><axis xyz="1 0 0"/>
    <limit lower="0" upper="0.01" effort="5" velocity="0.1"/>
  </joint>
  <link name="ghost"/>
</robot>)");
  return model;
}

std::size_t dof_of(const Scene& scene, std::size_t robot, const std::string& joint) {
  const auto& model = *scene.robots[robot].model;
  return model.joints[model.joint_index(joint)->value()].q_index->value();
}

// The tongs opened wide, with a 40 mm cube between the pads at the palm's
// origin raised by 0.05.
Scene tongs_cell(double cube_z = 0.05) {
  Scene scene = Scene::empty();
  scene.add_robot(tongs(), std::string("tongs"), Pose{});
  std::vector<double> q = scene.robots[0].joint_positions;
  q[dof_of(scene, 0, "left")] = 0.05;
  q[dof_of(scene, 0, "right")] = -0.05;
  EXPECT_TRUE(scene.set_joint_positions_for(RobotIndex(0), q));
  EXPECT_TRUE(scene.add_obstacle("cube", box(0.04, 0.04, 0.04), at(0, 0, cube_z)));
  return scene;
}

std::string grasp_error(const Scene& scene, std::vector<std::string> joints,
                        std::optional<std::vector<std::pair<std::string, double>>> closed = std::nullopt,
                        std::string part = "cube") {
  const std::optional<std::span<const std::pair<std::string, double>>> c =
      closed ? std::optional<std::span<const std::pair<std::string, double>>>(*closed) : std::nullopt;
  auto r = zorvane_scene::motion::grasp_close(
      scene, RobotIndex(0), part, std::span<const std::string>(joints), c, -0.0005);
  if (r) return "ok";
  EXPECT_TRUE(part == "nope" ? r.error().is<scene_error::UnknownObstacle>() : r.error().is<scene_error::BadGrasp>());
  return r.error().message();
}

TEST(GraspClose, FrankaHandClosesOnCubeAtTheAnalyticContact) {
  ZV_REQUIRE_REAL_DATA(panda(), "example-robot-data");
  Scene scene = Scene::empty();
  scene.add_robot(panda(), std::string("panda"), Pose{});
  const std::size_t finger = dof_of(scene, 0, "panda_finger_joint1");
  std::vector<double> q = scene.robots[0].joint_positions;
  q[finger] = 0.04;  // wide open
  ASSERT_TRUE(scene.set_joint_positions_for(RobotIndex(0), q));

  // The cube sits square between the rubber pads: their boxes reach 2e-5 m
  // past each finger frame towards the middle, so with the cube's faces at
  // ±0.02 the pads meet it at q = 0.02 + 2e-5 and overtravel by 0.5 mm at
  // q = 0.02 + 2e-5 − 0.0005.
  const auto X_WL = scene.link_poses_for(RobotIndex(0));
  const Pose X_WH = X_WL[(*scene.robots[0].model->link_index("panda_hand")).value()];
  Pose X_HC;
  X_HC.translation = Eigen::Vector3d(0, 0, 0.0584 + 0.04525);
  ASSERT_TRUE(scene.add_obstacle("cube", box(0.04, 0.04, 0.04), X_WH * X_HC));

  // Derived drive joints: the driver only; its mimic follower closes with it.
  auto joints = scene.tool_drive_joints(RobotIndex(0), std::nullopt);
  ASSERT_TRUE(joints) << joints.error().message();
  ASSERT_EQ(joints->size(), 1u);
  EXPECT_EQ(scene.robots[0].model->joints[joints->front().value()].name, "panda_finger_joint1");

  auto closed = zorvane_scene::motion::grasp_close(scene, RobotIndex(0), "cube", std::nullopt, std::nullopt, -0.0005);
  ASSERT_TRUE(closed) << closed.error().message();
  ASSERT_EQ(closed->size(), 1u);
  EXPECT_EQ(closed->front().first, "panda_finger_joint1");
  EXPECT_NEAR(closed->front().second, 0.02 + 2e-5 - 0.0005, 1e-6);
  EXPECT_EQ(scene.robots[0].joint_positions[finger], 0.04) << "grasp_close changes nothing";

  // Touching (clearance 0) closes 0.5 mm less far.
  auto touch = zorvane_scene::motion::grasp_close(scene, RobotIndex(0), "cube", std::nullopt, std::nullopt, 0.0);
  ASSERT_TRUE(touch);
  EXPECT_NEAR(touch->front().second, 0.02 + 2e-5, 1e-6);

  // Naming the follower is refused, naming the driver it follows.
  std::vector<std::string> follower{"panda_finger_joint2"};
  auto refused = scene.tool_drive_joints(RobotIndex(0), std::span<const std::string>(follower));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "joint `panda_finger_joint2` follows `panda_finger_joint1`; close that joint instead");
  std::vector<std::string> fixed{"panda_hand_tcp_joint"};
  EXPECT_EQ(scene.tool_drive_joints(RobotIndex(0), std::span<const std::string>(fixed)).error().message(),
            "joint `panda_hand_tcp_joint` is fixed");
  // Drive joints on one chain form one finger, swept and named together.
  ASSERT_TRUE(scene.set_obstacle_pose("cube", at(0, 0, 300)));
  std::vector<std::string> chain{"panda_joint7", "panda_finger_joint1"};
  auto far = zorvane_scene::motion::grasp_close(
      scene, RobotIndex(0), "cube", std::span<const std::string>(chain), std::nullopt, -0.0005);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message(),
            "closing `panda_joint7`, `panda_finger_joint1` never reaches `cube` anywhere along its sweep (nothing "
            "within range) — pose the grasp over the part first");
  std::vector<std::string> unknown{"thumb"};
  EXPECT_EQ(scene.tool_drive_joints(RobotIndex(0), std::span<const std::string>(unknown)).error().message(),
            "unknown joint `thumb`");
}

TEST(GraspClose, EachFingerSweepsTowardsTheEndThatMeetsThePart) {
  Scene scene = tongs_cell();
  // Pads 10 mm thick: `left` meets the cube at q − 0.005 = 0.02 + c, `right`
  // at q + 0.005 = −0.02 − c, c the clearance.
  const double c = -0.0005;
  auto closed = zorvane_scene::motion::grasp_close(scene, RobotIndex(0), "cube", std::span<const std::string>(std::vector<std::string>{"left", "right"}),
                                  std::nullopt, c);
  ASSERT_TRUE(closed) << closed.error().message();
  ASSERT_EQ(closed->size(), 2u);
  EXPECT_EQ((*closed)[0].first, "left");
  EXPECT_NEAR((*closed)[0].second, 0.025 + c, 1e-9);
  EXPECT_EQ((*closed)[1].first, "right");
  EXPECT_NEAR((*closed)[1].second, -0.025 - c, 1e-9);

  // The answer lies where the distance is within the clearance.
  std::vector<double> q = scene.robots[0].joint_positions;
  q[dof_of(scene, 0, "left")] = (*closed)[0].second;
  scene.robots[0].joint_positions = q;
  auto again = zorvane_scene::motion::grasp_close(scene, RobotIndex(0), "cube", std::span<const std::string>(std::vector<std::string>{"left"}),
                                 std::nullopt, c);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0].second, (*closed)[0].second) << "an already closed finger keeps its value";

  // With `closed` naming every joint of the finger, only that target sweeps.
  const std::vector<std::pair<std::string, double>> target{{"left", 0.03}};
  auto partial = zorvane_scene::motion::grasp_close(scene, RobotIndex(0), "cube", std::span<const std::string>(std::vector<std::string>{"right"}),
                                   std::span<const std::pair<std::string, double>>(target), c);
  ASSERT_TRUE(partial);
  EXPECT_NEAR((*partial)[0].second, -0.025 - c, 1e-9);
}

TEST(GraspClose, RefusalsNameWhatIsMissing) {
  Scene scene = tongs_cell();
  struct Case {
    std::vector<std::string> joints;
    std::optional<std::vector<std::pair<std::string, double>>> closed;
    std::string part;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"left"}, std::nullopt, "nope", "unknown obstacle `nope`"},
      {{"spin"}, std::nullopt, "cube", "`spin` has no position limits — pass closed={\"spin\": value}"},
      // With a value the continuous joint sweeps: the block turns in place,
      // 15 mm above the cube's top face the whole way.
      {{"spin"}, std::vector<std::pair<std::string, double>>{{"spin", 1.0}}, "cube",
       "closing `spin` never reaches `cube` anywhere along its sweep (closest 15.0 mm) — pose the grasp over the part "
       "first"},
      {{"bare"}, std::nullopt, "cube", "the links driven by `bare` carry no collision geometry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(grasp_error(scene, c.joints, c.closed, c.part), c.message);
  }

  Scene far = tongs_cell(200.0);
  EXPECT_EQ(grasp_error(far, {"left"}),
            "closing `left` never reaches `cube` anywhere along its sweep (nothing within range) — pose the grasp "
            "over the part first");

  ASSERT_TRUE(scene.attach_obstacle_in_group(RobotIndex(0), "cube", {.link = "palm"}));
  EXPECT_EQ(grasp_error(scene, {"left"}), "`cube` is already attached — grasp_close teaches the close on a free part");
}

// A stick hinged 0.1 above a slab swings down onto it either way: both
// ends of its sweep meet the slab. The end whose contact comes at the
// smaller share of its sweep wins, and on a tie the lower end does.
TEST(GraspClose, BothEndsMeetThePartTheEarlierContactWins) {
  static const RobotModelPtr flail = from_urdf_text(R"(<robot name="flail">
  <link name="post"/>
  <joint name="swing" type="revolute">
    <parent link="post"/><child link="stick"/><origin xyz="0 0 0.1"/><axis xyz="1 0 0"/>
    <limit lower="-3.14159" upper="3.14159" effort="1" velocity="1"/>
  </joint>
  <link name="stick">
    <collision><origin xyz="0 0 0.075"/><geometry><box size="0.01 0.01 0.15"/></geometry></collision>
  </link>
</robot>)");
  struct Case {
    double q0;
    double sign;  // of the answer: the lower end swings negative
  };
  for (const Case& c : {Case{0.0, -1.0}, Case{0.3, 1.0}, Case{-0.3, -1.0}}) {
    SCOPED_TRACE(c.q0);
    Scene scene = Scene::empty();
    scene.add_robot(flail, std::string("flail"), Pose{});
    ASSERT_TRUE(scene.set_joint_positions_for(RobotIndex(0), std::vector<double>{c.q0}));
    ASSERT_TRUE(scene.add_obstacle("slab", box(1, 1, 0.02), at(0, 0, 0)));
    const std::vector<std::string> swing{"swing"};
    auto closed = zorvane_scene::motion::grasp_close(
        scene, RobotIndex(0), "slab", std::span<const std::string>(swing), std::nullopt, -0.0005);
    ASSERT_TRUE(closed) << closed.error().message();
    ASSERT_EQ(closed->size(), 1u);
    // The stick's far corner reaches the slab's top (z 0.01) near 2.2 rad.
    EXPECT_GT(c.sign * closed->front().second, 2.1);
    EXPECT_LT(c.sign * closed->front().second, 2.3);
  }
}

TEST(GripperDrive, MotorsFromCapsAndDefaults) {
  Scene scene = tongs_cell();
  ASSERT_TRUE(scene.set_gripper_drive(RobotIndex(0), {.joints = std::vector<std::string>{"left", "right"}}));
  const auto& drive = *scene.robots[0].gripper_drive;
  EXPECT_EQ(drive.joints, (std::vector<std::string>{"left", "right"}));
  EXPECT_EQ(drive.finger_mass, 0.2);
  ASSERT_EQ(drive.motors.size(), 2u);
  EXPECT_EQ(drive.motors[0].max_force, 30.0);
  EXPECT_EQ(drive.motors[0].stiffness, 100000.0);
  EXPECT_DOUBLE_EQ(drive.motors[0].damping, 300.0);  // a prismatic cap ÷ 0.1

  struct Case {
    std::vector<std::string> joints;
    std::optional<double> max_force;
    std::optional<double> finger_mass;
    std::string message;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {{"left"}, 0.0, std::nullopt, "max_force must be positive, got 0"},
      {{"left"}, -1.0, std::nullopt, "max_force must be positive, got -1"},
      {{"left"}, inf, std::nullopt, "max_force must be positive, got inf"},
      {{"spin"}, std::nullopt, std::nullopt, "`spin` declares no effort limit — pass max_force="},
      {{"left"}, std::nullopt, 0.0, "finger_mass must be positive, got 0"},
      {{"right", "left"}, std::nullopt, -0.5, "finger_mass must be positive, got -0.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = scene.set_gripper_drive(RobotIndex(0), {.joints = c.joints, .max_force = c.max_force, .finger_mass = c.finger_mass});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<scene_error::BadGrasp>());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(scene.robots[0].gripper_drive->joints, (std::vector<std::string>{"left", "right"}))
        << "a refused drive leaves the earlier one";
  }

  // An explicitly empty list builds no motor, so a bad cap is never read.
  ASSERT_TRUE(scene.set_gripper_drive(RobotIndex(0), {.joints = std::vector<std::string>{}, .max_force = -1.0, .finger_mass = 0.3}));
  EXPECT_TRUE(scene.robots[0].gripper_drive->motors.empty());
  EXPECT_EQ(scene.robots[0].gripper_drive->finger_mass, 0.3);
}

TEST(GripperDrive, FrankaHandDefaultsAndARevoluteCap) {
  ZV_REQUIRE_REAL_DATA(panda(), "example-robot-data");
  Scene scene = Scene::empty();
  scene.add_robot(panda(), std::string("panda"), Pose{});
  ASSERT_TRUE(scene.set_gripper_drive(RobotIndex(0), {.stiffness = 5000.0}));
  const auto& drive = *scene.robots[0].gripper_drive;
  EXPECT_TRUE(drive.joints.empty());
  ASSERT_EQ(drive.motors.size(), 1u);
  EXPECT_EQ(drive.motors[0].max_force, 100.0);  // the finger's effort limit
  EXPECT_EQ(drive.motors[0].stiffness, 5000.0);
  EXPECT_DOUBLE_EQ(drive.motors[0].damping, 1000.0);

  ASSERT_TRUE(scene.set_gripper_drive(RobotIndex(0), {.joints = std::vector<std::string>{"panda_joint7"}, .max_force = 40.0}));
  EXPECT_DOUBLE_EQ(scene.robots[0].gripper_drive->motors[0].damping, 10.0);  // a revolute cap × 0.25
}

TEST(GripperDrive, AnArmWithoutAGripperHasNoDerivedDriveJoints) {
  Scene scene = Scene::empty();
  scene.add_robot(kuka(), std::nullopt, Pose{});
  const auto& model = *scene.robots[0].model;
  auto r = scene.tool_drive_joints(RobotIndex(0), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no drive joints under the tool mount `" +
                                     model.links[(model.subtree_tool_mount(model.root)).value()].name +
                                     "` — is a gripper attached? (name the joints to close explicitly with joints=)");
}

}  // namespace
}  // namespace equipment_grasp_test_file
