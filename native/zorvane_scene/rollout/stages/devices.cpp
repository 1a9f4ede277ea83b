// Device commands: what a Device action changes in a device's runtime when
// its step is entered, and the checks that refuse it. Every check runs
// before anything is written, so a refused command (in a bake or from a
// live rollout) leaves the device exactly as it was. How the device then
// moves tick by tick is the equipment advance's.

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/overloaded.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/stages/equipment.hpp"
#include "zorvane_scene/rollout/stages/program_scan.hpp"
#include "zorvane_scene/rollout/zones.hpp"
#include "zorvane_scene/rollout/shared_rules.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::cat;
using zorvane_base::fmt_fixed;
using zorvane_scene::detail::Overloaded;

namespace {

using Cmd = seq::DeviceCommand;

// Positions closer than this along an axis are the same place.
constexpr double kAt = 1e-9;

// A lift counts as moving while its target is more than kAt from its position.
bool moving(const DeviceRuntime::Lift& l) { return std::abs(l.target - l.position) > kAt; }

// Three decimals per axis, e.g. "(1.000, 2.500, 0.000)".
std::string point_text(const Eigen::Vector3d& p) {
  return cat("(", fmt_fixed(p.x(), 3), ", ", fmt_fixed(p.y(), 3), ", ", fmt_fixed(p.z(), 3), ")");
}

// The capture zone of a lift as it stands: its pose shifted along the axis
// by the car's position.
Pose lift_zone(const seq::DeviceKind::Lift& record, const DeviceRuntime::Lift& l) {
  // The zone keeps the record's rotation. Its translation moves by axis × position; for example,
  // axis (0, 0, 1) at position 2 adds 2 to z.
  Pose zone = record.zone_pose;
  zone.translation += record.axis * l.position;
  return zone;
}

// Only the translation is set; the rest keeps Pose's defaults.
Pose point_pose(const Eigen::Vector3d& p) {
  Pose pose;
  pose.translation = p;
  return pose;
}

}  // namespace

namespace {

// What a command reads and writes: the device runtimes, the lanes, and the
// current step that a refusal names.
struct Command {
  // Held by reference, so a Command must not outlive the call that builds it.
  const RolloutModel& model;
  EquipmentState& equipment;
  ProgramsState& programs;
  const ClockState& clock;

  // A refusal naming the current step, as every refused command words it.
  Result<void, SeqError> fail(std::string message) const {
    return std::unexpected(step_failed(model, clock, programs, std::move(message)));
  }
  Result<void, SeqError> invalid_command(const std::string& name) const {
    return fail(cat("invalid command for device `", name, "`"));
  }
  // The lane change is stamped with the current clock time.
  void set_lane(std::size_t lane, bool level) { rollout::set_lane(programs, lane, level, clock.now); }
};

// 1. Riders of a vehicle sent away must stand: a crouched or crouching
// robot on the vehicle refuses the goto.
Result<void, SeqError> riders_stand(const Command& c, const RobotsState& robots, DeviceIndex device) {
  // The first rider found crouched or crouching refuses the goto. A crouching rider is reported
  // with the depth and lean it is heading to. A resting one counts as crouched when either held
  // value exceeds 1e-6 in magnitude.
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

// 2. The moving lift the device rides, if any: its record.
const seq::Device* riding_lift(const Command& c, DeviceIndex device) {
  // Returns the record of the first moving lift whose cargo lists the device. A lift at rest never
  // counts.
  for (const DeviceRuntime& d : c.equipment.devices) {
    const auto* l = std::get_if<DeviceRuntime::Lift>(&d.value);
    if (l && moving(*l) && std::find(l->cargo.begin(), l->cargo.end(), device) != l->cargo.end()) {
      return &c.model.devices[d.record.value()];
    }
  }
  return nullptr;
}

// A conveyor: start, stop, set its speed, or advance a fixed distance.
Result<void, SeqError> command_conveyor(Command& r, const std::string& name, const Cmd::Variant& command,
                                        DeviceRuntime::Conveyor& c) {
  return std::visit(
      Overloaded{
          [&](const Cmd::Start&) -> Result<void, SeqError> {
            // Start and Stop raise or lower the conveyor's lane at once, without regard to its
            // present state.
            c.running = true;
            r.set_lane(c.lane, true);
            return {};
          },
          [&](const Cmd::Stop&) -> Result<void, SeqError> {
            c.running = false;
            r.set_lane(c.lane, false);
            return {};
          },
          [&](const Cmd::SetSpeed& s) -> Result<void, SeqError> {
            // The direction is kept; a negative speed reverses it.
            const double length = c.velocity.norm();
            // Example: velocity (2, 0, 0) with speed 0.5 becomes (0.5, 0, 0), and with −0.5 it
            // becomes (−0.5, 0, 0). A zero velocity has no direction to keep, so the speed is
            // dropped.
            if (length > 1e-12) c.velocity = c.velocity / length * s.speed;
            return {};
          },
          [&](const Cmd::Advance& a) -> Result<void, SeqError> {
            if (c.running) {
              return r.fail(cat("conveyor `", name, "` is free-running; stop it before a fixed advance"));
            }
            if (c.indexing) {
              return r.fail(cat("conveyor `", name,
                                "` is still advancing; wait for device_done before the next advance"));
            }
            // A zero or negative distance is accepted but starts nothing, and the lane is not
            // raised.
            if (a.distance > 0) {
              c.indexing = true;
              c.remaining = a.distance;
              r.set_lane(c.lane, true);
            }
            return {};
          },
          [&](const auto&) { return r.invalid_command(name); },
      },
      command);
}

// A linear axis: move to a position or a named stop.
Result<void, SeqError> command_axis(Command& r, const std::string& name, const Cmd::Variant& command,
                                    std::optional<std::size_t> stop, const seq::DeviceKind::LinearAxis& record,
                                    DeviceRuntime::LinearAxis& a) {
  // The target is always written. The lane is raised only when the target differs from the
  // position by more than kAt.
  auto move_to = [&](double position) -> Result<void, SeqError> {
    a.target = position;
    if (std::abs(a.target - a.position) > kAt) r.set_lane(a.lane, true);
    return {};
  };
  return std::visit(Overloaded{
                        [&](const Cmd::MoveTo& m) { return move_to(m.position); },
                        [&](const Cmd::MoveToStop& m) -> Result<void, SeqError> {
                          // `stop` is the already-resolved index. An absent or out-of-range index
                          // is refused by the stop's name.
                          if (stop && *stop < record.stops.size()) return move_to(record.stops[*stop].second);
                          return r.fail(cat("axis `", name, "` has no stop `", m.stop, "`"));
                        },
                        [&](const auto&) { return r.invalid_command(name); },
                    },
                    command);
}

// A source: start, stop, or set its feed period.
Result<void, SeqError> command_source(Command& r, const std::string& name, const Cmd::Variant& command,
                                      DeviceRuntime::Source& s) {
  return std::visit(Overloaded{
                        [&](const Cmd::Start&) -> Result<void, SeqError> {
                          s.running = true;
                          s.countdown = 0;  // the first release comes with the next tick
                          r.set_lane(s.lane, true);
                          return {};
                        },
                        [&](const Cmd::Stop&) -> Result<void, SeqError> {
                          s.running = false;
                          r.set_lane(s.lane, false);
                          return {};
                        },
                        [&](const Cmd::SetSpeed& p) -> Result<void, SeqError> {
                          // The feed period is taken from the command's speed field as given.
                          s.interval = p.speed;
                          return {};
                        },
                        [&](const auto&) { return r.invalid_command(name); },
                    },
                    command);
}

// A vehicle sent to a station: the route and its legs. Whether it left
// (the robots mounted on it then take the route over).
Result<bool, SeqError> command_vehicle(Command& r, DeviceIndex device, const Cmd::Variant& command,
                                       const seq::DeviceKind::Vehicle& record, std::optional<std::size_t> station,
                                       std::optional<std::size_t> arrival, DeviceRuntime::Vehicle& v,
                                       const seq::Device* riding) {
  // Turns fail's Result<void> into this function's Result<bool>, keeping the same step-naming
  // error.
  auto refuse = [&](std::string message) -> Result<bool, SeqError> {
    return std::unexpected(std::move(r.fail(std::move(message)).error()));
  };
  const std::string& name = r.model.devices[device.value()].name;
  const auto* go = std::get_if<Cmd::Goto>(&command);
  if (!go) return refuse(cat("invalid command for device `", name, "`"));
  // Refusal order: not a goto, still travelling, riding a moving lift, unknown station, off the
  // path, across a lift edge, and then any error from building the legs.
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
  // A vehicle parked at a station starts from it. Otherwise its last target must lie within
  // kOnWaypoint of its position, or the goto is refused.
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
  // For a ground vehicle, any route leg that climbs more than kOnWaypoint while moving no more
  // than kOnWaypoint sideways is refused as a lift edge.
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
  // A resolved arrival picks the gear listed for it in the path's arrive table.
  if (arrival) gear = record.path.arrive[*arrival].second;
  auto legs = build_legs(waypoints, route, v.position, record.drive, gear, v.heading, record.speed,
                         record.turn_speed);
  if (!legs) return refuse(cat("vehicle `", name, "`: ", legs.error().message()));
  v.legs = std::move(*legs);
  v.target = *station;
  // No legs means the vehicle already stands at the station. It is parked there, and false is
  // returned with the lane untouched.
  if (v.legs.empty()) {
    v.station = *station;
    return false;
  }
  v.station.reset();
  v.moving = true;
  r.set_lane(v.lane, true);
  return true;
}

// A lift sent to a stop, boarding what stands in its zone.
Result<void, SeqError> command_lift(Command& r, const PhysicsState& physics, const PosesState& poses,
                                    const std::string& name, const Cmd::Variant& command,
                                    std::optional<std::size_t> place, const seq::DeviceKind::Lift& record,
                                    DeviceRuntime::Lift& l) {
  // A lift accepts only move-to-stop.
  const auto* go = std::get_if<Cmd::MoveToStop>(&command);
  if (!go) return r.invalid_command(name);
  if (moving(l)) {
    return r.fail(cat("lift `", name, "` is still moving; wait for device_done before the next move_to"));
  }
  if (!place || *place >= record.stops.size()) return r.fail(cat("lift `", name, "` has no stop `", go->stop, "`"));
  const double at = record.stops[*place].second;
  // A stop it already stands at just sets the target. Nothing boards, and the lane is not raised.
  if (std::abs(at - l.position) <= kAt) {
    l.target = at;
    return {};
  }
  // Boarding is checked before the ride is set, so a refused
  // boarding leaves the lift at rest.
  if (auto boarded = capture_lift(r.model, physics, poses, r.equipment, name); !boarded) {
    return r.fail(boarded.error().message());
  }
  l.target = at;
  r.set_lane(l.lane, true);
  return {};
}

}  // namespace

// Returns the device index only when a vehicle actually leaves. Every other accepted command gives
// nullopt. Checks run in the numbered order, and a refusal comes back as the step-naming error.
Result<std::optional<DeviceIndex>, SeqError> command_device(const RolloutModel& model, const ClockState& clock,
                                                            const RobotsState& robots, const PhysicsState& physics,
                                                            const PosesState& poses, ProgramsState& programs,
                                                            EquipmentState& equipment, const seq::Action::Device& action,
                                                            const ResolvedAction::Device& resolved) {
  using Sent = Result<std::optional<DeviceIndex>, SeqError>;
  // Maps a Result<void> to nullopt, or passes its error through.
  auto done = [](Result<void, SeqError> r) -> Sent {
    if (!r) return std::unexpected(std::move(r.error()));
    return std::nullopt;
  };
  Command c{model, equipment, programs, clock};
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
          [&](DeviceRuntime::Conveyor& k) { return done(command_conveyor(c, name, command, k)); },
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
            return done(command_lift(c, physics, poses, name, command, resolved.place,
                                     device_kind<seq::DeviceKind::Lift>(model, index), l));
          },
      },
      device.value);
}

// Finds the first lift with this name and boards whatever stands in its current zone. It does this
// for vehicles at rest whose load lies fully inside, and for loose obstacles not otherwise moved.
// The lift's riders and cargo are replaced only at the end, so an error leaves them as they were.
Result<void, LiftError> capture_lift(const RolloutModel& model, const PhysicsState& physics, const PosesState& poses,
                                     EquipmentState& equipment, std::string_view lift) {
  const Scene& cell = *model.cell;
  const std::vector<Pose>& X_WO = poses.world.X_WO;
  std::vector<DeviceRuntime>& devices = equipment.devices;
  DeviceRuntime::Lift* car = nullptr;
  const seq::DeviceKind::Lift* car_record = nullptr;
  std::size_t car_index = 0;
  for (std::size_t d = 0; d < devices.size(); ++d) {
    auto* l = std::get_if<DeviceRuntime::Lift>(&devices[d].value);
    if (l && model.devices[d].name == lift) {
      car = l;
      car_record = &device_kind<seq::DeviceKind::Lift>(model, d);
      car_index = d;
      break;
    }
  }
  if (!car) return std::unexpected(lift_error::UnknownLift{std::string(lift)});
  const Pose zone = lift_zone(*car_record, *car);
  const Eigen::Vector3d half = car_record->zone_size / 2.0;

  std::vector<DeviceIndex> boarded;
  std::vector<ObstacleIndex> carried;
  for (std::size_t d = 0; d < devices.size(); ++d) {
    const auto* v = std::get_if<DeviceRuntime::Vehicle>(&devices[d].value);
    // A vehicle counts as in the zone by its position point alone.
    if (!v || !inside_zone(zone, half, point_pose(v->position))) continue;
    const std::string& name = model.devices[d].name;
    if (!v->legs.empty()) {
      // A vehicle still travelling inside the zone refuses the whole capture.
      return std::unexpected(lift_error::Travelling{name, std::string(lift)});
    }
    // What the vehicle carries: its body and what rests in its tray now.
    const seq::DeviceKind::Vehicle& record = device_kind<seq::DeviceKind::Vehicle>(model, d);
    const std::vector<ObstacleIndex>& body = model.device_obstacles[d].moved;
    std::vector<ObstacleIndex> load = body;
    if (record.tray) {
      // The tray's world pose is the vehicle's yaw and position composed with the tray pose from
      // the record.
      const Pose tray = Pose{yaw_rotation(v->heading), v->position} * record.tray->pose;
      const Eigen::Vector3d half = record.tray->size / 2.0;
      for (std::size_t i = 0; i < cell.obstacles.size(); ++i) {
        if (listed(body, ObstacleIndex(i))) continue;
        // Objects already carried elsewhere, or whose origin lies outside the tray box, are not
        // loaded.
        if (carried_of(poses, ObstacleIndex(i)) || !inside_zone(tray, half, X_WO[i])) continue;
        load.push_back(ObstacleIndex(i));
      }
    }
    for (const ObstacleIndex o : load) {
      // The origin of every body and tray object must be inside the zone box, or the capture fails
      // naming the first one outside.
      if (!inside_zone(zone, half, X_WO[o.value()])) {
        return std::unexpected(lift_error::HalfOut{name, std::string(lift), cell.obstacles[o.value()].name});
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
    // A loose rider is one in the zone that is not part of the car, not loaded on a boarded
    // vehicle, not moved by the engine and not carried.
    if (listed(car_objects, o) || listed(carried, o) || engine_moves(physics, o) || carried_of(poses, o)) continue;
    riders.push_back(o);
  }
  car->riders = std::move(riders);
  car->cargo = std::move(boarded);
  return {};
}

}  // namespace zorvane_scene::rollout
