#pragma once
// Sub-step 6 (devices/vehicle.cpp): the vehicle moves applied. A vehicle
// carries its load and its riders, so the stage writes the equipment part
// (the vehicle), the poses part (bodies, loads and riders' bases), the
// recording part (their tracks) and the robots part (the riders' mounts).

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_scene/rollout/rollout_scratch.hpp"
#include "zorvane_scene/rollout/rollout_state.hpp"

namespace zorvane_physics {
class PhysicsBackend;
}

namespace zorvane_scene::rollout {

using zorvane_base::Result;
using zorvane_model::DofIndex;

// Sub-step 6 (devices/vehicle.cpp): the tick's vehicle moves applied in order —
// the tray loads decided first, then each vehicle's track, its body and
// load, the robots mounted on it and their wheels — and the objects on the
// riding walkers' bodies re-placed. Under physics a dynamic part resting in
// the tray when the vehicle sets off is tray load too: the engine hands it
// over until the vehicle stops (physics_board_tray), so it arrives where
// the kinematic bake puts it; one loose in the tray at the start rides by
// contact, and is reported (the recording's tray slips) if it leaves the
// tray while the vehicle drives.
void advance_vehicle_moves(const RolloutModel& model, const ClockState& clock, PhysicsState& physics,
                           zorvane_physics::PhysicsBackend* engine, RobotsState& robots, RecordingState& recording,
                           PosesState& poses, RolloutScratch& scratch);

// Re-places the objects carried on a walking robot's body.
void place_carried(const RolloutModel& model, const RobotsState& robots, PosesState& poses, RobotIndex robot);

// Makes the obstacles (each listed once) ride on the robot's gait body
// link from now on (walking robots only).
void carry_on_body(const RolloutModel& model, const ClockState& clock, const PosesState& poses, RobotsState& robots,
                   RecordingState& recording, RobotIndex robot, std::span<const ObstacleIndex> riders);

// The vehicle the robot rides while it still has legs left to drive.
const std::string* travelling_vehicle(const RolloutModel& model, const EquipmentState& equipment,
                                      const RobotRuntime& rt);

}  // namespace zorvane_scene::rollout
