#pragma once
// What mounting a robot on a vehicle asks of a wheeled running gear: the
// posture a wheel drive or a wheel-legged machine stands the robot in, and
// the default offset of its base in the vehicle frame. Works on the robot
// model alone; the scene's mount operation calls it. (A gait alone is
// resolved by gait::resolve_gait.)
//
// The wheel checks and the base frame of a drive are the wheel drive's own
// (wheels::resolve_wheel_drive, wheel_drive.hpp).
//
// TODO(locomotion): resolve_wheel_legs is an interim form of
// wheels::resolve_wheel_legs: it resolves the gait in full and makes the
// wheel checks the default offset depends on, and leaves the wheel-to-foot
// matching to the wheel-legged machines, which replace it unchanged in
// meaning.

#include <span>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/equipment/robot_mount.hpp"
#include "zorvane_scene/gear/gear_error.hpp"

namespace zorvane_scene::gear {

using zorvane_base::Pose;
using zorvane_base::Result;

// A resolved running gear as the mount uses it.
struct Stand {
  std::vector<double> joints;  // the posture, one value per DOF
  Pose offset;                 // X_VB: the robot base in the vehicle frame
};

// A wheel-legged machine: the gait's stance and its standing pose (in
// "roll" mode the pose of the mounted posture).
Result<Stand, GearError> resolve_wheel_legs(const zorvane_model::RobotModel& model, const seq::GaitSpec& gait,
                                            const seq::WheelDrive& drive, std::span<const double> q);

// A wheel drive: the base frame on the floor under the wheel centres (or the
// named base frame), as X_VB. Fails with GearError Wheels.
Result<Pose, GearError> resolve_wheel_drive(const zorvane_model::RobotModel& model, const seq::WheelDrive& drive,
                                            std::span<const double> q);

}  // namespace zorvane_scene::gear
