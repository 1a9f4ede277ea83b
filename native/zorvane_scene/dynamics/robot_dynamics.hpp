#pragma once
// A robot instance's servo and body settings for dynamic simulation, stored
// as resolved.

#include <optional>
#include <vector>

namespace zorvane_scene::dynamics {

struct JointServo {
  double max_force = 0;     // N·m or N
  double damping = 0;
  double max_velocity = 0;  // rad/s or m/s
  double armature = 0;
};

struct RobotDynamics {
  std::optional<double> max_force;
  std::optional<double> damping;
  std::optional<double> armature;
  std::vector<JointServo> servos;  // one per actuated joint
  double mass_floor = 0.2;         // kg
  std::optional<bool> floating;
};

}  // namespace zorvane_scene::dynamics
