#pragma once
// Shared by the URDF and xacro loaders and the mesh file name resolver.

#include <filesystem>
#include <optional>

#include "zorvane_model/model_error.hpp"

namespace zorvane_model {
struct Joint;
struct Link;
}  // namespace zorvane_model

namespace zorvane_model::detail {

// The first number of a joint or link that is NaN or infinite, as the
// error naming it: a joint's origin, axis (moving joints only), limits or
// mimic multiplier and offset; a link's inertial mass, frame and inertia.
// One NaN in an origin would poison the pose of every link below it.
std::optional<ModelError> non_finite(const Joint& joint);
std::optional<ModelError> non_finite(const Link& link);

// The folder of a description file: the path with its last component
// removed, as written (not made absolute). robots/arm.urdf gives robots, a
// bare file name the empty path, a root or empty path none.
std::optional<std::filesystem::path> description_dir(const std::filesystem::path& p);

}  // namespace zorvane_model::detail
