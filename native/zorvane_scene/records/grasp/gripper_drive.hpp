#pragma once
// A robot's force-limited gripper drive, as declared and stored on the robot
// instance; physics bakes turn it into driven finger bodies.

#include <optional>
#include <string>
#include <vector>

#include "zorvane_model/strong_index.hpp"
#include "zorvane_physics/body.hpp"

namespace zorvane_scene::grasp {

struct GripperDrive {
  std::vector<std::string> joints;  // as the caller named them; empty when derived
  std::optional<double> max_force;  // N or N·m, as declared
  std::optional<double> stiffness;
  std::optional<double> damping;
  double finger_mass = 0.2;                             // kg
  std::vector<zorvane_model::JointIndex> drive_joints;  // model joint indices
  std::vector<zorvane_physics::JointMotor> motors;      // one per drive joint
};

}  // namespace zorvane_scene::grasp
