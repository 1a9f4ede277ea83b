#pragma once
// The clock stage (stages/clock.cpp): one tick on, the settling of a
// finished cell, and whether the bake ticks on. Writes the clock part only.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_scene/rollout/rollout_state.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::Result;
using zorvane_model::DofIndex;

// The clock (clock.cpp). One tick on: the clock is dt × ticks; false once
// it passes the bake's limit before the programs finished.
bool advance_clock(const RolloutModel& model, ClockState& clock);

// While the finished cell settles: since when it has been at rest.
void note_rest(ClockState& clock, bool at_rest);

// The settling starts once every program has finished.
void note_finished(const ProgramsState& programs, ClockState& clock);

// Whether the bake ticks on: a program has not finished, an idle rollout
// has time left, or a lowered physics world (`lowered`) is still settling.
bool bake_running(const RolloutModel& model, const ClockState& clock, const ProgramsState& programs, bool lowered);

}  // namespace zorvane_scene::rollout
