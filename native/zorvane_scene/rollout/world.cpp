// The world advance between two program scans, in its fixed order: the
// robots' active moves, the devices, locomotion, tracking, the collision
// checks and the physics step. Each sub-step finishes for every robot or
// device before the next begins; the first error ends the advance.

#include <utility>

#include "zorvane_scene/rollout/rollout.hpp"

namespace zorvane_scene::rollout {

Result<void, SeqError> Rollout::advance_world() {
  // 1. Robot active moves.
  for (std::size_t r = 0; r < robots.size(); ++r) {
    rollout::advance_moves(model(), *this, *this, *this, scene, RobotIndex(r), m_sample, m_velocity, m_owned);
  }

  // 2–11. Devices, vehicles and what they carry.
  if (auto r = advance_devices(); !r) return r;

  // 12. Walking robots take their gait step.
  if (auto r = advance_gaits(); !r) return r;
  // 13. Crouching robots advance their crouch.
  if (auto r = advance_crouches(); !r) return r;

  // 14. Robots with an active wheel drive; then the spun joints of riders.
  advance_wheel_drives(model(), *this, *this, *this, m_velocity);
  advance_spins(model(), *this, *this, *this, *this, scene, m_velocity);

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
