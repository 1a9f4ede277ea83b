#pragma once
// Outside control and policies (stages/control.cpp):
// drives of live rollouts and the policy runs the scan loop paces. Refusals
// name the step of the program being scanned. A drive writes the robots
// part (and, for a dynamic robot back under its servos, the physics part);
// a policy run observes the whole state and drives its robot, so it takes
// the state whole.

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

namespace zorvane_physics {
class PhysicsBackend;
}

namespace zorvane_scene::rollout {

using zorvane_base::Result;
using zorvane_model::DofIndex;

// Puts the robot's joints (the group's, or all) under a new drive labelled
// `label`; returns the driven joints. A dynamic robot that raw torques drove
// goes back under its servos in the engine (none for a kinematic bake)
// (control.cpp).
Result<std::vector<DofIndex>, SeqError> start_drive(const RolloutModel& model, const ClockState& clock,
                                                    const ProgramsState& programs, const PosesState& poses,
                                                    RobotsState& robots, PhysicsState& physics,
                                                    zorvane_physics::PhysicsBackend* engine, std::size_t robot,
                                                    std::optional<std::size_t> group, std::string label,
                                                    std::optional<double> max_velocity);

// Releases the robot's drives: all of them, or with a group only those
// that drive a joint of that group (control.cpp).
void stop_drive(const RolloutModel& model, RobotsState& robots, std::size_t robot,
                std::optional<std::size_t> group = std::nullopt);

// Sets drive targets from a full joint vector (control.cpp).
Result<void, SeqError> command_robot(const RolloutModel& model, const ClockState& clock, const ProgramsState& programs,
                                     RobotsState& robots, std::size_t robot, std::span<const double> targets);

// The text of an error met by a call from outside the programs (a live
// rollout's drive, command or act, a vectorised rollout's commands). The
// rollout's checks name the step its program stands in, which issued no
// such call: a StepFailed error tells its message alone, any other error
// its whole text (control.cpp).
std::string outside_message(const SeqError& error);

// The policies stage (control.cpp), over the whole state: a policy observes
// the world and drives its robot. The world it observes is the model, the
// state, the engine, the warm query and `view`, the cell at the poses.
// `fire_policy` starts a run at a Policy step and takes its first
// decision; `pace_policies` takes the decisions due at this tick and ends
// the runs whose time is up; `policy_act` is one decision of a run;
// `finish_policy` ends a run (its drives released, its Done entry and step
// span written); `command_mapped` hands a control's command to the drive.
Result<void, SeqError> fire_policy(const RolloutModel& model, RolloutState& state,
                                   zorvane_physics::PhysicsBackend* engine, const WarmQuery* query,
                                   const seq::Action::Policy& action,
                                   const ResolvedAction::Policy& resolved);

Result<void, SeqError> pace_policies(const RolloutModel& model, RolloutState& state,
                                     zorvane_physics::PhysicsBackend* engine, const WarmQuery* query);

Result<void, SeqError> policy_act(const RolloutModel& model, RolloutState& state,
                                  zorvane_physics::PhysicsBackend* engine, const WarmQuery* query,
                                  std::size_t index);

void finish_policy(const RolloutModel& model, const ClockState& clock, ProgramsState& programs, RobotsState& robots,
                   std::size_t index);

Result<void, SeqError> command_mapped(const RolloutModel& model, const ClockState& clock, const ProgramsState& programs,
                                      RobotsState& robots, RobotIndex robot, const ControlCommand& command);

}  // namespace zorvane_scene::rollout
