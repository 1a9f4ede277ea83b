#pragma once
// Planning groups: the arms of a robot. A model either declares its groups
// (GroupSpec records naming links and joints, in `RobotModel::group_specs`)
// or has them read off its kinematic tree on every request. The operations
// are members of RobotModel (declared in robot_model.hpp, defined in
// groups.cpp); this header holds the resolved form.
//
// Nothing here is cached: every call resolves the declarations or derives
// the groups afresh and hands back owned values.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "zorvane_model/robot_model.hpp"
#include "zorvane_model/strong_index.hpp"

namespace zorvane_model {

// A resolved planning group; a plain value, copied freely.
struct Group {
  std::string name;
  std::vector<DofIndex> joints;     // the DOFs it drives, ascending for declared groups
  LinkIndex tip;                    // the link a motion of the group places
  LinkIndex base;                   // the link the group's chain starts from
  std::optional<LinkIndex> flange;  // its tool-mounting link
  bool derived = false;             // read off the tree rather than declared

  friend bool operator==(const Group&, const Group&) = default;
};

}  // namespace zorvane_model
