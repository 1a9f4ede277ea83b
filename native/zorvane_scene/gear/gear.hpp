#pragma once
// What mounting a robot on a vehicle asks of a wheel drive: the default
// offset of its base in the vehicle frame, as a mount error. Works on the
// robot model alone; the scene's mount operation calls it. (A gait alone is
// resolved by gait::resolve_gait, a wheel-legged machine by
// wheels::resolve_wheel_legs, wheel_legs.hpp.)
//
// The wheel checks and the base frame of a drive are the wheel drive's own
// (wheels::resolve_wheel_drive, wheel_drive.hpp).

#include <span>

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/gear/gear_error.hpp"
#include "zorvane_scene/seq/robot_mount.hpp"

namespace zorvane_scene::gear {

using zorvane_base::Pose;
using zorvane_base::Result;

// A wheel drive: the base frame on the floor under the wheel centres (or the
// named base frame), as X_VB. Fails with GearError Wheels.
Result<Pose, GearError> resolve_wheel_drive(const zorvane_model::RobotModel& model, const seq::WheelDrive& drive,
                                            std::span<const double> q);

}  // namespace zorvane_scene::gear
