#pragma once
// The Python `Group` class: a snapshot of one resolved planning group, by
// names, so it stays valid whatever becomes of the robot it came from.

#include <optional>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "zorvane_model/groups.hpp"
#include "zorvane_model/robot_model.hpp"

namespace _core {

struct Group {
  std::string name;
  std::vector<std::string> joints;  // actuated joints it drives, base to tip
  std::string tip;                  // the link a motion of the group places
  std::optional<std::string> flange;
  std::string base;        // the link its chain hangs off
  std::string first_link;  // child link of its first joint; the base without joints
  bool derived = false;
};

Group group_snapshot(const zorvane_model::RobotModel& model, const zorvane_model::Group& group);

// "Group(name='arm', joints=6, tip='tool0', derived)".
std::string group_repr(const Group& g);

// A new Python `Group` holding `g`.
nanobind::object group_object(Group g);

void register_group(nanobind::module_& m);

}  // namespace _core
