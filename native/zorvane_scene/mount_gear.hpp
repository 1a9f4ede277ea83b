#pragma once
// What mounting a robot on a vehicle asks of the running gear and of the
// carrier snapshot: the posture a gait or a wheel drive stands the robot in,
// the default offset of its base in the vehicle frame, and the check of a
// carrier frame snapshot against the mounted robot.
//
// TODO(locomotion): the gear functions here are interim forms of
// gait::resolve_gait, wheels::resolve_wheel_legs and
// wheels::resolve_wheel_drive. They make the checks the default offset
// depends on (joint counts, parameters, stance values, foot and wheel
// joints, axles, the base frame) and leave the rest (leg joint analysis,
// phase tables, arm swing, sole tilt, steer geometry, wheel-to-foot
// matching) to the full resolvers, which replace them unchanged in meaning.
// TODO(mounting): validate_reference gives way to
// VehicleMountReference::validate, which also runs MountingSpec::validate
// on the carrier's mounting declaration.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/mounting/vehicle.hpp"
#include "zorvane_scene/scene_error.hpp"
#include "zorvane_scene/seq/equipment.hpp"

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
// mean foot z). The error text goes after "gait: ".
Result<Stand, std::string> resolve_gait(const zorvane_model::RobotModel& model, const seq::GaitSpec& gait,
                                        std::span<const double> q);

// A wheel-legged machine: the gait's stance and its standing pose (in
// "roll" mode the pose of the mounted posture). The error text is complete
// ("gait: ...", "wheels: ...").
Result<Stand, std::string> resolve_wheel_legs(const zorvane_model::RobotModel& model, const seq::GaitSpec& gait,
                                              const seq::WheelDrive& drive, std::span<const double> q);

// A wheel drive: the base frame on the floor under the wheel centres (or the
// named base frame), as X_VB. The error text goes after "wheels: ".
Result<Pose, std::string> resolve_wheel_drive(const zorvane_model::RobotModel& model, const seq::WheelDrive& drive,
                                              std::span<const double> q);

}  // namespace zorvane_scene::gear

namespace zorvane_scene::mounting::vehicle {

// The pose of a link relative to the model's root link, through fixed joints
// only: UnknownLink, or BadMount "mounting frame `{}` must be fixed to the
// model root".
zorvane_base::Result<zorvane_base::Pose, SceneError> fixed_pose(const zorvane_model::RobotModel& model,
                                                                std::string_view link);

// A carrier snapshot fit to store on a mount of a robot of this model: a
// pinned identity, frame names, a finite unit flange pose and a mount link
// fixed to the root.
zorvane_base::Result<void, SceneError> validate_reference(const VehicleMountReference& reference,
                                                          const zorvane_model::RobotModel& model);

}  // namespace zorvane_scene::mounting::vehicle
