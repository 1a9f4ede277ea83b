#pragma once
// What a host keeps of a bake: the rollout engine's baked timeline, with the
// cloth tracks the after-bake passes attach to it.

#include <optional>
#include <string>

#include "zorvane_scene/records/rollout/timeline/timeline.hpp"

namespace zorvane_session {

using SequenceTimeline = zorvane_scene::rollout::SequenceTimeline;

// How a bake was announced: the label and the wall-clock time its
// `sequence_result` carried, kept with the bake so that a studio connecting
// later is sent the same message. A bake stored unannounced (the cycle of a
// bake stream, a scenario sweep) has neither: it is labelled by its
// sequences, "physics" when it has none.
struct BakeNote {
  std::optional<std::string> label;
  std::optional<double> planning_time_ms;
};

}  // namespace zorvane_session
