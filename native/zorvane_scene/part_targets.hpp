#pragma once
// The residents a part pinning may name: which kinds of resident of the
// scene carry a name, and the bill-of-materials rows (tools, controllers)
// derived from the robots, which are pinnable too.

#include <string>
#include <string_view>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_scene/records/part/part.hpp"
#include "zorvane_scene/scene_error.hpp"

namespace zorvane_scene {
class Scene;
}

namespace zorvane_scene::part {

// The tool and controller row names of the scene's robots, derived once
// for a walk over many pinnings; each list in byte order, so a lookup is a
// binary search.
struct DerivedRows {
  std::vector<std::string> tools;
  std::vector<std::string> controllers;
};
DerivedRows derived_rows(const Scene& scene);

// Whether the scene has a resident of `kind` named `name` (byte-exact).
bool target_exists(const Scene& scene, std::string_view name, PartTargetKind kind);
// The same with the derived rows at hand.
bool target_exists(const Scene& scene, std::string_view name, PartTargetKind kind, const DerivedRows& rows);

// Refuses a number attribute that is not finite: written, it would become
// null, which no reader takes back, and the saved project would not load.
// "part `{}`: attribute `{}` must be a finite number".
zorvane_base::Result<void, SceneError> check_attributes(std::string_view target, const Part& part);

// The kinds under which a bare name exists, in the order robot, device,
// sensor, camera, lidar, io_node, tool, then group or obstacle.
std::vector<PartTargetKind> resolve_hits(const Scene& scene, std::string_view name);

// Names of the tool rows of every robot's tool stack and of the controller
// rows ("{}/controller") of the robots that need one, in robot order. They
// come from the bill-of-materials derivation.
std::vector<std::string> tool_row_names(const Scene& scene);
std::vector<std::string> controller_row_names(const Scene& scene);

struct Bom;
// Scene::bom's derivation.
Bom derive_bom(const Scene& scene);

}  // namespace zorvane_scene::part
