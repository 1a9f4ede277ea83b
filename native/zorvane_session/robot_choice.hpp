#pragma once
// Which robot an operation acts on. A caller that already holds an index
// (the studio dispatch) passes it; a Python call passes the name it was
// given, or none for "the only robot". Either is resolved inside the
// operation's own hold of the scene lock, so a rename or a removal made by
// another thread cannot slip between the lookup and the edit.

#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_scene/records/index/scene_index.hpp"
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

// A robot named by a studio command: the first robot of that name
// ("unknown robot `{}`", the studio's shorter text).
struct StudioRobot {
  std::string name;
};

using RobotSelect = std::variant<RobotIndex, RobotChoice, StudioRobot>;

// The robot-choice rule: a name gives the first robot of that name
// ("unknown robot `{}` (robots: {})"); none gives the only robot ("scene has
// no robot; add one with add_robot", "scene has {} robots; pass
// robot=<name> (one of: {})"). An index must name a robot; any index
// of an empty scene gives the no-robot refusal.
zorvane_base::Result<RobotIndex, SessionError> resolve_robot(const zorvane_scene::Scene& scene,
                                                             const RobotSelect& robot);

namespace detail {
template <class R>
struct IsSessionResult : std::false_type {};
template <class T>
struct IsSessionResult<zorvane_base::Result<T, SessionError>> : std::true_type {};
}  // namespace detail

// `f(index)` on the resolved robot: its value as a result, or the result
// it returns itself.
template <class SceneT, class F>
auto on_robot(SceneT& scene, const RobotSelect& robot, F&& f) {
  using R = std::invoke_result_t<F&, RobotIndex>;
  using Out = std::conditional_t<detail::IsSessionResult<R>::value, R, zorvane_base::Result<R, SessionError>>;
  const auto index = resolve_robot(scene, robot);
  if (!index) return Out(std::unexpected(index.error()));
  if constexpr (std::is_void_v<R>) {
    f(*index);
    return Out();
  } else {
    return Out(f(*index));
  }
}

// The robots' names in scene order.
std::vector<std::string> robot_names(const zorvane_scene::Scene& scene);

}  // namespace zorvane_session
