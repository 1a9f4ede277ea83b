#pragma once
// One robot instance of the scene. The model and the collision object are
// immutable and shared with every copy of the scene; everything else is the
// instance's own state.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zorvane_base/pose.hpp"
#include "zorvane_collide/acm/acm.hpp"
#include "zorvane_collide/collider.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/records/dynamics/robot_dynamics.hpp"
#include "zorvane_scene/records/grasp/gripper_drive.hpp"
#include "zorvane_scene/records/seq/robot_mount.hpp"

namespace zorvane_scene {

// Contact material of one link for physics bakes.
struct LinkMaterial {
  double friction = 0.5;
  double restitution = 0;
};

struct SceneRobot {
  std::string name;
  zorvane_model::RobotModelPtr model;
  zorvane_base::Pose base_pose;           // X_WB: the root link in world
  std::vector<double> joint_positions;    // one per actuated joint, DOF order
  // Per-link shapes in link frames; built once when the robot is added.
  std::shared_ptr<const zorvane_collide::RobotCollider> collider;
  // Self-collision exclusions, (smaller, larger) link pairs; built once.
  std::shared_ptr<const zorvane_collide::acm::Acm> acm;
  std::optional<seq::RobotMount> mount;
  std::vector<std::optional<LinkMaterial>> link_materials;  // one per model link
  std::optional<grasp::GripperDrive> gripper_drive;
  std::optional<dynamics::RobotDynamics> dynamics;
};

}  // namespace zorvane_scene
