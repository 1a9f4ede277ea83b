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
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/rollout_scratch.hpp"
#include "zorvane_scene/rollout/stages/control.hpp"
#include "zorvane_scene/rollout/stages/physics.hpp"
#include "zorvane_scene/rollout/stages/program_scan.hpp"
#include "zorvane_scene/rollout/shared_rules.hpp"
#include "zorvane_scene/seq/validation/program_validation.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::cat;

namespace {

// max(round(1 / (hz × dt)), 1), halves away from zero.
std::uint64_t decision_period(double hz, double dt) {
  // For hz = 10 and dt = 0.01 the product is 0.1, so n rounds to 10 ticks per decision. For hz =
  // 300 the quotient 1/3 rounds to 0, and the guard below raises it to 1. A zero rate or step
  // gives an infinite n, a negative one a negative n, and a NaN fails the comparison; all of these
  // fall back to 1.
  const double n = std::round(1.0 / (dt * hz));
  return n >= 1 && std::isfinite(n) ? static_cast<std::uint64_t>(n) : 1;
}

}  // namespace

// Binds the optional control spec, starts the drive, reserves a done slot and records a PolicyRun,
// then asks for the first decision at once. The first action therefore applies on the firing tick,
// and later ones come from pace_policies.
Result<void, SeqError> fire_policy(const RolloutModel& model, RolloutState& state,
                                   zorvane_physics::PhysicsBackend* engine, const WarmQuery* query,
                                   const seq::Action::Policy& action,
                                   const ResolvedAction::Policy& resolved) {
  const Scene& cell = *model.cell;
  const std::size_t lane = state.clock.lane;
  auto step_error = [&](std::string message) -> Result<void, SeqError> {
    return std::unexpected(step_failed(model, state.clock, state.programs, std::move(message)));
  };
  const RobotIndex robot = resolved.robot;
  std::optional<std::size_t> group;
  if (resolved.group) group = resolved.group->value();
  const RegisteredPolicy* registered = &model.policies[resolved.policy.value()];
  ControlSlot control;
  // Binding needs the registered kit, so a control spec without one fails the step before any
  // drive is started.
  if (registered->control) {
    if (!registered->kit) return step_error(cat("policy `", action.policy, "`: control specs cannot be read here"));
    auto bound = registered->kit->control(*registered->control, cell, robot.value(), group);
    if (!bound) return step_error(cat("policy `", action.policy, "`: ", bound.error()));
    control = ControlSlot(std::move(*bound));
  }
  // The drive starts before the run is recorded, so a failed start leaves no run and no done slot
  // behind.
  auto joints = start_drive(model, state.clock, state.programs, state.poses, state.robots, state.physics, engine,
                            robot.value(), group, cat("policy ", action.policy), std::nullopt);
  if (!joints) return std::unexpected(std::move(joints.error()));
  Program& program = state.programs.runs[lane];
  // An infinite done time keeps the step's Done condition false until finish_policy writes the
  // finishing time into this slot.
  program.done_times.push_back(kInf);
  PolicyRun run;
  run.program = lane;
  run.step = program.cursor;
  run.robot = robot;
  run.policy = resolved.policy.value();
  run.period = decision_period(action.hz, model.options.dt);
  // The first decision happens below on this tick, so the next one is one period later: ticks 40
  // and period 10 give next_tick 50. The end is an absolute time on the clock.
  run.next_tick = state.clock.ticks + run.period;
  run.end = state.clock.now + action.max_duration;
  run.start = state.clock.now;
  // This is kept as an index because done_times can change; finish_policy checks that the index is
  // still in range and its slot still infinite before filling it.
  run.done_slot = program.done_times.size() - 1;
  run.group = Rollout::joints_group_label(cell, robot, *joints);
  run.name = action.policy;
  run.control = std::move(control);
  state.robots.policy_runs.push_back(std::move(run));
  // The run is pushed before it acts and sits last in the list. policy_act may finish and erase
  // it, in which case the index no longer names it.
  return policy_act(model, state, engine, query, state.robots.policy_runs.size() - 1);
}

Result<void, SeqError> policy_act(const RolloutModel& model, RolloutState& state,
                                  zorvane_physics::PhysicsBackend* engine, const WarmQuery* query,
                                  std::size_t index) {
  const Scene& cell = *model.cell;
  // This reference into policy_runs holds only until finish_policy erases the entry, which is why
  // the no-action path returns straight after finishing.
  PolicyRun& run = state.robots.policy_runs[index];
  const RegisteredPolicy& policy = model.policies[run.policy];
  const auto failed = [&](const std::string& message) -> Result<void, SeqError> {
    return std::unexpected(SeqError(seq_error::StepFailed{run.step, step_name_in(model, state.programs, run.program, run.step),
                                                          cat("policy `", run.name, "`: ", message)}));
  };
  const PolicyWorld world{model, state, engine, query};
  // Without an observation spec the observation is empty; with one it is zero-filled to the spec's
  // width before fill writes it.
  std::vector<double> obs(policy.observation ? policy.observation->width() : 0, 0.0);
  if (policy.observation) policy.observation->fill(world, obs);
  const zorvane_model::RobotModel& robot_model = *cell.robot_at(run.robot).model;
  PolicyInput input;
  input.t = state.clock.now;
  input.step = run.acts;
  const std::vector<double>& q = joints_of(state.poses, run.robot);
  // The width is what the action must have: the bound control spec's width, or else the robot's
  // joint count.
  input.width = run.control ? run.control->width() : q.size();
  input.obs = obs;
  input.joints = q;
  input.tcp = link_pose(cell, state.poses.world, run.robot, robot_model.default_tcp_link());
  input.collisions = state.robots.driven_collisions;
  if (state.physics.world) input.contacts = state.physics.world->contacts;
  // The answer carries an error, no action (the run ends), or an action vector.
  auto answer = policy.driver->act(input);
  if (!answer) return failed(answer.error());
  if (!*answer) {
    // This stops the drive, erases the run and fills its done slot, so nothing below may touch the
    // run.
    finish_policy(model, state.clock, state.programs, state.robots, index);
    return {};
  }
  const std::vector<double>& action = **answer;
  if (!run.control) {
    // Without a control spec the action is used directly as joint targets.
    if (auto r = command_robot(model, state.clock, state.programs, state.robots, run.robot.value(), action); !r) return r;
  } else {
    ControlCommand command;
    // The control spec maps the action into either joint targets or a TorqueCommand inside
    // command.
    auto mapped = run.control->apply(world, action, command);
    if (!mapped) return failed(mapped.error());
    if (auto r = command_mapped(model, state.clock, state.programs, state.robots, run.robot, command); !r) return r;
  }
  // Only applied decisions are counted; a failing command or an empty answer returns before this
  // line.
  ++state.robots.policy_runs[index].acts;
  return {};
}

Result<void, SeqError> command_mapped(const RolloutModel& model, const ClockState& clock, const ProgramsState& programs,
                                      RobotsState& robots, RobotIndex robot, const ControlCommand& command) {
  // Joint targets go through the same path as an unmapped action; the other alternative is handled
  // as torques with the spec's gravity compensation flag.
  if (const auto* targets = std::get_if<std::vector<double>>(&command)) {
    return command_robot(model, clock, programs, robots, robot.value(), *targets);
  }
  const auto& t = std::get<TorqueCommand>(command);
  return command_torque(model, clock, programs, robots, robot, t.torques, t.gravity_compensation);
}

void finish_policy(const RolloutModel& model, const ClockState& clock, ProgramsState& programs, RobotsState& robots,
                   std::size_t index) {
  std::vector<PolicyRun>& policy_runs = robots.policy_runs;
  // The run is moved out before erasing so its fields survive. Every later run shifts down one
  // index, which pace_policies relies on.
  PolicyRun run = std::move(policy_runs[index]);
  policy_runs.erase(policy_runs.begin() + static_cast<std::ptrdiff_t>(index));
  stop_drive(model, robots, run.robot.value());
  Program& program = programs.runs[run.program];
  // The slot is filled only if it is still in range and still infinite.
  if (run.done_slot < program.done_times.size() && std::isinf(program.done_times[run.done_slot]))
    program.done_times[run.done_slot] = clock.now;
  // The run is recorded as a move span on the robot's timeline, from its start to now, with its
  // sequence, step and joint group label.
  robots.runtimes[run.robot.value()].moves.push_back(StepSpan{cat("policy ", run.name), run.start, clock.now,
                                                            model.programs[run.program].sequence.name, run.step,
                                                            run.group});
}

// On each tick this walks the runs in order. It ends those whose time is up, and lets each run
// whose tick has come make one decision.
Result<void, SeqError> pace_policies(const RolloutModel& model, RolloutState& state,
                                     zorvane_physics::PhysicsBackend* engine, const WarmQuery* query) {
  std::vector<PolicyRun>& policy_runs = state.robots.policy_runs;
  std::size_t i = 0;
  while (i < policy_runs.size()) {
    // kTimeEps lets a run end on the tick where now lands within rounding of end, rather than one
    // tick late.
    if (policy_runs[i].end - kTimeEps <= state.clock.now) {
      finish_policy(model, state.clock, state.programs, state.robots, i);
      // The erased run's place now holds the next run, so i stays where it is.
      continue;
    }
    const std::size_t before = policy_runs.size();
    if (state.clock.ticks >= policy_runs[i].next_tick) {
      // next_tick advances from its own value rather than from the current tick, keeping decisions
      // on a fixed grid: 50 becomes 60, then 70.
      policy_runs[i].next_tick += policy_runs[i].period;
      if (auto r = policy_act(model, state, engine, query, i); !r) return r;
    }
    // A run that finished inside its decision left its index to the next.
    if (policy_runs.size() == before) ++i;
  }
  return {};
}

// ---- The rollout's own ------------------------------------------------------------

PolicyWorld::PolicyWorld(const RolloutModel& model, const RolloutState& state, zorvane_physics::PhysicsBackend* engine,
                         const WarmQuery* query)
    : model(model), state(state), engine(engine), query(query) {}

// Builds a world over a whole Rollout from its model, state, engine and scratch query.
PolicyWorld::PolicyWorld(const Rollout& rollout)
    : PolicyWorld(rollout.model(), rollout.state, rollout.engine.get(), &rollout.m_scratch.query) {}

// The Rollout members forward to the free functions with the rollout's own model, state, engine
// and scratch query.
Result<void, SeqError> Rollout::policy_act(std::size_t index) {
  return rollout::policy_act(model(), state, engine.get(), &m_scratch.query, index);
}

Result<void, SeqError> Rollout::command_mapped(RobotIndex robot, const ControlCommand& command) {
  return rollout::command_mapped(model(), state.clock, state.programs, state.robots, robot, command);
}

void Rollout::finish_policy(std::size_t index) { rollout::finish_policy(model(), state.clock, state.programs,
                                                                        state.robots, index); }

Result<void, SeqError> Rollout::pace_policies() {
  return rollout::pace_policies(model(), state, engine.get(), &m_scratch.query);
}

}  // namespace zorvane_scene::rollout
