#pragma once
// The plan view of a scene: every visible obstacle as its footprint, robot
// bases with their reach, conveyor and sink zones, axis travel, vehicle
// routes, sensors, lidar fans, frames and one label per labelled obstacle
// group, then the grid and overall dimensions. A pure function of the scene:
// the same scene always gives the same sheet. Metres.

#include <optional>
#include <string>

#include "zorvane_scene/layout/sheet.hpp"

namespace zorvane_scene {
class Scene;
}

namespace zorvane_scene::layout {

struct LayoutOptions {
  std::optional<double> grid;  // grid spacing (m); none draws no grid
  std::string title;           // empty: "{first robot} cell", else "cell"
  double ground_z = 0.02;      // an obstacle whose top is at or below it is floor
  bool frames = true;
  bool labels = true;
  bool reach = true;
};

LayoutSheet scene_layout(const Scene& scene, const LayoutOptions& options);

}  // namespace zorvane_scene::layout
