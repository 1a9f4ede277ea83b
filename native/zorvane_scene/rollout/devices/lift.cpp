// Lifts: a move to a named stop boards what stands in the car's capture
// zone (the vehicles with their loads, the loose obstacles) before the ride
// starts, then the car travels at its speed carrying its objects, its
// riders and the boarded vehicles (whose rides the vehicles apply,
// devices/vehicle.cpp), and lets the load go when it arrives.

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/overloaded.hpp"
#include "zorvane_scene/rollout/devices/device_kinds.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/shared_rules.hpp"
#include "zorvane_scene/rollout/stages/equipment.hpp"
#include "zorvane_scene/rollout/zones.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::cat;
using zorvane_scene::detail::Overloaded;

namespace {
using Cmd = seq::DeviceCommand;
using K = seq::DeviceKind;
}  // namespace

namespace {

bool lift_moving(const DeviceRuntime::Lift& l) { return std::abs(l.target - l.position) > kSamePlace; }

// The capture zone of a lift as it stands: its pose shifted along the axis
// by the car's position.
Pose lift_zone(const seq::DeviceKind::Lift& record, const DeviceRuntime::Lift& l) {
  Pose zone = record.zone_pose;
  zone.translation += record.axis * l.position;
  return zone;
}

Pose point_pose(const Eigen::Vector3d& p) {
  Pose pose;
  pose.translation = p;
  return pose;
}

}  // namespace

// 2. The moving lift the device rides, if any: its record.
const seq::Device* riding_lift(const CommandContext& c, DeviceIndex device) {
  for (const DeviceRuntime& d : c.equipment.devices) {
    const auto* l = std::get_if<DeviceRuntime::Lift>(&d.value);
    if (l && lift_moving(*l) && std::find(l->cargo.begin(), l->cargo.end(), device) != l->cargo.end()) {
      return &c.model.devices[d.record.value()];
    }
  }
  return nullptr;
}

// A lift sent to a stop, boarding what stands in its zone.
Result<void, SeqError> command_lift(CommandContext& r, const PhysicsState& physics, const PosesState& poses,
                                    DeviceIndex lift, const std::string& name, const Cmd::Variant& command,
                                    std::optional<std::size_t> place, const seq::DeviceKind::Lift& record,
                                    DeviceRuntime::Lift& l) {
  const auto* go = std::get_if<Cmd::MoveToStop>(&command);
  if (!go) return r.invalid_command(name);
  if (lift_moving(l)) {
    return r.fail(cat("lift `", name, "` is still moving; wait for device_done before the next move_to"));
  }
  if (!place || *place >= record.stops.size()) return r.fail(cat("lift `", name, "` has no stop `", go->stop, "`"));
  const double at = record.stops[*place].second;
  if (std::abs(at - l.position) <= kSamePlace) {
    l.target = at;
    return {};
  }
  // Boarding is checked before the ride is set, so a refused
  // boarding leaves the lift at rest.
  if (auto boarded = capture_lift(r.model, physics, poses, r.equipment, lift); !boarded) {
    return r.fail(boarded.error().message());
  }
  l.target = at;
  r.set_lane(l.lane, true);
  return {};
}

void move_lift(DeviceMotion& m, std::size_t d, DeviceRuntime::Lift& l) {
  const K::Lift& record = device_kind<K::Lift>(m.model, d);
  const double gap = l.target - l.position;
  if (std::abs(gap) < kTiny || record.speed <= 0) return;
  const double step = std::copysign(std::min(std::abs(gap), m.dt * record.speed), gap);
  l.position += step;
  const Eigen::Vector3d displacement = step * record.axis;
  EquipmentTick::Sweep& sweep = m.tick.sweeps.next();
  sweep.device = d;
  sweep.moved.clear();
  sweep.vehicles = l.cargo;
  m.move_listed(m.model.device_obstacles[d].moved, displacement, sweep);
  m.move_listed(l.riders, displacement, sweep);
  const bool arrived = std::abs(l.target - l.position) < kTiny;
  // The cargo holds vehicles only (the lift's capture boards them).
  for (const DeviceIndex vehicle : l.cargo) {
    EquipmentTick::LiftRide& ride = m.tick.rides.next();
    ride.vehicle = vehicle.value();
    ride.displacement = displacement;
    ride.velocity = displacement / m.dt;
    ride.riders = l.riders;
    ride.arrived = arrived;
  }
  if (arrived) {
    // The load of a ride is fixed when it is commanded and
    // released when it ends.
    m.tick.lane_writes.emplace_back(l.lane, false);
    l.riders.clear();
    l.cargo.clear();
  }
}

Result<void, LiftError> capture_lift(const RolloutModel& model, const PhysicsState& physics, const PosesState& poses,
                                     EquipmentState& equipment, DeviceIndex lift) {
  const Scene& cell = *model.cell;
  const std::vector<Pose>& X_WO = poses.world.X_WO;
  std::vector<DeviceRuntime>& devices = equipment.devices;
  const std::size_t car_index = lift.value();
  auto* car = car_index < devices.size() ? std::get_if<DeviceRuntime::Lift>(&devices[car_index].value) : nullptr;
  if (!car) {
    return std::unexpected(lift_error::UnknownLift{car_index < model.devices.size() ? model.devices[car_index].name
                                                                                    : std::to_string(car_index)});
  }
  const seq::DeviceKind::Lift* car_record = &device_kind<seq::DeviceKind::Lift>(model, car_index);
  const std::string& lift_name = model.devices[car_index].name;
  const Pose zone = lift_zone(*car_record, *car);
  const Eigen::Vector3d half = car_record->zone_size / 2.0;

  std::vector<DeviceIndex> boarded;
  std::vector<ObstacleIndex> carried;
  for (std::size_t d = 0; d < devices.size(); ++d) {
    const auto* v = std::get_if<DeviceRuntime::Vehicle>(&devices[d].value);
    if (!v || !inside_zone(zone, half, point_pose(v->position))) continue;
    const std::string& name = model.devices[d].name;
    if (!v->legs.empty()) {
      return std::unexpected(lift_error::Travelling{name, lift_name});
    }
    // What the vehicle carries: its body and what rests in its tray now.
    const seq::DeviceKind::Vehicle& record = device_kind<seq::DeviceKind::Vehicle>(model, d);
    const std::vector<ObstacleIndex>& body = model.device_obstacles[d].moved;
    std::vector<ObstacleIndex> load = body;
    if (record.tray) {
      const Pose tray = Pose{yaw_rotation(v->heading), v->position} * record.tray->pose;
      const Eigen::Vector3d half = record.tray->size / 2.0;
      for (std::size_t i = 0; i < cell.obstacles.size(); ++i) {
        if (listed(body, ObstacleIndex(i))) continue;
        if (carried_of(poses, ObstacleIndex(i)) || !inside_zone(tray, half, X_WO[i])) continue;
        load.push_back(ObstacleIndex(i));
      }
    }
    for (const ObstacleIndex o : load) {
      if (!inside_zone(zone, half, X_WO[o.value()])) {
        return std::unexpected(lift_error::HalfOut{name, lift_name, cell.obstacles[o.value()].name});
      }
    }
    boarded.push_back(DeviceIndex(d));
    carried.insert(carried.end(), load.begin(), load.end());
  }

  const std::vector<ObstacleIndex>& car_objects = model.device_obstacles[car_index].moved;
  std::vector<ObstacleIndex> riders;
  for (std::size_t i = 0; i < cell.obstacles.size(); ++i) {
    const ObstacleIndex o(i);
    if (!inside_zone(zone, half, X_WO[i])) continue;
    if (listed(car_objects, o) || listed(carried, o) || engine_moves(physics, o) || carried_of(poses, o)) continue;
    riders.push_back(o);
  }
  car->riders = std::move(riders);
  car->cargo = std::move(boarded);
  return {};
}

}  // namespace zorvane_scene::rollout
