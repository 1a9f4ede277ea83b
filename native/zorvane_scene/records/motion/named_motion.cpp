/*
 * Works out which model group a named motion drives. It then lists the goal entries that would
 * move joints outside that group and words them as one sentence. moves_outside_group compares two
 * full joint vectors and returns OutsideMove entries in DOF order. outside_group_text turns those
 * entries into text with the joints' names, which is the sentence GoalOutsideGroup carries.
 */
#include "zorvane_scene/records/motion/named_motion.hpp"

#include <algorithm>
#include <cmath>

#include "zorvane_base/text.hpp"
#include "zorvane_model/robot_model.hpp"

namespace zorvane_scene::motion {

std::optional<zorvane_model::Group> motion_group(const zorvane_model::RobotModel& model, const Motion& motion) {
  const std::vector<zorvane_model::Group>& list = model.groups();
  if (motion.group) {
    // A stored index past the model's group list gives nullopt; it does not fall back to the only
    // group.
    if (*motion.group < list.size()) return list[*motion.group];
    return std::nullopt;
  }
  // Without a stored index, a group resolves only when the model has exactly one; zero or several
  // give nullopt.
  if (list.size() == 1) return list[0];
  return std::nullopt;
}

std::vector<OutsideMove> moves_outside_group(const zorvane_model::RobotModel& model,
                                             const std::optional<zorvane_model::Group>& group,
                                             std::span<const double> at, std::span<const double> goal) {
  const std::size_t dof = model.actuated.size();
  // Compares the group's joint count, not its members, so a group with at least dof joints is
  // taken to drive every joint.
  if (!group || group->joints.size() >= dof || at.size() != dof || goal.size() != dof) return {};
  std::vector<OutsideMove> out;
  for (std::size_t d = 0; d < dof; ++d) {
    // Scans the group's joints once per DOF, which is linear in the group's size for each entry.
    const bool driven = std::any_of(group->joints.begin(), group->joints.end(),
                                    [&](zorvane_model::DofIndex j) { return j.value() == d; });
    // Written so that a NaN on either side counts as a move.
    if (driven || std::fabs(goal[d] - at[d]) <= kOutsideGroupTolerance) continue;
    out.push_back(OutsideMove{zorvane_model::DofIndex(d), at[d], goal[d]});
  }
  return out;
}

std::string outside_group_text(const zorvane_model::RobotModel& model, std::string_view group,
                               std::span<const OutsideMove> moves) {
  std::string list;
  for (const OutsideMove& m : moves) {
    if (!list.empty()) list += ", ";
    // Maps the DOF to its actuated joint index, then to the joint's name. This relies on each dof
    // being below actuated.size().
    const std::string& name = model.joints[model.actuated[m.dof.value()].value()].name;
    list += zorvane_base::cat("`", name, "` from ", m.at, " to ", m.goal);
  }
  // Joins the moves with ", ". An empty list still yields the sentence with empty parentheses.
  return zorvane_base::cat("goal moves joints outside group `", group, "` (", list,
                           "): a plan of the group leaves them where they stand");
}

}  // namespace zorvane_scene::motion
