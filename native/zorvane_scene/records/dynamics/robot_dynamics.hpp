#pragma once
// A robot instance's servo and body settings for dynamic simulation, stored
// as resolved (resolve_dynamics.hpp turns a declaration into them). A robot
// without them is kinematic. Units: N·m or N for force caps, rad/s or m/s
// for velocity limits, kg for masses.

#include <optional>
#include <vector>

namespace zorvane_scene::dynamics {

// The servo of one actuated joint.
struct JointServo {
  double max_force = 0;     // force cap: N·m revolute, N prismatic
  double damping = 0;       // N·m·s/rad or N·s/m
  double max_velocity = 0;  // rad/s or m/s
  double armature = 0;      // rotor inertia added at the joint: kg·m² or kg
};

// Value type; copies copy the servo list.
struct RobotDynamics {
  std::optional<double> max_force;  // declared cap for every joint; absent: per joint from the model
  std::optional<double> damping;    // declared for every joint; absent: derived per joint
  std::optional<double> armature;   // declared for every joint; absent: per joint default
  std::vector<JointServo> servos;   // one per actuated joint, in DOF order
  double mass_floor = 0.2;          // kg: the declared floor, or 0.2
  std::optional<bool> floating;     // declared free base; absent: decided per bake
};

// The dynamics a physics bake uses for one robot, and whether resolving
// them defaulted a force cap because the model states no plausible effort
// limit (never for dynamics the robot declares itself).
struct ResolvedDynamics {
  RobotDynamics dynamics;
  bool defaulted = false;
};

// A robot's share of a physics bake: its dynamics (none: it stays
// kinematic) and whether its base is a free body.
struct RobotPhysics {
  std::optional<ResolvedDynamics> dynamics;
  bool floating = false;
};

}  // namespace zorvane_scene::dynamics
