/*
 * Each helper forwards to one zorvane_model call and either returns its value or raises the
 * model's refusal, via `raise_domain` or `ok_or_raise`, instead of handing back a result.
 */
#include "_core/model_rules.hpp"

#include "_core/errors.hpp"
#include "zorvane_base/text.hpp"

namespace _core {

void model_err(const zorvane_model::ModelError& error) { raise_domain(error); }

std::string group_names_list(std::span<const zorvane_model::Group> groups) {
  std::vector<std::string> names;
  names.reserve(groups.size());
  // Names are taken in the model's group order, so the listed names keep that order.
  for (const zorvane_model::Group& g : groups) names.push_back(g.name);
  return zorvane_base::debug_list(names);
}

zorvane_model::LinkIndex resolve_link(const zorvane_model::RobotModel& model, std::string_view name) {
  return ok_or_raise(zorvane_model::find_link(model, name));
}

GroupLink resolve_group_link(const zorvane_model::RobotModel& model, const std::optional<std::string>& group,
                             const std::optional<std::string>& link) {
  return ok_or_raise(zorvane_model::choose_group_link(model, group, link));
}

}  // namespace _core
