#pragma once
// The collision checks of moving equipment (devices/vehicle.cpp for the
// vehicles and riders, stages/equipment_advance.cpp for the sweeps),
// asked of the warm query at the world poses; they write no part (the first
// hit ends the bake).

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

// The collision checks of moving equipment,
// asked of the rollout's warm query over the world poses; the first hit
// ends the bake. Sub-step 7: the moved vehicles' bodies and loads against
// the obstacles, then the robots that do not ride them; 16: the robots
// riding a moved vehicle against the obstacles; 20: what linear axes and
// lifts moved against the robots.
Result<void, SeqError> check_vehicle_moves(const RolloutModel& model, const ClockState& clock, const RobotsState& robots,
                                           const PhysicsState& physics, const PosesState& poses, SceneQuery& query,
                                           RolloutScratch& scratch);

Result<void, SeqError> check_riders(const RolloutModel& model, const ClockState& clock, const RobotsState& robots,
                                    const PhysicsState& physics, const PosesState& poses, SceneQuery& query,
                                    RolloutScratch& scratch);

Result<void, SeqError> check_device_collisions(const RolloutModel& model, const ClockState& clock,
                                               const PosesState& poses, SceneQuery& query, RolloutScratch& scratch);

}  // namespace zorvane_scene::rollout
