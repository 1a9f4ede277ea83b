#pragma once
// Stock carving from Python: the `StockCarve` result class, the
// `SequenceTimeline.carve_stock` method and the `Scene.animate_carve`
// playback of the stock being cut.

#include <nanobind/nanobind.h>

#include "zorvane_scene/carve/carve.hpp"

namespace _core {

struct StockCarve {
  zorvane_scene::carve::CarvedStock carved;
};

void register_stock_carve(nanobind::module_& m);

}  // namespace _core
