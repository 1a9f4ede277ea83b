#include "zorvane_scene/records/motion/named_motion.hpp"

#include "zorvane_model/robot_model.hpp"

namespace zorvane_scene::motion {

std::optional<zorvane_model::Group> motion_group(const zorvane_model::RobotModel& model, const Motion& motion) {
  const std::vector<zorvane_model::Group>& list = model.groups();
  if (motion.group) {
    if (*motion.group < list.size()) return list[*motion.group];
    return std::nullopt;
  }
  if (list.size() == 1) return list[0];
  return std::nullopt;
}

}  // namespace zorvane_scene::motion
