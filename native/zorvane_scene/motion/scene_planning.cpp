// Planning a scene's named motions by name and joint paths by group
// position: the entry points the Python layer and the rollout call.

#include "zorvane_scene/motion/motion.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/scene_query.hpp"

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

namespace {

// The group at that position of the robot's group list; none past its end.
std::optional<zorvane_model::Group> group_at(const Scene& scene, RobotIndex robot, std::optional<std::size_t> group) {
  if (!group) return std::nullopt;
  const std::vector<zorvane_model::Group>& list = scene.robot_at(robot).model->groups();
  if (*group < list.size()) return list[*group];
  return std::nullopt;
}

}  // namespace

Result<std::vector<std::vector<double>>, zorvane_plan::PlanError> plan_joint_path_for(
    const Scene& scene, RobotIndex robot, std::optional<std::size_t> group, std::span<const double> start,
    std::span<const double> goal, const zorvane_plan::PlanOptions& options) {
  return plan_joint_path(scene, robot, group_at(scene, robot, group), start, goal, {}, options);
}

Result<TimedJointPath, std::string> plan_timed_joint_path_for(const Scene& scene, RobotIndex robot,
                                                              std::optional<std::size_t> group,
                                                              std::span<const double> start,
                                                              std::span<const double> goal,
                                                              const zorvane_plan::PlanOptions& options,
                                                              const zorvane_traj::Limits& limits) {
  const std::optional<zorvane_model::Group> resolved = group_at(scene, robot, group);
  const zorvane_model::RobotModel& model = *scene.robot_at(robot).model;
  // The group's plan keeps every other joint where it stands: a goal that
  // moves one would be met only in part.
  if (const auto moves = moves_outside_group(model, resolved, start, goal); !moves.empty())
    return unexpected(outside_group_text(model, resolved->name, moves));
  SceneQuery query(scene);
  auto planned = plan_timed_joint_path(scene, robot, resolved, start, goal, {}, options, limits, query);
  if (planned) return std::move(*planned);
  if (const auto* refused = std::get_if<zorvane_plan::PlanError>(&planned.error())) {
    // Said with the joints past their limits or the pairs in contact.
    if (refused->kind() == zorvane_plan::PlanError::Kind::InvalidStart) {
      const std::string why = invalid_state_reason(scene, robot, resolved, start, start, {}, query);
      return unexpected(refused->with_reason(why).message());
    }
    if (refused->kind() == zorvane_plan::PlanError::Kind::InvalidGoal) {
      const std::vector<double> reached = as_planned(resolved, start, goal);
      const std::string why = invalid_state_reason(scene, robot, resolved, reached, start, {}, query);
      return unexpected(refused->with_reason(why).message());
    }
    return unexpected(refused->message());
  }
  if (const auto* timing = std::get_if<zorvane_traj::TrajError>(&planned.error())) return unexpected(timing->message());
  const auto& invalid = std::get<TrajectoryInvalid>(planned.error());
  return unexpected(trajectory_invalid_text(invalid.sample.time, invalid.link_step,
                                            refusal_reason(scene, robot, resolved, invalid.sample.q, {}, query)));
}

}  // namespace zorvane_scene::motion
