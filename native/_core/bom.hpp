#pragma once
// The Python `Bom` class, `Scene.bom` and `Scene.export_bom` (bom.cpp), and
// the row dict the class and others hand out.

#include <nanobind/nanobind.h>

#include "_core/scene.hpp"

namespace zorvane_scene::part {
struct BomRow;
}

namespace _core {

// One bill-of-materials row as a dict: category, names, manufacturer,
// model, catalog, order (only when the row has one), qty, description,
// attributes, targets.
nanobind::dict bom_row_dict(const zorvane_scene::part::BomRow& row);

void add_scene_bom_methods(SceneClass& c);
void register_bom(nanobind::module_& m);

}  // namespace _core
