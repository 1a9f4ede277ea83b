// The scene's list of named motions: lookup and editing (planning is the
// motion module's, motion/scene_planning.cpp).
// Every refusal is decided before the list is touched.

#include "zorvane_scene/detail/naming.hpp"
#include "zorvane_scene/records/motion/motion_error.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene {

using motion::MotionError;
using zorvane_base::unexpected;

const motion::Motion* Scene::motion(std::string_view name) const { return detail::find_by_name(motions, name); }

std::vector<DofIndex> Scene::motion_joints(const motion::Motion& m) const {
  const zorvane_model::RobotModel& model = *robot_at(m.robot).model;
  if (auto group = motion::motion_group(model, m)) return std::move(group->joints);
  std::vector<DofIndex> all(model.actuated.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = DofIndex(i);
  return all;
}

Result<void, MotionError> Scene::add_segment_in_group(RobotIndex robot, std::optional<std::string_view> group,
                                                      std::string_view name, motion::Segment segment) {
  std::optional<std::size_t> group_index;
  if (group) {
    group_index = robot_at(robot).model->group_index(*group);
    if (!group_index) return unexpected(MotionError::unknown_group(std::string(*group)));
  }
  motion::Motion* existing = detail::find_by_name(motions, name);
  // An existing motion keeps its own robot and group.
  const RobotIndex owner = existing != nullptr ? existing->robot : robot;
  const std::size_t dof = robot_at(owner).model->actuated.size();
  if (segment.goal.size() != dof) {
    const std::size_t would_be = existing != nullptr ? existing->segments.size() : 0;
    return unexpected(MotionError::goal_length(would_be, dof, segment.goal.size()));
  }
  // A group's goal may hold the other joints anywhere: a bake plans the
  // group from wherever the robot stands when the step starts, so they are
  // checked against the robot only when a plan of the motion is asked for
  // from where it stands (motion::goals_within_group).
  if (existing == nullptr) {
    motions.push_back(motion::Motion{std::string(name), robot, group_index, {}});
    existing = &motions.back();
  }
  existing->segments.push_back(std::move(segment));
  return {};
}

Result<void, MotionError> Scene::remove_segment(std::string_view name, std::size_t index) {
  motion::Motion* m = detail::find_by_name(motions, name);
  if (m == nullptr) return unexpected(MotionError::unknown_motion(std::string(name)));
  if (index >= m->segments.size()) return unexpected(MotionError::segment_out_of_range(index));
  m->segments.erase(m->segments.begin() + static_cast<std::ptrdiff_t>(index));
  return {};
}

Result<void, MotionError> Scene::clear_motion(std::string_view name) {
  motion::Motion* m = detail::find_by_name(motions, name);
  if (m == nullptr) return unexpected(MotionError::unknown_motion(std::string(name)));
  m->segments.clear();
  return {};
}

Result<void, MotionError> Scene::remove_motion(std::string_view name) {
  for (auto it = motions.begin(); it != motions.end(); ++it) {
    if (it->name == name) {
      motions.erase(it);
      return {};
    }
  }
  return unexpected(MotionError::unknown_motion(std::string(name)));
}

void Scene::set_motions(std::vector<motion::Motion> list) { motions = std::move(list); }

}  // namespace zorvane_scene
