#pragma once
// The robots' collision checks (stages/collisions.cpp, stages/crouch.cpp),
// over the warm query at the world poses. They write no part, but for the
// driven robots' contacts, which the robots part keeps for the RL
// observation and the vector report.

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

namespace zorvane_scene {
class SceneQuery;
}

namespace zorvane_scene::rollout {

using zorvane_base::Result;
using zorvane_model::DofIndex;

// Sub-steps 17–19 (crouch.cpp, collisions.cpp), over the bake's warm
// query at the world poses: 17, the crouches queued this tick against the
// obstacles (the queue emptied); 18, robots against robots, skipped while
// none can have reached another since the last clean answer (`memo`) —
// the rollout's member of that name takes its shortcut first;
// 19, the arms of one robot against each other.
Result<void, SeqError> check_crouch_collisions(const RolloutModel& model, const ClockState& clock,
                                               const RobotsState& robots, const PhysicsState& physics,
                                               const PosesState& poses, SceneQuery& query, RolloutScratch& scratch);

Result<void, SeqError> check_robot_collisions(const RolloutModel& model, const ClockState& clock,
                                              const PosesState& poses, SceneQuery& query, CrossCheckMemo& memo);

Result<void, SeqError> check_arm_collisions(const RolloutModel& model, const ClockState& clock, const PosesState& poses,
                                            SceneQuery& query, RobotIndex robot);

// After the world advance, while a robot is under an outside drive: the
// pairs the driven robots (or what they carry) touch this tick; the warm
// query is built only then (collisions.cpp).
void check_driven_collisions(const RolloutModel& model, const PosesState& poses, RobotsState& robots, WarmQuery& query);

// The robot's link poses as the warm query's last check posed them, while
// its joints and base are unchanged since; else none (collisions.cpp).
std::optional<std::span<const Pose>> posed_links(const PosesState& poses, const WarmQuery& query, RobotIndex robot);

}  // namespace zorvane_scene::rollout
