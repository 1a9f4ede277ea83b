#pragma once
// The program scan (stages/program_scan.cpp), one program at a time: lane
// levels and writes, scan images, conditions, transitions and step entry.
// Writes the programs part; take_transition also writes the robots part,
// because every robot's path takes a rest waypoint at a transition (so no
// recorded path interpolates across a step boundary).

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
#include "zorvane_scene/rollout/rollout_state.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::Result;
using zorvane_model::DofIndex;

// The program scan (program_scan.cpp), for one program at a time.
bool lane_level(const ProgramsState& programs, std::size_t lane);

// The one way lanes are written: forced lanes are left alone; a change is
// appended only when the level differs (or, on a lane without changes,
// when it is high).
void set_lane(ProgramsState& programs, std::size_t lane, bool level, double t);

// Keeps every lane's level as the program's image of this scan.
void close_scan(ProgramsState& programs, std::size_t program);

// "{step}" or "{sequence}/{step}" when several programs run; empty past
// the last flat step.
std::string step_name_in(const RolloutModel& model, const ProgramsState& programs, std::size_t program,
                         std::size_t step);

// Whether a device has done what it was told: it is in position, and a
// vehicle's walkers have every foot down.
bool device_done(const ClockState& clock, const RobotsState& robots, const EquipmentState& equipment,
                 DeviceIndex device);

// Whether the condition holds for the program at the clock.
bool condition_holds(const ClockState& clock, const ProgramsState& programs, const RobotsState& robots,
                     const EquipmentState& equipment, std::size_t program, const ResolvedCondition& condition);

// The first transition of the program's current step whose condition
// holds; none once the program has finished.
std::optional<std::size_t> ready_transition(const RolloutModel& model, const ClockState& clock,
                                            const ProgramsState& programs, const RobotsState& robots,
                                            const EquipmentState& equipment, std::size_t program);

// Takes that transition: the branch it resolves, the step's span ended,
// every robot's rest waypoint at the clock, the program's cursor moved.
void take_transition(const RolloutModel& model, const ClockState& clock, const PosesState& poses,
                     ProgramsState& programs, RobotsState& robots, std::size_t program, std::size_t transition);

// Enters the program's current step: its entry time, its empty done list
// and its span. Its actions are fired after.
void open_step(const RolloutModel& model, const ClockState& clock, ProgramsState& programs, std::size_t program);

// Whether any step of any program acts on the robot.
bool program_drives(const RolloutModel& model, RobotIndex robot);

// A message as a StepFailed naming the current step of the program being
// scanned (step 0 "physics" without programs).
SeqError step_failed(const RolloutModel& model, const ClockState& clock, const ProgramsState& programs,
                     std::string message);

}  // namespace zorvane_scene::rollout
