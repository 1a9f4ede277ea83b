// Vehicles, whole: a goto checked and turned into the legs of a route
// (its riders must stand, it must not be riding a lift, the station must be
// on its side of a lift edge); each tick a dispatched vehicle spends its
// time on the front of its leg queue, a vehicle standing on a moving lift is
// carried by the ride and re-anchored on its path when the lift arrives,
// and the tick's vehicle motions are applied to the vehicle track, the body
// visuals, the tray load and the robots mounted on it. A vehicle at cruise
// gives one piece per tick and stretches one track span. Then the moved
// bodies and loads, and the riders, are checked against the obstacles and
// the robots.
//
// Wheeled robots: a robot that is its vehicle's running gear has its wheel
// (and steer) joints turned by exactly what the vehicle drives when a
// dispatch starts its wheels and as each vehicle move rolls them; sub-step
// 14 records their waypoints, ends a drive when the vehicle has no legs
// left, and turns the spun joints (rotors) of riders while the vehicle is
// under way or off the ground it started on.

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_collide/check.hpp"
#include "zorvane_scene/detail/overloaded.hpp"
#include "zorvane_scene/rollout/devices/device_kinds.hpp"
#include "zorvane_scene/rollout/obstacle_contacts.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/rollout_scratch.hpp"
#include "zorvane_scene/rollout/shared_rules.hpp"
#include "zorvane_scene/rollout/stages/equipment.hpp"
#include "zorvane_scene/rollout/stages/equipment_collisions.hpp"
#include "zorvane_scene/rollout/stages/locomotion.hpp"
#include "zorvane_scene/rollout/stages/physics.hpp"
#include "zorvane_scene/rollout/stages/program_scan.hpp"
#include "zorvane_scene/rollout/stages/vehicles.hpp"
#include "zorvane_scene/rollout/zones.hpp"
#include "zorvane_scene/scene_query.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::cat;
using zorvane_base::fmt_fixed;
using zorvane_scene::detail::Overloaded;

namespace {
using Cmd = seq::DeviceCommand;
using K = seq::DeviceKind;
}  // namespace

namespace {

std::string point_text(const Eigen::Vector3d& p) {
  return cat("(", fmt_fixed(p.x(), 3), ", ", fmt_fixed(p.y(), 3), ", ", fmt_fixed(p.z(), 3), ")");
}

}  // namespace

// 1. Riders of a vehicle sent away must stand: a crouched or crouching
// robot on the vehicle refuses the goto.
Result<void, SeqError> riders_stand(const CommandContext& c, const RobotsState& robots, DeviceIndex device) {
  const std::string& name = c.model.devices[device.value()].name;
  for (RobotIndex k : c.model.riders[device.value()]) {
    const SceneRobot& sr = c.model.cell->robots[k.value()];
    const RobotRuntime& rt = robots.runtimes[k.value()];
    if (!rt.mount) continue;
    const MountRuntime& m = *rt.mount;
    std::string state;
    double depth = m.crouch_depth;
    double lean = m.crouch_lean;
    if (const auto* crouching = std::get_if<CrouchState::Crouching>(&m.crouch.value)) {
      state = cat("crouching until t = ", fmt_fixed(crouching->end, 2), "s, to");
      depth = crouching->depth;
      lean = crouching->lean;
    } else if (std::abs(m.crouch_depth) > 1e-6 || std::abs(m.crouch_lean) > 1e-6) {
      state = "crouched";
    } else {
      continue;
    }
    return c.fail(cat("`", sr.name, "` rides `", name, "` ", state, " ", fmt_fixed(depth, 3), " m (lean ",
                      fmt_fixed(lean, 3), " rad) — stand it up first: zv.seq.crouch(\"", sr.name, "\", 0)"));
  }
  return {};
}

// A vehicle sent to a station: the route and its legs. Whether it left
// (the robots mounted on it then take the route over).
Result<bool, SeqError> command_vehicle(CommandContext& r, DeviceIndex device, const Cmd::Variant& command,
                                       const seq::DeviceKind::Vehicle& record, std::optional<std::size_t> station,
                                       std::optional<std::size_t> arrival, DeviceRuntime::Vehicle& v,
                                       const seq::Device* riding) {
  auto refuse = [&](std::string message) -> Result<bool, SeqError> {
    return std::unexpected(std::move(r.fail(std::move(message)).error()));
  };
  const std::string& name = r.model.devices[device.value()].name;
  const auto* go = std::get_if<Cmd::Goto>(&command);
  if (!go) return refuse(cat("invalid command for device `", name, "`"));
  if (!v.legs.empty()) {
    return refuse(cat("vehicle `", name, "` is still travelling; wait for device_done before the next goto"));
  }
  if (riding) {
    return refuse(cat("vehicle `", name, "` is riding lift `", riding->name,
                      "`; wait for the lift's device_done before the next goto"));
  }
  const std::vector<Eigen::Vector3d>& waypoints = record.path.waypoints;
  if (!station || *station >= waypoints.size()) {
    return refuse(cat("vehicle `", name, "` has no station `", go->station, "`"));
  }
  std::size_t from = v.target;
  if (v.station) {
    from = *v.station;
  } else if (from >= waypoints.size() || (v.position - waypoints[from]).norm() > kOnWaypoint) {
    return refuse(cat("vehicle `", name,
                      "` is off its path (a lift ride ended between stations?) — no waypoint within 1 "
                      "mm of ",
                      point_text(v.position)));
  }
  const std::vector<std::size_t> route = vehicle_route(waypoints, record.path.ring, from, *station);
  if (!record.drive.is_aerial()) {
    std::size_t previous = from;
    for (std::size_t next : route) {
      const Eigen::Vector3d d = waypoints[next] - waypoints[previous];
      if (std::abs(d.z()) > kOnWaypoint && std::hypot(d.x(), d.y()) <= kOnWaypoint) {
        return refuse(cat("station `", go->station, "` is across the lift edge (waypoints ", previous, "–", next,
                          "): goto the near side, ride the lift, then continue"));
      }
      previous = next;
    }
  }
  std::optional<seq::Gear> gear;
  if (arrival) gear = record.path.arrive[*arrival].second;
  auto legs = build_legs(waypoints, route, v.position, record.drive, gear, v.heading, record.speed,
                         record.turn_speed);
  if (!legs) return refuse(cat("vehicle `", name, "`: ", legs.error().message()));
  v.legs = std::move(*legs);
  v.target = *station;
  if (v.legs.empty()) {
    v.station = *station;
    return false;
  }
  v.station.reset();
  v.moving = true;
  r.set_lane(v.lane, true);
  return true;
}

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

void advance_vehicle_moves(const RolloutModel& model, const ClockState& clock, PhysicsState& physics,
                           zorvane_physics::PhysicsBackend* engine, RobotsState& robots, RecordingState& recording,
                           PosesState& poses, RolloutScratch& scratch) {
  const Scene& cell = *model.cell;
  const double t = clock.now;
  const double dt = model.options.dt;
  EquipmentTick& tick = scratch.equipment;
  auto moved_by_device = [&](std::size_t obstacle) {
    return std::any_of(tick.moves.begin(), tick.moves.end(),
                       [&](const EquipmentTick::ObstacleMove& m) { return m.obstacle.value() == obstacle; });
  };
  auto moves_now = [&](std::size_t device) {
    const auto moves = tick.vehicle_moves.view();
    return std::any_of(moves.begin(), moves.end(), [&](const VehicleMove& m) { return m.device == device; });
  };

  // Under physics a vehicle that stopped sets down the parts its tray
  // carried, and its loose parts are no longer watched.
  if (physics.world) {
    for (std::size_t u = 0; u < physics.world->dynamic.size(); ++u) {
      const auto& tray = physics.world->dynamic[u].tray;
      if (tray && !moves_now(*tray)) physics_leave_tray(poses, physics, engine, u);
    }
    std::erase_if(physics.world->loose, [&](const LooseInTray& l) { return !moves_now(l.vehicle); });
  }
  // The dynamic unit an obstacle anchors; none for a member or without a
  // physics world.
  auto unit_of = [&](ObstacleIndex o) -> std::optional<std::size_t> {
    if (!physics.world) return std::nullopt;
    const std::vector<DynamicBody>& units = physics.world->dynamic;
    for (std::size_t u = 0; u < units.size(); ++u) {
      if (units[u].obstacle == o) return u;
    }
    return std::nullopt;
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
    // A loose part found outside the tray box has left the tray: how far
    // it stands from where the tray would have held it. The poses are
    // those the tick found, from its start.
    if (physics.world) {
      std::erase_if(physics.world->loose, [&](const LooseInTray& l) {
        if (l.vehicle != move.device) return false;
        const DynamicBody& d = physics.world->dynamic[l.unit];
        const Pose& X_WU = poses.world.X_WO[d.obstacle.value()];
        if (inside_zone(zone, half, X_WU)) return false;
        const double slip = ((zone * l.X_TU).translation - X_WU.translation).norm();
        recording.tray_slips.push_back(
            TraySlip{cell.obstacles[d.obstacle.value()].name, model.devices[move.device].name, t - dt, slip});
        return true;
      });
    }
    const std::vector<ObstacleIndex>& body = model.device_obstacles[move.device].moved;
    for (std::size_t i = 0; i < cell.obstacles.size(); ++i) {
      const ObstacleIndex o(i);
      if (listed(body, o) || carried_of(poses, o) || moved_by_device(i)) continue;
      if (engine_moves(physics, o)) {
        // A part the engine moves: one this tray carries rides on until
        // the vehicle stops; one at rest in the tray as the vehicle sets
        // off boards it; one moving in it is watched, loose.
        const auto u = unit_of(o);
        if (!u) continue;
        DynamicBody& d = physics.world->dynamic[*u];
        if (d.tray) {
          if (*d.tray == move.device) load.push_back(o);
          continue;
        }
        if (!d.dynamic || d.welded || !inside_zone(zone, half, poses.world.X_WO[i])) continue;
        if (physics_unit_rests(d, dt)) {
          physics_board_tray(physics, engine, *u, move.device);
          load.push_back(o);
        } else if (std::none_of(physics.world->loose.begin(), physics.world->loose.end(),
                                [&](const LooseInTray& l) { return l.unit == *u; })) {
          physics.world->loose.push_back(LooseInTray{move.device, *u, zone.inverse() * poses.world.X_WO[i]});
        }
        continue;
      }
      if (!inside_zone(zone, half, poses.world.X_WO[i])) continue;
      load.push_back(o);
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
      ObjectTrack& object = obstacle_track(model, recording, o, from, t - dt);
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
    ObjectTrack& track = obstacle_track(model, recording, o, X_WO, t);
    if (!track.spans.empty() && track.spans.back().end() < t) track.spans.back().extend_to(t);
    track.spans.push_back(TrackSpan{TrackSpan::OnLink{t, t, robot, body, X_BO}});
    carried.insert(carried.begin() + static_cast<std::ptrdiff_t>(kept_count),
                   MountRuntime::BodyRider{o, X_BO, static_cast<std::size_t>(&track - recording.objects.data())});
    ++kept_count;
  }
  carried.resize(kept_count);
}

void start_wheels(const RolloutModel& model, const ClockState& clock, const PosesState& poses, RobotsState& robots,
                  DeviceIndex vehicle, const gait::BodyProfile& profile) {
  if (profile.windows(gait::LegMode::Roll).empty()) return;
  for (RobotIndex r : model.riders[vehicle.value()]) {
    RobotRuntime& rt = robots.runtimes[r.value()];
    if (!rt.mount || !rt.mount->wheels) continue;
    WheelDriveRuntime& w = *rt.mount->wheels;
    w.walk_windows = profile.windows(gait::LegMode::Walk);
    w.active = true;
    rt.truncate_after(clock.now);
    rt.append_tick(joints_of(poses, r), clock.now);
  }
}

void roll_wheels(const RolloutModel& rollout_model, RobotsState& robots, PosesState& poses, RolloutScratch& scratch,
                 RobotIndex robot, std::span<const MoveSpan> pieces) {
  RobotRuntime& rt = robots.runtimes[robot.value()];
  if (!rt.mount || !rt.mount->wheels || !rt.mount->wheels->active || !rt.mount->wheels->drive) return;
  WheelDriveRuntime& w = *rt.mount->wheels;
  const zorvane_model::RobotModel& model = *rollout_model.cell->robots[robot.value()].model;
  std::vector<double>& wheel_q = scratch.wheel_q;
  if (!w.fk || !w.fk->fits(model)) w.fk.emplace(model);
  // A wheel-legged machine that walks lifts its wheels with its feet: the
  // wheel of a leg in swing when a span starts stays as it is.
  const gait::GaitPlan* plan = rt.mount->gait && rt.mount->plan ? &*rt.mount->plan : nullptr;
  w.left_out.assign(w.drive->wheels.size(), 0);
  const std::vector<double>& q = joints_of(poses, robot);
  wheel_q.assign(q.begin(), q.end());
  Pose base = poses.world.X_WB[robot.value()];
  for (const MoveSpan& piece : pieces) {
    const double mid = (piece.t0 + piece.t1) / 2.0;
    const bool walked = std::any_of(w.walk_windows.begin(), w.walk_windows.end(),
                                    [&](const auto& win) { return win.first <= mid && mid < win.second; });
    if (!walked) {
      if (plan) {
        for (std::size_t i = 0; i < w.legs.size() && i < w.left_out.size(); ++i) {
          const gait::LegState state = plan->state(*rt.mount->gait, w.legs[i], piece.t0);
          w.left_out[i] = std::holds_alternative<gait::LegState::Swing>(state.value) ? 1 : 0;
        }
      }
      gear::roll(model, *w.drive, wheel_q, base, piece.motion, piece.t1 - piece.t0, *w.fk, w.left_out);
    }
    base = advance_pose(base, piece);
  }
  // Written in place, so that a rolling tick allocates nothing; the vehicle
  // move re-poses what the robots hold once they have all moved.
  std::vector<double>& written = write_joints(poses, robot);
  for (DofIndex d : w.joints) written[d.value()] = wheel_q[d.value()];
}

void advance_wheel_drives(const RolloutModel& model, const ClockState& clock, const EquipmentState& equipment,
                          const PosesState& poses, RobotsState& robots) {
  const double t = clock.now;
  for (std::size_t r = 0; r < robots.runtimes.size(); ++r) {
    RobotRuntime& rt = robots.runtimes[r];
    const std::vector<double>& q = joints_of(poses, RobotIndex(r));
    if (!rt.mount || !rt.mount->wheels || !rt.mount->wheels->active) continue;
    WheelDriveRuntime& w = *rt.mount->wheels;
    const bool ends = travelling_vehicle(model, equipment, rt) == nullptr;
    if (!rt.dynamic && rt.latches.empty()) rt.append_tick(q, t);
    if (!ends) continue;
    w.active = false;
    for (ActiveMove& move : rt.active) move.pin_joints(w.joints, q);
    rt.rebake_active_tail(t);
  }
}

std::vector<RolloutModel::Spin> spins_of(const Scene& cell, std::span<const seq::Device> devices) {
  std::vector<RolloutModel::Spin> out;
  for (std::size_t r = 0; r < cell.robots.size(); ++r) {
    const SceneRobot& sr = cell.robots[r];
    if (!sr.mount || sr.mount->spin.empty()) continue;
    std::optional<std::size_t> device;
    for (std::size_t d = 0; d < devices.size(); ++d) {
      if (devices[d].name == sr.mount->device && devices[d].vehicle()) device = d;
    }
    if (!device) continue;
    const auto& path = devices[*device].vehicle()->path;
    const auto start = path.station(devices[*device].vehicle()->start);
    if (!start || *start >= path.waypoints.size()) continue;
    RolloutModel::Spin s{RobotIndex(r), DeviceIndex(*device), {}, path.waypoints[*start].z()};
    for (const auto& [joint, rate] : sr.mount->spin) {
      const auto j = sr.model->joint_index(joint);
      if (j && sr.model->joints[j->value()].q_index) s.spins.emplace_back(*sr.model->joints[j->value()].q_index, rate);
    }
    out.push_back(std::move(s));
  }
  return out;
}

void advance_spins(const RolloutModel& model, const ClockState& clock, const EquipmentState& equipment,
                   RobotsState& robots, PosesState& poses) {
  const double t = clock.now;
  for (const RolloutModel::Spin& s : model.spins) {
    const auto* v = std::get_if<DeviceRuntime::Vehicle>(&equipment.devices[s.vehicle.value()].value);
    if (!v || (v->legs.empty() && !(v->position.z() > s.ground_z + 1e-6))) continue;
    RobotRuntime& rt = robots.runtimes[s.robot.value()];
    if (rt.times.back() > t + kTimeEps) continue;  // its recorded path already reaches beyond the clock
    std::vector<double>& q = write_joints(poses, s.robot);
    for (const auto& [dof, rate] : s.spins) q[dof.value()] += rate * model.options.dt;
    rt.append_tick(q, t);
    place_attached(*model.cell, poses);
  }
}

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
    bool walker = false;
    for (RobotIndex r : riders) walker |= robots.runtimes[r.value()].mount.has_value();
    // Whether an obstacle stands over the tray, above its box, as the tick
    // found it (when the load was decided): stacked on the load, but not
    // part of it.
    auto above_tray = [&](std::size_t k) {
      if (!move.tray) return false;
      const Eigen::Vector3d p_TO = move.tray->pose.inverse() * X_WO[k].translation;
      const Eigen::Vector3d half = move.tray->size / 2.0;
      return std::abs(p_TO.x()) <= half.x() && std::abs(p_TO.y()) <= half.y() && p_TO.z() > half.z();
    };
    // 1. Body and load against the obstacles.
    auto body_hit = [&](ObstacleIndex p) -> Result<void, SeqError> {
      if (p.value() >= cell.colliders.size()) return {};
      if (!cell.obstacles[p.value()].enabled || carried_of(poses, p)) return {};
      const std::size_t n = std::min(cell.obstacles.size(), cell.colliders.size());
      for (std::size_t k = 0; k < n; ++k) {
        const Obstacle& o = cell.obstacles[k];
        const ObstacleIndex other(k);
        if (!o.enabled || listed(body, other) || listed(load, other) || listed(move.riders, other) ||
            (o.walkable && walker) || carried_of(poses, other) || engine_moves(physics, other)) {
          continue;
        }
        if (zorvane_collide::parts_intersect_within(X_WO[p.value()], cell.colliders[p.value()]->parts, X_WO[k],
                                                    cell.colliders[k]->parts, 0.0)) {
          if (listed(load, p) && above_tray(k)) {
            return std::unexpected(
                SeqError(seq_error::TrayStack{vehicle, o.name, clock.now, cell.obstacles[p.value()].name}));
          }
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
    auto moved_here = [&](const Obstacle&, std::size_t o) {
      return listed(body, ObstacleIndex(o)) || listed(load, ObstacleIndex(o));
    };
    for (std::size_t r = 0; r < cell.robots.size(); ++r) {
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

Result<void, SeqError> Rollout::check_vehicle_moves() {
  if (scratch.equipment.vehicle_moves.empty()) return {};
  return rollout::check_vehicle_moves(model(), state.clock, state.robots, state.physics, state.poses, query(), scratch);
}

Result<void, SeqError> Rollout::check_riders() {
  if (scratch.equipment.vehicle_moves.empty()) return {};
  return rollout::check_riders(model(), state.clock, state.robots, state.physics, state.poses, query(), scratch);
}

}  // namespace zorvane_scene::rollout
