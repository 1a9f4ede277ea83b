#include "_core/model_rules.hpp"

#include "_core/errors.hpp"
#include "zorvane_base/text.hpp"

namespace _core {

using zorvane_base::cat;
using zorvane_model::Group;
using zorvane_model::LinkIndex;
using zorvane_model::RobotModel;

void model_err(const zorvane_model::ModelError& error) { raise_value(error.message()); }

std::string group_names_list(std::span<const Group> groups) {
  std::vector<std::string> names;
  names.reserve(groups.size());
  for (const Group& g : groups) names.push_back(g.name);
  return zorvane_base::debug_list(names);
}

LinkIndex resolve_link(const RobotModel& model, std::string_view name) {
  if (const auto l = model.link_index(name)) return *l;
  raise_value(cat("unknown link `", name, "`"));
}

GroupLink resolve_group_link(const RobotModel& model, const std::optional<std::string>& group,
                             const std::optional<std::string>& link) {
  const std::vector<Group> groups = model.groups();
  if (group) {
    for (std::size_t i = 0; i < groups.size(); ++i) {
      if (groups[i].name != *group) continue;
      const LinkIndex l = link ? resolve_link(model, *link) : groups[i].tip;
      return GroupLink{i, l};
    }
    raise_value(cat("unknown group `", *group, "`; groups: ", group_names_list(groups)));
  }
  if (link) {
    const LinkIndex l = resolve_link(model, *link);
    if (groups.size() == 1) return GroupLink{0, l};
    return GroupLink{model.group_for_link(l), l};
  }
  if (groups.size() == 1) return GroupLink{0, groups.front().tip};
  if (!model.group_specs.empty())
    raise_value(cat("the robot has several arms (", group_names_list(groups), "); pass group="));
  return GroupLink{std::nullopt, model.default_tcp_link()};
}

std::optional<std::vector<bool>> group_joint_mask(const RobotModel& model, std::optional<std::size_t> group) {
  if (!group) return std::nullopt;
  const std::vector<Group> groups = model.groups();
  if (*group >= groups.size()) return std::nullopt;
  std::vector<bool> mask(model.actuated.size(), false);
  for (zorvane_model::DofIndex k : groups[*group].joints)
    if (k.value() < mask.size()) mask[k.value()] = true;
  return mask;
}

}  // namespace _core
