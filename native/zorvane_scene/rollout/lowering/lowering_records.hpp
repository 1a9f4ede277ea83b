#pragma once
// What lowering the robots of a physics bake leaves for the ticks: the servo
// of every driven joint, the mass of every moved link of a dynamic robot,
// the free bases of floating robots, and the engine bodies whose poses the
// rollout drives. Plain copyable values.
//
// Frames: X_LB places frame B in link L; X_WL is a link in the world.
// Metres, radians, kilograms; N·m or N.

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "zorvane_base/pose.hpp"
#include "zorvane_model/strong_index.hpp"
#include "zorvane_physics/body.hpp"
#include "zorvane_scene/records/index/scene_index.hpp"

namespace zorvane_scene::rollout {

// Mass and centre of mass of one moved link of a dynamic robot. `mass` is
// what the link weighs; `rotor` is the armature of a sliding servo, which
// the engine can only give the body as extra mass (and so extra weight),
// though a real rotor's reflected inertia weighs nothing. The engine body
// weighs mass + rotor at `com`.
struct LinkMass {
  RobotIndex robot;
  zorvane_model::LinkIndex link;
  double mass = 0;                       // kg
  std::array<double, 3> com{0, 0, 0};    // m, in the link frame
  double rotor = 0;                      // kg
};

// The servo of one driven joint, in the order the joints were lowered: the
// k-th servo drives the k-th joint of the world.
struct ServoDrive {
  std::optional<double> max_velocity;  // rad/s or m/s; absent for gripper joints
  RobotIndex robot;
  zorvane_model::JointIndex joint;     // model joint
  double target = 0;                   // commanded position
  double previous = 0;                 // the target of the tick before
  double last = 0;                     // measured after the last tick
  double trim = 0;                     // integral trim of the servo law
  double force_cap = 0;                // bound of torque commands
  zorvane_physics::JointMotor motor;
  bool torque_mode = false;
  bool passive = false;                // the drive only damps
};

// The free base of a floating robot: the body that carries its base
// assembly and where the model's root sits on it.
struct FloatingBase {
  RobotIndex robot;
  zorvane_base::Pose offset;  // X_BR: the root link R in the frame of the base link B
  zorvane_base::Pose root;    // X_WR at lowering
  zorvane_physics::BodyId body;
  bool sampling = false;      // a sampled span of the base track is open
};

// A robot link as the owner of an engine body.
struct LinkOwner {
  RobotIndex robot;
  zorvane_model::LinkIndex link;
  friend bool operator==(const LinkOwner&, const LinkOwner&) = default;
};

// An engine body whose pose the rollout drives: a mirrored obstacle or a
// link that does not move under physics.
struct KinematicBody {
  std::variant<ObstacleIndex, LinkOwner> owner;
  zorvane_base::Pose pose;  // the last pose sent to the engine
  zorvane_physics::BodyId body;
  std::uint32_t group = 0;  // the group the body returns to when a grasp lets it go
};

}  // namespace zorvane_scene::rollout
