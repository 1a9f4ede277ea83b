// Outside control and policies. A drive puts a robot's joints (an arm's, or
// all) under targets set from outside between ticks: live rollouts, the
// vectorised rollouts, the studio's streaming bake and policy runs use it.
// A robot may carry several drives at once when they own different joints
// (the two arms of a dual-arm robot): a command reaches every drive for the
// joints it owns, and a drive can be released by the arm it drives without
// ending the others.
//
// A Policy step hands a robot (or one arm) to a registered controller,
// which decides at a fixed rate until it answers with no action or its time
// is up. The run drives the robot through the same drive as outside
// control; its observation is filled and its action mapped by the specs the
// preparation bound.

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <utility>
#include <vector>

#include "zorvane_base/shown.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/rollout/action_resolution.hpp"
#include "zorvane_scene/rollout/physics_runtime.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/rollout_scratch.hpp"
#include "zorvane_scene/rollout/shared_rules.hpp"
#include "zorvane_scene/rollout/stages/control.hpp"
#include "zorvane_scene/rollout/stages/physics.hpp"
#include "zorvane_scene/rollout/stages/program_scan.hpp"
#include "zorvane_scene/seq/validation/program_validation.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::cat;

namespace {

// max(round(1 / (hz × dt)), 1), halves away from zero.
std::uint64_t decision_period(double hz, double dt) {
  // Rounds to the nearest whole tick count, as in dt = 0.01 and hz = 30: 1 / 0.3 = 3.33, so the
  // policy decides every 3 ticks. At hz = 1000 the result rounds to 0 and falls back to 1. A zero
  // hz gives an infinite n, which passes the n >= 1 test but fails isfinite, so it also falls back
  // to 1; a negative or NaN n fails the first test.
  const double n = std::round(1.0 / (dt * hz));
  return n >= 1 && std::isfinite(n) ? static_cast<std::uint64_t>(n) : 1;
}


// Used as the predicate for erasing drives in stop_drive and for the "is this robot driven" test
// in command_robot.
bool is_drive(const ActiveMove& m) { return std::holds_alternative<DriveMove>(m.kind); }

// A linear search, used for overlap tests between joint lists.
bool owns(std::span<const DofIndex> joints,
          DofIndex j) { return std::find(joints.begin(), joints.end(), j) != joints.end(); }

// Takes every engine joint of the robot that runs under raw torque out of
// torque mode and hands it its servo's stiffness, damping and force cap
// again; whether any joint returned.
bool servos_return(PhysicsRuntime& rt, zorvane_physics::PhysicsBackend& engine, RobotIndex robot) {
  bool any = false;
  // The servo's position k doubles as the engine joint index in the calls below.
  for (std::size_t k = 0; k < rt.servos.size(); ++k) {
    ServoDrive& s = rt.servos[k];
    if (s.robot != robot || !s.torque_mode) continue;
    engine.set_joint_torque(k, std::nullopt);
    // The engine took this motor when the world was built; it cannot refuse
    // it now.
    (void)engine.set_joint_motor(k, s.motor);
    // With the flag cleared, a second call for the same robot finds nothing to return and answers
    // false.
    s.torque_mode = false;
    any = true;
  }
  return any;
}

}  // namespace

// ---- Drives -------------------------------------------------------------------

Result<std::vector<DofIndex>, SeqError> start_drive(const RolloutModel& rollout_model, const ClockState& clock_state,
                                                    const ProgramsState& programs, const PosesState& poses,
                                                    RobotsState& robot_state, PhysicsState& physics_state,
                                                    zorvane_physics::PhysicsBackend* engine, std::size_t robot,
                                                    std::optional<std::size_t> group, std::string label,
                                                    std::optional<double> max_velocity) {
  std::vector<RobotRuntime>& robots = robot_state.runtimes;
  std::optional<PhysicsRuntime>& physics = physics_state.world;
  const Scene& cell = *rollout_model.cell;
  const RolloutOptions& options = rollout_model.options;
  const double clock = clock_state.now;
  auto live_err = [&](std::string message) {
    return step_failed(rollout_model, clock_state, programs, std::move(message));
  };
  // Checked before RobotIndex is built, because robot_at and the runtimes are indexed by it
  // unchecked below.
  if (robot >= robots.size()) return std::unexpected(live_err(cat("no robot at index ", robot)));
  const RobotIndex index(robot);
  const zorvane_model::RobotModel& model = *cell.robot_at(index).model;
  // The robot as the cell names it (and as callers choose it), not its model.
  const std::string& name = cell.robot_at(index).name;
  // groups() is the declared list, or the derived one when none is declared.
  if (group && *group >= model.groups().size()) {
    return std::unexpected(live_err(cat("robot `", name, "` has no group ", *group)));
  }
  std::vector<DofIndex> joints = cell.group_joints(index, group);
  // The claim runs before the gait test and before any write start_drive makes itself; its error
  // is passed on unchanged.
  if (auto r = claim_joints(rollout_model, clock_state, programs, robot_state, index, joints, label); !r) {
    return std::unexpected(std::move(r.error()));
  }
  RobotRuntime& rt = robots[robot];
  // A walking robot's legs belong to its gait.
  if (rt.mount && rt.mount->gait && rt.mount->plan) {
    std::vector<DofIndex> owned;
    rt.mount->plan->owned_at(*rt.mount->gait, clock, owned);
    const bool shared = std::any_of(joints.begin(), joints.end(), [&](DofIndex j) { return owns(owned, j); });
    if (shared) {
      return std::unexpected(
          live_err(cat("robot `", name, "` is walking: its legs are the gait's until device_done")));
    }
  }

  const std::vector<double>& q = joints_of(poses, index);
  // The rate vector covers every joint of the robot; joints outside this drive keep kInf.
  std::vector<double> rate(q.size(), kInf);
  const bool capped = max_velocity && std::isfinite(*max_velocity) && *max_velocity > 0;
  for (DofIndex d : joints) {
    const std::size_t j = d.value();
    const auto& limits = model.joints[model.actuated[j].value()].limits;
    // A joint takes its model velocity limit only when it is finite and positive. With a limit of
    // 2.0 and max_velocity 1.5 the rate is 1.5; with max_velocity 0 or infinite the cap is ignored
    // and 2.0 stays; with neither, the rate stays kInf.
    if (limits && std::isfinite(limits->velocity) && limits->velocity > 0) rate[j] = limits->velocity;
    if (capped) rate[j] = std::min(rate[j], *max_velocity);
  }
  // A robot that raw torques drove goes back under its position servos, and
  // they hold it where it stands now rather than where it was last
  // commanded before the torques took over.
  const bool powered = !options.physics || options.physics->powered.value_or(true);
  // Because of short-circuiting, servos_return runs only for a dynamic, powered robot with a live
  // world and engine. It answers true only if at least one joint actually left torque mode.
  if (rt.dynamic && powered && physics && engine && servos_return(*physics, *engine, index)) {
    // Every commanded, previous and servo target is reset to the measured joints, and each servo's
    // previous value matches its new target. This way the returning servos see no jump, and the
    // drive created below starts from this pose.
    rt.commanded = q;
    rt.previous = q;
    rt.servo_target = q;
    for (ServoDrive& s : physics->servos) {
      if (s.robot != index) continue;
      s.target = model.joint_value(s.joint, q);
      s.previous = s.target;
      // Any trim built up before the torques took over is dropped with it.
      s.trim = 0;
    }
  }

  rt.truncate_after(clock);
  rt.driven = true;
  // The drive's target starts at rt.commanded: the pose just measured if servos returned above,
  // otherwise the last commanded pose. The label is moved only here, after claim_joints has read
  // it.
  rt.active.push_back(ActiveMove{joints, std::move(label), DriveMove{rt.commanded, std::move(rate)}});
  return joints;
}

void stop_drive(const RolloutModel& model, RobotsState& robots, std::size_t robot, std::optional<std::size_t> group) {
  // Cleared first, so even a call with a bad robot index or group empties the driven contacts.
  robots.driven_collisions.clear();
  if (robot >= robots.runtimes.size()) return;
  RobotRuntime& rt = robots.runtimes[robot];
  const RobotIndex index(robot);
  const Scene& cell = *model.cell;
  std::vector<DofIndex> released;
  if (group) {
    // An unknown group returns silently, leaving every drive in place.
    if (*group >= cell.robot_at(index).model->groups().size()) return;
    const std::vector<DofIndex> arm = cell.group_joints(index, group);
    std::erase_if(rt.active, [&](const ActiveMove& m) {
      // Any drive sharing even one joint with the arm is released whole. Its torques and gravity
      // compensation are then cleared for all its joints, which may reach beyond the arm.
      const bool hit = is_drive(m) && std::any_of(m.joints.begin(), m.joints.end(),
                                                  [&](DofIndex j) { return owns(arm, j); });
      if (hit) released.insert(released.end(), m.joints.begin(), m.joints.end());
      return hit;
    });
    for (DofIndex d : released) {
      rt.torques[d.value()].reset();
      rt.gravity_comp[d.value()] = false;
    }
  } else {
    std::erase_if(rt.active, is_drive);
    std::fill(rt.torques.begin(), rt.torques.end(), std::nullopt);
    std::fill(rt.gravity_comp.begin(), rt.gravity_comp.end(), false);
  }
  // A dynamic robot stays driven after its drives go, and so does a robot with other active moves.
  if (rt.active.empty() && !rt.dynamic) rt.driven = false;
}

Result<void, SeqError> command_robot(const RolloutModel& rollout_model, const ClockState& clock,
                                     const ProgramsState& programs, RobotsState& robots, std::size_t robot,
                                     std::span<const double> targets) {
  auto live_err = [&](std::string message) { return step_failed(rollout_model, clock, programs, std::move(message)); };
  if (robot >= robots.runtimes.size()) return std::unexpected(live_err(cat("no robot at index ", robot)));
  RobotRuntime& rt = robots.runtimes[robot];
  const SceneRobot& scene_robot = rollout_model.cell->robot_at(RobotIndex(robot));
  const zorvane_model::RobotModel& model = *scene_robot.model;
  // Targets always cover every joint of the robot, not only the driven ones. All three checks come
  // before any write, so a rejected command leaves no target changed.
  if (targets.size() != rt.commanded.size()) {
    return std::unexpected(
        live_err(cat("robot `", scene_robot.name, "` has ", rt.commanded.size(), " joints, got ", targets.size(),
                     " targets")));
  }
  for (double v : targets) {
    if (!std::isfinite(v)) return std::unexpected(live_err(cat("joint target ", fmt_num(v), " is not finite")));
  }
  if (std::none_of(rt.active.begin(), rt.active.end(), is_drive)) {
    return std::unexpected(live_err(cat("robot `", scene_robot.name, "` is not driven; call drive first")));
  }
  // Each drive takes only the entries for the joints it owns; entries for undriven joints are
  // ignored.
  for (ActiveMove& move : rt.active) {
    auto* drive = std::get_if<DriveMove>(&move.kind);
    if (!drive) continue;
    for (DofIndex d : move.joints) {
      const std::size_t j = d.value();
      double v = targets[j];
      const auto bounds = model.joints[model.actuated[j].value()].position_limits();
      // Clamping happens only when the bounds are ordered, as in bounds (-1, 1) with v = 1.7,
      // which is stored as 1.0. A position target also cancels any torque or gravity compensation
      // on that joint.
      if (bounds && bounds->first <= bounds->second) v = std::clamp(v, bounds->first, bounds->second);
      drive->target[j] = v;
      rt.torques[j].reset();
      rt.gravity_comp[j] = false;
    }
  }
  return {};
}

std::string outside_message(const SeqError& error) {
  // A StepFailed gives back only its bare message; any other error gives back its full message().
  if (const auto* step = error.get_if<seq_error::StepFailed>()) return step->message;
  return error.message();
}

// ---- Policies -----------------------------------------------------------------

Result<void, SeqError> fire_policy(const RolloutModel& model, RolloutState& state,
                                   zorvane_physics::PhysicsBackend* engine, const WarmQuery* query,
                                   const seq::Action::Policy& action,
                                   const ResolvedAction::Policy& resolved) {
  const Scene& cell = *model.cell;
  // The policy belongs to the program on the lane the clock is currently scanning.
  const std::size_t lane = state.clock.lane;
  auto step_error = [&](std::string message) -> Result<void, SeqError> {
    return std::unexpected(step_failed(model, state.clock, state.programs, std::move(message)));
  };
  const RobotIndex robot = resolved.robot;
  std::optional<std::size_t> group;
  if (resolved.group) group = resolved.group->value();
  const RegisteredPolicy* registered = &model.policies[resolved.policy.value()];
  ControlSlot control;
  if (registered->control) {
    // A control spec needs its kit to be bound to this robot and group; without one, the step
    // fails before any drive starts.
    if (!registered->kit) return step_error(cat("policy `", action.policy, "`: control specs cannot be read here"));
    auto bound = registered->kit->control(*registered->control, cell, robot.value(), group);
    if (!bound) return step_error(cat("policy `", action.policy, "`: ", bound.error()));
    control = ControlSlot(std::move(*bound));
  }
  auto joints = start_drive(model, state.clock, state.programs, state.poses, state.robots, state.physics, engine,
                            robot.value(), group, cat("policy ", action.policy), std::nullopt);
  if (!joints) return std::unexpected(std::move(joints.error()));
  Program& program = state.programs.runs[lane];
  // An infinite done time holds the program's slot open until finish_policy writes the real end
  // time.
  program.done_times.push_back(kInf);
  PolicyRun run;
  run.program = lane;
  run.step = program.cursor;
  run.robot = robot;
  run.policy = resolved.policy.value();
  run.period = decision_period(action.hz, model.options.dt);
  // The first decision is made at once (see the return below), and the next one comes a full
  // period later: with period 3 at tick 10, the next is at tick 13.
  run.next_tick = state.clock.ticks + run.period;
  run.end = state.clock.now + action.max_duration;
  run.start = state.clock.now;
  run.done_slot = program.done_times.size() - 1;
  run.group = joints_group_label(cell, robot, *joints);
  run.name = action.policy;
  run.control = std::move(control);
  state.robots.policy_runs.push_back(std::move(run));
  // The new run is the last entry, so its index is size − 1.
  return policy_act(model, state, engine, query, state.robots.policy_runs.size() - 1);
}

Result<void, SeqError> policy_act(const RolloutModel& model, RolloutState& state,
                                  zorvane_physics::PhysicsBackend* engine, const WarmQuery* query,
                                  std::size_t index) {
  const Scene& cell = *model.cell;
  PolicyRun& run = state.robots.policy_runs[index];
  const RegisteredPolicy& policy = model.policies[run.policy];
  const auto failed = [&](const std::string& message) -> Result<void, SeqError> {
    return std::unexpected(SeqError(seq_error::StepFailed{run.step, step_name_in(model, state.programs, run.program, run.step),
                                                          cat("policy `", run.name, "`: ", message)}));
  };
  const PolicyWorld world{model, state, engine, query};
  // The observation is zero-filled to the spec's width, and is empty when the policy has no
  // observation.
  std::vector<double> obs(policy.observation ? policy.observation->width() : 0, 0.0);
  if (policy.observation) policy.observation->fill(world, obs);
  const zorvane_model::RobotModel& robot_model = *cell.robot_at(run.robot).model;
  PolicyInput input;
  input.t = state.clock.now;
  input.step = run.acts;
  const std::vector<double>& q = joints_of(state.poses, run.robot);
  // Without a control spec, the action width is the robot's joint count.
  input.width = run.control ? run.control->width() : q.size();
  input.obs = obs;
  input.joints = q;
  input.tcp = link_pose(cell, state.poses.world, run.robot, robot_model.default_tcp_link());
  input.collisions = state.robots.driven_collisions;
  if (state.physics.world) input.contacts = state.physics.world->contacts;
  auto answer = policy.driver->act(input);
  if (!answer) return failed(answer.error());
  // A successful answer holding no action ends the run here, which erases it from policy_runs. For
  // that reason nothing after this touches `run`.
  if (!*answer) {
    finish_policy(model, state.clock, state.programs, state.robots, index);
    return {};
  }
  const std::vector<double>& action = **answer;
  // A raw action is sent as full joint targets, so its length must equal the robot's joint count,
  // or command_robot fails.
  if (!run.control) {
    if (auto r = command_robot(model, state.clock, state.programs, state.robots, run.robot.value(),
                               action); !r) return r;
  } else {
    ControlCommand command;
    auto mapped = run.control->apply(world, action, command);
    if (!mapped) return failed(mapped.error());
    if (auto r = command_mapped(model, state.clock, state.programs, state.robots, run.robot, command); !r) return r;
  }
  // Read through the index rather than `run`.
  ++state.robots.policy_runs[index].acts;
  return {};
}

Result<void, SeqError> command_mapped(const RolloutModel& model, const ClockState& clock, const ProgramsState& programs,
                                      RobotsState& robots, RobotIndex robot, const ControlCommand& command) {
  // A command holds either joint position targets or a TorqueCommand.
  if (const auto* targets = std::get_if<std::vector<double>>(&command)) {
    return command_robot(model, clock, programs, robots, robot.value(), *targets);
  }
  const auto& t = std::get<TorqueCommand>(command);
  return command_torque(model, clock, programs, robots, robot, t.torques, t.gravity_compensation);
}

void finish_policy(const RolloutModel& model, const ClockState& clock, ProgramsState& programs, RobotsState& robots,
                   std::size_t index) {
  std::vector<PolicyRun>& policy_runs = robots.policy_runs;
  // Moved out before the erase, which would otherwise shift another run into this slot.
  PolicyRun run = std::move(policy_runs[index]);
  policy_runs.erase(policy_runs.begin() + static_cast<std::ptrdiff_t>(index));
  stop_drive(model, robots, run.robot.value());
  Program& program = programs.runs[run.program];
  // The time is written only if the slot exists and still holds the infinite placeholder from
  // fire_policy.
  if (run.done_slot < program.done_times.size() && std::isinf(program.done_times[run.done_slot]))
    program.done_times[run.done_slot] = clock.now;
  // The run is recorded on the robot's timeline as one span, from its start to now.
  robots.runtimes[run.robot.value()].moves.push_back(StepSpan{cat("policy ", run.name), run.start, clock.now,
                                                            model.programs[run.program].sequence.name, run.step,
                                                            run.group});
}

Result<void, SeqError> pace_policies(const RolloutModel& model, RolloutState& state,
                                     zorvane_physics::PhysicsBackend* engine, const WarmQuery* query) {
  std::vector<PolicyRun>& policy_runs = state.robots.policy_runs;
  std::size_t i = 0;
  while (i < policy_runs.size()) {
    // A run whose end falls within kTimeEps of now is finished first, and i is not advanced. The
    // erase has moved the next run into slot i.
    if (policy_runs[i].end - kTimeEps <= state.clock.now) {
      finish_policy(model, state.clock, state.programs, state.robots, i);
      continue;
    }
    const std::size_t before = policy_runs.size();
    if (state.clock.ticks >= policy_runs[i].next_tick) {
      // The schedule moves forward before the act, so it is kept in step even if the act fails.
      policy_runs[i].next_tick += policy_runs[i].period;
      // The first failing act returns at once, and the runs after it are not paced this tick.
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

// The engine pointer passed on is null when the rollout holds no engine.
PolicyWorld::PolicyWorld(const Rollout& rollout)
    : PolicyWorld(rollout.model(), rollout.state, rollout.engine.get(), &rollout.scratch.query) {}

}  // namespace zorvane_scene::rollout
