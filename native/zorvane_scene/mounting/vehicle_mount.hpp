#pragma once
// The checks of a vehicle mount's carrier snapshot against the mounted
// robot's model.
//
// TODO(mounting): validate_reference gives way to
// VehicleMountReference::validate, which also runs MountingSpec::validate
// on the carrier's mounting declaration.

#include <string_view>

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/mounting/mounting_error.hpp"
#include "zorvane_scene/mounting/vehicle.hpp"

namespace zorvane_scene::mounting::vehicle {

// The pose of a link relative to the model's root link, through fixed joints
// only: UnknownLink, or NotFixed.
zorvane_base::Result<zorvane_base::Pose, MountingError> fixed_pose(const zorvane_model::RobotModel& model,
                                                                   std::string_view link);

// A carrier snapshot fit to store on a mount of a robot of this model: a
// pinned identity, frame names, a finite unit flange pose and a mount link
// fixed to the root.
zorvane_base::Result<void, MountingError> validate_reference(const VehicleMountReference& reference,
                                                             const zorvane_model::RobotModel& model);

}  // namespace zorvane_scene::mounting::vehicle
