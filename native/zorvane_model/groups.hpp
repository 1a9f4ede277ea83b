#pragma once
// Planning groups: the arms of a robot. A model either declares its groups
// (GroupSpec records naming links and joints, in `RobotModel::group_specs`)
// or has them read off its kinematic tree. The operations are members of
// RobotModel (declared in robot_model.hpp, defined in groups.cpp); this
// header holds the resolved form and the joint masks built from it.
//
// RobotModel::groups() resolves the list once per model and keeps it; the
// lookups by name and by link read that list.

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

// One flag per DOF of `model`, true for the DOFs the group drives; entries
// of the group past the DOF count are skipped.
std::vector<bool> joint_mask(const RobotModel& model, const Group& group);

// The mask of the group at that position of model.groups(); none when no
// position is given or it lies past the list, which callers read as "every
// joint may move".
std::optional<std::vector<bool>> group_joint_mask(const RobotModel& model, std::optional<std::size_t> group);

}  // namespace zorvane_model
