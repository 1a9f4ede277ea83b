#pragma once
// Sub-step 15 (stages/tracking.cpp): every latched arm follows its part.
// Writes the robots part (recorded path, servo targets) and the poses part
// (the joints); it sets the clock's scanned program to each latch's own so
// that a refusal names the step that took the latch.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_scene/rollout/rollout_error.hpp"
#include "zorvane_scene/rollout/rollout_scratch.hpp"
#include "zorvane_scene/rollout/rollout_state.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::Result;
using zorvane_model::DofIndex;

// Sub-step 15 (tracking.cpp): every latched arm follows its part; whether
// a robot's joints changed. The scan's program (`clock.lane`) is set to
// each latch's for its refusal.
Result<bool, SeqError> follow_tracked_parts(const RolloutModel& model, const ProgramsState& programs, ClockState& clock,
                                            RobotsState& robots, PosesState& poses, TrackingScratch& scratch);

}  // namespace zorvane_scene::rollout
