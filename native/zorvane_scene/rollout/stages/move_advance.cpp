// Sub-step 1 of the world advance: each robot's active moves sampled into
// its joints. Each move in list order writes its command (a later move
// overwrites an earlier one on a shared joint); latched joints are left to
// tracking and gait-owned joints to the gait; a dynamic robot's servo
// targets take the command instead. A move whose end has come is sampled
// once more, so its last tick writes its end, then dropped. Allocates
// nothing once the scratch vectors have the robot's size, apart from a
// driven robot's waypoint.

#include <algorithm>
#include <vector>

#include "zorvane_scene/rollout/move_kinds.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/shared_rules.hpp"
#include "zorvane_scene/rollout/stages/moves.hpp"

namespace zorvane_scene::rollout {

namespace {

bool holds(std::span<const DofIndex> joints, std::size_t j) {
  return std::any_of(joints.begin(), joints.end(), [&](DofIndex d) { return d.value() == j; });
}

}  // namespace

bool advance_moves(const RolloutModel& model, const ClockState& clock, RobotsState& robots, PosesState& poses,
                   std::vector<double>& sample, std::vector<DofIndex>& owned, RobotIndex index) {
  RobotRuntime& rt = robots.runtimes[index.value()];
  const double t = clock.now;
  const double dt = model.options.dt;
  const std::vector<double>& q = joints_of(poses, index);
  rt.previous = q;
  if (rt.active.empty()) return false;

  // Each move in list order updates the command; a later move overwrites an
  // earlier one on a shared joint.
  std::vector<double>& command = rt.commanded;
  for (ActiveMove& move : rt.active) {
    const CommandTick tick{t, dt, move.joints, q, rt.torques, &sample};
    std::visit([&](const auto& m) { command_at(m, tick, command); }, move.kind);
  }

  // Latched joints follow their part (sub-step 15), gait-owned joints their
  // legs' solution: neither is written here.
  std::size_t latched = 0;
  for (const TrackLatch& l : rt.latches) latched += l.joints.size();
  auto is_latched = [&](std::size_t j) {
    return std::any_of(rt.latches.begin(), rt.latches.end(), [&](const TrackLatch& l) { return holds(l.joints, j); });
  };
  gait_owned_at(rt, t, owned);
  auto is_owned = [&](std::size_t j) { return holds(owned, j); };

  // The joints are taken for writing at the first change only: taking them
  // counts as a write of the robot (PosesState::robot_writes).
  bool changed = false;
  std::vector<double>* written = nullptr;
  auto write_joint = [&](std::size_t j, double value) {
    if (!written) written = &write_joints(poses, index);
    (*written)[j] = value;
    changed = true;
  };
  if (!rt.dynamic) {
    if (latched < q.size()) {
      for (std::size_t j = 0; j < q.size(); ++j) {
        if (is_latched(j) || is_owned(j) || q[j] == command[j]) continue;
        write_joint(j, command[j]);
      }
      if (changed) place_attached(*model.cell, poses);
      // Tracking and locomotion record their robots' paths themselves.
      const bool own_recording = !rt.latches.empty() ||
                                 (rt.mount && (gait_plan_of(rt) != nullptr || !rt.mount->crouch.idle())) ||
                                 (rt.mount && rt.mount->wheels && rt.mount->wheels->active);
      // A driven robot holding still records nothing; when its joints move
      // again, the hold's last tick is recorded first, so the path holds
      // until then.
      if (rt.driven && !own_recording && changed) {
        const double held_until = dt * static_cast<double>(clock.ticks - 1);
        if (rt.times.back() < held_until - kTimeEps) rt.append_tick(rt.previous, held_until);
        rt.append_tick(q, t);
      }
    }
  } else {
    // The engine moves a dynamic robot's joints through their servos; only
    // the joints its own locomotion drives are placed here.
    for (std::size_t j = 0; j < q.size(); ++j) {
      if (is_latched(j)) continue;
      if (rt.mount_driven[j]) {
        if (!is_owned(j) && q[j] != command[j]) {
          write_joint(j, command[j]);
        }
      } else {
        rt.servo_target[j] = command[j];
      }
    }
    if (changed) place_attached(*model.cell, poses);
  }

  // Sampled before being dropped, so a move's last tick writes its end.
  std::erase_if(rt.active, [&](const ActiveMove& m) {
    const auto end = m.end_time();
    return end && !(t < *end - kTimeEps);
  });
  if (rt.active.empty() && !rt.dynamic) rt.driven = false;
  return changed;
}

}  // namespace zorvane_scene::rollout
