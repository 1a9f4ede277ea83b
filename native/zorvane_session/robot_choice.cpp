/*
 * Maps each of the three RobotSelect alternatives to a robot index or a SessionError refusal;
 * robot_names supplies the scene-ordered list that the name and ambiguity refusals carry.
 */
#include "zorvane_session/robot_choice.hpp"

#include "zorvane_scene/scene.hpp"

namespace zorvane_session {

std::vector<std::string> robot_names(const zorvane_scene::Scene& scene) {
  std::vector<std::string> names;
  names.reserve(scene.robots.size());
  for (const auto& r : scene.robots) names.push_back(r.name);
  return names;
}

zorvane_base::Result<RobotIndex, SessionError> resolve_robot(const zorvane_scene::Scene& scene,
                                                             const RobotSelect& robot) {
  const std::size_t count = scene.robots.size();
  if (const auto* index = std::get_if<RobotIndex>(&robot)) {
    // The first robot of an empty scene is no robot at all.
    if (count == 0) return std::unexpected(session_error::NoRobot{});
    // With 2 robots, index 2 gives NoRobotAt{2, 2}.
    if (index->value() >= count) return std::unexpected(session_error::NoRobotAt{index->value(), count});
    return *index;
  }
  if (const auto* studio = std::get_if<StudioRobot>(&robot)) {
    // The studio form gets its own refusal without the robot list.
    if (const auto found = scene.robot_index(studio->name)) return *found;
    return std::unexpected(session_error::UnknownStudioRobot{studio->name});
  }
  // Cannot throw: the other two alternatives have already returned.
  const RobotChoice& choice = std::get<RobotChoice>(robot);
  if (choice.name) {
    if (const auto found = scene.robot_index(*choice.name)) return *found;
    return std::unexpected(session_error::UnknownRobot{*choice.name, robot_names(scene)});
  }
  // With no name given, only a scene with exactly one robot resolves.
  if (count == 0) return std::unexpected(session_error::NoRobot{});
  if (count == 1) return RobotIndex(0);
  return std::unexpected(session_error::SeveralRobots{robot_names(scene)});
}

}  // namespace zorvane_session
