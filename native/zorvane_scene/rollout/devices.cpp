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
#include "zorvane_scene/rollout/shared_rules.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::cat;
using zorvane_base::fmt_fixed;
using zorvane_scene::detail::Overloaded;

namespace {

using Cmd = seq::DeviceCommand;

// Positions closer than this along an axis are the same place.
constexpr double kAt = 1e-9;

bool moving(const DeviceRuntime::Lift& l) { return std::abs(l.target - l.position) > kAt; }

std::string point_text(const Eigen::Vector3d& p) {
  return cat("(", fmt_fixed(p.x(), 3), ", ", fmt_fixed(p.y(), 3), ", ", fmt_fixed(p.z(), 3), ")");
}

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

namespace {

// A refusal naming the current step, as every refused command words it.
Result<void, SeqError> fail(const Rollout& r, std::string message) {
  return std::unexpected(r.live_err(std::move(message)));
}
Result<void, SeqError> invalid(const Rollout& r, const std::string& name) {
  return fail(r, cat("invalid command for device `", name, "`"));
}

// 1. Riders of a vehicle sent away must stand: a crouched or crouching
// robot on the vehicle refuses the goto.
Result<void, SeqError> riders_stand(const Rollout& r, DeviceIndex device) {
  const std::string& name = r.model().devices[device.value()].name;
  for (RobotIndex k : r.model().riders[device.value()]) {
    const SceneRobot& sr = r.scene.robots[k.value()];
    const RobotRuntime& rt = r.robots[k.value()];
    if (!rt.mount) continue;
    const MountRuntime& m = *rt.mount;
    std::string state;
    double depth = m.crouch_depth;
    double lean = m.crouch_lean;
    if (const auto* c = std::get_if<CrouchState::Crouching>(&m.crouch.value)) {
      state = cat("crouching until t = ", fmt_fixed(c->end, 2), "s, to");
      depth = c->depth;
      lean = c->lean;
    } else if (std::abs(m.crouch_depth) > 1e-6 || std::abs(m.crouch_lean) > 1e-6) {
      state = "crouched";
    } else {
      continue;
    }
    return fail(r, cat("`", sr.name, "` rides `", name, "` ", state, " ", fmt_fixed(depth, 3), " m (lean ",
                       fmt_fixed(lean, 3), " rad) — stand it up first: zv.seq.crouch(\"", sr.name, "\", 0)"));
  }
  return {};
}

// 2. The moving lift the device rides, if any: its record.
const seq::Device* riding_lift(const Rollout& r, const std::string& name) {
  for (const DeviceRuntime& d : r.devices) {
    const auto* l = std::get_if<DeviceRuntime::Lift>(&d.value);
    if (l && moving(*l) && std::find(l->cargo.begin(), l->cargo.end(), name) != l->cargo.end()) {
      return &r.model().devices[d.record.value()];
    }
  }
  return nullptr;
}

// A conveyor: start, stop, set its speed, or advance a fixed distance.
Result<void, SeqError> command_conveyor(Rollout& r, const std::string& name, const Cmd::Variant& command, double t,
                                        DeviceRuntime::Conveyor& c) {
  return std::visit(
      Overloaded{
          [&](const Cmd::Start&) -> Result<void, SeqError> {
            c.running = true;
            r.set_lane(c.lane, true, t);
            return {};
          },
          [&](const Cmd::Stop&) -> Result<void, SeqError> {
            c.running = false;
            r.set_lane(c.lane, false, t);
            return {};
          },
          [&](const Cmd::SetSpeed& s) -> Result<void, SeqError> {
            // The direction is kept; a negative speed reverses it.
            const double length = c.velocity.norm();
            if (length > 1e-12) c.velocity = c.velocity / length * s.speed;
            return {};
          },
          [&](const Cmd::Advance& a) -> Result<void, SeqError> {
            if (c.running) {
              return fail(r, cat("conveyor `", name, "` is free-running; stop it before a fixed advance"));
            }
            if (c.indexing) {
              return fail(r, cat("conveyor `", name,
                                 "` is still advancing; wait for device_done before the next advance"));
            }
            if (a.distance > 0) {
              c.indexing = true;
              c.remaining = a.distance;
              r.set_lane(c.lane, true, t);
            }
            return {};
          },
          [&](const auto&) { return invalid(r, name); },
      },
      command);
}

// A linear axis: move to a position or a named stop.
Result<void, SeqError> command_axis(Rollout& r, const std::string& name, const Cmd::Variant& command, double t,
                                    std::optional<std::size_t> stop, const seq::DeviceKind::LinearAxis& record,
                                    DeviceRuntime::LinearAxis& a) {
  auto move_to = [&](double position) -> Result<void, SeqError> {
    a.target = position;
    if (std::abs(a.target - a.position) > kAt) r.set_lane(a.lane, true, t);
    return {};
  };
  return std::visit(Overloaded{
                        [&](const Cmd::MoveTo& m) { return move_to(m.position); },
                        [&](const Cmd::MoveToStop& m) -> Result<void, SeqError> {
                          if (stop && *stop < record.stops.size()) return move_to(record.stops[*stop].second);
                          return fail(r, cat("axis `", name, "` has no stop `", m.stop, "`"));
                        },
                        [&](const auto&) { return invalid(r, name); },
                    },
                    command);
}

// A source: start, stop, or set its feed period.
Result<void, SeqError> command_source(Rollout& r, const std::string& name, const Cmd::Variant& command, double t,
                                      DeviceRuntime::Source& s) {
  return std::visit(Overloaded{
                        [&](const Cmd::Start&) -> Result<void, SeqError> {
                          s.running = true;
                          s.countdown = 0;  // the first release comes with the next tick
                          r.set_lane(s.lane, true, t);
                          return {};
                        },
                        [&](const Cmd::Stop&) -> Result<void, SeqError> {
                          s.running = false;
                          r.set_lane(s.lane, false, t);
                          return {};
                        },
                        [&](const Cmd::SetSpeed& p) -> Result<void, SeqError> {
                          s.interval = p.speed;
                          return {};
                        },
                        [&](const auto&) { return invalid(r, name); },
                    },
                    command);
}

// A vehicle sent to a station: the route and its legs, then the robots
// mounted on it take the route over.
Result<void, SeqError> command_vehicle(Rollout& r, DeviceIndex device, const Cmd::Variant& command, double t,
                                       const seq::DeviceKind::Vehicle& record, std::optional<std::size_t> station,
                                       std::optional<std::size_t> arrival, DeviceRuntime::Vehicle& v,
                                       const seq::Device* riding) {
  const std::string& name = r.model().devices[device.value()].name;
  const auto* go = std::get_if<Cmd::Goto>(&command);
  if (!go) return invalid(r, name);
  if (!v.legs.empty()) {
    return fail(r, 
        cat("vehicle `", name, "` is still travelling; wait for device_done before the next goto"));
  }
  if (riding) {
    return fail(r, cat("vehicle `", name, "` is riding lift `", riding->name,
                       "`; wait for the lift's device_done before the next goto"));
  }
  const std::vector<Eigen::Vector3d>& waypoints = record.path.waypoints;
  if (!station || *station >= waypoints.size()) {
    return fail(r, cat("vehicle `", name, "` has no station `", go->station, "`"));
  }
  std::size_t from = v.target;
  if (v.station) {
    from = *v.station;
  } else if (from >= waypoints.size() || (v.position - waypoints[from]).norm() > kOnWaypoint) {
    return fail(r, cat("vehicle `", name,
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
        return fail(r, cat("station `", go->station, "` is across the lift edge (waypoints ", previous,
                           "–", next, "): goto the near side, ride the lift, then continue"));
      }
      previous = next;
    }
  }
  std::optional<seq::Gear> gear;
  if (arrival) gear = record.path.arrive[*arrival].second;
  auto legs = build_legs(waypoints, route, v.position, record.drive, gear, v.heading, record.speed,
                         record.turn_speed);
  if (!legs) return fail(r, cat("vehicle `", name, "`: ", legs.error().message()));
  v.legs = std::move(*legs);
  v.target = *station;
  if (v.legs.empty()) {
    v.station = *station;
    return {};
  }
  v.station.reset();
  v.moving = true;
  r.set_lane(v.lane, true, t);
  // The robots mounted on it take the route over: wheels roll it,
  // legs walk it.
  Eigen::Vector3d at = v.position;
  auto profile = r.dispatch_locomotion(device, at, v.heading, t);
  if (!profile) return std::unexpected(std::move(profile.error()));
  r.start_wheels(device, *profile);
  return r.start_gaits(device, *profile);
}

// A lift sent to a stop, boarding what stands in its zone.
Result<void, SeqError> command_lift(Rollout& r, const std::string& name, const Cmd::Variant& command, double t,
                                    std::optional<std::size_t> place, const seq::DeviceKind::Lift& record,
                                    DeviceRuntime::Lift& l) {
  const auto* go = std::get_if<Cmd::MoveToStop>(&command);
  if (!go) return invalid(r, name);
  if (moving(l)) {
    return fail(r, cat("lift `", name, "` is still moving; wait for device_done before the next move_to"));
  }
  if (!place || *place >= record.stops.size()) return fail(r, cat("lift `", name, "` has no stop `", go->stop, "`"));
  const double at = record.stops[*place].second;
  if (std::abs(at - l.position) <= kAt) {
    l.target = at;
    return {};
  }
  // Boarding is checked before the ride is set, so a refused
  // boarding leaves the lift at rest.
  if (auto boarded = r.capture_lift(name); !boarded) return fail(r, boarded.error().message());
  l.target = at;
  r.set_lane(l.lane, true, t);
  return {};
}

}  // namespace

Result<void, SeqError> Rollout::fire_device(const seq::Action::Device& action,
                                           const ResolvedAction::Device& resolved) {
  const std::string& name = action.device;
  const Cmd::Variant& command = action.command.value;

  // 1. Riders of a vehicle sent away must stand.
  if (std::holds_alternative<Cmd::Goto>(command)) {
    if (auto r = riders_stand(*this, resolved.device); !r) return r;
  }
  // 2. The moving lift the device rides, if any.
  const seq::Device* riding = riding_lift(*this, name);
  // 3. The device.
  const std::size_t index = resolved.device.value();
  DeviceRuntime& device = devices[index];
  const double t = clock;

  // 4. The command by device kind.
  return std::visit(
      Overloaded{
          [&](DeviceRuntime::Conveyor& c) { return command_conveyor(*this, name, command, t, c); },
          [&](DeviceRuntime::LinearAxis& a) { return command_axis(*this, name, command, t, resolved.place,
                                    device_kind<seq::DeviceKind::LinearAxis>(model(), index), a); },
          [&](DeviceRuntime::Source& s) { return command_source(*this, name, command, t, s); },
          [&](DeviceRuntime::Sink&) { return invalid(*this, name); },
          [&](DeviceRuntime::Vehicle& v) { return command_vehicle(*this, resolved.device, command, t, device_kind<seq::DeviceKind::Vehicle>(model(), index),
                                       resolved.place, resolved.arrival, v, riding); },
          [&](DeviceRuntime::Lift& l) { return command_lift(*this, name, command, t, resolved.place,
                                    device_kind<seq::DeviceKind::Lift>(model(), index), l); },
      },
      device.value);
}

Result<void, LiftError> Rollout::capture_lift(std::string_view lift) {
  DeviceRuntime::Lift* car = nullptr;
  const seq::DeviceKind::Lift* car_record = nullptr;
  for (std::size_t d = 0; d < devices.size(); ++d) {
    auto* l = std::get_if<DeviceRuntime::Lift>(&devices[d].value);
    if (l && model().devices[d].name == lift) {
      car = l;
      car_record = &device_kind<seq::DeviceKind::Lift>(model(), d);
      break;
    }
  }
  if (!car) return std::unexpected(lift_error::UnknownLift{std::string(lift)});
  const Pose zone = lift_zone(*car_record, *car);
  const Eigen::Vector3d half = car_record->zone_size / 2.0;

  std::vector<std::string> boarded;
  std::vector<std::string> carried;
  for (std::size_t d = 0; d < devices.size(); ++d) {
    const auto* v = std::get_if<DeviceRuntime::Vehicle>(&devices[d].value);
    if (!v || !inside_zone(zone, half, point_pose(v->position))) continue;
    const std::string& name = model().devices[d].name;
    if (!v->legs.empty()) {
      return std::unexpected(lift_error::Travelling{name, std::string(lift)});
    }
    // What the vehicle carries: its body and what rests in its tray now.
    const seq::DeviceKind::Vehicle& record = device_kind<seq::DeviceKind::Vehicle>(model(), d);
    std::vector<std::string> load = record.body;
    if (record.tray) {
      const Pose tray = Pose{yaw_rotation(v->heading), v->position} * record.tray->pose;
      const Eigen::Vector3d half = record.tray->size / 2.0;
      for (const Obstacle& o : scene.obstacles) {
        if (std::find(record.body.begin(), record.body.end(), o.name) != record.body.end()) continue;
        if (scene.attachment(o.name) || !inside_zone(tray, half, o.pose)) continue;
        load.push_back(o.name);
      }
    }
    for (const std::string& object : load) {
      const auto o = scene.obstacle_index(object);
      if (!o) continue;
      if (!inside_zone(zone, half, scene.obstacles[o->value()].pose)) {
        return std::unexpected(lift_error::HalfOut{name, std::string(lift), object});
      }
    }
    boarded.push_back(name);
    carried.insert(carried.end(), load.begin(), load.end());
  }

  std::vector<std::string> riders;
  for (const Obstacle& o : scene.obstacles) {
    const auto is = [&](const std::vector<std::string>& names) {
      return std::find(names.begin(), names.end(), o.name) != names.end();
    };
    if (!inside_zone(zone, half, o.pose)) continue;
    if (is(car_record->car) || is(carried) || is(dynamic_bodies) || scene.attachment(o.name)) continue;
    riders.push_back(o.name);
  }
  car->riders = std::move(riders);
  car->cargo = std::move(boarded);
  return {};
}

}  // namespace zorvane_scene::rollout
