// Policies in the rollout: a Policy step hands a robot (or one arm) to a
// registered controller, which decides at a fixed rate until it answers
// with no action or its time is up. The run drives the robot through the
// same drive as outside control; its observation is filled and its action
// mapped by the specs the preparation bound.

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "zorvane_base/shown.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/rollout/physics_runtime.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/shared_rules.hpp"
#include "zorvane_scene/seq/validation/program_validation.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::cat;

namespace {

// max(round(1 / (hz × dt)), 1), halves away from zero.
std::uint64_t decision_period(double hz, double dt) {
  // Example: hz = 10 with dt = 0.01 s gives round(1 / 0.1) = 10 ticks per decision; a rate faster
  // than the tick (n < 1), or an infinite or NaN quotient, falls back to one decision every tick.
  const double n = std::round(1.0 / (dt * hz));
  return n >= 1 && std::isfinite(n) ? static_cast<std::uint64_t>(n) : 1;
}

}  // namespace

// The control spec, if any, is bound before the drive starts, so a binding failure leaves the
// robot undriven; the first decision is taken now, the next one `period` ticks later.
Result<void, SeqError> Rollout::fire_policy(const seq::Action::Policy& action, const ResolvedAction::Policy& resolved) {
  const RobotIndex robot = resolved.robot;
  std::optional<std::size_t> group;
  if (resolved.group) group = resolved.group->value();
  const RegisteredPolicy* registered = &policies()[resolved.policy.value()];
  ControlSlot control;
  if (registered->control) {
    if (!registered->kit) return step_error(cat("policy `", action.policy, "`: control specs cannot be read here"));
    auto bound = registered->kit->control(*registered->control, cell(), robot.value(), group);
    if (!bound) return step_error(cat("policy `", action.policy, "`: ", bound.error()));
    control = ControlSlot(std::move(*bound));
  }
  auto joints = start_drive(robot.value(), group, cat("policy ", action.policy), std::nullopt);
  if (!joints) return std::unexpected(std::move(joints.error()));
  Program& program = programs[lane];
  // kInf marks the step as running: finish_policy overwrites this slot with the finishing clock,
  // and run.done_slot remembers its position.
  program.done_times.push_back(kInf);
  PolicyRun run;
  run.program = lane;
  run.step = program.cursor;
  run.robot = robot;
  run.policy = resolved.policy.value();
  run.period = decision_period(action.hz, options().dt);
  run.next_tick = ticks + run.period;
  // The hard stop, checked by pace_policies against the clock with kTimeEps of slack.
  run.end = clock + action.max_duration;
  run.start = clock;
  run.done_slot = program.done_times.size() - 1;
  run.group = joints_group_label(cell(), robot, *joints);
  run.name = action.policy;
  run.control = std::move(control);
  policy_runs.push_back(std::move(run));
  // The run just pushed is the last one, so its index is size() - 1.
  return policy_act(policy_runs.size() - 1);
}

Result<void, SeqError> Rollout::policy_act(std::size_t index) {
  PolicyRun& run = policy_runs[index];
  const RegisteredPolicy& policy = policies()[run.policy];
  const auto failed = [&](const std::string& message) -> Result<void, SeqError> {
    return std::unexpected(SeqError(seq_error::StepFailed{run.step, step_name_in(run.program, run.step),
                                                          cat("policy `", run.name, "`: ", message)}));
  };
  // Without an observation spec the row is empty; otherwise it is zero-filled to the spec's width
  // before fill writes it.
  std::vector<double> obs(policy.observation ? policy.observation->width() : 0, 0.0);
  if (policy.observation) policy.observation->fill(*this, obs);
  const RobotRuntime& rt = robots[run.robot.value()];
  const zorvane_model::RobotModel& model = *cell().robot_at(run.robot).model;
  PolicyInput input;
  input.t = clock;
  input.step = run.acts;
  input.obs = obs;
  input.joints = rt.positions;
  input.tcp = link_pose(cell(), poses, run.robot, model.default_tcp_link());
  input.collisions = driven_collisions;
  if (physics) input.contacts = physics->contacts;
  auto answer = policy.driver->act(input);
  if (!answer) return failed(answer.error());
  // An empty answer ends the run here: finish_policy erases it from policy_runs, so `run` must not
  // be touched after this point.
  if (!*answer) {
    finish_policy(index);
    return {};
  }
  const std::vector<double>& action = **answer;
  // Without a bound control the action goes straight to command_robot as the robot's joint
  // targets.
  if (!run.control) {
    if (auto r = command_robot(run.robot.value(), action); !r) return r;
  } else {
    ControlCommand command;
    auto mapped = run.control->apply(*this, action, command);
    if (!mapped) return failed(mapped.error());
    if (auto r = command_mapped(run.robot, command); !r) return r;
  }
  ++policy_runs[index].acts;
  return {};
}

Result<void, SeqError> Rollout::command_mapped(RobotIndex robot, const ControlCommand& command) {
  // A joint vector goes out as targets; any other command is a TorqueCommand, with gravity
  // compensation passed through.
  if (const auto* targets = std::get_if<std::vector<double>>(&command)) return command_robot(robot.value(), *targets);
  const auto& t = std::get<TorqueCommand>(command);
  return command_torque(robot, t.torques, t.gravity_compensation);
}

void Rollout::finish_policy(std::size_t index) {
  // Moved out before the erase, which shifts every later run down by one index.
  PolicyRun run = std::move(policy_runs[index]);
  policy_runs.erase(policy_runs.begin() + static_cast<std::ptrdiff_t>(index));
  stop_drive(run.robot.value());
  Program& program = programs[run.program];
  // The slot is written only while it still holds kInf, so an end time that is already recorded is
  // kept.
  if (run.done_slot < program.done_times.size() && std::isinf(program.done_times[run.done_slot]))
    program.done_times[run.done_slot] = clock;
  // The move span covers the run from its start to the current clock and is labelled with the
  // sequence, step and joint group.
  robots[run.robot.value()].moves.push_back(
      StepSpan{cat("policy ", run.name), run.start, clock, model().programs[run.program].sequence.name, run.step, run.group});
}

// Each run is first checked against its end time and finished if it has passed; otherwise it
// decides once its tick comes. Example: with period 10 and next_tick 110, tick 110 acts and moves
// next_tick to 120 before the decision is made.
Result<void, SeqError> Rollout::pace_policies() {
  std::size_t i = 0;
  while (i < policy_runs.size()) {
    if (policy_runs[i].end - kTimeEps <= clock) {
      finish_policy(i);
      continue;
    }
    const std::size_t before = policy_runs.size();
    if (ticks >= policy_runs[i].next_tick) {
      policy_runs[i].next_tick += policy_runs[i].period;
      if (auto r = policy_act(i); !r) return r;
    }
    // A run that finished inside its decision left its index to the next.
    if (policy_runs.size() == before) ++i;
  }
  return {};
}

}  // namespace zorvane_scene::rollout
