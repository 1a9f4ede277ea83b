#pragma once
// Teaching a gripper's close on a free part of the scene.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_scene/records/index/scene_index.hpp"
#include "zorvane_scene/scene_error.hpp"

namespace zorvane_scene {
class Scene;
}

namespace zorvane_scene::motion {

// The (joint, value) pairs at which each finger of the robot's gripper
// first comes within `clearance` (m, signed; negative is overtravel) of the
// free part's surface, sweeping from the current joints towards closed: the
// named drive joints (else the tool's), each closed at its value in
// `closed`, else at a limit. Changes nothing.
zorvane_base::Result<std::vector<std::pair<std::string, double>>, SceneError> grasp_close(
    const Scene& scene, RobotIndex robot, std::string_view part, std::optional<std::span<const std::string>> joints,
    std::optional<std::span<const std::pair<std::string, double>>> closed, double clearance);

}  // namespace zorvane_scene::motion
