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
#include "zorvane_scene/rollout/shared_rules.hpp"
#include "zorvane_scene/scene_query.hpp"

namespace zorvane_scene::rollout {

Result<void, SeqError> Rollout::check_vehicle_moves() {
  const EquipmentTick& tick = equipment;
  for (std::size_t i = 0; i < tick.vehicle_moves.size; ++i) {
    const VehicleMove& move = tick.vehicle_moves.items[i];
    const std::vector<std::string>& load = tick.tray_loads.items[i];
    const std::vector<RobotIndex>& riders = model().riders[move.device];
    const std::string& vehicle = model().devices[move.device].name;
    bool walker = false;
    for (RobotIndex r : riders) walker |= robots[r.value()].mount.has_value();
    // 1. Body and load against the obstacles.
    auto body_hit = [&](const std::string& part) -> Result<void, SeqError> {
      const auto p = scene.obstacle_index(part);
      if (!p || p->value() >= scene.colliders.size()) return {};
      const Obstacle& po = scene.obstacles[p->value()];
      if (!po.enabled || scene.attachment(part)) return {};
      const std::size_t n = std::min(scene.obstacles.size(), scene.colliders.size());
      for (std::size_t k = 0; k < n; ++k) {
        const Obstacle& o = scene.obstacles[k];
        if (!o.enabled || listed(move.body, o.name) || listed(load, o.name) || listed(move.riders, o.name) ||
            (o.walkable && walker) || scene.attachment(o.name) || listed(dynamic_bodies, o.name)) {
          continue;
        }
        if (zorvane_collide::parts_intersect_within(po.pose, scene.colliders[p->value()]->parts, o.pose,
                                                    scene.colliders[k]->parts, 0.0)) {
          return std::unexpected(SeqError(seq_error::VehicleCollides{vehicle, o.name, clock, part}));
        }
      }
      return {};
    };
    for (const std::string& part : move.body) {
      if (auto r = body_hit(part); !r) return r;
    }
    for (const std::string& part : load) {
      if (auto r = body_hit(part); !r) return r;
    }
    // 2. Body and load against the robots that do not ride it.
    std::optional<std::span<const zorvane_collide::CollisionPair>> pairs;
    auto moved_here = [&](const Obstacle& o, std::size_t) {
      return listed(move.body, o.name) || listed(load, o.name);
    };
    for (std::size_t r = 0; r < scene.robots.size(); ++r) {
      if (std::find(riders.begin(), riders.end(), RobotIndex(r)) != riders.end()) continue;
      if (!pairs) pairs = query().check_against_obstacles(poses);
      const auto contact = first_obstacle_contact(scene, *pairs, r, false, moved_here);
      if (!contact) continue;
      return std::unexpected(SeqError(seq_error::VehicleHitsRobot{vehicle, std::string(contact->second),
                                                                  scene.robots[r].name, std::string(contact->first),
                                                                  clock}));
    }
  }
  return {};
}

Result<void, SeqError> Rollout::check_riders() {
  const EquipmentTick& tick = equipment;
  // One warm query answers every rider: the scene does not change while the
  // riders are checked, and each keeps only its own pairs.
  std::optional<std::span<const zorvane_collide::CollisionPair>> pairs;
  for (std::size_t i = 0; i < tick.vehicle_moves.size; ++i) {
    const VehicleMove& move = tick.vehicle_moves.items[i];
    const std::vector<std::string>& load = tick.tray_loads.items[i];
    for (RobotIndex index : model().riders[move.device]) {
      const std::size_t r = index.value();
      const SceneRobot& rider = scene.robots[r];
      const RobotRuntime& rt = robots[r];
      // What moved with the vehicle (body, tray load, lift riders), the floor
      // a walker or a wheeled robot stands on, and what the engine moves are
      // not the rider's to avoid.
      const bool on_gear = rt.mount && (rt.mount->gait || rt.mount->wheels);
      auto counts = [&](const Obstacle& o, std::size_t) {
        return !(listed(move.body, o.name) || listed(load, o.name) || listed(move.riders, o.name) ||
                 (on_gear && o.walkable) || listed(dynamic_bodies, o.name));
      };
      if (!pairs) pairs = query().check_against_obstacles(poses);
      const auto contact = first_obstacle_contact(scene, *pairs, r, true, counts);
      if (!contact) continue;
      return std::unexpected(SeqError(seq_error::RiderCollides{rider.name, model().devices[move.device].name, std::string(contact->second),
                                                               clock, std::string(contact->first)}));
    }
  }
  return {};
}

Result<void, SeqError> Rollout::check_device_collisions() {
  if (scene.robots.empty()) return {};
  std::optional<std::span<const zorvane_collide::CollisionPair>> pairs;
  for (const EquipmentTick::Sweep& sweep : equipment.sweeps.view()) {
    if (sweep.moved.empty()) continue;
    auto swept = [&](const Obstacle&, std::size_t o) {
      return std::find(sweep.moved.begin(), sweep.moved.end(), ObstacleIndex(o)) != sweep.moved.end();
    };
    for (std::size_t r = 0; r < scene.robots.size(); ++r) {
      const SceneRobot& sr = scene.robots[r];
      // A robot on a vehicle the lift carries travels with it.
      if (sr.mount && listed(sweep.vehicles, sr.mount->device)) continue;
      if (!pairs) pairs = query().check_against_obstacles(poses);
      const auto contact = first_obstacle_contact(scene, *pairs, r, false, swept);
      if (!contact) continue;
      return std::unexpected(SeqError(seq_error::DeviceCollision{model().devices[sweep.device].name,
                                                                 std::string(contact->second), sr.name,
                                                                 std::string(contact->first), clock}));
    }
  }
  return {};
}

}  // namespace zorvane_scene::rollout
