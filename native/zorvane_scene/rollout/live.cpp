// Live rollouts. Something outside the programs takes part while a rollout
// runs: Python's LiveRollout, the vectorised rollouts and the studio's
// streaming bake advance it one scan tick at a time and put robots' joints
// under drives (stages/control.cpp), whose targets they set between ticks.
// Under physics a drag hand pulls one engine body toward a point, as a
// mouse pick does in a physics viewer; the tick applies its spring.

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/rollout/live_rollout.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/shared_rules.hpp"
#include "zorvane_scene/rollout/span_upkeep.hpp"
#include "zorvane_scene/rollout/stages/actions.hpp"
#include "zorvane_scene/rollout/stages/control.hpp"
#include "zorvane_scene/rollout/stages/program_scan.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::cat;
using zorvane_base::fmt_fixed;
using zorvane_base::fmt_num;

namespace {

// The engine body a drag names and the grab point in that body's frame.
struct Grip {
  zorvane_physics::BodyId body;
  Eigen::Vector3d point;
};

// A link body ("robot/link") first, the point in the link's frame; then an
// obstacle, which stands for the body of its rigid unit (a member's point
// carried into the unit's frame) or for its own mirror (a body the engine
// does not move, such as a bolted fixture).
std::optional<Grip> body_grip(const Rollout& r, std::string_view name, const Eigen::Vector3d& point) {
  const PhysicsRuntime& rt = *r.state.physics.world;
  const auto named = [&](zorvane_physics::BodyId id) {
    return id.value() < rt.body_names.size() && rt.body_names[id.value()] == name;
  };
  for (zorvane_physics::BodyId id : rt.dynamic_links) {
    if (named(id)) return Grip{id, point};
  }
  for (const KinematicBody& k : rt.kinematic) {
    if (std::holds_alternative<LinkOwner>(k.owner) && named(k.body)) return Grip{k.body, point};
  }
  const std::optional<ObstacleIndex> obstacle = r.cell().obstacle_index(name);
  if (!obstacle) return std::nullopt;
  for (const DynamicBody& d : rt.dynamic) {
    if (d.obstacle == *obstacle) return Grip{d.body, point};
    for (const auto& [member, X_UM] : d.members) {
      if (member == *obstacle) return Grip{d.body, X_UM * point};
    }
  }
  for (const KinematicBody& k : rt.kinematic) {
    const auto* o = std::get_if<ObstacleIndex>(&k.owner);
    if (o != nullptr && *o == *obstacle) return Grip{k.body, point};
  }
  return std::nullopt;
}

}  // namespace

// ---- The live rollout ---------------------------------------------------------

Result<void, SeqError> LiveRollout::tick() {
  if (failed) {
    // The failed tick stopped between two sub-steps: ticking on would run a
    // world that is half one tick and half the next.
    return std::unexpected(step_failed(rollout.model(), rollout.state.clock, rollout.state.programs, cat("the rollout failed at t = ", fmt_fixed(rollout.state.clock.now, 2),
                                                "s and cannot tick on: ", failed->message())));
  }
  auto r = rollout.tick();
  if (!r) failed = r.error();
  return r;
}

Result<std::vector<DofIndex>, SeqError> LiveRollout::drive(std::size_t robot, std::optional<std::size_t> group,
                                                           std::optional<double> max_velocity) {
  return rollout::start_drive(rollout.model(), rollout.state.clock, rollout.state.programs, rollout.state.poses,
                              rollout.state.robots, rollout.state.physics, rollout.engine.get(), robot, group, "drive",
                              max_velocity);
}

Result<std::size_t, SeqError> LiveRollout::set_control(const LearningKit& kit, std::string_view spec,
                                                       std::size_t robot, std::optional<std::size_t> group) {
  auto bound = kit.control(spec, rollout.cell(), robot, group);
  if (!bound) return std::unexpected(step_failed(rollout.model(), rollout.state.clock, rollout.state.programs,
                                                 std::move(bound.error())));
  const std::size_t width = (*bound)->width();
  std::erase_if(controls, [&](const ControlSlot& c) { return c->robot() == robot; });
  controls.emplace_back(std::move(*bound));
  return width;
}

Result<bool, SeqError> LiveRollout::act_for(std::size_t robot, std::span<const double> action) {
  const auto bound = std::find_if(controls.begin(), controls.end(), [&](const ControlSlot& c) { return c->robot() == robot; });
  if (bound == controls.end())
    return std::unexpected(step_failed(rollout.model(), rollout.state.clock, rollout.state.programs,
                                       cat("no control bound on robot ", robot, ": call set_control for it first")));
  // What costs nothing to check comes before the control's inverse
  // kinematics: a robot that is not driven would only throw the answer away.
  const std::vector<RobotRuntime>& runtimes = rollout.state.robots.runtimes;
  if (robot < runtimes.size() && action.size() == (*bound)->width() &&
      std::none_of(runtimes[robot].active.begin(), runtimes[robot].active.end(),
                   [](const ActiveMove& m) { return std::holds_alternative<DriveMove>(m.kind); }))
    return std::unexpected(step_failed(rollout.model(), rollout.state.clock, rollout.state.programs,
                                       cat("robot `", rollout.cell().robot_at(RobotIndex(robot)).name, "` is not driven; call drive first")));
  ControlCommand command;
  auto mapped = (*bound)->apply(rollout, action, command);
  if (!mapped) return std::unexpected(step_failed(rollout.model(), rollout.state.clock, rollout.state.programs,
                                                  std::move(mapped.error())));
  if (auto r = rollout::command_mapped(rollout.model(), rollout.state.clock, rollout.state.programs,
                                       rollout.state.robots, RobotIndex(robot),
                                       command); !r) return std::unexpected(std::move(r.error()));
  return *mapped;
}

Result<bool, SeqError> LiveRollout::drag(std::string_view name, const Eigen::Vector3d& point,
                                         const Eigen::Vector3d& target) {
  Rollout& r = rollout;
  if (!r.state.physics.world || !r.engine) {
    return std::unexpected(step_failed(r.model(), r.state.clock, r.state.programs,
                                       "there is no physics in this rollout to drag a body through"));
  }
  PhysicsRuntime& rt = *r.state.physics.world;
  const auto grip = body_grip(r, name, point);
  if (!grip) return std::unexpected(step_failed(r.model(), r.state.clock, r.state.programs,
                                                cat("no physics body is called `", name, "`")));
  // The engine refuses a non-finite force without a word, so a hand with
  // such a point would hang on the body pulling nothing.
  if (!point.allFinite() || !target.allFinite()) {
    return std::unexpected(step_failed(r.model(), r.state.clock, r.state.programs, cat("drag point (", fmt_num(point.x()), ", ", fmt_num(point.y()), ", ",
                                          fmt_num(point.z()), ") and target (", fmt_num(target.x()), ", ",
                                          fmt_num(target.y()), ", ", fmt_num(target.z()), ") must be finite")));
  }
  zorvane_physics::PhysicsBackend& engine = *r.engine;
  if (rt.drag && rt.drag->body != grip->body) engine.clear_force(rt.drag->body);
  rt.drag.reset();
  if (!engine.is_dynamic_body(grip->body)) {
    engine.clear_force(grip->body);
    return false;
  }
  rt.drag = DragGrip{grip->point, target, grip->body};
  return true;
}

void LiveRollout::release() {
  if (!rollout.state.physics.world || !rollout.engine) return;
  std::optional<DragGrip>& hand = rollout.state.physics.world->drag;
  if (hand) rollout.engine->clear_force(hand->body);
  hand.reset();
}

void LiveRollout::forget_before(double t) {
  for (RobotRuntime& rt : rollout.state.robots.runtimes) {
    // The last waypoint at or before t stays, so the path still starts there.
    std::size_t keep = 0;
    while (keep + 1 < rt.times.size() && rt.times[keep + 1] <= t) ++keep;
    if (keep > 0) {
      rt.times.erase(rt.times.begin(), rt.times.begin() + static_cast<std::ptrdiff_t>(keep));
      rt.path_positions.erase_front(keep);
      rt.path_velocities.erase_front(keep);
    }
    if (rt.base) forget_spans(*rt.base, t);
  }
  // Every span of an object or vehicle track stands on its own (a tray's
  // load follows the vehicle's pieces in world poses), so each list is
  // trimmed alone.
  for (ObjectTrack& track : rollout.state.recording.objects) forget_spans(track.spans, t);
  for (ObjectTrack& track : rollout.state.recording.vehicles) forget_spans(track.spans, t);
  std::erase_if(rollout.state.recording.tray_slips, [&](const TraySlip& s) { return !(s.time > t); });
  // A belt keeps the last velocity it took at or before t.
  for (BeltTrack& belt : rollout.state.recording.belts) {
    std::size_t keep = 0;
    while (keep + 1 < belt.changes.size() && belt.changes[keep + 1].first <= t) ++keep;
    belt.changes.erase(belt.changes.begin(), belt.changes.begin() + static_cast<std::ptrdiff_t>(keep));
  }
  // Closed contact episodes go the same way; open ones are still running.
  if (rollout.state.physics.world) std::erase_if(rollout.state.physics.world->spans, [&](const ContactSpan& s) { return !(s.end > t); });
}

SequenceTimeline LiveRollout::finish() && {
  while (!rollout.state.robots.policy_runs.empty()) rollout::finish_policy(rollout.model(), rollout.state.clock,
                                                                           rollout.state.programs, rollout.state.robots,
                                                                           0);
  return rollout.timeline_from(std::nullopt);
}

// ---- Forks ----------------------------------------------------------------------

Result<Rollout, SeqError> Rollout::fork() const {
  if (engine || state.physics.world) return std::unexpected(step_failed(model(), state.clock, state.programs,
                                                                        "forking a rollout with a physics world is not supported yet"));
  Rollout out;
  out.state = state;
  out.m_model = m_model;
  // The scratch carries nothing a later tick reads: the fork's is built
  // afresh, sharing only the model of the warm query (immutable); the
  // query itself, the memos and the solvers are rebuilt by the fork's
  // first tick that needs them, never shared with this rollout.
  out.scratch.size_for(*m_model);
  out.scratch.query.model = scratch.query.model;
  out.scratch.query.revision = scratch.query.revision;
  return out;
}

Result<LiveRollout, SeqError> LiveRollout::fork() const {
  auto copy = rollout.fork();
  if (!copy) return std::unexpected(std::move(copy.error()));
  return LiveRollout{std::move(*copy), failed, controls};
}

}  // namespace zorvane_scene::rollout
