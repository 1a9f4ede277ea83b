// The collision checks of moving equipment: a vehicle's body or load
// sweeping into an obstacle or a robot, a robot riding a vehicle meeting an
// obstacle, and what linear axes and lifts push into robots. The first hit
// ends the bake with a text that names both parties, the time and a remedy.
// What a conveyor carries into a robot is not part of these checks.

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "zorvane_collide/check.hpp"
#include "zorvane_scene/rollout/obstacle_contacts.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/rollout_scratch.hpp"
#include "zorvane_scene/rollout/stages/equipment_collisions.hpp"
#include "zorvane_scene/rollout/shared_rules.hpp"
#include "zorvane_scene/scene_query.hpp"

namespace zorvane_scene::rollout {

// For each vehicle move of the tick, the body and tray-load obstacles are tested against every
// other enabled obstacle. Then every robot that does not ride the vehicle is tested against that
// body and load. The first contact found returns an error with the clock time, and no later move
// is checked. Item i of vehicle_moves belongs with item i of tray_loads.
Result<void, SeqError> check_vehicle_moves(const RolloutModel& model, const ClockState& clock, const RobotsState& robots,
                                           const PhysicsState& physics, const PosesState& poses, SceneQuery& query,
                                           RolloutScratch& scratch) {
  const Scene& cell = *model.cell;
  const std::vector<Pose>& X_WO = poses.world.X_WO;
  const EquipmentTick& tick = scratch.equipment;
  for (std::size_t i = 0; i < tick.vehicle_moves.size; ++i) {
    const VehicleMove& move = tick.vehicle_moves.items[i];
    const std::vector<ObstacleIndex>& load = tick.tray_loads.items[i];
    const std::vector<ObstacleIndex>& body = model.device_obstacles[move.device].moved;
    const std::vector<RobotIndex>& riders = model.riders[move.device];
    const std::string& vehicle = model.devices[move.device].name;
    // True when any rider of this vehicle has a mount; walkable obstacles then stop counting as
    // hits, so the body may overlap the floor such a rider stands on.
    bool walker = false;
    for (RobotIndex r : riders) walker |= robots.runtimes[r.value()].mount.has_value();
    // 1. Body and load against the obstacles.
    auto body_hit = [&](ObstacleIndex p) -> Result<void, SeqError> {
      // A part with no collider entry is not tested, nor is a disabled part or one held in
      // poses.carried.
      if (p.value() >= cell.colliders.size()) return {};
      if (!cell.obstacles[p.value()].enabled || carried_of(poses, p)) return {};
      // Bounds k to indices that are valid in both obstacles and colliders, so a shorter colliders
      // list never reads past its end.
      const std::size_t n = std::min(cell.obstacles.size(), cell.colliders.size());
      for (std::size_t k = 0; k < n; ++k) {
        const Obstacle& o = cell.obstacles[k];
        const ObstacleIndex other(k);
        // Skipped as the other party: the vehicle's own body, its load, the obstacles listed as
        // riding with this move, walkable obstacles when a rider has a mount, carried obstacles
        // and obstacles the physics engine moves.
        if (!o.enabled || listed(body, other) || listed(load, other) || listed(move.riders, other) ||
            (o.walkable && walker) || carried_of(poses, other) || engine_moves(physics, other)) {
          continue;
        }
        // The margin passed is 0.0, so only overlapping parts count as a hit.
        if (zorvane_collide::parts_intersect_within(X_WO[p.value()], cell.colliders[p.value()]->parts, X_WO[k],
                                                    cell.colliders[k]->parts, 0.0)) {
          // The error names the vehicle, then the obstacle that was hit, then the time, and last
          // the vehicle part that hit it.
          return std::unexpected(
              SeqError(seq_error::VehicleCollides{vehicle, o.name, clock.now, cell.obstacles[p.value()].name}));
        }
      }
      return {};
    };
    for (const ObstacleIndex part : body) {
      if (auto r = body_hit(part); !r) return r;
    }
    for (const ObstacleIndex part : load) {
      if (auto r = body_hit(part); !r) return r;
    }
    // 2. Body and load against the robots that do not ride it.
    std::optional<std::span<const zorvane_collide::CollisionPair>> pairs;
    // Only contacts with this move's body or load count; a robot touching any other obstacle is
    // not this check's concern.
    auto moved_here = [&](const Obstacle&, std::size_t o) {
      return listed(body, ObstacleIndex(o)) || listed(load, ObstacleIndex(o));
    };
    for (std::size_t r = 0; r < cell.robots.size(); ++r) {
      // Riders travel with the vehicle and are tested separately in check_riders.
      if (std::find(riders.begin(), riders.end(), RobotIndex(r)) != riders.end()) continue;
      if (!pairs) pairs = query.check_against_obstacles(poses.world);
      const auto contact = first_obstacle_contact(cell, poses.carried, *pairs, r, false, moved_here);
      if (!contact) continue;
      return std::unexpected(SeqError(seq_error::VehicleHitsRobot{vehicle, std::string(contact->second),
                                                                  cell.robots[r].name, std::string(contact->first),
                                                                  clock.now}));
    }
  }
  return {};
}

// Each rider of each moved vehicle is tested against the obstacles around it. What moved with the
// vehicle, a geared rider's walkable floor and engine-moved obstacles are left out. The first
// contact returns a RiderCollides error with the rider, the vehicle, both contact names and the
// time.
Result<void, SeqError> check_riders(const RolloutModel& model, const ClockState& clock, const RobotsState& robots,
                                    const PhysicsState& physics, const PosesState& poses, SceneQuery& query,
                                    RolloutScratch& scratch) {
  const Scene& cell = *model.cell;
  const EquipmentTick& tick = scratch.equipment;
  // One warm query answers every rider: the poses do not change while the
  // riders are checked, and each keeps only its own pairs.
  std::optional<std::span<const zorvane_collide::CollisionPair>> pairs;
  for (std::size_t i = 0; i < tick.vehicle_moves.size; ++i) {
    const VehicleMove& move = tick.vehicle_moves.items[i];
    const std::vector<ObstacleIndex>& load = tick.tray_loads.items[i];
    const std::vector<ObstacleIndex>& body = model.device_obstacles[move.device].moved;
    for (RobotIndex index : model.riders[move.device]) {
      const std::size_t r = index.value();
      const SceneRobot& rider = cell.robots[r];
      const RobotRuntime& rt = robots.runtimes[r];
      // What moved with the vehicle (body, tray load, lift riders), the floor
      // a walker or a wheeled robot stands on, and what the engine moves are
      // not the rider's to avoid.
      const bool on_gear = rt.mount && (rt.mount->gait || rt.mount->wheels);
      auto counts = [&](const Obstacle& o, std::size_t k) {
        const ObstacleIndex other(k);
        return !(listed(body, other) || listed(load, other) || listed(move.riders, other) || (on_gear && o.walkable) ||
                 engine_moves(physics, other));
      };
      // Declared outside both loops, so at most one query is made for all vehicle moves and
      // riders.
      if (!pairs) pairs = query.check_against_obstacles(poses.world);
      const auto contact = first_obstacle_contact(cell, poses.carried, *pairs, r, true, counts);
      if (!contact) continue;
      return std::unexpected(SeqError(seq_error::RiderCollides{rider.name, model.devices[move.device].name,
                                                               std::string(contact->second), clock.now,
                                                               std::string(contact->first)}));
    }
  }
  return {};
}

// For each sweep that moved obstacles, every robot is tested against only the swept obstacles. The
// first contact returns a DeviceCollision error naming the device, the obstacle, the robot, the
// robot part and the time. With no robots in the cell nothing is checked.
Result<void, SeqError> check_device_collisions(const RolloutModel& model, const ClockState& clock,
                                               const PosesState& poses, SceneQuery& query, RolloutScratch& scratch) {
  const Scene& cell = *model.cell;
  if (cell.robots.empty()) return {};
  std::optional<std::span<const zorvane_collide::CollisionPair>> pairs;
  // A sweep that moved nothing cannot push into a robot and is passed over.
  for (const EquipmentTick::Sweep& sweep : scratch.equipment.sweeps.view()) {
    if (sweep.moved.empty()) continue;
    auto swept = [&](const Obstacle&, std::size_t o) {
      return std::find(sweep.moved.begin(), sweep.moved.end(), ObstacleIndex(o)) != sweep.moved.end();
    };
    for (std::size_t r = 0; r < cell.robots.size(); ++r) {
      const SceneRobot& sr = cell.robots[r];
      // A robot on a vehicle the lift carries travels with it.
      if (std::any_of(sweep.vehicles.begin(), sweep.vehicles.end(), [&](DeviceIndex v) {
            const std::vector<RobotIndex>& on = model.riders[v.value()];
            return std::find(on.begin(), on.end(), RobotIndex(r)) != on.end();
          })) {
        continue;
      }
      // Shared across all sweeps and robots, so the scene is queried at most once per call.
      if (!pairs) pairs = query.check_against_obstacles(poses.world);
      const auto contact = first_obstacle_contact(cell, poses.carried, *pairs, r, false, swept);
      if (!contact) continue;
      return std::unexpected(SeqError(seq_error::DeviceCollision{model.devices[sweep.device].name,
                                                                 std::string(contact->second), sr.name,
                                                                 std::string(contact->first), clock.now}));
    }
  }
  return {};
}

Result<void, SeqError> Rollout::check_vehicle_moves() {
  // With no vehicle moves this tick there is nothing to test, and the scene query is never made.
  if (scratch.equipment.vehicle_moves.empty()) return {};
  return rollout::check_vehicle_moves(model(), state.clock, state.robots, state.physics, state.poses, query(), scratch);
}

Result<void, SeqError> Rollout::check_riders() {
  // As in check_vehicle_moves, an empty vehicle_moves list returns success at once.
  if (scratch.equipment.vehicle_moves.empty()) return {};
  return rollout::check_riders(model(), state.clock, state.robots, state.physics, state.poses, query(), scratch);
}

Result<void, SeqError> Rollout::check_device_collisions() {
  // With no robot runtimes or no sweeps this tick, nothing can be pushed, so success is returned
  // without touching the query.
  if (state.robots.runtimes.empty() || scratch.equipment.sweeps.empty()) return {};
  return rollout::check_device_collisions(model(), state.clock, state.poses, query(), scratch);
}

}  // namespace zorvane_scene::rollout
