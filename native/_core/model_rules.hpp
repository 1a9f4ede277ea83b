#pragma once
// How a robot model meets Python: its errors, and the choice of the link
// and planning group a call means when it names one, the other or neither.
// Shared by the Robot class and the scene methods that pose, solve or plan
// one link of a robot.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_model/groups.hpp"
#include "zorvane_model/model_error.hpp"
#include "zorvane_model/robot_model.hpp"

namespace _core {

// ValueError carrying exactly the model error's text.
[[noreturn]] void model_err(const zorvane_model::ModelError& error);

// The value of a model result, or its error raised by model_err.
template <class T>
T model_ok(zorvane_base::Result<T, zorvane_model::ModelError>&& result) {
  if (!result) model_err(result.error());
  return std::move(*result);
}

// ["left", "right"]: the groups' names as messages list them.
std::string group_names_list(std::span<const zorvane_model::Group> groups);

// The position of the first link called exactly `name`, or ValueError
// "unknown link `{}`".
zorvane_model::LinkIndex resolve_link(const zorvane_model::RobotModel& model, std::string_view name);

struct GroupLink {
  std::optional<std::size_t> group;  // position in the model's group list
  zorvane_model::LinkIndex link;
};

// The group and link a call means:
//  - a group name: that group (else "unknown group `{}`; groups: {}"), and
//    the named link or else the group's tip;
//  - a link name only: that link, with the only group, or else the group
//    the link hangs off (which may be none);
//  - neither: the only group and its tip; several declared groups are
//    ambiguous ("the robot has several arms ({}); pass group="); derived
//    ones give way to the default TCP link and no group.
GroupLink resolve_group_link(const zorvane_model::RobotModel& model, const std::optional<std::string>& group,
                             const std::optional<std::string>& link);

// One flag per actuated joint, true for the joints of group `group` (its
// position in the model's group list); nothing when no group is given or
// the position lies beyond the list, which callers read as "every joint
// may move".
std::optional<std::vector<bool>> group_joint_mask(const zorvane_model::RobotModel& model,
                                                  std::optional<std::size_t> group);

}  // namespace _core
