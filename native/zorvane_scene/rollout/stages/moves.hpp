#pragma once
// Sub-step 1 of the world advance (stages/move_advance.cpp): the robots'
// active moves. Writes the robots part (commands, servo targets, recorded
// path) and the poses part, where the joints the moves write live.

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

// Sub-step 1 (move_advance.cpp), for one robot: its active moves sampled
// into its joints, its world poses following; whether its joints
// changed. `sample` and `owned` are scratch.
bool advance_moves(const RolloutModel& model, const ClockState& clock, RobotsState& robots, PosesState& poses,
                   std::vector<double>& sample, std::vector<DofIndex>& owned, RobotIndex robot);

}  // namespace zorvane_scene::rollout
