#pragma once
// Live worlds handed between the module's classes: a `VecRollout` slot
// taken out becomes a `LiveRollout`.

#include <cstdint>
#include <memory>
#include <string>

#include <nanobind/nanobind.h>

#include "_core/hub/scene_hub.hpp"

namespace zorvane_scene::rollout {
struct LiveRollout;
}
namespace zorvane_scene::raster {
class LiveRender;
}

namespace _core {

// A `LiveRollout` over a world opened elsewhere, its opening scene copy and
// the host it came from.
nanobind::object live_rollout_object(zorvane_scene::rollout::LiveRollout live, zorvane_scene::raster::LiveRender render,
                                     std::uint64_t noise_seed, zorvane_scene::Scene scene, std::string label,
                                     std::shared_ptr<hub::SceneHub> hub);
// The `VecRollout` class (vec_rollout.cpp).
void register_vec_rollout(nanobind::module_& m);

}  // namespace _core
