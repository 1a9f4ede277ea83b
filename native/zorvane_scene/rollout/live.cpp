// Live rollouts and outside control. Something outside the programs takes
// part while a rollout runs: Python's LiveRollout, the vectorised rollouts
// and the studio's streaming bake advance it one scan tick at a time and put
// robots' joints under drives, whose targets they set between ticks. Policy
// runs reuse the same drives. Under physics a drag hand pulls one engine
// body toward a point, as a mouse pick does in a physics viewer; the tick
// applies its spring.
//
// A robot may carry several drives at once when they own different joints
// (the two arms of a dual-arm robot): a command reaches every drive for the
// joints it owns, and a drive can be released by the arm it drives without
// ending the others.

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/live_rollout.hpp"
#include "zorvane_scene/rollout/span_upkeep.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/stages/actions.hpp"
#include "zorvane_scene/rollout/stages/control.hpp"
#include "zorvane_scene/rollout/stages/program_scan.hpp"
#include "zorvane_scene/rollout/shared_rules.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::cat;
using zorvane_base::fmt_fixed;
using zorvane_base::fmt_num;

namespace {

bool is_drive(const ActiveMove& m) { return std::holds_alternative<DriveMove>(m.kind); }

bool owns(std::span<const DofIndex> joints, DofIndex j) { return std::find(joints.begin(), joints.end(), j) != joints.end(); }

// Takes every engine joint of the robot that runs under raw torque out of
// torque mode and hands it its servo's stiffness, damping and force cap
// again; whether any joint returned.
bool servos_return(PhysicsRuntime& rt, zorvane_physics::PhysicsBackend& engine, RobotIndex robot) {
  bool any = false;
  for (std::size_t k = 0; k < rt.servos.size(); ++k) {
    ServoDrive& s = rt.servos[k];
    if (s.robot != robot || !s.torque_mode) continue;
    engine.set_joint_torque(k, std::nullopt);
    // The engine took this motor when the world was built; it cannot refuse
    // it now.
    (void)engine.set_joint_motor(k, s.motor);
    s.torque_mode = false;
    any = true;
  }
  return any;
}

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

// ---- Drives -------------------------------------------------------------------

Result<std::vector<DofIndex>, SeqError> Rollout::start_drive(std::size_t robot, std::optional<std::size_t> group,
                                                             std::string label, std::optional<double> max_velocity) {
  return rollout::start_drive(model(), state.clock, state.programs, state.poses, state.robots, state.physics,
                              engine.get(), robot, group, std::move(label), max_velocity);
}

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
  if (robot >= robots.size()) return std::unexpected(live_err(cat("no robot at index ", robot)));
  const RobotIndex index(robot);
  const zorvane_model::RobotModel& model = *cell.robot_at(index).model;
  // groups() is the declared list, or the derived one when none is declared.
  if (group && *group >= model.groups().size()) {
    return std::unexpected(live_err(cat("robot `", model.name, "` has no group ", *group)));
  }
  std::vector<DofIndex> joints = cell.group_joints(index, group);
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
          live_err(cat("robot `", model.name, "` is walking: its legs are the gait's until device_done")));
    }
  }

  const std::vector<double>& q = joints_of(poses, index);
  std::vector<double> rate(q.size(), kInf);
  const bool capped = max_velocity && std::isfinite(*max_velocity) && *max_velocity > 0;
  for (DofIndex d : joints) {
    const std::size_t j = d.value();
    const auto& limits = model.joints[model.actuated[j].value()].limits;
    if (limits && std::isfinite(limits->velocity) && limits->velocity > 0) rate[j] = limits->velocity;
    if (capped) rate[j] = std::min(rate[j], *max_velocity);
  }
  // A robot that raw torques drove goes back under its position servos, and
  // they hold it where it stands now rather than where it was last
  // commanded before the torques took over.
  const bool powered = !options.physics || options.physics->powered.value_or(true);
  if (rt.dynamic && powered && physics && engine && servos_return(*physics, *engine, index)) {
    rt.commanded = q;
    rt.previous = q;
    rt.servo_target = q;
    for (ServoDrive& s : physics->servos) {
      if (s.robot != index) continue;
      s.target = model.joint_value(s.joint, q);
      s.previous = s.target;
      s.trim = 0;
    }
  }

  rt.truncate_after(clock);
  rt.driven = true;
  rt.active.push_back(ActiveMove{joints, std::move(label), DriveMove{rt.commanded, std::move(rate)}});
  return joints;
}

void Rollout::stop_drive(std::size_t robot, std::optional<std::size_t> group) {
  rollout::stop_drive(model(), state.robots, robot, group);
}

void stop_drive(const RolloutModel& model, RobotsState& robots, std::size_t robot, std::optional<std::size_t> group) {
  robots.driven_collisions.clear();
  if (robot >= robots.runtimes.size()) return;
  RobotRuntime& rt = robots.runtimes[robot];
  const RobotIndex index(robot);
  const Scene& cell = *model.cell;
  std::vector<DofIndex> released;
  if (group) {
    if (*group >= cell.robot_at(index).model->groups().size()) return;
    const std::vector<DofIndex> arm = cell.group_joints(index, group);
    std::erase_if(rt.active, [&](const ActiveMove& m) {
      const bool hit = is_drive(m) && std::any_of(m.joints.begin(), m.joints.end(), [&](DofIndex j) { return owns(arm, j); });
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
  if (rt.active.empty() && !rt.dynamic) rt.driven = false;
}

Result<void, SeqError> Rollout::command_robot(std::size_t robot, std::span<const double> targets) {
  return rollout::command_robot(model(), state.clock, state.programs, state.robots, robot, targets);
}

Result<void, SeqError> command_robot(const RolloutModel& rollout_model, const ClockState& clock,
                                     const ProgramsState& programs, RobotsState& robots, std::size_t robot,
                                     std::span<const double> targets) {
  auto live_err = [&](std::string message) { return step_failed(rollout_model, clock, programs, std::move(message)); };
  if (robot >= robots.runtimes.size()) return std::unexpected(live_err(cat("no robot at index ", robot)));
  RobotRuntime& rt = robots.runtimes[robot];
  const zorvane_model::RobotModel& model = *rollout_model.cell->robot_at(RobotIndex(robot)).model;
  if (targets.size() != rt.commanded.size()) {
    return std::unexpected(
        live_err(cat("robot `", model.name, "` has ", rt.commanded.size(), " joints, got ", targets.size(), " targets")));
  }
  for (double v : targets) {
    if (!std::isfinite(v)) return std::unexpected(live_err(cat("joint target ", fmt_num(v), " is not finite")));
  }
  if (std::none_of(rt.active.begin(), rt.active.end(), is_drive)) {
    return std::unexpected(live_err(cat("robot `", model.name, "` is not driven; call drive first")));
  }
  for (ActiveMove& move : rt.active) {
    auto* drive = std::get_if<DriveMove>(&move.kind);
    if (!drive) continue;
    for (DofIndex d : move.joints) {
      const std::size_t j = d.value();
      double v = targets[j];
      const auto& limits = model.joints[model.actuated[j].value()].limits;
      if (limits && limits->lower <= limits->upper) v = std::clamp(v, limits->lower, limits->upper);
      drive->target[j] = v;
      rt.torques[j].reset();
      rt.gravity_comp[j] = false;
    }
  }
  return {};
}

// ---- The live rollout ---------------------------------------------------------

Result<void, SeqError> LiveRollout::tick() {
  if (failed) {
    // The failed tick stopped between two sub-steps: ticking on would run a
    // world that is half one tick and half the next.
    return std::unexpected(rollout.live_err(cat("the rollout failed at t = ", fmt_fixed(rollout.state.clock.now, 2),
                                                "s and cannot tick on: ", failed->message())));
  }
  auto r = rollout.tick();
  if (!r) failed = r.error();
  return r;
}

Result<std::vector<DofIndex>, SeqError> LiveRollout::drive(std::size_t robot, std::optional<std::size_t> group,
                                                           std::optional<double> max_velocity) {
  return rollout.start_drive(robot, group, "drive", max_velocity);
}

Result<std::size_t, SeqError> LiveRollout::set_control(const LearningKit& kit, std::string_view spec,
                                                       std::size_t robot, std::optional<std::size_t> group) {
  auto bound = kit.control(spec, rollout.cell(), robot, group);
  if (!bound) return std::unexpected(rollout.live_err(std::move(bound.error())));
  const std::size_t width = (*bound)->width();
  std::erase_if(controls, [&](const ControlSlot& c) { return c->robot() == robot; });
  controls.emplace_back(std::move(*bound));
  return width;
}

Result<bool, SeqError> LiveRollout::act_for(std::size_t robot, std::span<const double> action) {
  const auto bound = std::find_if(controls.begin(), controls.end(), [&](const ControlSlot& c) { return c->robot() == robot; });
  if (bound == controls.end())
    return std::unexpected(rollout.live_err(cat("no control bound on robot ", robot, ": call set_control for it first")));
  // What costs nothing to check comes before the control's inverse
  // kinematics: a robot that is not driven would only throw the answer away.
  const std::vector<RobotRuntime>& runtimes = rollout.state.robots.runtimes;
  if (robot < runtimes.size() && action.size() == (*bound)->width() &&
      std::none_of(runtimes[robot].active.begin(), runtimes[robot].active.end(), is_drive))
    return std::unexpected(rollout.live_err(
        cat("robot `", rollout.cell().robot_at(RobotIndex(robot)).model->name, "` is not driven; call drive first")));
  ControlCommand command;
  auto mapped = (*bound)->apply(rollout, action, command);
  if (!mapped) return std::unexpected(rollout.live_err(std::move(mapped.error())));
  if (auto r = rollout.command_mapped(RobotIndex(robot), command); !r) return std::unexpected(std::move(r.error()));
  return *mapped;
}

Result<bool, SeqError> LiveRollout::drag(std::string_view name, const Eigen::Vector3d& point,
                                         const Eigen::Vector3d& target) {
  Rollout& r = rollout;
  if (!r.state.physics.world || !r.engine) {
    return std::unexpected(r.live_err("there is no physics in this rollout to drag a body through"));
  }
  PhysicsRuntime& rt = *r.state.physics.world;
  const auto grip = body_grip(r, name, point);
  if (!grip) return std::unexpected(r.live_err(cat("no physics body is called `", name, "`")));
  // The engine refuses a non-finite force without a word, so a hand with
  // such a point would hang on the body pulling nothing.
  if (!point.allFinite() || !target.allFinite()) {
    return std::unexpected(r.live_err(cat("drag point (", fmt_num(point.x()), ", ", fmt_num(point.y()), ", ",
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
  // Closed contact episodes go the same way; open ones are still running.
  if (rollout.state.physics.world) std::erase_if(rollout.state.physics.world->spans, [&](const ContactSpan& s) { return !(s.end > t); });
}

SequenceTimeline LiveRollout::finish() && {
  while (!rollout.state.robots.policy_runs.empty()) rollout.finish_policy(0);
  return rollout.timeline_from(std::nullopt);
}

// ---- Forks ----------------------------------------------------------------------

Result<Rollout, SeqError> Rollout::fork() const {
  if (engine || state.physics.world) return std::unexpected(live_err("forking a rollout with a physics world is not supported yet"));
  Rollout out;
  out.state = state;
  out.m_model = m_model;
  // The scratch carries nothing a later tick reads: the fork's is built
  // afresh, sharing only the model of the warm query (immutable); the
  // query itself, the memos and the solvers are rebuilt by the fork's
  // first tick that needs them, never shared with this rollout.
  out.m_scratch.size_for(*m_model);
  out.m_scratch.query.model = m_scratch.query.model;
  out.m_scratch.query.revision = m_scratch.query.revision;
  return out;
}

Result<LiveRollout, SeqError> LiveRollout::fork() const {
  auto copy = rollout.fork();
  if (!copy) return std::unexpected(std::move(copy.error()));
  return LiveRollout{std::move(*copy), failed, controls};
}

}  // namespace zorvane_scene::rollout
