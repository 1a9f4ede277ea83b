// What the learning layer asks of a cell before any rollout exists: the
// widths of an observation spec's channels, to size an observation space.

#include "_core/convert.hpp"
#include "_core/scene.hpp"
#include "zorvane_scene/rl/obs_spec.hpp"
#include "zorvane_scene/scene.hpp"

namespace _core {

namespace scene_rl_file {
namespace {

constexpr Callable kObservationDims{"Scene._observation_dims", "(spec)",
                                    "The width of every channel of the JSON observation spec, in order,\n"
                                    "bound against the cell as it stands."};
nb::object observation_dims(Scene& self, Args& a) {
  const std::string spec = a.text("spec");
  const zorvane_scene::Scene snapshot = self.hub->snapshot();
  auto bound = zorvane_scene::rl::ObsSpec::from_json(spec, snapshot);
  if (!bound) raise_value(std::move(bound.error()));
  nb::list out;
  for (std::size_t w : bound->dims()) out.append(w);
  return out;
}

}  // namespace
}  // namespace scene_rl_file

void add_scene_rl_methods(SceneClass& c) { c.method<scene_rl_file::kObservationDims, scene_rl_file::observation_dims>(); }

}  // namespace _core
