// The gripper's drive joints and its force-limited drive.

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/records/dynamics/declaration_checks.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene {

using zorvane_base::cat;
using zorvane_model::JointIndex;
using zorvane_model::JointType;
using zorvane_model::LinkIndex;
using zorvane_model::RobotModel;

namespace {

// Every failure in this file is a BadGrasp scene error that carries the given sentence.
std::unexpected<SceneError> bad_grasp(std::string text) {
  return std::unexpected(SceneError::make<scene_error::BadGrasp>(std::move(text)));
}

}  // namespace

// With names, each name must be a known joint that neither mimics another nor lacks a DOF
// (q_index). The joints are kept in the given order, duplicates included. Without names, the
// result is every joint with a DOF whose parent link lies in the subtree under the tool mount, in
// joint-index order.
Result<std::vector<JointIndex>, SceneError> Scene::tool_drive_joints(
    RobotIndex robot, std::optional<std::span<const std::string>> names) const {
  const RobotModel& model = *robot_at(robot).model;
  std::vector<JointIndex> out;
  if (names) {
    for (const std::string& name : *names) {
      const auto j = model.joint_index(name);
      if (!j) return bad_grasp(cat("unknown joint `", name, "`"));
      const zorvane_model::Joint& joint = model.joints[j->value()];
      if (joint.mimic) {
        return bad_grasp(cat("joint `", name, "` follows `", model.joints[joint.mimic->joint.value()].name,
                             "`; close that joint instead"));
      }
      if (!joint.q_index) return bad_grasp(cat("joint `", name, "` is fixed"));
      out.push_back(*j);
    }
    return out;
  }
  // The tool mount is looked up from the model's root. An empty result is an error only in this
  // branch, so an explicit empty list returns no joints.
  const LinkIndex mount = model.subtree_tool_mount(model.root);
  const std::vector<LinkIndex> below = link_subtree(robot, mount);
  for (std::size_t j = 0; j < model.joints.size(); ++j) {
    const zorvane_model::Joint& joint = model.joints[j];
    if (joint.q_index && std::find(below.begin(), below.end(), joint.parent) != below.end()) {
      out.emplace_back(j);
    }
  }
  if (out.empty()) {
    return bad_grasp(cat("no drive joints under the tool mount `", model.links[mount.value()].name,
                         "` — is a gripper attached? (name the joints to close explicitly with joints=)"));
  }
  return out;
}

// Builds one motor per drive joint and writes the drive to the robot only at the end, so any
// failure leaves the robot's previous gripper drive untouched.
Result<void, SceneError> Scene::set_gripper_drive(RobotIndex robot, GripperDriveOptions options) {
  std::optional<std::vector<std::string>>& joints = options.joints;
  const std::optional<double> max_force = options.max_force;
  const std::optional<double> stiffness = options.stiffness;
  const std::optional<double> damping = options.damping;
  auto drive_joints = joints ? tool_drive_joints(robot, std::span<const std::string>(*joints))
                             : tool_drive_joints(robot, std::nullopt);
  if (!drive_joints) return std::unexpected(std::move(drive_joints.error()));
  const RobotModel& model = *robot_at(robot).model;
  // Written so that NaN and infinities fail.
  const auto positive = [](double v) { return std::isfinite(v) && v > 0; };
  std::vector<zorvane_physics::JointMotor> motors;
  for (JointIndex j : *drive_joints) {
    const zorvane_model::Joint& joint = model.joints[j.value()];
    double cap = 0;
    if (max_force) {
      if (!positive(*max_force)) return bad_grasp(cat("max_force must be positive, got ", *max_force));
      cap = *max_force;
    } else {
      // Without max_force, each joint's own effort limit is its cap. A joint with no limits counts
      // as 0 and fails.
      cap = joint.limits ? joint.limits->effort : 0.0;
      if (!positive(cap)) return bad_grasp(cat("`", joint.name, "` declares no effort limit — pass max_force="));
    }
    // Prismatic joints get damping cap/0.1 and revolute ones cap*0.25: a cap of 20 gives 200 on a
    // prismatic joint and 5 on a revolute one. Stiffness defaults to 100000 for both.
    const double default_damping = joint.joint_type == JointType::Prismatic ? cap / 0.1 : cap * 0.25;
    motors.push_back(zorvane_physics::JointMotor{stiffness.value_or(100000.0), damping.value_or(default_damping), cap});
  }
  // A gain the engine would refuse is refused here, where it is declared.
  for (const auto& [setting, gain] : {std::pair{"stiffness", stiffness}, std::pair{"damping", damping}}) {
    // Only explicitly given gains are checked; an absent gain is skipped and its default is left
    // as computed above.
    if (!gain) continue;
    if (auto checked = dynamics::check_not_negative(setting, *gain); !checked) {
      return bad_grasp(checked.error().message());
    }
  }
  // finger_mass defaults to 0.2 and must be finite and above zero.
  const double mass = options.finger_mass.value_or(0.2);
  if (!positive(mass)) return bad_grasp(cat("finger_mass must be positive, got ", mass));
  grasp::GripperDrive drive;
  // The options are kept as given, next to the resolved joints and motors; absent joints are
  // stored as an empty list.
  drive.joints = joints.value_or(std::vector<std::string>{});
  drive.max_force = max_force;
  drive.stiffness = stiffness;
  drive.damping = damping;
  drive.finger_mass = mass;
  drive.drive_joints = std::move(*drive_joints);
  drive.motors = std::move(motors);
  robot_at(robot).gripper_drive = std::move(drive);
  return {};
}

}  // namespace zorvane_scene
