#pragma once
// The Python class `InterlockTable`: the interlock rows of a cell's
// programs with their Markdown, CSV and JSON texts and `save`. Holds its
// own copy; no Python constructor.

#include <nanobind/nanobind.h>

#include "zorvane_scene/interlock/interlock_table.hpp"

namespace _core {

struct InterlockTable {
  zorvane_scene::interlock::InterlockTable table;
};

nanobind::object interlock_table_object(zorvane_scene::interlock::InterlockTable table);

void register_interlock_table(nanobind::module_& m);

}  // namespace _core
