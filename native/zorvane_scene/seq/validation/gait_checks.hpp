#pragma once
// What program validation and the sequence checks ask of a walker's gait:
// the gait resolved at the robot's current joints (a crouch claims its leg
// joints) and whether the vehicle's speeds ask its legs for longer strides
// than the gait allows (gait::check_stride). Metres, seconds, radians.

#include <vector>

#include <Eigen/Geometry>

#include "zorvane_base/error.hpp"
#include "zorvane_model/strong_index.hpp"
#include "zorvane_scene/gait/resolve_gait.hpp"
#include "zorvane_scene/records/index/scene_index.hpp"
#include "zorvane_scene/seq/validation/validation_error.hpp"

namespace zorvane_scene {
class Scene;
}  // namespace zorvane_scene

namespace zorvane_scene::seq {

// The gait of a robot mounted with one, resolved against its model at its
// current joints; the resolver's message without prefix as a Fault
// (callers add theirs). A robot without a gait is refused with "robot `{}`
// has no gait".
zorvane_base::Result<gait::ResolvedGait, ValidationError> resolve_standing_gait(const Scene& scene, RobotIndex robot);

// The DOFs of the robot's gait legs, or "`{}` has no gait to crouch on —
// crouch is for a legged robot mounted with `gait=` (mount_robot)", or
// "`{}`: gait: {}" when the gait does not resolve.
zorvane_base::Result<std::vector<zorvane_model::DofIndex>, ValidationError> crouch_legs(const Scene& scene,
                                                                                       RobotIndex robot);

}  // namespace zorvane_scene::seq
