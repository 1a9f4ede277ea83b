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
#include "zorvane_scene/rollout/stages/program_scan.hpp"
#include "zorvane_scene/rollout/stages/vehicles.hpp"
#include "zorvane_scene/rollout/zones.hpp"
#include "zorvane_scene/scene_query.hpp"

namespace zorvane_scene::rollout {

using zorvane_scene::detail::Overloaded;

namespace {

using Cmd = seq::DeviceCommand;

// The innermost span of a (possibly Spin-wrapped) span.
const TrackSpan& innermost(const TrackSpan& span) {
  const TrackSpan* s = &span;
  while (const auto* spin = std::get_if<TrackSpan::Spin>(&s->value)) s = &*spin->inner;
  return *s;
}

}  // namespace

// 2. Every device moves against the world as the tick found it; what it
// changes is gathered in the equipment tick. Each kind's motion is its own
// file's (devices/).
void move_devices(const RolloutModel& model, const ClockState& clock, const PhysicsState& physics,
                  const PosesState& poses, EquipmentState& equipment, RolloutScratch& scratch) {
  const std::span<const Pose> X_WO = poses.world.X_WO;
  // Obstacles a conveyor may carry and a sink may catch: asked once, with
  // nothing carried and no dynamic bodies every obstacle is.
  DeviceMotion m{model,
                 physics,
                 poses,
                 scratch.equipment,
                 model.options.dt,
                 X_WO,
                 std::min(model.cell->obstacles.size(), X_WO.size()),
                 poses.carried.empty() && physics.dynamic_bodies.empty()};
  std::vector<DeviceRuntime>& devices = equipment.devices;
  for (std::size_t d = 0; d < devices.size(); ++d) {
    std::visit(Overloaded{
                   [&](DeviceRuntime::Conveyor& c) { move_conveyor(m, d, c); },
                   [&](DeviceRuntime::LinearAxis& a) { move_axis(m, d, a); },
                   [&](DeviceRuntime::Lift& l) { move_lift(m, d, l); },
                   [](DeviceRuntime::Source&) {},
                   [&](const DeviceRuntime::Sink& s) { catch_at_sink(m, d, s); },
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
void advance_obstacle_moves(const RolloutModel& model, const ClockState& clock, RecordingState& recording,
                            PosesState& poses, RolloutScratch& scratch) {
  const double t = clock.now;
  const double t0 = t - model.options.dt;
  const Scene& cell = *model.cell;
  const std::vector<std::size_t>& track_of = recording.track_of;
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
    // The steady case (a belt moves every part it carries every tick)
    // needs neither the pose before the move nor a new span. Devices never
    // move a carried obstacle, so its grasp stays.
    const bool known = track_of[o] < objects.size();
    if (known && stretched(objects[track_of[o]], m.velocity)) {
      move_obstacle(cell, poses, m.obstacle, m.pose);
      continue;
    }
    const Pose previous = poses.world.X_WO[o];
    move_obstacle(cell, poses, m.obstacle, m.pose);
    ObjectTrack& track = known ? objects[track_of[o]] : obstacle_track(model, recording, m.obstacle, previous, t0);
    if (!track.spans.empty() && track.spans.back().end() < t0) track.spans.back().extend_to(t0);
    track.spans.push_back(TrackSpan{TrackSpan::Slide{t0, t, previous, m.velocity}});
  }
}

// 9. Objects that stopped hold where they are instead of extrapolating
// the motion they ended.
void hold_stopped_objects(const RolloutModel& model, const ClockState& clock, const PosesState& poses,
                          RecordingState& recording, RolloutScratch& scratch) {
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
  for (const ObstacleIndex o : recording.tracked) {
    ObjectTrack& track = recording.objects[recording.track_of[o.value()]];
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
    if (!(end < t - kTimeEps) || moved_now(o)) continue;
    track.spans.push_back(TrackSpan{TrackSpan::Hold{end, end, poses.world.X_WO[o.value()]}});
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
  record_belts(model(), state.clock, state.equipment, state.recording);
  // 3. Lane writes, in the order they arose.
  write_device_lanes(state.clock, state.programs, scratch);
  // 4. Obstacle moves.
  advance_obstacle_moves(model(), state.clock, state.recording, state.poses, scratch);
  // 5. Vehicles riding a moving lift go with it.
  ride_lifts(model(), state.clock, state.equipment, scratch);
  // 6. The vehicle motions are applied: tracks, bodies, loads, robots,
  // wheels; then the objects on the riding robots' bodies.
  advance_vehicle_moves(model(), state.clock, state.physics, engine.get(), state.robots, state.recording, state.poses,
                        scratch);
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

ObjectTrack& obstacle_track(const RolloutModel& model, RecordingState& recording, ObstacleIndex obstacle,
                            const Pose& pose, double t) {
  std::vector<ObjectTrack>& objects = recording.objects;
  std::size_t& index = recording.track_of[obstacle.value()];
  if (index < objects.size()) return objects[index];
  index = objects.size();
  recording.tracked.push_back(obstacle);
  ObjectTrack& track = objects.emplace_back(ObjectTrack{model.cell->obstacles[obstacle.value()].name, {}});
  if (t > 0) track.spans.push_back(TrackSpan{TrackSpan::Hold{0, t, pose}});
  return track;
}

void teleport_object(const RolloutModel& model, const ClockState& clock, RecordingState& recording,
                     PosesState& poses, ObstacleIndex o, const Pose& pose, bool hidden) {
  const Pose previous = poses.world.X_WO[o.value()];
  move_obstacle(*model.cell, poses, o, pose);
  const double t = clock.now;
  ObjectTrack& track = obstacle_track(model, recording, o, previous, t);
  if (!track.spans.empty() && track.spans.back().end() < t) track.spans.back().extend_to(t);
  if (hidden) {
    track.spans.push_back(TrackSpan{TrackSpan::Hidden{t, t, pose}});
  } else {
    track.spans.push_back(TrackSpan{TrackSpan::Hold{t, t, pose}});
  }
}

Result<std::optional<DeviceIndex>, SeqError> command_device(const RolloutModel& model, const ClockState& clock,
                                                            const RobotsState& robots, const PhysicsState& physics,
                                                            const PosesState& poses, ProgramsState& programs,
                                                            EquipmentState& equipment, const seq::Action::Device& action,
                                                            const ResolvedAction::Device& resolved) {
  using Sent = Result<std::optional<DeviceIndex>, SeqError>;
  auto done = [](Result<void, SeqError> r) -> Sent {
    if (!r) return std::unexpected(std::move(r.error()));
    return std::nullopt;
  };
  CommandContext c{model, equipment, programs, clock};
  const std::string& name = action.device;
  const Cmd::Variant& command = action.command.value;

  // 1. Riders of a vehicle sent away must stand.
  if (std::holds_alternative<Cmd::Goto>(command)) {
    if (auto r = riders_stand(c, robots, resolved.device); !r) return done(std::move(r));
  }
  // 2. The moving lift the device rides, if any.
  const seq::Device* riding = riding_lift(c, resolved.device);
  // 3. The device.
  const std::size_t index = resolved.device.value();
  DeviceRuntime& device = equipment.devices[index];

  // 4. The command by device kind.
  return std::visit(
      Overloaded{
          [&](DeviceRuntime::Conveyor& k) {
            return done(command_conveyor(c, name, command, device_kind<seq::DeviceKind::Conveyor>(model, index), k));
          },
          [&](DeviceRuntime::LinearAxis& a) {
            return done(command_axis(c, name, command, resolved.place,
                                     device_kind<seq::DeviceKind::LinearAxis>(model, index), a));
          },
          [&](DeviceRuntime::Source& s) { return done(command_source(c, name, command, s)); },
          [&](DeviceRuntime::Sink&) { return done(c.invalid_command(name)); },
          [&](DeviceRuntime::Vehicle& v) -> Sent {
            auto left = command_vehicle(c, resolved.device, command,
                                        device_kind<seq::DeviceKind::Vehicle>(model, index), resolved.place,
                                        resolved.arrival, v, riding);
            if (!left) return std::unexpected(std::move(left.error()));
            if (!*left) return std::nullopt;
            return resolved.device;
          },
          [&](DeviceRuntime::Lift& l) {
            return done(command_lift(c, physics, poses, resolved.device, name, command, resolved.place,
                                     device_kind<seq::DeviceKind::Lift>(model, index), l));
          },
      },
      device.value);
}

Result<void, SeqError> check_device_collisions(const RolloutModel& model, const ClockState& clock,
                                               const PosesState& poses, SceneQuery& query, RolloutScratch& scratch) {
  const Scene& cell = *model.cell;
  if (cell.robots.empty()) return {};
  std::optional<std::span<const zorvane_collide::CollisionPair>> pairs;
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

Result<void, SeqError> Rollout::check_device_collisions() {
  if (state.robots.runtimes.empty() || scratch.equipment.sweeps.empty()) return {};
  return rollout::check_device_collisions(model(), state.clock, state.poses, query(), scratch);
}

}  // namespace zorvane_scene::rollout
