// Robots on vehicles and part pinnings. A plain arm mounted on a vehicle
// whose first leg heads along +y starts at the start waypoint turned a
// quarter turn; a quadruped from pybullet's data stands its stance feet on
// the vehicle plane. A refused mount leaves nothing behind, not even the
// contact allowances its running gear would have needed. Carrier snapshots
// go on rigid mounts only; a spin needs a mount. Part entries resolve their kind and follow a
// robot's new name.

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scene_test_support.hpp"
#include "zorvane_kin/forward_kinematics.hpp"

namespace equipment_mount_test_file {
namespace {

using namespace scene_test;
using zorvane_scene::Scene;
using zorvane_scene::SceneError;
namespace scene_error = zorvane_scene::scene_error;
namespace seq = zorvane_scene::seq;
namespace part = zorvane_scene::part;
using part::PartTargetKind;
using zorvane_scene::mounting::vehicle::VehicleMountReference;

// Loads the quadruped URDF from pybullet's data directory once; the function-local static means
// every test gets the same model pointer and later calls skip the file read.
RobotModelPtr a1() {
  static const RobotModelPtr model = load_urdf_file(pybullet_data() + "/a1/a1.urdf");
  return model;
}

// Builds a vehicle whose path has one station, "home", at waypoint start_index, and which starts
// at the station named by `start`; a start name other than "home", or an index past the last
// waypoint, gives the unknown-station refusals below. Its body is the obstacle `cart_body`.
seq::Device vehicle(std::string name, std::vector<Eigen::Vector3d> waypoints, std::string start = "home",
                    std::size_t start_index = 0) {
  seq::DeviceKind::Vehicle v;
  v.path.waypoints = std::move(waypoints);
  v.path.stations = {{"home", start_index}};
  v.start = std::move(start);
  v.body = {"cart_body"};
  return seq::Device{std::move(name), {std::move(v)}};
}

// A cell with the KUKA arm and a cart whose route leaves its start along +y.
Scene cart_cell() {
  Scene scene = Scene::empty();
  // The arm starts far from the cart at (9, 9, 9), so a mount visibly moves it and a refused mount
  // can be seen to leave it in place.
  scene.add_robot(kuka(), std::string("arm"), at(9, 9, 9));
  EXPECT_TRUE(scene.add_obstacle("cart_body", box(0.6, 0.4, 0.2), at(1, 2, -0.1)));
  // The first leg runs from (1, 2, 0) to (1, 5, 0), straight along +y, which is why a mounted
  // robot ends up turned a quarter turn about z.
  scene.upsert_device(vehicle("cart", {{1, 2, 0}, {1, 5, 0}, {4, 5, 0}}));
  return scene;
}

// Takes the first `legs` of FR, FL, RR, RL, so legs runs from 1 to 4. Each leg is a point contact
// at `<leg>_toe`, and its hip, upper and lower joints stand at 0, 0.8 and -1.6.
seq::GaitSpec a1_gait(std::size_t legs = 4) {
  seq::GaitSpec gait;
  const std::vector<std::string> names = {"FR", "FL", "RR", "RL"};
  for (std::size_t i = 0; i < legs; ++i) {
    gait.legs.push_back({names[i], names[i] + "_toe", seq::LegContact::Point});
    gait.stance.push_back({names[i] + "_hip_joint", 0.0});
    gait.stance.push_back({names[i] + "_upper_joint", 0.8});
    gait.stance.push_back({names[i] + "_lower_joint", -1.6});
  }
  // The 0.02 radius is the height the quadruped test expects each toe to keep above the vehicle
  // plane.
  gait.foot_radius = 0.02;
  return gait;
}

// A rotation of pi/2 about +z at `position` maps the vehicle frame's +x onto world +y, the heading
// of the cart's first leg.
Pose quarter_turn(const Eigen::Vector3d& position) { return turned(Eigen::Vector3d::UnitZ(), std::numbers::pi / 2, position); }

// Folds a result into "ok" or its error text, so a single EXPECT_EQ checks both a success and the
// exact refusal wording.
std::string outcome(const zorvane_base::Result<void, SceneError>& r) { return r ? "ok" : r.error().message(); }

TEST(VehicleMount, PlainArmStartsAtTheStartWaypointTurnedByTheFirstLeg) {
  Scene scene = cart_cell();
  // Empty gear means no gait, drive or offset: a rigid mount.
  ASSERT_TRUE(scene.mount_robot_with_gear(RobotIndex(0), "cart", {}));
  // The base lands on the start waypoint (1, 2, 0), turned so that vehicle +x points along world
  // +y.
  EXPECT_TRUE(near(scene.robots[0].base_pose, quarter_turn({1, 2, 0}), 1e-12));
  ASSERT_TRUE(scene.robots[0].mount);
  EXPECT_EQ(scene.robots[0].mount->device, "cart");
  // With no offset given, the stored offset is the identity Pose.
  EXPECT_EQ(scene.robots[0].mount->offset, Pose{});
  EXPECT_TRUE(scene.allowed_contacts.empty()) << "a rigid mount stands on nothing";

  // The offset is in the vehicle frame: 0.5 up stays up, 0.3 ahead is +y.
  ASSERT_TRUE(scene.mount_robot_with_gear(RobotIndex(0), "cart", {.offset = at(0, 0, 0.5)}));
  // Mounting again replaces the first mount, so the base is (1, 2, 0.5).
  EXPECT_TRUE(near(scene.robots[0].base_pose, quarter_turn({1, 2, 0.5}), 1e-12));
  ASSERT_TRUE(scene.mount_robot_with_gear(RobotIndex(0), "cart", {.offset = at(0.3, 0, 0)}));
  // 0.3 along vehicle +x becomes world +y after the quarter turn: (1, 2 + 0.3, 0). The 0.5 lift
  // from the previous call is gone, so each mount sets its offset afresh and does not add to the
  // last one.
  EXPECT_TRUE(near(scene.robots[0].base_pose, quarter_turn({1, 2.3, 0}), 1e-12));
}

// Each call trips a different check. The drone also starts at an unknown station, yet with the
// walk drive it fails on flying, so the drive is checked before the start station.
TEST(VehicleMount, RefusalsInTheirOrder) {
  Scene scene = cart_cell();
  scene.upsert_device(seq::Device{"belt", {seq::DeviceKind::Conveyor{}}});
  seq::Device drone = vehicle("drone", {{0, 0, 0}}, "nowhere");
  // Switches the drone's drive to aerial, which wheel gear cannot use.
  std::get<seq::DeviceKind::Vehicle>(drone.kind.value).drive.value = seq::Drive::Aerial{};
  scene.upsert_device(drone);
  // `lost` names its start "home" correctly, but that station points at index 2, past its two
  // waypoints, so the start still fails to resolve.
  scene.upsert_device(vehicle("lost", {{0, 0, 0}, {1, 0, 0}}, "home", 2));
  seq::WheelDrive walk;
  // Walk mode on wheels needs legs, so without a gait it must be refused.
  walk.mode = seq::LocomotionMode::Walk;

  EXPECT_EQ(outcome(scene.mount_robot_with_gear(RobotIndex(0), "bus", {})),
            "unknown device `bus`");
  EXPECT_EQ(outcome(scene.mount_robot_with_gear(RobotIndex(0), "belt", {})),
            "`belt` is not a vehicle; only vehicles carry robots");
  EXPECT_EQ(outcome(scene.mount_robot_with_gear(RobotIndex(0), "drone", {.drive = walk})),
            "wheels roll on a floor, and vehicle `drone` flies (an aerial drive)");
  EXPECT_EQ(outcome(scene.mount_robot_with_gear(RobotIndex(0), "drone", {})),
            "vehicle `drone` starts at unknown station `nowhere`");
  EXPECT_EQ(outcome(scene.mount_robot_with_gear(RobotIndex(0), "lost", {})),
            "vehicle `lost` starts at unknown station `home`");
  // The cart itself is valid, so the only thing left to refuse is the walk mode without a gait.
  EXPECT_EQ(outcome(scene.mount_robot_with_gear(RobotIndex(0), "cart", {.drive = walk})),
            "wheels: mode \"walk\" needs legs — mount the robot with a gait as well, or let it roll");
  // After six refusals the robot still has no mount and its base has not moved, so a failed mount
  // writes neither.
  EXPECT_FALSE(scene.robots[0].mount);
  EXPECT_TRUE(near(scene.robots[0].base_pose, at(9, 9, 9)));
}

TEST(VehicleMount, RefusedRunningGearLeavesNoContactAllowance) {
  // The running gear's links may touch the vehicle's body, but only on a
  // mount that succeeds: an allowance left by a refused mount would hide a
  // real collision of the robot with the body from every later check.
  Scene scene = Scene::empty();
  scene.add_robot(a1(), std::string("dog"), at(5, 5, 5));
  ASSERT_TRUE(scene.add_obstacle("cart_body", box(0.6, 0.4, 0.2), at(1, 2, -0.1)));
  scene.upsert_device(vehicle("cart", {{1, 2, 0}, {1, 5, 0}}));
  // A snapshot of the joints, used to show that a refused gait mount does not leave the robot in
  // its stance.
  const std::vector<double> q_before = scene.robots[0].joint_positions;

  // A one-leg gait fails the gait's own check of at least 2 legs, which runs as part of the mount.
  auto one_leg = scene.mount_robot_with_gear(RobotIndex(0), "cart", {.gait = a1_gait(1)});
  ASSERT_FALSE(one_leg);
  EXPECT_TRUE(one_leg.error().is<scene_error::BadMount>());
  EXPECT_EQ(one_leg.error().message(), "gait: a gait needs at least 2 legs, got 1");
  EXPECT_TRUE(scene.allowed_contacts.empty());
  EXPECT_FALSE(scene.robots[0].mount);
  // Neither a contact allowance nor a stance is written for the refused mount.
  EXPECT_EQ(scene.robots[0].joint_positions, q_before);
  // The mount resolves the whole gait: a stance that leaves the hips where
  // they happen to be is refused.
  seq::GaitSpec hipless = a1_gait();
  // Drops every `_hip_joint` entry and keeps the upper and lower joints. The refusal names FR, the
  // first leg in the gait.
  std::erase_if(hipless.stance, [](const auto& e) { return e.first.ends_with("_hip_joint"); });
  EXPECT_EQ(outcome(scene.mount_robot_with_gear(RobotIndex(0), "cart", {.gait = hipless})),
            "gait: stance does not name leg `FR`'s joint `FR_hip_joint` — the stance must place every leg joint");
  EXPECT_TRUE(scene.allowed_contacts.empty());

  // The only device is the cart, so devices[0] is it. Its body now lists `cart_body`, which
  // resolves, and `gone`, which does not. The allowance that `cart_body` would have received must
  // not stay behind either.
  std::get<seq::DeviceKind::Vehicle>(scene.devices[0].kind.value).body = {"cart_body", "gone"};
  EXPECT_EQ(outcome(scene.mount_robot_with_gear(RobotIndex(0), "cart", {.gait = a1_gait()})),
            "unknown obstacle `gone`");
  EXPECT_TRUE(scene.allowed_contacts.empty());
}

TEST(VehicleMount, QuadrupedStandsItsStanceFeetOnTheVehiclePlane) {
  Scene scene = Scene::empty();
  // The base starts at the identity, so the pose after the call comes from the mount alone.
  scene.add_robot(a1(), std::string("dog"), Pose{});
  ASSERT_TRUE(scene.add_obstacle("cart_body", box(0.6, 0.4, 0.2), at(1, 2, -0.1)));
  scene.upsert_device(vehicle("cart", {{1, 2, 0}, {1, 5, 0}}));
  const auto& model = *scene.robots[0].model;

  // A gait mount also writes the stance into the robot's joint positions.
  ASSERT_TRUE(scene.mount_robot_with_gear(RobotIndex(0), "cart", {.gait = a1_gait()}));
  std::vector<double> stance = scene.robots[0].joint_positions;
  // Maps each joint name to its slot in the position vector through joint_index, then q_index. The
  // values must equal the stance exactly, without tolerance.
  EXPECT_EQ(stance[(*model.joints[(*model.joint_index("RL_lower_joint")).value()].q_index).value()], -1.6);
  EXPECT_EQ(stance[(*model.joints[(*model.joint_index("FR_upper_joint")).value()].q_index).value()], 0.8);

  // Every foot stands 0.02 (the foot radius) above the vehicle plane.
  const auto X_WL = scene.link_poses_for(RobotIndex(0));
  for (const char* toe : {"FR_toe", "FL_toe", "RR_toe", "RL_toe"}) {
    // Toe height 0.02 is the vehicle plane at the waypoint height of 0 plus the foot radius of
    // 0.02.
    EXPECT_NEAR(X_WL[(*model.link_index(toe)).value()].translation.z(), 0.02, 1e-9) << toe;
  }
  // Only the heading is compared here, because the base's position depends on where the stance
  // puts the feet. The heading is still the first leg's quarter turn.
  EXPECT_NEAR(scene.robots[0].base_pose.rotation.angularDistance(quarter_turn({0, 0, 0}).rotation), 0, 1e-12);
  // The body has one obstacle, so the allowance count equals the number of links: one allowance
  // per link.
  EXPECT_EQ(scene.allowed_contacts.size(), model.links.size()) << "every link may touch the one body obstacle";
}

TEST(VehicleMount, CarrierReferenceGoesOnRigidMountsOnly) {
  Scene scene = cart_cell();
  VehicleMountReference reference;
  reference.flange = "top_plate";
  // The mount frame is the arm's base link, which the cases below vary.
  reference.mount = "lbr_iiwa_link_0";
  // Refused before any mount exists.
  EXPECT_EQ(outcome(scene.set_mount_reference(RobotIndex(0), reference)), "mount reference needs a vehicle-mounted robot");

  ASSERT_TRUE(scene.mount_robot_with_gear(RobotIndex(0), "cart", {}));
  const std::string invalid = "invalid carrier mounting reference: expected a pinned identity, frame and finite unit pose";
  std::vector<std::pair<VehicleMountReference, std::string>> cases;
  // Each case copies the base reference and changes one field, so each expected text is traced
  // back to that field alone.
  auto with = [&](auto change, std::string text) {
    VehicleMountReference r = reference;
    change(r);
    cases.emplace_back(std::move(r), std::move(text));
  };
  // A whitespace-only flange counts as empty.
  with([](VehicleMountReference& r) { r.flange = "  "; }, invalid);
  with([](VehicleMountReference& r) { r.declared_flange = ""; }, invalid);
  // A carrier with no revision is refused; the same carrier with revision "1.2" is accepted
  // further down.
  with([](VehicleMountReference& r) { r.carrier = part::CatalogRef{"cart-01", std::nullopt}; }, invalid);
  // Scaling the quaternion by sqrt(1 + 2e-6) gives a norm of about 1 + 1e-6, which is refused. The
  // next case gives about 1 + 2.5e-7 and passes, so the unit-norm tolerance lies between these
  // two.
  with([](VehicleMountReference& r) { r.flange_pose.rotation.coeffs() *= std::sqrt(1 + 2e-6); }, invalid);
  with([](VehicleMountReference& r) { r.flange_pose.rotation.coeffs() *= std::sqrt(1 + 5e-7); }, "ok");
  with([](VehicleMountReference& r) { r.flange_pose.translation.x() = NAN; }, invalid);
  // link_3 sits after movable joints, so it is not fixed to the model root.
  with([](VehicleMountReference& r) { r.mount = "lbr_iiwa_link_3"; },
       "mounting frame `lbr_iiwa_link_3` must be fixed to the model root");
  with([](VehicleMountReference& r) { r.mount = "plate"; }, "unknown link `plate`");
  with([](VehicleMountReference& r) { r.carrier = part::CatalogRef{"cart-01", std::string("1.2")}; }, "ok");
  // All cases run on one scene in order. Each "ok" stores its reference, so the last one stored
  // carries revision "1.2".
  for (const auto& [r, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(outcome(scene.set_mount_reference(RobotIndex(0), r)), text);
  }
  ASSERT_TRUE(scene.robots[0].mount->reference);
  EXPECT_EQ(scene.robots[0].mount->reference->carrier->revision, std::string("1.2"));

  // Sets spin directly on the mount, which set_mount_spin would refuse for this joint, only to
  // make the mount non-rigid.
  scene.robots[0].mount->spin = {{"lbr_iiwa_joint_7", 1.0}};
  EXPECT_EQ(outcome(scene.set_mount_reference(RobotIndex(0), reference)),
            "carrier frame review is for rigid vehicle mounts, not gait, spin or wheels");
}

TEST(VehicleMount, SpinNeedsAMountAndIsRefusedWhole) {
  Scene scene = cart_cell();
  // Refused while the robot has no mount.
  EXPECT_EQ(outcome(scene.set_mount_spin(RobotIndex(0), {{"lbr_iiwa_joint_7", 1.0}})),
            "spin needs a mounted robot — call mount_robot first");
  ASSERT_TRUE(scene.mount_robot_with_gear(RobotIndex(0), "cart", {}));
  EXPECT_EQ(outcome(scene.set_mount_spin(RobotIndex(0), {{"lbr_iiwa_joint_7", 1.0}})),
            "spin joint `lbr_iiwa_joint_7` has position limits — a spun joint must be continuous (a rotor), or the "
            "spin would drive it through its stops");
  // The refused spin leaves the mount's spin map empty.
  EXPECT_TRUE(scene.robots[0].mount->spin.empty());
}

TEST(Parts, KindsResolveAndEntriesFollowARenamedRobot) {
  Scene scene = Scene::empty();
  scene.add_robot(kuka(), std::string("arm"), Pose{});
  // A robot and a device share the name "arm", so the name alone cannot choose a kind.
  scene.upsert_device(seq::Device{"arm", {seq::DeviceKind::Conveyor{}}});
  // The obstacle `fixture/base` is what lets "fixture" resolve as a group.
  ASSERT_TRUE(scene.add_obstacle("fixture/base", box(1, 1, 1), Pose{}));

  // With no kind given, the kind is resolved from the name, and an ambiguous name is refused as
  // BadPart.
  auto both = scene.set_part("arm", std::nullopt, part::Part{});
  ASSERT_FALSE(both);
  EXPECT_TRUE(both.error().is<scene_error::BadPart>());
  EXPECT_EQ(both.error().message(), "`arm` names several things (robot, device); pass kind=");
  // With a kind given, the call returns the kind it pinned.
  EXPECT_EQ(scene.set_part("arm", PartTargetKind::Device, part::Part{}), PartTargetKind::Device);
  EXPECT_EQ(scene.set_part("fixture", std::nullopt, part::Part{}), PartTargetKind::Group);
  // A kind given with no match gets a message specific to that kind; with no kind given, the
  // message lists every kind it searched.
  EXPECT_EQ(scene.part_target_kind("lens", PartTargetKind::Camera).error().message(), "no camera named `lens`");
  EXPECT_EQ(scene.part_target_kind("lens", std::nullopt).error().message(),
            "`lens` is not a robot, tool, device, sensor, camera, lidar, I/O node, obstacle or obstacle group in this "
            "scene");
  part::Part none;
  none.qty = 0;
  // A qty of 0 is refused before anything is stored.
  EXPECT_EQ(scene.set_part("arm", PartTargetKind::Robot, none).error().message(), "part `arm`: qty must be at least 1");
  part::Part two;
  two.qty = 2;
  ASSERT_TRUE(scene.set_part("arm", PartTargetKind::Device, two));
  // The entries are ("arm", Device) and ("fixture", Group). Pinning ("arm", Device) again replaced
  // the first entry in place, so it stays at index 0.
  ASSERT_EQ(scene.parts.size(), 2u) << "pinning the same target and kind replaces its entry";
  EXPECT_EQ(scene.parts[0].part.qty, 2u);

  // `armrest/tool` shares only letters with "arm", not a path segment. The Device entry named
  // "arm" has another kind. Neither should follow the robot.
  scene.parts = {{"arm", PartTargetKind::Robot, {}},       {"arm/tool", PartTargetKind::Tool, {}},
                 {"arm/tool2", PartTargetKind::Tool, {}},  {"arm/controller", PartTargetKind::IoNode, {}},
                 {"armrest/tool", PartTargetKind::Tool, {}}, {"arm", PartTargetKind::Device, {}}};
  scene.rename_part_target(PartTargetKind::Robot, "arm", "arm2");
  std::vector<std::string> targets;
  for (const auto& entry : scene.parts) targets.push_back(entry.target);
  // The robot's own entry and those under `arm/` become `arm2`; the other two entries are
  // untouched.
  EXPECT_EQ(targets, (std::vector<std::string>{"arm2", "arm2/tool", "arm2/tool2", "arm2/controller", "armrest/tool",
                                               "arm"}));
}

}  // namespace
}  // namespace equipment_mount_test_file
