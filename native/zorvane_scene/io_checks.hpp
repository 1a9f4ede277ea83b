#pragma once
// The check every binding passes before the scene stores it, alone or with
// a whole map. It belongs to the IO map's namespace but answers with the
// scene's error set, so it lives beside the scene core.

#include "zorvane_base/error.hpp"
#include "zorvane_scene/records/iomap/io_map.hpp"
#include "zorvane_scene/scene_error.hpp"

namespace zorvane_scene::iomap {

// The binding's node (the first of its name) must exist, its channel must
// be an id of that node, and the node must not be of kind `other`; the
// point itself is not looked at.
zorvane_base::Result<void, SceneError> check_io_binding(const IoMap& map, const IoBinding& binding);

}  // namespace zorvane_scene::iomap
