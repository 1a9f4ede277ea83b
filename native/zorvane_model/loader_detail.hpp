#pragma once
// Shared by the URDF and xacro loaders and the mesh file name resolver.

#include <filesystem>
#include <optional>

namespace zorvane_model::detail {

// The folder of a description file: the path with its last component
// removed, as written (not made absolute). robots/arm.urdf gives robots, a
// bare file name the empty path, a root or empty path none.
std::optional<std::filesystem::path> description_dir(const std::filesystem::path& p);

}  // namespace zorvane_model::detail
