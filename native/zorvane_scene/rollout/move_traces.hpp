#pragma once
// What every timed move a step starts leaves behind (stages/motion.cpp), shared by
// the move kinds of their own files.

#include <optional>
#include <string>

#include "zorvane_base/error.hpp"
#include "zorvane_scene/rollout/rollout_error.hpp"
#include "zorvane_scene/rollout/rollout_state.hpp"

namespace zorvane_scene::rollout {

// The traces a timed move leaves once its path is in the robot's baked
// path (or the robot is sampled tick by tick): the planned move, the end
// the step's Done waits for, the robot's span, and the active move itself
// unless there is nothing to play.
void leave_traces(const RolloutModel& model, const ClockState& clock, ProgramsState& programs, RobotRuntime& rt,
                  PlannedMove planned, std::string span_name, std::optional<std::string> group,
                  std::optional<ActiveMove> move);
// A PlanningFailed naming the current step of the program being scanned
// (step 0 "physics" without programs).
Result<void, SeqError> plan_refused(const RolloutModel& model, const ClockState& clock, const ProgramsState& programs,
                                    std::string message);
// A robot already moving keeps its waypoints up to the clock and is sampled
// tick by tick from now on, so that overlapping moves show in its path.
void overlap(RobotRuntime& rt, double clock);

}  // namespace zorvane_scene::rollout
