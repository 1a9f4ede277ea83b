// The scan loop: how a rollout starts, what one tick does and in which
// order, and how each program advances through its ready steps. Like a
// controller's scan: the world moves first, then the sensors, then the
// programs one after another; a lane written by a step is visible at once
// to every later evaluation, and edges are relative to each program's own
// previous scan. The stages it calls over the model and the state's parts
// are the clock (clock.cpp) and the program scan (program_scan.cpp).

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "zorvane_base/error.hpp"
#include "zorvane_base/interrupt.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_scene/detail/overloaded.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/shared_rules.hpp"
#include "zorvane_scene/rollout/stages/actions.hpp"
#include "zorvane_scene/rollout/stages/clock.hpp"
#include "zorvane_scene/rollout/stages/collisions.hpp"
#include "zorvane_scene/rollout/stages/control.hpp"
#include "zorvane_scene/rollout/stages/physics.hpp"
#include "zorvane_scene/rollout/stages/program_scan.hpp"
#include "zorvane_scene/rollout/stages/sensors.hpp"
#include "zorvane_scene/rollout/world_view.hpp"
#include "zorvane_scene/scene_query.hpp"
#include "zorvane_scene/seq/validation/program_validation.hpp"

namespace zorvane_scene::rollout {

using zorvane_scene::detail::Overloaded;

// ---- Lanes and names ----------------------------------------------------------

SeqError step_failed(const RolloutModel& model, const ClockState& clock, const ProgramsState& programs,
                     std::string message) {
  if (programs.runs.empty()) return seq_error::StepFailed{0, "physics", std::move(message)};
  const std::size_t cursor = programs.runs[clock.lane].cursor;
  return seq_error::StepFailed{cursor, step_name_in(model, programs, clock.lane, cursor), std::move(message)};
}

// ---- Start, tick, run ---------------------------------------------------------

Result<void, SeqError> Rollout::start() {
  state.clock.now = 0;
  state.clock.ticks = 0;
  if (auto r = lower_physics(model(), state.clock, state.programs, state.poses, state.robots, state.physics,
                             engine.get());
      !r) {
    return r;
  }
  advance_sensors(model(), state.clock, state.poses, state.programs, state.equipment, scratch);
  for (std::size_t p = 0; p < state.programs.runs.size(); ++p) rollout::close_scan(state.programs, p);
  // Every program enters its first step before any evaluates a transition.
  for (std::size_t p = 0; p < state.programs.runs.size(); ++p) {
    state.clock.lane = p;
    if (state.programs.runs[p].finished()) continue;
    if (auto r = enter_step(); !r) return r;
  }
  for (std::size_t p = 0; p < state.programs.runs.size(); ++p) {
    state.clock.lane = p;
    if (auto r = advance_through_ready_steps(); !r) return r;
    rollout::close_scan(state.programs, p);
  }
  return {};
}

SeqError Rollout::timeout() const {
  ForcedLanes forced_list;
  for (const auto& [i, level] : state.programs.forced) forced_list.emplace_back(state.programs.signals[i].name, level);
  if (state.programs.runs.size() == 1) {
    const Program& p = state.programs.runs.front();
    return seq_error::TimedOut{options().max_duration, p.cursor, rollout::step_name_in(
        model(), state.programs, 0, p.cursor), std::move(forced_list)};
  }
  std::vector<std::string> waiting;
  for (std::size_t i = 0; i < state.programs.runs.size(); ++i) {
    if (!state.programs.runs[i].finished()) waiting.push_back(rollout::step_name_in(
        model(), state.programs, i, state.programs.runs[i].cursor));
  }
  return seq_error::TimedOutMany{options().max_duration, zorvane_base::join(waiting, ", "), std::move(forced_list)};
}

Result<void, SeqError> Rollout::tick() {
  auto r = scan_tick(false);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

Result<bool, SeqError> Rollout::scan_tick(bool world_rests) {
  if (!advance_clock(model(), state.clock)) return std::unexpected(timeout());

  // A world at rest has no policy runs, no robot with a move, no sensors:
  // the gated stages below would each find nothing to do.
  bool rests_next = world_rests;
  if (!world_rests) {
    if (auto r = advance_world(); !r) return std::unexpected(std::move(r.error()));
    rests_next = world_at_rest();
  }

  // Without a physics world the cell is at rest at once; a physics world is
  // measured by its engine.
  if (state.clock.settle_start) note_rest(state.clock, physics_at_rest(state.physics, engine.get()));

  if (!world_rests) {
    // Only a robot with a move can be driven.
    if (std::any_of(state.robots.runtimes.begin(), state.robots.runtimes.end(), [](const RobotRuntime& rt) { return !rt.active.empty(); })) {
      rollout::check_driven_collisions(model(), state.poses, state.robots, scratch.query);
    }

    // A cell without sensors has no levels to update.
    if (!state.equipment.sensors.empty()) {
      advance_sensors(model(), state.clock, state.poses, state.programs, state.equipment, scratch);
    }

    // A policy decides on the world as it stands at this clock, as a policy
    // stepping a live rollout does between two ticks (and as a run decides
    // when its step is entered, below): the next ticks carry the decision
    // out.
    if (!state.robots.policy_runs.empty()) {
      if (auto r = rollout::pace_policies(model(), state, engine.get(),
                                          &scratch.query); !r) return std::unexpected(std::move(r.error()));
    }
  }

  // A step entered fires actions, which may start anything; a transition
  // into no step (a finished program) changes nothing the world reads.
  const std::size_t spans = state.programs.step_spans.size();
  const std::size_t n = state.programs.runs.size();
  bool moved = false;
  for (std::size_t p = 0; p < n; ++p) {
    state.clock.lane = p;
    // Most ticks find no transition ready: the program stays in its step.
    // A program whose image is current and that waits only on edges and
    // time not yet up (or has finished) has nothing to ask or to retake.
    const Program& program = state.programs.runs[p];
    if (state.programs.image_current(program)) {
      if (program.finished()) continue;
      if (state.clock.now - program.entered_at < model().programs[p].quiet_for[program.cursor]) continue;
    }
    // The question has no side effects, so asking it again below is exact.
    if (ready_transition(model(), state.clock, state.programs, state.robots, state.equipment, p)) {
      moved = true;
      if (auto r = advance_through_ready_steps(); !r) return std::unexpected(std::move(r.error()));
    }
    rollout::close_scan(state.programs, p);
  }
  // Only a transition finishes a program; a tick of a resting world follows
  // one that noted the programs as they stand.
  if (!world_rests || moved) note_finished(state.programs, state.clock);
  return rests_next && state.programs.step_spans.size() == spans;
}

bool Rollout::running() const { return bake_running(model(), state.clock, state.programs, state.physics.world.has_value()); }

Result<SequenceTimeline, SeqError> Rollout::run() && {
  if (auto r = start(); !r) return std::unexpected(std::move(r.error()));
  zorvane_base::InterruptPoller interrupts;
  // Between two ticks of a bake nothing but the tick touches the state, so
  // a world the last tick left at rest, with no step fired since, stays at
  // rest: the next world advance is skipped (a live rollout is changed from
  // outside between ticks and always advances its world).
  bool world_rests = false;
  while (running()) {
    interrupts.tick();
    auto r = scan_tick(world_rests);
    if (!r) return std::unexpected(std::move(r.error()));
    world_rests = *r;
  }
  while (!state.robots.policy_runs.empty()) rollout::finish_policy(model(), state.clock, state.programs, state.robots,
                                                                   0);
  return timeline_from(std::nullopt);
}

// ---- Programs -----------------------------------------------------------------

Result<void, SeqError> Rollout::advance_through_ready_steps() {
  std::size_t entered = 0;
  for (;;) {
    const auto taken = ready_transition(model(), state.clock, state.programs, state.robots, state.equipment,
                                        state.clock.lane);
    if (!taken) return {};
    take_transition(model(), state.clock, state.poses, state.programs, state.robots, state.clock.lane, *taken);
    const Program& p = state.programs.runs[state.clock.lane];
    if (p.finished()) return {};
    if (++entered > options().step_cap) {
      return std::unexpected(
          SeqError(seq_error::TooManySteps{p.cursor, options().step_cap, rollout::step_name_in(
              model(), state.programs, state.clock.lane, p.cursor)}));
    }
    if (auto r = enter_step(); !r) return r;
  }
}

Result<void, SeqError> Rollout::enter_step() {
  open_step(model(), state.clock, state.programs, state.clock.lane);
  // The model's actions never change; an action may append to the
  // program's records, so the program is not held across them.
  const ProgramModel& pm = model().programs[state.clock.lane];
  const std::size_t cursor = state.programs.runs[state.clock.lane].cursor;
  const std::vector<seq::Action>& actions = pm.steps[cursor].actions;
  const std::vector<ResolvedAction>& resolved = pm.actions[cursor];
  for (std::size_t k = 0; k < actions.size(); ++k) {
    if (auto r = fire_action(model(), state, engine.get(), scratch.query, scratch.owned, actions[k], resolved[k]); !r) {
      return r;
    }
  }
  return {};
}

// ---- Observers ----------------------------------------------------------------

WorldView::WorldView(const Rollout& rollout) : m_model(rollout.model()), m_state(rollout.state) {}

std::vector<std::pair<std::string, std::optional<std::string>>> WorldView::current_steps() const {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  for (std::size_t i = 0; i < m_state.programs.runs.size(); ++i) {
    const Program& p = m_state.programs.runs[i];
    const ProgramModel& pm = m_model.programs[i];
    std::optional<std::string> step;
    if (!p.finished()) step = pm.steps[p.cursor].name;
    out.emplace_back(pm.sequence.name, std::move(step));
  }
  return out;
}

std::optional<Pose> WorldView::camera_pose(std::size_t camera) const {
  const Scene& cell = *m_model.cell;
  const ScenePoses& poses = m_state.poses.world;
  if (camera >= cell.cameras.size()) return std::nullopt;
  const seq::Camera& cam = cell.cameras[camera];
  return std::visit(Overloaded{
                        [&](const seq::Mount::World&) -> std::optional<Pose> { return cam.pose; },
                        [&](const seq::Mount::Link& l) -> std::optional<Pose> {
                          const auto r = cell.robot_index(l.robot);
                          if (!r) return std::nullopt;
                          const zorvane_model::RobotModel& model = *cell.robot_at(*r).model;
                          const auto link = model.link_index(l.link);
                          if (!link) return std::nullopt;
                          const auto X_WL = zorvane_kin::forward_kinematics_with_base(model, poses.q[r->value()],
                                                                                      poses.X_WB[r->value()]);
                          if (!X_WL) throw zorvane_base::InternalError("the poses keep every robot's joint count");
                          return (*X_WL)[link->value()] * cam.pose;
                        },
                        [&](const seq::Mount::Vehicle& v) -> std::optional<Pose> {
                          const auto X_WV = vehicle_pose(v.device);
                          if (!X_WV) return std::nullopt;
                          return *X_WV * cam.pose;
                        },
                    },
                    cam.mount.value);
}

const Scene& WorldView::cell() const { return *m_model.cell; }

const ScenePoses& WorldView::poses() const { return m_state.poses.world; }

double WorldView::clock() const { return m_state.clock.now; }

std::optional<Pose> WorldView::vehicle_pose(std::string_view name) const {
  for (const DeviceRuntime& d : m_state.equipment.devices) {
    const auto* veh = std::get_if<DeviceRuntime::Vehicle>(&d.value);
    if (!veh || m_model.devices[d.record.value()].name != name) continue;
    Pose X_WV;
    X_WV.translation = veh->position;
    X_WV.rotation = Eigen::Quaterniond(Eigen::AngleAxisd(veh->heading, Eigen::Vector3d::UnitZ()));
    return X_WV;
  }
  return std::nullopt;
}

}  // namespace zorvane_scene::rollout
