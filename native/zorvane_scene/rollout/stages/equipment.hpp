#pragma once
// The devices (stages/equipment_advance.cpp, devices/*.cpp): device
// commands, sub-steps 2–11 of the world advance and the object tracks they
// record. Writes the equipment part; the devices also move obstacles (the
// poses part), record where they went (the recording part) and write their
// own lanes (the programs part, through set_lane), all from one gathered
// equipment tick so that every device sees the world as the tick found it.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_scene/records/seq/program.hpp"
#include "zorvane_scene/rollout/rollout_error.hpp"
#include "zorvane_scene/rollout/rollout_scratch.hpp"
#include "zorvane_scene/rollout/rollout_state.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::Result;
using zorvane_model::DofIndex;

// Sub-steps 2–11 (equipment_advance.cpp, devices/*.cpp), those over the
// parts: 2, every device's motion against the world as the tick found it,
// gathered in the equipment tick (a dispatched vehicle spends the tick's
// time on its legs: drive_vehicle); 3, the lanes it wrote; 4, the obstacle
// moves applied and recorded; 5, the vehicles on moving lifts go with the
// ride; 9, objects that stopped hold where they are; 10, sinks return what
// they caught to their sources; 11, running sources feed their next
// carrier.
void move_devices(const RolloutModel& model, const ClockState& clock, const PhysicsState& physics,
                  const PosesState& poses, EquipmentState& equipment, RolloutScratch& scratch);

void drive_vehicle(const RolloutModel& model, const ClockState& clock, EquipmentState& equipment,
                   RolloutScratch& scratch, std::size_t device);

void write_device_lanes(const ClockState& clock, ProgramsState& programs, const RolloutScratch& scratch);

// After sub-step 2 (devices/conveyor.cpp): each conveyor's belt velocity
// of the tick joins its belt track when it differs from the last one.
void record_belts(const RolloutModel& model, const ClockState& clock, const EquipmentState& equipment,
                  RecordingState& recording);

void advance_obstacle_moves(const RolloutModel& model, const ClockState& clock, RecordingState& recording,
                            PosesState& poses, RolloutScratch& scratch);

void ride_lifts(const RolloutModel& model, const ClockState& clock, EquipmentState& equipment, RolloutScratch& scratch);

void hold_stopped_objects(const RolloutModel& model, const ClockState& clock, const PosesState& poses,
                          RecordingState& recording, RolloutScratch& scratch);

void advance_sink_returns(const RolloutModel& model, const ClockState& clock, EquipmentState& equipment,
                          RecordingState& recording, PosesState& poses, RolloutScratch& scratch);

void advance_sources(const RolloutModel& model, const ClockState& clock, ProgramsState& programs,
                     EquipmentState& equipment, RecordingState& recording, PosesState& poses);

// The obstacle's object track, found through RecordingState::track_of or
// made (a new one starts with a Hold of `pose` over [0, t] when t > 0).
ObjectTrack& obstacle_track(const RolloutModel& model, RecordingState& recording, ObstacleIndex obstacle,
                            const Pose& pose, double t);

// Puts the obstacle at `pose` at once, recorded as a Hidden or Hold span
// at the clock.
void teleport_object(const RolloutModel& model, const ClockState& clock, RecordingState& recording,
                     PosesState& poses, ObstacleIndex obstacle, const Pose& pose, bool hidden);

// Device commands (equipment_advance.cpp, each kind in devices/*.cpp): a
// Device action checked against its
// device, then its runtime and lanes changed; a refused command leaves the
// device as it was. The vehicle a goto sent off, whose riders then take
// its route over (fire_action hands it to hand_over_route); none otherwise.
Result<std::optional<DeviceIndex>, SeqError> command_device(const RolloutModel& model, const ClockState& clock,
                                                            const RobotsState& robots, const PhysicsState& physics,
                                                            const PosesState& poses, ProgramsState& programs,
                                                            EquipmentState& equipment, const seq::Action::Device& action,
                                                            const ResolvedAction::Device& resolved);

// Boards a lift: the vehicles standing in its capture zone with their
// loads, and the loose obstacles in it. A refusal (a device that is not a
// lift among them) changes nothing.
Result<void, LiftError> capture_lift(const RolloutModel& model, const PhysicsState& physics, const PosesState& poses,
                                     EquipmentState& equipment, DeviceIndex lift);

}  // namespace zorvane_scene::rollout
