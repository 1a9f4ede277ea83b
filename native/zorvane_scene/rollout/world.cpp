// The world advance between two program scans, in its fixed order: the
// robots' active moves, the devices, locomotion, tracking, the collision
// checks and the physics step. Each sub-step finishes for every robot or
// device before the next begins; the first error ends the advance.

#include <algorithm>
#include <string>
#include <utility>

#include "zorvane_scene/rollout/move_kinds.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/shared_rules.hpp"

namespace zorvane_scene::rollout {

namespace {

bool holds(std::span<const DofIndex> joints, std::size_t j) {
  return std::any_of(joints.begin(), joints.end(), [&](DofIndex d) { return d.value() == j; });
}

}  // namespace

// Sub-step 1 for one robot: its active moves sampled into its joints.
// Returns whether the robot's joints changed. Allocates nothing once the
// scratch vectors have the robot's size, apart from a driven robot's
// waypoint.
bool Rollout::advance_moves(RobotIndex index) {
  RobotRuntime& rt = robots[index.value()];
  const double t = clock;
  rt.previous = rt.positions;
  if (rt.active.empty()) return false;

  // Each move in list order updates the command; a later move overwrites an
  // earlier one on a shared joint.
  std::vector<double>& command = rt.commanded;
  for (ActiveMove& move : rt.active) {
    const CommandTick tick{t, options().dt, move.joints, rt.positions, rt.torques, &m_sample};
    std::visit([&](const auto& m) { command_at(m, tick, command); }, move.kind);
  }

  // Latched joints follow their part (sub-step 15), gait-owned joints their
  // legs' solution: neither is written here.
  std::size_t latched = 0;
  for (const TrackLatch& l : rt.latches) latched += l.joints.size();
  auto is_latched = [&](std::size_t j) {
    return std::any_of(rt.latches.begin(), rt.latches.end(), [&](const TrackLatch& l) { return holds(l.joints, j); });
  };
  gait_owned_at(rt, t, m_owned);
  auto is_owned = [&](std::size_t j) { return holds(m_owned, j); };

  bool changed = false;
  if (!rt.dynamic) {
    if (latched < rt.positions.size()) {
      for (std::size_t j = 0; j < rt.positions.size(); ++j) {
        if (is_latched(j) || is_owned(j) || rt.positions[j] == command[j]) continue;
        rt.positions[j] = command[j];
        changed = true;
      }
      if (changed) sync_scene_robot(index);
      // Tracking and locomotion record their robots' paths themselves.
      const bool own_recording = !rt.latches.empty() ||
                                 (rt.mount && (gait_plan_of(rt) != nullptr || !rt.mount->crouch.idle())) ||
                                 (rt.mount && rt.mount->wheels && rt.mount->wheels->active);
      if (rt.driven && !own_recording) {
        m_velocity.resize(std::min(rt.positions.size(), rt.previous.size()));
        for (std::size_t k = 0; k < m_velocity.size(); ++k) {
          m_velocity[k] = (rt.positions[k] - rt.previous[k]) / options().dt;
        }
        rt.append_waypoint(rt.positions, m_velocity, t);
      }
    }
  } else {
    // The engine moves a dynamic robot's joints through their servos; only
    // the joints its own locomotion drives are placed here.
    for (std::size_t j = 0; j < rt.positions.size(); ++j) {
      if (is_latched(j)) continue;
      if (rt.mount_driven[j]) {
        if (!is_owned(j) && rt.positions[j] != command[j]) {
          rt.positions[j] = command[j];
          changed = true;
        }
      } else {
        rt.servo_target[j] = command[j];
      }
    }
    if (changed) sync_scene_robot(index);
  }

  // Sampled before being dropped, so a move's last tick writes its end.
  std::erase_if(rt.active, [&](const ActiveMove& m) {
    const auto end = m.end_time();
    return end && !(t < *end - kTimeEps);
  });
  if (rt.active.empty() && !rt.dynamic) rt.driven = false;
  return changed;
}

Result<void, SeqError> Rollout::advance_world() {
  // 1. Robot active moves.
  for (std::size_t r = 0; r < robots.size(); ++r) advance_moves(RobotIndex(r));

  // 2–11. Devices, vehicles and what they carry.
  if (auto r = advance_devices(); !r) return r;

  // 12. Walking robots take their gait step.
  if (auto r = advance_gaits(); !r) return r;
  // 13. Crouching robots advance their crouch.
  if (auto r = advance_crouches(); !r) return r;

  // 14. Robots with an active wheel drive; then the spun joints of riders.
  advance_wheel_drives(model(), *this, *this, *this, m_velocity);
  advance_spins(model(), *this, *this, *this, scene, m_velocity);

  // 15. Arms tracking a part follow it.
  if (auto tracked = follow_tracked_part(); !tracked) return std::unexpected(std::move(tracked.error()));

  // 16. Robots riding a moved vehicle against the obstacles.
  if (auto r = check_riders(); !r) return r;
  // 17. Robots whose crouch changed against the obstacles.
  if (auto r = check_crouch_collisions(); !r) return r;

  // 18. Robots against robots.
  if (robots.size() >= 2) {
    if (auto r = check_robot_collisions(); !r) return r;
  }
  // 19. Arms of one robot with two or more moves or latches at once.
  for (std::size_t r = 0; r < robots.size(); ++r) {
    if (robots[r].active.size() + robots[r].latches.size() < 2) continue;
    if (auto e = check_arm_collisions(RobotIndex(r)); !e) return e;
  }

  // 20. Robots hit by what linear axes and lifts moved.
  if (auto r = check_device_collisions(); !r) return r;

  // 21. The physics step: a kinematic bake never touches an engine.
  step_physics();
  return {};
}

}  // namespace zorvane_scene::rollout
