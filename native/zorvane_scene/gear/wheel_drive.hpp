#pragma once
// The wheel drive of a robot that is its vehicle's running gear: its wheel
// (and swerve steer) joints validated against the robot model, the base
// frame it rides the vehicle by, and the turning of those joints so that
// every wheel rolls without slipping along the way the vehicle moves.
//
// Frames: link poses come from forward kinematics with the identity base,
// so they are in the model's root frame; `base` maps root coordinates into
// the drive's base frame. Metres, seconds, radians.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/gear/gear_error.hpp"
#include "zorvane_scene/records/rollout/routes/route_legs.hpp"
#include "zorvane_scene/records/seq/robot_mount.hpp"

namespace zorvane_scene::gear {

using zorvane_base::Pose;
using zorvane_model::DofIndex;
using zorvane_model::JointIndex;

struct ResolvedWheel {
  std::optional<std::pair<JointIndex, DofIndex>> steer;
  JointIndex joint;
  DofIndex dof;
  double radius = 0;  // m
  double lateral_ratio = 0;
};

struct ResolvedWheelDrive {
  std::vector<ResolvedWheel> wheels;  // in declaration order
  Pose base;                          // root frame → the drive's base frame

  // The DOFs the drive turns: each wheel's, then its steer's when it has one.
  std::vector<DofIndex> owned() const;
};

// Validates the declared wheels at joint positions q and places the base
// frame: on the floor under the centroid of the wheel centres, or the named
// base frame. The first fault found is returned.
zorvane_base::Result<ResolvedWheelDrive, WheelDriveError> resolve_wheel_drive(const zorvane_model::RobotModel& model,
                                                                              const seq::WheelDrive& drive,
                                                                              std::span<const double> q);

// Advances the drive's joints in q over one move span of duration dt that
// starts with the robot's root at `base` (world): each steer turns the
// wheel toward its travel (a quarter turn at most, rolling backwards
// otherwise), each wheel turns by its hub's travel along its rolling
// direction over its radius. A q of the wrong length changes nothing.
void roll(const zorvane_model::RobotModel& model, const ResolvedWheelDrive& drive, std::span<double> q,
          const Pose& base, const rollout::VehicleMotion& motion, double dt);

// The same for the rollout's tick: link poses go into `fk` (of this model),
// so a warm call allocates nothing, and a wheel whose `left_out` entry is
// non-zero keeps its joints (entries beyond the list leave none out).
void roll(const zorvane_model::RobotModel& model, const ResolvedWheelDrive& drive, std::span<double> q,
          const Pose& base, const rollout::VehicleMotion& motion, double dt, zorvane_kin::FkData& fk,
          std::span<const std::uint8_t> left_out);

}  // namespace zorvane_scene::gear
