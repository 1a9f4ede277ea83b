#pragma once
// Which planning group and which link a call means when it names a group,
// a link, both or neither. One rule for the scene's group lookups and for
// every method of the Python boundary that poses, solves or plans for one
// link of a robot; the callers only word the refusals.
//
// A group is a position in RobotModel::groups(); none stands for the whole
// robot. Refusals are GroupChoiceError values whose texts are the
// boundary's; the scene words the same cases in its own error set.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_model/groups.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_model/strong_index.hpp"

namespace zorvane_model {

namespace group_choice_error {
// No group of that name; `groups` lists every group of the model.
struct UnknownGroup { std::string group; std::vector<std::string> groups; };
struct UnknownLink { std::string link; };
// No group named, and the model declares several.
struct SeveralArms { std::vector<std::string> groups; };
// The default end-effector link asked of a model that declares several arms.
struct SeveralArmsForTcp { std::vector<std::string> groups; };
}  // namespace group_choice_error

class GroupChoiceError {
 public:
  using Variant = std::variant<group_choice_error::UnknownGroup, group_choice_error::UnknownLink,
                               group_choice_error::SeveralArms, group_choice_error::SeveralArmsForTcp>;
  enum class Kind : std::uint8_t { UnknownGroup, UnknownLink, SeveralArms, SeveralArmsForTcp };

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  GroupChoiceError(V&& v) : m_v(std::forward<V>(v)) {}  // NOLINT: implicit by design

  Kind kind() const { return static_cast<Kind>(m_v.index()); }
  const Variant& variant() const { return m_v; }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&m_v); }

  // "unknown group `{}`; groups: {}", "unknown link `{}`",
  // "the robot has several arms ({}); pass group=",
  // "the robot has several arms ({}); use group(name).tip"; lists of names
  // in square brackets, each in double quotes.
  std::string message() const;
  // UnknownGroup("arm", ["left", "right"]), ...
  std::string debug() const;

  friend bool operator==(const GroupChoiceError&, const GroupChoiceError&) = default;

 private:
  Variant m_v;
};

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
