// The scene's planning entry points for named motions and joint paths. They
// are members of Scene (declared in scene.hpp) but belong to this module:
// a caller of them links zorvane_scene_motion.

#include "zorvane_scene/motion/motion.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene {

using motion::MotionError;
using zorvane_base::unexpected;

Result<motion::PlannedMotion, MotionError> Scene::plan_motion(std::string_view name,
                                                              const zorvane_plan::PlanOptions& options,
                                                              const zorvane_traj::Limits& limits) const {
  const motion::Motion* m = motion(name);
  if (m == nullptr) return unexpected(MotionError::unknown_motion(std::string(name)));
  return motion::plan_motion(*this, *m, options, limits);
}

Result<std::vector<std::vector<double>>, zorvane_plan::PlanError> Scene::plan_joint_path_for(
    RobotIndex robot, std::optional<std::size_t> group, std::span<const double> start, std::span<const double> goal,
    const zorvane_plan::PlanOptions& options) const {
  std::optional<zorvane_model::Group> resolved;
  if (group) {
    const std::vector<zorvane_model::Group>& list = robot_at(robot).model->groups();
    if (*group < list.size()) resolved = list[*group];
  }
  return motion::plan_joint_path(*this, robot, resolved, start, goal, {}, options);
}

}  // namespace zorvane_scene
