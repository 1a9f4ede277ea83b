#pragma once
// What a host keeps of a bake: the rollout engine's baked timeline, with the
// cloth tracks the after-bake passes attach to it.

#include "zorvane_scene/records/rollout/timeline/timeline.hpp"

namespace zorvane_session {

using SequenceTimeline = zorvane_scene::rollout::SequenceTimeline;

}  // namespace zorvane_session
