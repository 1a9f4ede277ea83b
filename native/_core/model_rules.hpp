#pragma once
// How a robot model meets Python: its errors, and the group and link a call
// means. The rule itself is the model's (zorvane_model/group_choice.hpp);
// these helpers only raise its refusals as ValueError with their texts.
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
#include "zorvane_model/group_choice.hpp"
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

// The first link called exactly `name`, or ValueError "unknown link `{}`".
zorvane_model::LinkIndex resolve_link(const zorvane_model::RobotModel& model, std::string_view name);

// The group (a position in the model's group list, or none) and the link a
// call means, by zorvane_model::choose_group_link; its refusals raise
// ValueError with their texts.
using GroupLink = zorvane_model::GroupChoice;
GroupLink resolve_group_link(const zorvane_model::RobotModel& model, const std::optional<std::string>& group,
                             const std::optional<std::string>& link);

}  // namespace _core
