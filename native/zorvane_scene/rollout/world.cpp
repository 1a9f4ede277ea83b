// The world advance between two program scans, in its fixed order: the
// robots' active moves, the devices, locomotion, tracking, the collision
// checks and the physics step. Each sub-step finishes for every robot or
// device before the next begins; the first error ends the advance.
//
// Most ticks of most cells move little: a sub-step is entered only when
// what it works on is there (a robot with a move, a mount or a latch, a
// device, a queued check). Each gate is that sub-step's own test for
// having nothing to do, taken once here instead of inside a walk over
// every robot, so the advance does exactly what it would otherwise.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <utility>

#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/stages/collisions.hpp"
#include "zorvane_scene/rollout/stages/equipment.hpp"
#include "zorvane_scene/rollout/stages/equipment_collisions.hpp"
#include "zorvane_scene/rollout/stages/locomotion.hpp"
#include "zorvane_scene/rollout/stages/moves.hpp"
#include "zorvane_scene/rollout/stages/physics.hpp"

namespace zorvane_scene::rollout {

Result<void, SeqError> Rollout::advance_world() {
  // 1. Robot active moves. A robot without one only keeps its joints as
  // the previous tick's.
  bool any_mount = false;
  for (std::size_t r = 0; r < state.robots.runtimes.size(); ++r) {
    RobotRuntime& rt = state.robots.runtimes[r];
    any_mount = any_mount || rt.mount.has_value();
    if (rt.active.empty()) {
      // The same length but for the first tick: compared bit for bit in one
      // pass (a robot standing still has nothing to copy), copied in place
      // only when a joint differs.
      const std::vector<double>& q = joints_of(state.poses, RobotIndex(r));
      if (rt.previous.size() == q.size()) {
        double* previous = rt.previous.data();
        const double* positions = q.data();
        const std::size_t n = q.size();
        std::uint64_t differ = 0;
        for (std::size_t k = 0; k < n; ++k) {
          differ |= std::bit_cast<std::uint64_t>(previous[k]) ^ std::bit_cast<std::uint64_t>(positions[k]);
        }
        if (differ != 0) std::copy(positions, positions + n, previous);
      } else {
        rt.previous = q;
      }
      continue;
    }
    rollout::advance_moves(model(), state.clock, state.robots, state.poses, scratch.sample, scratch.owned,
                           RobotIndex(r));
  }

  // 2–11. Devices, vehicles and what they carry. Without devices every
  // list of the equipment tick stays empty, and only objects whose track
  // ends in a motion may have to be held.
  if (!state.equipment.devices.empty()) {
    if (auto r = advance_devices(); !r) return r;
  } else if (!state.recording.objects.empty()) {
    hold_stopped_objects(model(), state.clock, state.poses, state.recording, scratch);
  }

  // 12. Walking robots take their gait step.
  // 13. Crouching robots advance their crouch.
  if (any_mount) {
    if (auto r = rollout::advance_gaits(model(), state.clock, state.robots, state.poses); !r) return r;
    if (auto r = rollout::advance_crouches(model(), state.clock, state.robots, state.poses, scratch); !r) return r;
  }

  // 14. Robots with an active wheel drive; then the spun joints of riders.
  if (any_mount) advance_wheel_drives(model(), state.clock, state.equipment, state.poses, state.robots);
  if (!model().spins.empty()) advance_spins(model(), state.clock, state.equipment, state.robots, state.poses);

  // 15. Arms tracking a part follow it.
  bool any_latch = false;
  for (const RobotRuntime& rt : state.robots.runtimes) any_latch = any_latch || !rt.latches.empty();
  if (any_latch) {
    if (auto tracked = follow_tracked_part(); !tracked) return std::unexpected(std::move(tracked.error()));
  }

  // 16. Robots riding a moved vehicle against the obstacles.
  if (!scratch.equipment.vehicle_moves.empty()) {
    if (auto r = check_riders(); !r) return r;
  }
  // 17. Robots whose crouch changed against the obstacles.
  if (!scratch.crouch_checks.empty()) {
    if (auto r = rollout::check_crouch_collisions(model(), state.clock, state.robots, state.physics, state.poses,
                                                  query(), scratch); !r) return r;
  }

  // 18. Robots against robots.
  if (state.robots.runtimes.size() >= 2) {
    if (auto r = check_robot_collisions(); !r) return r;
  }
  // 19. Arms of one robot with two or more moves or latches at once.
  for (std::size_t r = 0; r < state.robots.runtimes.size(); ++r) {
    if (state.robots.runtimes[r].active.size() + state.robots.runtimes[r].latches.size() < 2) continue;
    if (auto e = rollout::check_arm_collisions(model(), state.clock, state.poses, query(), RobotIndex(r)); !e) return e;
  }

  // 20. Robots hit by what linear axes and lifts moved.
  if (!scratch.equipment.sweeps.empty()) {
    if (auto r = check_device_collisions(); !r) return r;
  }

  // 21. The physics step: a kinematic bake never touches an engine.
  if (state.physics.world) rollout::step_physics(model(), state.clock, state.robots, state.equipment, state.physics,
                                                 state.recording, state.poses, engine.get());
  return {};
}

bool Rollout::world_at_rest() const {
  // Each test below closes the gate of one sub-step of advance_world (or
  // of a stage of the tick around it) for the next tick. Robots without a
  // move had their previous joints made their joints just now, and a robot
  // check that passed answers again from its memo while nothing is
  // written; what a fired step may start reopens a gate, so the caller
  // also asks that no step fired.
  if (state.physics.world || !state.equipment.devices.empty() || !state.recording.objects.empty() || !state.equipment.sensors.empty() || !state.robots.policy_runs.empty()) return false;
  if (!model().spins.empty()) return false;
  if (!scratch.equipment.vehicle_moves.empty() || !scratch.crouch_checks.empty() || !scratch.equipment.sweeps.empty()) return false;
  for (const RobotRuntime& rt : state.robots.runtimes) {
    if (!rt.active.empty() || !rt.latches.empty() || rt.mount) return false;
  }
  return true;
}

}  // namespace zorvane_scene::rollout
