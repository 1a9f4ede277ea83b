#pragma once
// The bake (stages/bake.cpp): the state's records as a timeline. Reads the
// model and the whole state; writes nothing.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_scene/records/rollout/timeline/timeline.hpp"
#include "zorvane_scene/rollout/rollout_state.hpp"

namespace zorvane_scene {
class Scene;
}

namespace zorvane_scene::rollout {

using zorvane_base::Result;
using zorvane_model::DofIndex;

// The bake (bake.cpp): the state's records as a timeline, the whole cycle
// (since absent) or the window from `since` on, closed at the clock. The
// cell names the robots and the vehicles' wheels; `engine` is the physics
// engine's name, none for a kinematic bake. Reads the state, never changes it.
SequenceTimeline timeline_of(const RolloutModel& model, const Scene& cell, const RolloutState& state,
                             std::optional<std::string_view> engine, std::optional<double> since);

}  // namespace zorvane_scene::rollout
