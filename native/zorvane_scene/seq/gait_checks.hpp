#pragma once
// What program validation and the sequence checks ask of a walker's gait:
// the joints of its legs (a crouch claims them) and whether the vehicle's
// speeds ask its legs for longer strides than the gait allows. Metres,
// seconds, radians; stance feet are in the robot's root frame.
//
// TODO(locomotion): these work from the interim gait resolver of
// zorvane_scene/gear (which checks the gait and stands it) and read the leg
// joints and stance feet off the model themselves; once
// gait::resolve_gait lands they become ResolvedGait::leg_joints and
// gait::check_stride, with the same texts.

#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "zorvane_base/error.hpp"
#include "zorvane_model/strong_index.hpp"
#include "zorvane_scene/index/scene_index.hpp"
#include "zorvane_scene/seq/validation_error.hpp"

namespace zorvane_scene {
class Scene;
}  // namespace zorvane_scene

namespace zorvane_scene::seq {

// A walker's gait as the checks read it.
struct StandingGait {
  std::vector<zorvane_model::DofIndex> leg_joints;  // leg by leg, each from the foot towards the body
  std::vector<Eigen::Vector3d> stance_feet;          // per leg, the foot link's origin at the stance
  double period = 0;                                 // s
  double max_stride = 0;                             // m
};

// The gait of a robot mounted with one, resolved against its model at its
// current joints; the resolver's message without prefix as a Fault
// (callers add theirs). A robot without a gait is refused with "robot `{}`
// has no gait".
zorvane_base::Result<StandingGait, ValidationError> resolve_standing_gait(const Scene& scene, RobotIndex robot);

// The stride test: speed (m/s) × period must stay within max_stride, and so
// must turn_rate (rad/s) × period × the widest stance foot's horizontal
// reach once the feet are turned by R_VB (the rotation of the robot's mount
// offset); each within 1e-9 m.
zorvane_base::Result<void, ValidationError> check_stride(const StandingGait& gait, const Eigen::Quaterniond& R_VB,
                                                         double speed, double turn_rate);

// The DOFs of the robot's gait legs, or "`{}` has no gait to crouch on —
// crouch is for a legged robot mounted with `gait=` (mount_robot)", or
// "`{}`: gait: {}" when the gait does not resolve.
zorvane_base::Result<std::vector<zorvane_model::DofIndex>, ValidationError> crouch_legs(const Scene& scene,
                                                                                       RobotIndex robot);

}  // namespace zorvane_scene::seq
