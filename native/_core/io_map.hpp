#pragma once
// The Python class `IoMap`: a copy of a scene's stored IO assignment layer
// (nodes, bindings, declarations), taken when it was asked for; later
// edits of the scene do not change it. No Python constructor.

#include <nanobind/nanobind.h>

#include "zorvane_scene/records/iomap/io_map.hpp"

namespace _core {

struct IoMap {
  zorvane_scene::iomap::IoMap map;
};

// "IoMap(2 nodes, 5 bindings, 1 decls)".
std::string io_map_repr(const IoMap& m);

nanobind::object io_map_object(zorvane_scene::iomap::IoMap map);

void register_io_map(nanobind::module_& m);

}  // namespace _core
