// Vehicles in the world advance: a dispatched vehicle spends each tick's
// time on the front of its leg queue, a vehicle standing on a moving lift is
// carried by the ride and re-anchored on its path when the lift arrives, and
// the tick's vehicle motions are applied to the vehicle track, the body
// visuals, the tray load and the robots mounted on it. A vehicle at cruise
// gives one piece per tick and stretches one track span.

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "zorvane_base/error.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/rollout_scratch.hpp"
#include "zorvane_scene/rollout/stages/equipment.hpp"
#include "zorvane_scene/rollout/stages/locomotion.hpp"
#include "zorvane_scene/rollout/stages/vehicles.hpp"
#include "zorvane_scene/rollout/zones.hpp"
#include "zorvane_scene/rollout/shared_rules.hpp"

namespace zorvane_scene::rollout {

namespace {

std::optional<TrayZone> tray_at(const seq::DeviceKind::Vehicle& record, const Pose& X_WV) {
  if (!record.tray) return std::nullopt;
  return TrayZone{X_WV * record.tray->pose, record.tray->size};
}

}  // namespace

void drive_vehicle(const RolloutModel& model, const ClockState& clock, EquipmentState& equipment,
                   RolloutScratch& scratch, std::size_t device) {
  auto& v = std::get<DeviceRuntime::Vehicle>(equipment.devices[device].value);
  if (v.legs.empty()) return;
  const seq::DeviceKind::Vehicle& record = device_kind<seq::DeviceKind::Vehicle>(model, device);
  const double t = clock.now;
  const double dt = model.options.dt;
  VehicleState state{v.position, v.heading};
  const Pose start = state.pose();
  std::vector<MoveSpan>& pieces = scratch.equipment.pieces;
  pieces.clear();
  if (dt > kTiny) consume_legs(v.legs, state, t - dt, t, pieces);
  if (!pieces.empty() && t - pieces.back().t1 <= kTiny) pieces.back().t1 = t;
  v.position = state.position;
  v.heading = state.heading;
  if (v.legs.empty()) {
    v.moving = false;
    v.station = v.target;
    scratch.equipment.lane_writes.emplace_back(v.lane, false);
  }
  if (pieces.empty()) return;
  VehicleMove& move = scratch.equipment.vehicle_moves.next();
  move.device = device;
  move.start = start;
  move.tray = tray_at(record, start);
  move.spans = pieces;
  move.riders.clear();
  move.finished = v.legs.empty();
}

void ride_lifts(const RolloutModel& model, const ClockState& clock, EquipmentState& equipment,
                RolloutScratch& scratch) {
  const double t = clock.now;
  const double dt = model.options.dt;
  EquipmentTick& tick = scratch.equipment;
  for (const EquipmentTick::LiftRide& ride : tick.rides.view()) {
    auto& v = std::get<DeviceRuntime::Vehicle>(equipment.devices[ride.vehicle].value);
    const seq::DeviceKind::Vehicle& record = device_kind<seq::DeviceKind::Vehicle>(model, ride.vehicle);
    const Pose start = VehicleState{v.position, v.heading}.pose();
    v.position += ride.displacement;
    VehicleMove& move = tick.vehicle_moves.next();
    move.device = ride.vehicle;
    move.start = start;
    move.tray = tray_at(record, start);
    move.spans.clear();
    move.spans.push_back(MoveSpan{t - dt, t, VehicleMotion{VehicleMotion::Linear{ride.velocity}}});
    move.riders = ride.riders;
    move.finished = ride.arrived;
    if (!ride.arrived) continue;
    // Re-anchored where the ride left it: on the first waypoint within 1 mm,
    // else off its path until a lift brings it back.
    v.station.reset();
    for (std::size_t i = 0; i < record.path.waypoints.size(); ++i) {
      if ((record.path.waypoints[i] - v.position).norm() <= kOnWaypoint) {
        v.station = i;
        v.target = i;
        break;
      }
    }
  }
}

namespace {

// The walking rider of a vehicle: the first robot on it whose runtime has
// a gait. What its tray holds rides on that walker's body.
std::optional<RobotIndex> walker_on(const RolloutModel& model, const RobotsState& robots, std::size_t vehicle) {
  for (RobotIndex r : model.riders[vehicle]) {
    if (robots.runtimes[r.value()].mount && robots.runtimes[r.value()].mount->gait) return r;
  }
  return std::nullopt;
}

}  // namespace

void advance_vehicle_moves(const RolloutModel& model, const ClockState& clock, RobotsState& robots,
                           EquipmentState& equipment, RecordingState& recording, PosesState& poses,
                           RolloutScratch& scratch) {
  const Scene& cell = *model.cell;
  const double t = clock.now;
  const double dt = model.options.dt;
  EquipmentTick& tick = scratch.equipment;
  auto moved_by_device = [&](std::size_t obstacle) {
    return std::any_of(tick.moves.begin(), tick.moves.end(),
                       [&](const EquipmentTick::ObstacleMove& m) { return m.obstacle.value() == obstacle; });
  };

  // Loads are decided for every move before any of them is applied.
  for (const VehicleMove& move : tick.vehicle_moves.view()) {
    std::vector<ObstacleIndex>& load = tick.tray_loads.next();
    load.clear();
    const auto walker = walker_on(model, robots, move.device);
    if (!move.tray) {
      if (walker) carry_on_body(model, clock, poses, robots, recording, *walker, {});
      continue;
    }
    // On a walker the tray zone is placed on it: B ∘ M⁻¹ ∘ V⁻¹ ∘ Z.
    Pose zone = move.tray->pose;
    if (walker) {
      zone = poses.world.X_WB[walker->value()] * cell.robots[walker->value()].mount->offset.inverse() *
             move.start.inverse() * move.tray->pose;
    }
    const Eigen::Vector3d half = move.tray->size / 2.0;
    const std::vector<ObstacleIndex>& body = model.device_obstacles[move.device].moved;
    for (std::size_t i = 0; i < cell.obstacles.size(); ++i) {
      if (listed(body, ObstacleIndex(i)) || carried_of(poses, ObstacleIndex(i)) || moved_by_device(i) ||
          !inside_zone(zone, half, poses.world.X_WO[i])) {
        continue;
      }
      load.push_back(ObstacleIndex(i));
    }
    if (walker) carry_on_body(model, clock, poses, robots, recording, *walker, load);
  }

  bool robots_moved = false;
  for (std::size_t i = 0; i < tick.vehicle_moves.size; ++i) {
    const VehicleMove& move = tick.vehicle_moves.items[i];
    const std::span<const MoveSpan> pieces = move.spans;

    // The vehicle's own track, made at its first move.
    std::size_t& track_index = recording.vehicle_track_of[move.device];
    if (track_index >= recording.vehicles.size()) {
      track_index = recording.vehicles.size();
      recording.vehicles.push_back(ObjectTrack{model.devices[move.device].name, {}});
    }
    ObjectTrack* track = &recording.vehicles[track_index];
    // After an arrival every track holds its final pose from the moment the
    // last piece ends, so closing the timeline later stretches a rest, not
    // the motion.
    const double arrival = pieces.back().t1;
    const Pose end = follow_pieces(track->spans, move.start, pieces);
    if (move.finished) track->spans.push_back(TrackSpan{TrackSpan::Hold{arrival, arrival, end}});

    // Its body visuals and tray load, rigidly.
    auto carry = [&](ObstacleIndex o) {
      if (carried_of(poses, o)) return;
      const Pose from = poses.world.X_WO[o.value()];
      ObjectTrack& object = obstacle_track(model, equipment, recording, o, from, t - dt);
      const Pose to = follow_pieces(object.spans, from, pieces);
      if (move.finished) object.spans.push_back(TrackSpan{TrackSpan::Hold{arrival, arrival, to}});
      move_obstacle(cell, poses, o, to);
    };
    for (const ObstacleIndex o : model.device_obstacles[move.device].moved) carry(o);
    // A walker carries the tray's loads on its body instead (re-placed
    // with its body after the move).
    if (!walker_on(model, robots, move.device)) {
      for (const ObstacleIndex o : tick.tray_loads.items[i]) carry(o);
    }

    // The robots mounted on it, and their wheels.
    for (RobotIndex r : model.riders[move.device]) {
      RobotRuntime& rt = robots.runtimes[r.value()];
      if (!rt.base) rt.base.emplace();
      roll_wheels(model, robots, poses, scratch, r, pieces);
      // A walker rides from its unloaded base, its body offsets put back
      // after (the gait tick places its body again).
      const bool walker = rt.mount && rt.mount->gait;
      const Pose& X_WB = poses.world.X_WB[r.value()];
      const Pose from = walker ? rt.mount->unloaded(X_WB) : X_WB;
      const Pose to = follow_pieces(*rt.base, from, pieces);
      if (move.finished) rt.base->push_back(TrackSpan{TrackSpan::Hold{arrival, arrival, to}});
      set_robot_base(poses, r, walker ? rt.mount->loaded(to) : to);
      robots_moved = true;
    }
  }
  if (robots_moved) place_attached(cell, poses);

  // Then the objects on the riding robots' bodies: every robot riding the
  // vehicle, not only the first, since a carried object left behind would
  // be seen at a stale pose by sensors and checks.
  for (const VehicleMove& vm : tick.vehicle_moves.view()) {
    for (RobotIndex r : model.riders[vm.device]) {
      if (robots.runtimes[r.value()].mount) place_carried(model, robots, poses, r);
    }
  }
}

void place_carried(const RolloutModel& model, const RobotsState& robots, PosesState& poses, RobotIndex robot) {
  const RobotRuntime& rt = robots.runtimes[robot.value()];
  if (!rt.mount || rt.mount->carried.empty() || !rt.mount->gait) return;
  const Scene& cell = *model.cell;
  const Pose X_WB = link_pose(cell, poses.world, robot, rt.mount->gait->body_link);
  for (const MountRuntime::BodyRider& c : rt.mount->carried) move_obstacle(cell, poses, c.obstacle, X_WB * c.X_BO);
}


void carry_on_body(const RolloutModel& model, const ClockState& clock, const PosesState& poses, RobotsState& robots,
                   RecordingState& recording, RobotIndex robot, std::span<const ObstacleIndex> riders) {
  RobotRuntime& rt = robots.runtimes[robot.value()];
  if (!rt.mount || !rt.mount->gait) {
    throw zorvane_base::InternalError("objects can ride only on the body of a robot with a gait");
  }
  const Scene& cell = *model.cell;
  const LinkIndex body = rt.mount->gait->body_link;
  const Pose X_WB = link_pose(cell, poses.world, robot, body);
  const double t = clock.now;
  // Rebuilt in place: the riders kept stay in order at the front, and a
  // steady load (the same riders every tick) moves nothing and allocates
  // nothing.
  std::vector<MountRuntime::BodyRider>& carried = rt.mount->carried;
  std::size_t kept_count = 0;
  for (const ObstacleIndex o : riders) {
    const auto front = carried.begin() + static_cast<std::ptrdiff_t>(kept_count);
    const auto kept =
        std::find_if(front, carried.end(), [&](const MountRuntime::BodyRider& c) { return c.obstacle == o; });
    if (kept != carried.end()) {
      std::rotate(front, kept, kept + 1);
      ObjectTrack& track = recording.objects[carried[kept_count].track];
      if (!track.spans.empty()) {
        if (auto* on = std::get_if<TrackSpan::OnLink>(&track.spans.back().value)) on->end = t;
      }
      ++kept_count;
      continue;
    }
    const Pose X_WO = poses.world.X_WO[o.value()];
    const Pose X_BO = X_WB.inverse() * X_WO;
    ObjectTrack& track = object_track_at(recording, cell.obstacles[o.value()].name, X_WO, t);
    if (!track.spans.empty() && track.spans.back().end() < t) track.spans.back().extend_to(t);
    track.spans.push_back(TrackSpan{TrackSpan::OnLink{t, t, robot, body, X_BO}});
    carried.insert(carried.begin() + static_cast<std::ptrdiff_t>(kept_count),
                   MountRuntime::BodyRider{o, X_BO, static_cast<std::size_t>(&track - recording.objects.data())});
    ++kept_count;
  }
  carried.resize(kept_count);
}

}  // namespace zorvane_scene::rollout
