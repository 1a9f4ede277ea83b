// Live rollouts and outside control. Something outside the programs takes
// part while a rollout runs: Python's LiveRollout, the vectorised rollouts
// and the studio's streaming bake advance it one scan tick at a time and put
// robots' joints under drives, whose targets they set between ticks. Policy
// runs reuse the same drives.
//
// A robot may carry several drives at once when they own different joints
// (the two arms of a dual-arm robot): a command reaches every drive for the
// joints it owns, and a drive can be released by the arm it drives without
// ending the others.

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/rollout/rollout.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::cat;
using zorvane_base::fmt_fixed;
using zorvane_base::fmt_num;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

bool is_drive(const ActiveMove& m) { return std::holds_alternative<DriveMove>(m.kind); }

bool owns(std::span<const DofIndex> joints, DofIndex j) { return std::find(joints.begin(), joints.end(), j) != joints.end(); }

}  // namespace

// ---- Drives -------------------------------------------------------------------

Result<std::vector<DofIndex>, SeqError> Rollout::start_drive(std::size_t robot, std::optional<std::size_t> group,
                                                             std::string label, std::optional<double> max_velocity) {
  if (robot >= robots.size()) return std::unexpected(live_err(cat("no robot at index ", robot)));
  const RobotIndex index(robot);
  const zorvane_model::RobotModel& model = *scene.robot_at(index).model;
  // groups() is the declared list, or the derived one when none is declared.
  if (group && *group >= model.groups().size()) {
    return std::unexpected(live_err(cat("robot `", model.name, "` has no group ", *group)));
  }
  std::vector<DofIndex> joints = scene.group_joints(index, group);
  if (auto r = claim_joints(index, joints, label); !r) return std::unexpected(std::move(r.error()));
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

  std::vector<double> rate(rt.positions.size(), kInf);
  const bool capped = max_velocity && std::isfinite(*max_velocity) && *max_velocity > 0;
  for (DofIndex d : joints) {
    const std::size_t j = d.value();
    const auto& limits = model.joints[model.actuated[j].value()].limits;
    if (limits && std::isfinite(limits->velocity) && limits->velocity > 0) rate[j] = limits->velocity;
    if (capped) rate[j] = std::min(rate[j], *max_velocity);
  }
  if (rt.dynamic && std::any_of(rt.torques.begin(), rt.torques.end(), [](const auto& t) { return t.has_value(); })) {
    return std::unexpected(
        live_err(cat("robot `", model.name, "`: returning torque-driven joints to their servos is not supported yet")));
  }

  rt.truncate_after(clock);
  rt.driven = true;
  rt.active.push_back(ActiveMove{joints, std::move(label), DriveMove{rt.commanded, std::move(rate)}});
  return joints;
}

void Rollout::stop_drive(std::size_t robot, std::optional<std::size_t> group) {
  driven_collisions.clear();
  if (robot >= robots.size()) return;
  RobotRuntime& rt = robots[robot];
  const RobotIndex index(robot);
  std::vector<DofIndex> released;
  if (group) {
    if (*group >= scene.robot_at(index).model->groups().size()) return;
    const std::vector<DofIndex> arm = scene.group_joints(index, group);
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
  if (robot >= robots.size()) return std::unexpected(live_err(cat("no robot at index ", robot)));
  RobotRuntime& rt = robots[robot];
  const zorvane_model::RobotModel& model = *scene.robot_at(RobotIndex(robot)).model;
  if (targets.size() != rt.positions.size()) {
    return std::unexpected(
        live_err(cat("robot `", model.name, "` has ", rt.positions.size(), " joints, got ", targets.size(), " targets")));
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
    return std::unexpected(rollout.live_err(cat("the rollout failed at t = ", fmt_fixed(rollout.clock, 2),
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

Result<std::size_t, SeqError> LiveRollout::set_control(std::string_view, std::size_t, std::optional<std::size_t>) {
  return std::unexpected(rollout.live_err("RL controls are not supported yet"));
}

Result<bool, SeqError> LiveRollout::act_for(std::size_t robot, std::span<const double>) {
  // No control can be bound until RL controls join the engine.
  return std::unexpected(
      rollout.live_err(cat("no control bound on robot ", robot, ": call set_control for it first")));
}

Result<bool, SeqError> LiveRollout::drag(std::string_view, const Eigen::Vector3d&, const Eigen::Vector3d&) {
  if (!rollout.physics_built) {
    return std::unexpected(rollout.live_err("there is no physics in this rollout to drag a body through"));
  }
  return std::unexpected(rollout.live_err("dragging a physics body is not supported yet"));
}

void LiveRollout::forget_before(double t) {
  for (RobotRuntime& rt : rollout.robots) {
    // The last waypoint at or before t stays, so the path still starts there.
    std::size_t keep = 0;
    while (keep + 1 < rt.times.size() && rt.times[keep + 1] <= t) ++keep;
    if (keep > 0) {
      const auto cut = static_cast<std::ptrdiff_t>(keep);
      rt.times.erase(rt.times.begin(), rt.times.begin() + cut);
      rt.path_positions.erase(rt.path_positions.begin(), rt.path_positions.begin() + cut);
      rt.path_velocities.erase(rt.path_velocities.begin(), rt.path_velocities.begin() + cut);
    }
    if (rt.base) forget_spans(*rt.base, t);
  }
  // What rides in a vehicle's tray keeps its whole track.
  auto in_tray = [&](const std::string& name) {
    for (const DeviceRuntime& d : rollout.devices) {
      const auto* v = std::get_if<DeviceRuntime::Vehicle>(&d.value);
      if (v && std::find(v->cargo.begin(), v->cargo.end(), name) != v->cargo.end()) return true;
    }
    return false;
  };
  for (ObjectTrack& track : rollout.objects) {
    if (!in_tray(track.name)) forget_spans(track.spans, t);
  }
  for (ObjectTrack& track : rollout.vehicles) forget_spans(track.spans, t);
  // Contact episodes are kept by the physics runtime, which this rollout
  // has only in a physics bake.
}

SequenceTimeline LiveRollout::finish() && {
  // Policy runs start only from Policy steps, which refuse to fire until
  // policies join the engine: none is open here.
  return rollout.timeline_from(std::nullopt);
}

}  // namespace zorvane_scene::rollout
