#pragma once
// Plain records of the physics interface: a body's kind and properties and
// the motor settings of a joint drive. The scene stores them without touching
// them (an obstacle's body properties, a gripper drive's motors). Units:
// kilograms, metres, seconds, N and N·m.

#include <cstdint>
#include <optional>

#include <Eigen/Core>

namespace zorvane_physics {

enum class BodyKind : std::uint8_t { Static, Kinematic, Dynamic };

// A stated inertia: mass, centre of mass and tensor about it, body frame.
struct InertiaDesc {
  double mass = 0;                                     // kg
  Eigen::Vector3d com = Eigen::Vector3d::Zero();       // m
  Eigen::Matrix3d matrix = Eigen::Matrix3d::Zero();    // kg·m²
};

struct BodyProps {
  BodyKind kind = BodyKind::Static;
  std::optional<double> mass;  // kg; absent: from the shapes' volume
  std::optional<InertiaDesc> inertia;
  double friction = 0;
  double restitution = 0;
  double linear_damping = 0;   // 1/s
  double angular_damping = 0;  // 1/s
  bool ccd = false;
};

// Drive settings of one joint.
struct JointMotor {
  double stiffness = 0;  // N·m/rad or N/m
  double damping = 0;    // N·m·s/rad or N·s/m
  double max_force = 0;  // N·m or N
};

}  // namespace zorvane_physics
