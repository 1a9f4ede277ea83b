// The cell's equipment in the world advance: conveyors carry what lies in
// their zones, linear axes and lifts travel toward their targets, sinks
// catch carriers, sources feed them, vehicles drive their legs. Every device
// computes its motion against the world as the tick found it; the lanes and
// obstacle moves are applied afterwards, in the order they arose. Moving at
// constant velocity stretches one Slide span per object, never one per
// tick, and the per-tick lists keep their buffers, so a warm tick allocates
// nothing.

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "zorvane_base/same_bytes.hpp"
#include "zorvane_scene/detail/overloaded.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/rollout_scratch.hpp"
#include "zorvane_scene/rollout/stages/equipment.hpp"
#include "zorvane_scene/rollout/stages/equipment_collisions.hpp"
#include "zorvane_scene/rollout/stages/program_scan.hpp"
#include "zorvane_scene/rollout/stages/vehicles.hpp"
#include "zorvane_scene/rollout/zones.hpp"
#include "zorvane_scene/rollout/shared_rules.hpp"

namespace zorvane_scene::rollout {

using zorvane_scene::detail::Overloaded;

namespace {

// The innermost span of a (possibly Spin-wrapped) span.
const TrackSpan& innermost(const TrackSpan& span) {
  const TrackSpan* s = &span;
  while (const auto* spin = std::get_if<TrackSpan::Spin>(&s->value)) s = &*spin->inner;
  return *s;
}

}  // namespace

// 2. Every device moves against the world as the tick found it; what it
// changes is gathered in the equipment tick.
void move_devices(const RolloutModel& model, const ClockState& clock, const PhysicsState& physics,
                  const PosesState& poses, EquipmentState& equipment, RolloutScratch& scratch) {
  const Scene& cell = *model.cell;
  EquipmentTick& tick = scratch.equipment;
  std::vector<DeviceRuntime>& devices = equipment.devices;
  const double dt = model.options.dt;
  using K = seq::DeviceKind;

  // Obstacles a conveyor may carry and a sink may catch.
  // Asked once: with nothing carried and no dynamic bodies every obstacle is.
  const bool all_loose = poses.carried.empty() && physics.dynamic_bodies.empty();
  auto loose = [&](std::size_t o) {
    return all_loose || ((poses.carried.empty() || !carried_of(poses, ObstacleIndex(o))) &&
                         !engine_moves(physics, ObstacleIndex(o)));
  };
  const std::span<const Pose> X_WO = poses.world.X_WO;
  const std::size_t n_obstacles = std::min(cell.obstacles.size(), X_WO.size());
  // Built in place: a belt records one move per part it carries, every tick.
  auto move = [&](ObstacleIndex o, const Eigen::Vector3d& displacement, const Eigen::Vector3d& velocity) {
    const Pose& from = poses.world.X_WO[o.value()];
    tick.moves.push_back(EquipmentTick::ObstacleMove{o, Pose{from.rotation, from.translation + displacement}, velocity});
  };
  // The listed objects of an axis or a lift, moved rigidly; returns the
  // sweep that records them.
  auto move_listed = [&](std::span<const ObstacleIndex> listed, const Eigen::Vector3d& displacement,
                         EquipmentTick::Sweep& sweep) {
    for (const ObstacleIndex o : listed) {
      if (carried_of(poses, o)) continue;
      move(o, displacement, displacement / dt);
      sweep.moved.push_back(o);
    }
  };

  for (std::size_t d = 0; d < devices.size(); ++d) {
    std::visit(
        Overloaded{
            [&](DeviceRuntime::Conveyor& c) {
              const double speed = c.velocity.norm();
              std::optional<Eigen::Vector3d> v;
              if (!c.indexing) {
                if (speed >= kTiny && c.running) v = c.velocity;
              } else if (speed >= kTiny) {
                // An indexed advance runs exactly its distance: the last
                // tick's velocity is scaled to what is left.
                const double step = std::min(dt * speed, c.remaining);
                if (c.remaining - step > 0) {
                  c.remaining -= step;
                } else {
                  c.indexing = false;
                  c.remaining = 0;
                  tick.lane_writes.emplace_back(c.lane, false);
                }
                v = Eigen::Vector3d(c.velocity * step / (dt * speed));
              }
              c.applied = v;
              if (!v) return;
              const K::Conveyor& record = device_kind<K::Conveyor>(model, d);
              const ZoneTest zone(record.zone_pose, record.zone_size / 2.0);
              const Eigen::Vector3d step = *v * dt;
              for (std::size_t i = 0; i < n_obstacles; ++i) {
                if (!zone.contains(X_WO[i]) || !loose(i)) continue;
                move(ObstacleIndex(i), step, *v);
              }
            },
            [&](DeviceRuntime::LinearAxis& a) {
              const K::LinearAxis& record = device_kind<K::LinearAxis>(model, d);
              const double gap = a.target - a.position;
              if (std::abs(gap) < kTiny || record.speed <= 0) return;
              const double step = std::copysign(std::min(std::abs(gap), dt * record.speed), gap);
              a.position += step;
              for (std::size_t k = 0; k < record.stops.size(); ++k) {
                tick.lane_writes.emplace_back(a.lane + 1 + k, std::abs(a.position - record.stops[k].second) <= 1e-6);
              }
              EquipmentTick::Sweep& sweep = tick.sweeps.next();
              sweep.device = d;
              sweep.moved.clear();
              sweep.vehicles.clear();
              move_listed(model.device_obstacles[d].moved, step * record.axis, sweep);
              if (std::abs(a.target - a.position) < kTiny) tick.lane_writes.emplace_back(a.lane, false);
            },
            [&](DeviceRuntime::Lift& l) {
              const K::Lift& record = device_kind<K::Lift>(model, d);
              const double gap = l.target - l.position;
              if (std::abs(gap) < kTiny || record.speed <= 0) return;
              const double step = std::copysign(std::min(std::abs(gap), dt * record.speed), gap);
              l.position += step;
              const Eigen::Vector3d displacement = step * record.axis;
              EquipmentTick::Sweep& sweep = tick.sweeps.next();
              sweep.device = d;
              sweep.moved.clear();
              sweep.vehicles = l.cargo;
              move_listed(model.device_obstacles[d].moved, displacement, sweep);
              move_listed(l.riders, displacement, sweep);
              const bool arrived = std::abs(l.target - l.position) < kTiny;
              // The cargo holds vehicles only (the lift's capture boards them).
              for (const DeviceIndex vehicle : l.cargo) {
                EquipmentTick::LiftRide& ride = tick.rides.next();
                ride.vehicle = vehicle.value();
                ride.displacement = displacement;
                ride.velocity = displacement / dt;
                ride.riders = l.riders;
                ride.arrived = arrived;
              }
              if (arrived) {
                // The load of a ride is fixed when it is commanded and
                // released when it ends.
                tick.lane_writes.emplace_back(l.lane, false);
                l.riders.clear();
                l.cargo.clear();
              }
            },
            [](DeviceRuntime::Source&) {},
            [&](DeviceRuntime::Sink& s) {
              if (!s.source) return;
              const K::Sink& record = device_kind<K::Sink>(model, d);
              const ZoneTest zone(record.zone_pose, record.zone_size / 2.0);
              for (std::size_t i = 0; i < n_obstacles; ++i) {
                if (!zone.contains(X_WO[i]) || !loose(i)) continue;
                tick.catches.emplace_back(*s.source, ObstacleIndex(i));
              }
            },
            [&](DeviceRuntime::Vehicle&) { drive_vehicle(model, clock, equipment, scratch, d); },
        },
        devices[d].value);
  }
}

// 3. The lanes the devices wrote, in the order they arose.
void write_device_lanes(const ClockState& clock, ProgramsState& programs, const RolloutScratch& scratch) {
  for (const auto& [lane, level] : scratch.equipment.lane_writes) set_lane(programs, lane, level, clock.now);
}

// 4. Obstacle moves, recorded as Slide spans stretched while the velocity
// holds.
void advance_obstacle_moves(const RolloutModel& model, const ClockState& clock, EquipmentState& equipment,
                            RecordingState& recording, PosesState& poses, RolloutScratch& scratch) {
  const double t = clock.now;
  const double t0 = t - model.options.dt;
  const Scene& cell = *model.cell;
  const std::vector<std::size_t>& cache = equipment.track_of;
  std::vector<ObjectTrack>& objects = recording.objects;
  // Whether the track's last span is a Slide that ended at t0 at the
  // move's velocity (to the bit, the steady case, with no length to
  // measure; or within kTiny): stretched to t, it records the move.
  auto stretched = [&](ObjectTrack& track, const Eigen::Vector3d& velocity) {
    if (track.spans.empty()) return false;
    auto* slide = std::get_if<TrackSpan::Slide>(&track.spans.back().value);
    if (!slide) return false;
    const Eigen::Vector3d change = slide->velocity - velocity;
    const bool same = change.x() == 0 && change.y() == 0 && change.z() == 0;
    if (!((same || change.norm() < kTiny) && std::abs(slide->end - t0) <= kTimeEps)) return false;
    slide->end = t;
    return true;
  };
  for (const EquipmentTick::ObstacleMove& m : scratch.equipment.moves) {
    const std::size_t o = m.obstacle.value();
    // The track remembered for the obstacle, checked here without a call
    // (a belt moves every part it carries every tick). The steady case
    // needs neither the pose before the move nor a new span. Devices never
    // move a carried obstacle, so its grasp stays.
    const bool known = o < cache.size() && cache[o] < objects.size() &&
                       zorvane_base::same_bytes(objects[cache[o]].name, cell.obstacles[o].name);
    if (known && stretched(objects[cache[o]], m.velocity)) {
      move_obstacle(cell, poses, m.obstacle, m.pose);
      continue;
    }
    const Pose previous = poses.world.X_WO[o];
    move_obstacle(cell, poses, m.obstacle, m.pose);
    ObjectTrack& track =
        known ? objects[cache[o]] : obstacle_track(model, equipment, recording, m.obstacle, previous, t0);
    if (!known && stretched(track, m.velocity)) continue;
    if (!track.spans.empty() && track.spans.back().end() < t0) track.spans.back().extend_to(t0);
    track.spans.push_back(TrackSpan{TrackSpan::Slide{t0, t, previous, m.velocity}});
  }
}

// 9. Objects that stopped hold where they are instead of extrapolating
// the motion they ended.
void hold_stopped_objects(const RolloutModel& model, const ClockState& clock, const PosesState& poses,
                          RecordingState& recording, RolloutScratch& scratch) {
  const Scene& cell = *model.cell;
  const EquipmentTick& tick = scratch.equipment;
  const double t = clock.now;
  auto moved_now = [&](ObstacleIndex o) {
    for (const EquipmentTick::ObstacleMove& m : tick.moves) {
      if (m.obstacle == o) return true;
    }
    for (std::size_t i = 0; i < tick.vehicle_moves.size; ++i) {
      if (listed(model.device_obstacles[tick.vehicle_moves.items[i].device].moved, o) ||
          listed(tick.tray_loads.items[i], o)) {
        return true;
      }
    }
    return false;
  };
  for (ObjectTrack& track : recording.objects) {
    if (track.spans.empty()) continue;
    const TrackSpan& last = innermost(track.spans.back());
    // Only a motion (a Slide or a Turn) that ended before now holds.
    double end;
    if (const auto* slide = std::get_if<TrackSpan::Slide>(&last.value)) {
      end = slide->end;
    } else if (const auto* turn = std::get_if<TrackSpan::Turn>(&last.value)) {
      end = turn->end;
    } else {
      continue;
    }
    if (!(end < t - kTimeEps)) continue;
    // Asked only when a motion has just ended, not every tick.
    const auto o = cell.obstacle_index(track.name);
    if (!o || moved_now(*o)) continue;
    track.spans.push_back(TrackSpan{TrackSpan::Hold{end, end, poses.world.X_WO[o->value()]}});
  }
}

// 10. Sinks return what they caught to their sources' magazines.
void advance_sink_returns(const RolloutModel& model, const ClockState& clock, EquipmentState& equipment,
                          RecordingState& recording, PosesState& poses, RolloutScratch& scratch) {
  for (const auto& [source, carrier] : scratch.equipment.catches) {
    auto* src = std::get_if<DeviceRuntime::Source>(&equipment.devices[source].value);
    if (!src) continue;
    const auto& record = device_kind<seq::DeviceKind::Source>(model, source);
    const std::vector<std::optional<ObstacleIndex>>& pool = model.device_obstacles[source].pool;
    const auto member = std::find(pool.begin(), pool.end(), std::optional<ObstacleIndex>(carrier));
    if (member == pool.end()) continue;
    const std::size_t i = static_cast<std::size_t>(member - pool.begin());
    if (src->parked[i]) continue;
    src->parked[i] = true;
    Pose slot = record.park;
    slot.translation += static_cast<double>(i) * record.pitch;
    teleport_object(model, clock, equipment, recording, poses, carrier, slot, true);
  }
}

// 11. Running sources feed the next parked carrier when their period is up.
void advance_sources(const RolloutModel& model, const ClockState& clock, ProgramsState& programs,
                     EquipmentState& equipment, RecordingState& recording, PosesState& poses) {
  const double t = clock.now;
  const double dt = model.options.dt;
  for (DeviceRuntime& d : equipment.devices) {
    auto* src = std::get_if<DeviceRuntime::Source>(&d.value);
    if (!src || !src->running) continue;
    src->countdown -= dt;
    if (src->countdown > kTiny) continue;
    const auto member = std::find(src->parked.begin(), src->parked.end(), true);
    if (member == src->parked.end()) {
      src->countdown = 0;  // keeps trying every tick
      continue;
    }
    *member = false;
    const auto& record = device_kind<seq::DeviceKind::Source>(model, d.record.value());
    // A member the cell lacks is fed as nothing.
    const std::optional<ObstacleIndex> fed =
        model.device_obstacles[d.record.value()].pool[static_cast<std::size_t>(member - src->parked.begin())];
    if (fed) teleport_object(model, clock, equipment, recording, poses, *fed, record.pose, false);
    if (src->interval <= 0) {
      // A period of 0 feeds one carrier per start.
      src->running = false;
      set_lane(programs, src->lane, false, t);
    } else {
      src->countdown = src->interval;
    }
  }
}

Result<void, SeqError> Rollout::advance_devices() {
  EquipmentTick& tick = scratch.equipment;
  tick.lane_writes.clear();
  tick.moves.clear();
  tick.sweeps.clear();
  tick.rides.clear();
  tick.catches.clear();
  tick.vehicle_moves.clear();
  tick.tray_loads.clear();

  // 2. Device motion, against the world as the tick found it.
  move_devices(model(), state.clock, state.physics, state.poses, state.equipment, scratch);
  // 3. Lane writes, in the order they arose.
  write_device_lanes(state.clock, state.programs, scratch);
  // 4. Obstacle moves.
  advance_obstacle_moves(model(), state.clock, state.equipment, state.recording, state.poses, scratch);
  // 5. Vehicles riding a moving lift go with it.
  ride_lifts(model(), state.clock, state.equipment, scratch);
  // 6. The vehicle motions are applied: tracks, bodies, loads, robots,
  // wheels; then the objects on the riding robots' bodies.
  advance_vehicle_moves(model(), state.clock, state.robots, state.equipment, state.recording, state.poses, scratch);
  // 7. The moved vehicles against the obstacles and the robots.
  if (auto r = check_vehicle_moves(); !r) return r;
  // 8. What moved with each vehicle stays in the vehicle moves and tray
  // loads for the rider check.
  // 9. Objects that stopped hold where they are.
  hold_stopped_objects(model(), state.clock, state.poses, state.recording, scratch);
  // 10. Sinks return what they caught to their sources' magazines.
  advance_sink_returns(model(), state.clock, state.equipment, state.recording, state.poses, scratch);
  // 11. Running sources feed the next parked carrier when their period is up.
  advance_sources(model(), state.clock, state.programs, state.equipment, state.recording, state.poses);
  return {};
}

ObjectTrack& obstacle_track(const RolloutModel& model, EquipmentState& equipment, RecordingState& recording,
                            ObstacleIndex obstacle, const Pose& pose, double t) {
  // Remembered per obstacle, so a belt full of parts does not search every
  // track for every part in every tick.
  const Scene& cell = *model.cell;
  std::vector<ObjectTrack>& objects = recording.objects;
  std::vector<std::size_t>& cache = equipment.track_of;
  const std::size_t o = obstacle.value();
  if (cache.size() <= o) cache.resize(cell.obstacles.size(), objects.size());
  const std::string& name = cell.obstacles[o].name;
  if (cache[o] < objects.size() && zorvane_base::same_bytes(objects[cache[o]].name, name)) return objects[cache[o]];
  ObjectTrack& track = object_track_at(recording, name, pose, t);
  cache[o] = static_cast<std::size_t>(&track - objects.data());
  return track;
}

void teleport_object(const RolloutModel& model, const ClockState& clock, EquipmentState& equipment,
                     RecordingState& recording, PosesState& poses, ObstacleIndex o, const Pose& pose, bool hidden) {
  const Pose previous = poses.world.X_WO[o.value()];
  move_obstacle(*model.cell, poses, o, pose);
  const double t = clock.now;
  ObjectTrack& track = obstacle_track(model, equipment, recording, o, previous, t);
  if (!track.spans.empty() && track.spans.back().end() < t) track.spans.back().extend_to(t);
  if (hidden) {
    track.spans.push_back(TrackSpan{TrackSpan::Hidden{t, t, pose}});
  } else {
    track.spans.push_back(TrackSpan{TrackSpan::Hold{t, t, pose}});
  }
}

}  // namespace zorvane_scene::rollout
