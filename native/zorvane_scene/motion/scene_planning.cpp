// Planning a scene's named motions by name and joint paths by group
// position: the entry points the Python layer and the rollout call.

#include "zorvane_scene/motion/motion.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene::motion {

using zorvane_base::Result;
using zorvane_base::unexpected;

Result<PlannedMotion, MotionError> plan_motion(const Scene& scene, std::string_view name,
                                               const zorvane_plan::PlanOptions& options,
                                               const zorvane_traj::Limits& limits) {
  const Motion* m = scene.motion(name);
  if (m == nullptr) return unexpected(MotionError::unknown_motion(std::string(name)));
  return plan_motion(scene, *m, options, limits);
}

Result<std::vector<std::vector<double>>, zorvane_plan::PlanError> plan_joint_path_for(
    const Scene& scene, RobotIndex robot, std::optional<std::size_t> group, std::span<const double> start,
    std::span<const double> goal, const zorvane_plan::PlanOptions& options) {
  std::optional<zorvane_model::Group> resolved;
  if (group) {
    const std::vector<zorvane_model::Group>& list = scene.robot_at(robot).model->groups();
    if (*group < list.size()) resolved = list[*group];
  }
  return plan_joint_path(scene, robot, resolved, start, goal, {}, options);
}

}  // namespace zorvane_scene::motion
