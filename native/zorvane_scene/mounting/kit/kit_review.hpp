#pragma once
// The kit review: does a loaded purchase kit equal its declaration, and
// does a manufacturer document it on the host it is mounted on. Offsets are
// metres and radians.

#include <string_view>

namespace zorvane_scene::mounting {
struct Graph;
struct KitRecord;
struct MountingReport;
}  // namespace zorvane_scene::mounting

namespace zorvane_scene::mounting::kit {

// Appends the items "kit_composition" and "kit_host" and one `kits` record;
// nothing for a record whose source carries no kit.
void review(const KitRecord& kit, const Graph& graph, MountingReport& report);

// Whether a link of the loaded robot stands for a frame a kit declares:
// equal texts, or the same last "/"-segment under the declared namespace.
bool frame_matches(std::string_view link, std::string_view declared);

}  // namespace zorvane_scene::mounting::kit
