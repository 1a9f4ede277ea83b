#pragma once
// A transition condition or branch-arm guard written as the Python
// expression that builds it with the package's sequence helpers
// ("zv.seq.signal(\"part_ok\", True)", "zv.seq.any_of(...)"), as the
// branch-arm coverage shows an arm that no run took.

#include <string>

#include "zorvane_scene/wire/condition_msg.hpp"

namespace zorvane_scene::project {

// Names are double-quoted with backslash escapes, seconds in their shortest
// digits, levels True or False; all_of and any_of write their members
// nested, to any depth.
std::string py_condition(const wire::ConditionMsg& condition);

}  // namespace zorvane_scene::project
