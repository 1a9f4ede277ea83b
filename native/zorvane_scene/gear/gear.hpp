#pragma once
// What mounting a robot on a vehicle asks of the running gear: the posture a
// gait or a wheel drive stands the robot in, and the default offset of its
// base in the vehicle frame. Works on the robot model alone; the scene's
// mount operation calls it.
//
// TODO(locomotion): the gear functions here are interim forms of
// gait::resolve_gait, wheels::resolve_wheel_legs and
// wheels::resolve_wheel_drive. They make the checks the default offset
// depends on (joint counts, parameters, stance values, foot and wheel
// joints, axles, the base frame) and leave the rest (leg joint analysis,
// phase tables, arm swing, sole tilt, steer geometry, wheel-to-foot
// matching) to the full resolvers, which replace them unchanged in meaning.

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

// A gait: the stance (q with every stance entry written in) and the pose
// that stands the stance feet on the vehicle plane, (0, 0, foot_radius −
// mean foot z). Fails with GearError Gait.
Result<Stand, GearError> resolve_gait(const zorvane_model::RobotModel& model, const seq::GaitSpec& gait,
                                      std::span<const double> q);

// A wheel-legged machine: the gait's stance and its standing pose (in
// "roll" mode the pose of the mounted posture).
Result<Stand, GearError> resolve_wheel_legs(const zorvane_model::RobotModel& model, const seq::GaitSpec& gait,
                                            const seq::WheelDrive& drive, std::span<const double> q);

// A wheel drive: the base frame on the floor under the wheel centres (or the
// named base frame), as X_VB. Fails with GearError Wheels.
Result<Pose, GearError> resolve_wheel_drive(const zorvane_model::RobotModel& model, const seq::WheelDrive& drive,
                                            std::span<const double> q);

}  // namespace zorvane_scene::gear
