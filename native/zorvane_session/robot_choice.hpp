#pragma once
// Which robot an operation acts on. A caller that already holds an index
// (the studio dispatch) passes it; a Python call passes the name it was
// given, or none for "the only robot". Either is resolved inside the
// operation's own hold of the scene lock, so a rename or a removal made by
// another thread cannot slip between the lookup and the edit.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_scene/index/scene_index.hpp"
#include "zorvane_session/session_error.hpp"

namespace zorvane_scene {
class Scene;
}

namespace zorvane_session {

using zorvane_scene::RobotIndex;

// A robot by name, or the only robot when no name is given.
struct RobotChoice {
  std::optional<std::string> name;
};

using RobotSelect = std::variant<RobotIndex, RobotChoice>;

// The robot-choice rule: a name gives the first robot of that name
// ("unknown robot `{}` (robots: {})"); none gives the only robot ("scene has
// no robot; add one with add_robot", "scene has {} robots; pass
// robot=<name> (one of: {})"). An index must name a robot; any index
// of an empty scene gives the no-robot refusal.
zorvane_base::Result<RobotIndex, SessionError> resolve_robot(const zorvane_scene::Scene& scene,
                                                             const RobotSelect& robot);

// The robots' names in scene order.
std::vector<std::string> robot_names(const zorvane_scene::Scene& scene);

}  // namespace zorvane_session
