#pragma once
// Which planning group and which link a call means when it names a group,
// a link, both or neither. One rule for the scene's group lookups and for
// every method of the Python boundary that poses, solves or plans for one
// link of a robot; the callers only word the refusals.
//
// A group is a position in RobotModel::groups(); none stands for the whole
// robot. Refusals are GroupChoiceError values (model_error.hpp) whose texts
// are the boundary's; the scene words the same cases in its own error set.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_model/groups.hpp"
#include "zorvane_model/model_error.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_model/strong_index.hpp"

namespace zorvane_model {

// The names of the model's groups, in list order.
std::vector<std::string> group_names(const RobotModel& model);

// The first group named exactly `name`.
zorvane_base::Result<std::size_t, GroupChoiceError> find_group(const RobotModel& model, std::string_view name);

// The first link named exactly `name`.
zorvane_base::Result<LinkIndex, GroupChoiceError> find_link(const RobotModel& model, std::string_view name);

struct GroupChoice {
  std::optional<std::size_t> group;  // position in groups(); none: the whole robot
  LinkIndex link;                    // the link the call poses, solves or plans for
};

// A call that names an optional group and an optional link, the link being
// what it works on:
//  - a group name: that group (else UnknownGroup), and the named link (else
//    UnknownLink) or the group's tip;
//  - a link name only: that link, with the only group, or else the group
//    the link hangs off (none when no group or two qualify);
//  - neither: the only group and its tip; several declared groups are
//    SeveralArms; derived ones give no group and the default TCP link.
zorvane_base::Result<GroupChoice, GroupChoiceError> choose_group_link(const RobotModel& model,
                                                                      std::optional<std::string_view> group,
                                                                      std::optional<std::string_view> link);

// A call that names an optional group, where a link only hints at which
// arm is meant: a group name as above (the hint plays no part); without
// one, the only group, else the group the hinted link hangs off, else
// SeveralArms when the model declares its groups, else none.
zorvane_base::Result<std::optional<std::size_t>, GroupChoiceError> choose_group(
    const RobotModel& model, std::optional<std::string_view> group, std::optional<LinkIndex> link_hint);

// The default end-effector link (RobotModel::default_tcp_link), or
// SeveralArmsForTcp when the model declares two or more groups.
zorvane_base::Result<LinkIndex, GroupChoiceError> choose_tcp_link(const RobotModel& model);

}  // namespace zorvane_model
