#pragma once
// A transition condition or branch-arm guard written as the Python
// expression that builds it with the package's sequence helpers
// ("zv.seq.signal(\"part_ok\", True)", "zv.seq.any_of(...)"): used by the
// generated script and by the branch-arm coverage to show an arm no run
// took.

#include <string>

#include "zorvane_scene/wire/condition_msg.hpp"

namespace zorvane_scene::project {

// Names are Python string literals with repr-style escapes, seconds in
// their shortest digits, levels True or False; all_of and any_of write their
// members nested, to any depth.
std::string py_condition(const wire::ConditionMsg& condition);
void append_py_condition(std::string& out, const wire::ConditionMsg& condition);

}  // namespace zorvane_scene::project
