#include "zorvane_model/group_choice.hpp"

#include <cstdint>
#include <utility>

namespace zorvane_model {

using zorvane_base::Result;
using zorvane_base::unexpected;
namespace gce = group_choice_error;

namespace {

// How a named link takes part in the choice of a group.
enum class LinkRole : std::uint8_t {
  Subject,  // the call works on that link: no group holding it means the whole robot
  Hint,     // the link only helps to pick an arm: no group holding it leaves the choice open
};

Result<std::optional<std::size_t>, GroupChoiceError> choose(const RobotModel& model,
                                                            std::optional<std::string_view> group,
                                                            std::optional<LinkIndex> link, LinkRole role) {
  if (group) {
    auto found = find_group(model, *group);
    if (!found) return unexpected(std::move(found.error()));
    return std::optional<std::size_t>(*found);
  }
  if (model.groups().size() == 1) return std::optional<std::size_t>(0);
  if (link) {
    if (const auto g = model.group_for_link(*link)) return std::optional<std::size_t>(*g);
    if (role == LinkRole::Subject) return std::optional<std::size_t>();
  }
  // Declared arms are the user's own: guessing one would move the wrong
  // arm. Derived groups fall back to the whole robot.
  if (!model.group_specs.empty()) return unexpected(GroupChoiceError(gce::SeveralArms{group_names(model)}));
  return std::optional<std::size_t>();
}

}  // namespace

std::vector<std::string> group_names(const RobotModel& model) {
  std::vector<std::string> names;
  names.reserve(model.groups().size());
  for (const Group& g : model.groups()) names.push_back(g.name);
  return names;
}

Result<std::size_t, GroupChoiceError> find_group(const RobotModel& model, std::string_view name) {
  if (const auto index = model.group_index(name)) return *index;
  return unexpected(GroupChoiceError(gce::UnknownGroup{std::string(name), group_names(model)}));
}

Result<LinkIndex, GroupChoiceError> find_link(const RobotModel& model, std::string_view name) {
  if (const auto l = model.link_index(name)) return *l;
  return unexpected(GroupChoiceError(gce::UnknownLink{std::string(name)}));
}

Result<GroupChoice, GroupChoiceError> choose_group_link(const RobotModel& model, std::optional<std::string_view> group,
                                                        std::optional<std::string_view> link) {
  // The group name is checked before the link name.
  std::optional<std::size_t> named;
  if (group) {
    auto found = find_group(model, *group);
    if (!found) return unexpected(std::move(found.error()));
    named = *found;
  }
  std::optional<LinkIndex> l;
  if (link) {
    auto found = find_link(model, *link);
    if (!found) return unexpected(std::move(found.error()));
    l = *found;
  }
  auto chosen = named ? Result<std::optional<std::size_t>, GroupChoiceError>(named)
                      : choose(model, std::nullopt, l, LinkRole::Subject);
  if (!chosen) return unexpected(std::move(chosen.error()));
  if (l) return GroupChoice{*chosen, *l};
  return GroupChoice{*chosen, *chosen ? model.groups()[**chosen].tip : model.default_tcp_link()};
}

Result<std::optional<std::size_t>, GroupChoiceError> choose_group(const RobotModel& model,
                                                                  std::optional<std::string_view> group,
                                                                  std::optional<LinkIndex> link_hint) {
  return choose(model, group, link_hint, LinkRole::Hint);
}

Result<LinkIndex, GroupChoiceError> choose_tcp_link(const RobotModel& model) {
  if (!model.group_specs.empty() && model.groups().size() >= 2)
    return unexpected(GroupChoiceError(gce::SeveralArmsForTcp{group_names(model)}));
  return model.default_tcp_link();
}

}  // namespace zorvane_model
