/*
 * Checks a scene's devices, walking robots and sensor mounts, then a sequence's steps, and returns
 * the first fault found as one sentence. validate_sequence sets the order: an empty step list
 * fails first, then sensor names that clash with signal names, then each device by kind (vehicles,
 * lifts and linear axes are checked; conveyors, sources and sinks pass), then robot gaits on
 * vehicles, sensor mounts, and last validate_steps from the scene's starting grasp state. A
 * vehicle is checked in this order: wheels, tray, waypoints and stations, speeds, drive-specific
 * limits, arrival gears, then aerial speeds or the grade walk, and finally the obstacle names of
 * its body. Each helper stops at its first failure and none changes the scene.
 */
#include "zorvane_scene/seq/validation/sequence_checks.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/overloaded.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/seq/validation/check_support.hpp"
#include "zorvane_scene/seq/validation/gait_checks.hpp"
#include "zorvane_scene/seq/validation/program_validation.hpp"

namespace zorvane_scene::seq {

using zorvane_base::cat;
using zorvane_base::fmt_fixed;
using zorvane_scene::detail::fail;
using zorvane_scene::detail::Overloaded;
using zorvane_scene::detail::positive;

namespace {

using Check = zorvane_base::Result<void, ValidationError>;

// Example: π/6 radians gives 30; used only to print angles in messages.
double degrees(double radians) { return radians * 180.0 / std::numbers::pi; }

// A full size as messages print it: [[0.8, 0.6, 0.0]].
std::string size_text(const Eigen::Vector3d& size) {
  using zorvane_base::fmt_num_debug;
  return cat("[[", fmt_num_debug(size.x()), ", ", fmt_num_debug(size.y()), ", ", fmt_num_debug(size.z()), "]]");
}

// Joins the first members of the pairs in stored order, for the station and stop lists quoted in
// messages.
template <class T>
std::string first_names(const std::vector<std::pair<std::string, T>>& entries) {
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const auto& entry : entries) names.push_back(entry.first);
  return zorvane_base::join(names, ", ");
}

// Reports the first name, in list order, that the scene's obstacle lookup does not resolve; an
// empty list passes. `kind`, `device` and `part` only shape the message.
Check bodies_known(const Scene& scene, std::string_view kind, std::string_view device, std::string_view part,
                   const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (!scene.obstacle_index(name)) return fail(cat(kind, " `", device, "` ", part, " names unknown obstacle `", name, "`"));
  }
  return {};
}

// Whether one lift of the scene holds both ends of a vertical hop, each at
// one of its stops.
bool lift_carries(const Scene& scene, const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  // Both ends must be covered by the same lift; lifts are tried in scene order and the first one
  // that covers both is enough.
  for (const Device& d : scene.devices) {
    const auto* lift = std::get_if<DeviceKind::Lift>(&d.kind.value);
    if (lift && Scene::lift_covers(*lift, a) && Scene::lift_covers(*lift, b)) return true;
  }
  return false;
}

// Needs every station index below the waypoint count; validate_vehicle checks that before calling
// here. Only the xy plane is measured, so the turn is judged from above.
Check steered_corners(std::string_view name, const VehiclePath& path) {
  const std::size_t n = path.waypoints.size();
  for (const auto& [station, i] : path.stations) {
    // A station needs a waypoint on both sides: any index on a ring of other than two waypoints
    // (with two, both neighbours are the same point), otherwise only interior indices, so the ends
    // of an open path are skipped.
    if (!((path.ring && n != 2) || (0 < i && i + 1 < n))) continue;
    const Eigen::Vector3d& w = path.waypoints[i];
    // Adding n before the modulo keeps the unsigned index from wrapping below zero; on a ring, i =
    // 0 takes waypoint n - 1 as its predecessor.
    const Eigen::Vector3d a = w - path.waypoints[(i + n - 1) % n];
    const Eigen::Vector3d b = path.waypoints[(i + 1) % n] - w;
    // A zero-length neighbouring segment has no direction, so that station is skipped.
    if (a.norm() < 1e-9 || b.norm() < 1e-9) continue;
    // The 2D cross product over the lengths gives the sine of the turn. Example: incoming (1, 0,
    // 0) and outgoing (0, 1, 0) give sine 1, a 90.0° corner; a straight run or a full reversal
    // gives 0 and passes.
    const double sine = std::abs(a.x() * b.y() - a.y() * b.x()) / (a.norm() * b.norm());
    if (sine > 1e-6) {
      return fail(cat("vehicle `", name, "` station `", station, "` (waypoint ", i, ") sits on a ",
                      fmt_fixed(degrees(std::asin(std::min(sine, 1.0))), 1),
                      "° corner, but a steered drive arrives at and leaves a station along one line — put the corner "
                      "on the waypoint before the station"));
    }
  }
  return {};
}

// Without gears, any arrival entry fails, and only the first one is reported; its wording depends
// on whether it names a station. With gears, each entry must name a station and no station may
// appear twice.
Check arrival_gears(std::string_view name, const VehiclePath& path, bool has_gears) {
  if (!has_gears) {
    if (path.arrive.empty()) return {};
    const auto& [station, gear] = path.arrive.front();
    if (path.station(station)) {
      return fail(cat("vehicle `", name, "` station `", station, "` arrives in ", gear_name(gear),
                      " gear, but only a differential or steered drive has gears — a holonomic or aerial machine docks "
                      "facing whatever it faced when parked"));
    }
    return fail(cat("vehicle `", name, "` states an arrival gear for `", station, "`, which is not a station"));
  }
  for (std::size_t k = 0; k < path.arrive.size(); ++k) {
    const std::string& station = path.arrive[k].first;
    if (!path.station(station)) {
      return fail(cat("vehicle `", name, "` states an arrival gear for `", station, "`, which is not a station"));
    }
    // Duplicates are found by scanning earlier entries, so the fault is reported at the second
    // occurrence.
    for (std::size_t e = 0; e < k; ++e) {
      if (path.arrive[e].first == station) {
        return fail(cat("vehicle `", name, "` states two arrival gears for station `", station, "`"));
      }
    }
  }
  return {};
}

// The grade walk of a ground drive over every segment of the path (and the
// closing one of a ring).
Check grades(const Scene& scene, std::string_view name, const VehiclePath& path, std::optional<double> max_grade) {
  const std::size_t n = path.waypoints.size();
  // A ring adds the closing segment from the last waypoint back to the first. validate_vehicle has
  // already required at least two waypoints, so n - 1 is at least 1.
  const std::size_t segments = path.ring ? n : n - 1;
  for (std::size_t s = 0; s < segments; ++s) {
    const std::size_t ia = s;
    const std::size_t ib = (s + 1) % n;
    const Eigen::Vector3d& a = path.waypoints[ia];
    const Eigen::Vector3d& b = path.waypoints[ib];
    const Eigen::Vector3d d = b - a;
    if (d.norm() < 1e-9) continue;
    const double rise = std::abs(d.z());
    const double run = std::hypot(d.x(), d.y());
    if (rise <= 1e-9) continue;
    // A rise with no horizontal run passes only when one lift covers both ends.
    if (run <= 1e-9) {
      if (lift_carries(scene, a, b)) continue;
      return fail(cat("vehicle `", name, "` path is vertical between waypoints ", ia, " and ", ib, " (Δz = ",
                      fmt_fixed(d.z(), 3),
                      " m with no horizontal run) — a ground drive cannot climb straight up; that hop is a lift's job "
                      "(put both ends inside a lift's capture zone at its stops)"));
    }
    // Example: Δz 0.5 m over a 5 m run gives grade 0.10, printed as 5.7° and 10.0 %.
    const double grade = rise / run;
    const std::string angle = fmt_fixed(degrees(std::atan(grade)), 1);
    // With no max_grade, any non-level segment fails; only level paths pass.
    if (!max_grade) {
      return fail(cat("vehicle `", name, "` path climbs ", angle, "° between waypoints ", ia, " and ", ib,
                      ", but the drive declares no max_grade — pass max_grade (rise over run, e.g. 0.10 for 10 %) to "
                      "allow slopes"));
    }
    // The 1e-12 slack lets a grade equal to the limit pass despite rounding.
    if (grade > *max_grade + 1e-12) {
      return fail(cat("vehicle `", name, "` path climbs ", angle, "° (", fmt_fixed(100.0 * grade, 1),
                      " %) between waypoints ", ia, " and ", ib, ", over the drive's max_grade ",
                      fmt_fixed(100.0 * *max_grade, 1), " %"));
    }
  }
  return {};
}

// The gaits of the robots walking on vehicles.
Check walkers(const Scene& scene) {
  // Only robots with both a mount and a gait are checked. The gait must resolve, the mount must
  // name a vehicle (first device of that name) that is not aerial, and unless the mount rolls, the
  // stride must fit the speeds.
  for (std::size_t k = 0; k < scene.robots.size(); ++k) {
    const SceneRobot& robot = scene.robots[k];
    if (!robot.mount || !robot.mount->gait) continue;
    const RobotMount& mount = *robot.mount;
    auto gait = resolve_standing_gait(scene, RobotIndex(k));
    if (!gait) return fail(cat("robot `", robot.name, "` gait: ", gait.error().message()));
    const Device* device = nullptr;
    for (const Device& d : scene.devices) {
      if (d.name == mount.device) {
        device = &d;
        break;
      }
    }
    const DeviceKind::Vehicle* vehicle = device ? device->vehicle() : nullptr;
    if (!vehicle) return fail(cat("robot `", robot.name, "` is mounted on `", mount.device, "`, which is not a vehicle"));
    if (vehicle->drive.is_aerial()) {
      return fail(cat("robot `", robot.name, "` has a gait, but `", mount.device,
                      "` is an aerial vehicle — legs walk floors; give the machine a ground drive or drop the gait"));
    }
    // With no drive on the mount the mode is empty; it then equals neither Roll nor Auto, so the
    // vehicle's own speed and turn speed are checked.
    const std::optional<LocomotionMode> mode =
        mount.drive ? std::optional<LocomotionMode>(mount.drive->mode) : std::nullopt;
    if (mode == LocomotionMode::Roll) continue;
    double speed = vehicle->speed;
    double turn = vehicle->turn_speed;
    if (mode == LocomotionMode::Auto) {
      // A machine that may walk or roll walks at its gait's own pace.
      const GaitSpec& spec = *mount.gait;
      // Without an explicit gait speed the pace is 0.6 × max_stride / period. Example: stride 0.5,
      // period 1.0 gives 0.3, which caps a vehicle speed of 1.0 at 0.3.
      speed = std::min(speed, spec.speed.value_or(0.6 * spec.max_stride / spec.period));
      if (spec.turn_speed) turn = std::min(turn, *spec.turn_speed);
    }
    // The stride check also receives the mount's rotation, since the legs' heading relative to the
    // vehicle enters it.
    if (auto r = gait::check_stride(*gait, mount.offset.rotation, speed, turn); !r) {
      return fail(cat("robot `", robot.name, "`: ", r.error().message()));
    }
  }
  return {};
}

// Each mounted sensor must name a device (first match by name) that is a vehicle; unmounted
// sensors pass.
Check sensor_mounts(const Scene& scene) {
  for (const Sensor& sensor : scene.sensors) {
    if (!sensor.mount) continue;
    const auto device = std::find_if(scene.devices.begin(), scene.devices.end(),
                                     [&](const Device& d) { return d.name == *sensor.mount; });
    if (device == scene.devices.end()) {
      return fail(cat("sensor `", sensor.name, "` is mounted on unknown device `", *sensor.mount, "`"));
    }
    if (!device->vehicle()) {
      return fail(cat("sensor `", sensor.name, "` is mounted on `", *sensor.mount,
                      "`, which is not a vehicle (only vehicles carry sensors)"));
    }
  }
  return {};
}

}  // namespace

// Devices that are not vehicles pass. The order matters: station indices and the waypoint count
// are checked before steered_corners and grades read the path.
Check validate_vehicle(const Scene& scene, const Device& device) {
  const DeviceKind::Vehicle* vehicle = device.vehicle();
  if (!vehicle) return {};
  const std::string& name = device.name;
  const VehiclePath& path = vehicle->path;

  for (const wheels::VehicleWheel& wheel : vehicle->wheels) {
    // A wheel's visual is optional and is passed as a pointer, or null when the scene has none for
    // it.
    const std::optional<wheels::WheelVisual> visual = scene.wheel_visual(wheel.object);
    if (auto r = wheel.validate(vehicle->body, visual ? &*visual : nullptr); !r) return fail(r.error().message());
  }
  if (vehicle->tray && !(positive(vehicle->tray->size.x()) && positive(vehicle->tray->size.y()) &&
                         positive(vehicle->tray->size.z()))) {
    return fail(cat("vehicle `", name, "` tray size must be positive, got ", size_text(vehicle->tray->size)));
  }
  const std::size_t n = path.waypoints.size();
  if (n < 2) return fail(cat("vehicle `", name, "` needs at least 2 waypoints, got ", n));
  if (path.stations.empty()) return fail(cat("vehicle `", name, "` has no stations"));
  // Each station is compared against every other, so a duplicate is reported at its first
  // occurrence.
  for (std::size_t k = 0; k < path.stations.size(); ++k) {
    const auto& [station, index] = path.stations[k];
    if (index >= n) {
      return fail(cat("vehicle `", name, "` station `", station, "` points at waypoint ", index, ", but the path has ", n));
    }
    for (std::size_t other = 0; other < path.stations.size(); ++other) {
      if (other != k && path.stations[other].first == station) {
        return fail(cat("vehicle `", name, "` has two stations named `", station, "`"));
      }
    }
  }
  if (!path.station(vehicle->start)) {
    return fail(cat("vehicle `", name, "` starts at unknown station `", vehicle->start, "` (stations: ",
                    first_names(path.stations), ")"));
  }
  if (!positive(vehicle->speed)) return fail(cat("vehicle `", name, "` speed must be positive, got ", vehicle->speed));
  if (!positive(vehicle->turn_speed)) {
    return fail(cat("vehicle `", name, "` turn_speed must be positive, got ", vehicle->turn_speed));
  }
  // Only differential and steered drives carry a reverse speed; for the other drives there is none
  // to check.
  const std::optional<double> reverse_speed =
      std::visit(Overloaded{
                     [](const Drive::Differential& d) { return d.reverse_speed; },
                     [](const Drive::Steered& d) { return d.reverse_speed; },
                     [](const Drive::Holonomic&) { return std::optional<double>(); },
                     [](const Drive::Aerial&) { return std::optional<double>(); },
                 },
                 vehicle->drive.value);
  if (reverse_speed && !positive(*reverse_speed)) {
    return fail(cat("vehicle `", name, "` reverse_speed must be positive, got ", *reverse_speed));
  }
  if (const auto* steered = std::get_if<Drive::Steered>(&vehicle->drive.value)) {
    if (!positive(steered->turn_radius)) {
      return fail(cat("vehicle `", name, "` turn_radius must be positive, got ", steered->turn_radius));
    }
    // A steered path must keep every waypoint within 1e-9 m of the first waypoint's height.
    for (const Eigen::Vector3d& w : path.waypoints) {
      if (std::abs(w.z() - path.waypoints.front().z()) > 1e-9) {
        return fail(cat("vehicle `", name, "` has a turn_radius, which drives level paths only, but its path climbs to z = ",
                        fmt_fixed(w.z(), 3), " m"));
      }
    }
    if (auto r = steered_corners(name, path); !r) return r;
  }
  const bool has_gears = std::visit(Overloaded{
                                        [](const Drive::Differential&) { return true; },
                                        [](const Drive::Steered&) { return true; },
                                        [](const Drive::Holonomic&) { return false; },
                                        [](const Drive::Aerial&) { return false; },
                                    },
                                    vehicle->drive.value);
  if (auto r = arrival_gears(name, path, has_gears); !r) return r;
  // Aerial vehicles return here: after climb and descent speeds only the body names are left, with
  // no grade walk.
  if (const auto* aerial = std::get_if<Drive::Aerial>(&vehicle->drive.value)) {
    if (!positive(aerial->climb_speed)) {
      return fail(cat("vehicle `", name, "` climb_speed must be positive, got ", aerial->climb_speed));
    }
    if (!positive(aerial->descent_speed)) {
      return fail(cat("vehicle `", name, "` descent_speed must be positive, got ", aerial->descent_speed));
    }
    return bodies_known(scene, "vehicle", name, "body", vehicle->body);
  }
  // The drive's max_grade, when set, must itself be positive before it is used as a limit in the
  // grade walk.
  const std::optional<double> max_grade = vehicle->drive.max_grade();
  if (max_grade && !positive(*max_grade)) {
    return fail(cat("vehicle `", name, "` max_grade must be positive (rise over run), got ", *max_grade));
  }
  if (auto r = grades(scene, name, path, max_grade); !r) return r;
  return bodies_known(scene, "vehicle", name, "body", vehicle->body);
}

// Devices that are not lifts pass. The zone, speed and stops are checked before the start, so the
// start lookup runs only on a valid, duplicate-free stop list.
Check validate_lift(const Scene& scene, const Device& device) {
  const auto* lift = std::get_if<DeviceKind::Lift>(&device.kind.value);
  if (!lift) return {};
  const std::string& name = device.name;
  if (!(positive(lift->zone_size.x()) && positive(lift->zone_size.y()) && positive(lift->zone_size.z()))) {
    return fail(cat("lift `", name, "` zone size must be positive, got ", size_text(lift->zone_size)));
  }
  if (!positive(lift->speed)) return fail(cat("lift `", name, "` speed must be positive, got ", lift->speed));
  if (lift->stops.empty()) return fail(cat("lift `", name, "` has no stops"));
  for (std::size_t k = 0; k < lift->stops.size(); ++k) {
    const auto& [stop, position] = lift->stops[k];
    // A stop position must be finite; stop names must be unique, with the first of a duplicate
    // pair reported.
    if (!std::isfinite(position)) return fail(cat("lift `", name, "` stop `", stop, "` is not finite"));
    for (std::size_t other = 0; other < lift->stops.size(); ++other) {
      if (other != k && lift->stops[other].first == stop) {
        return fail(cat("lift `", name, "` has two stops named `", stop, "`"));
      }
    }
  }
  const bool known_start = std::any_of(lift->stops.begin(), lift->stops.end(),
                                       [&](const auto& s) { return s.first == lift->start; });
  if (!known_start) {
    return fail(cat("lift `", name, "` starts at unknown stop `", lift->start, "` (stops: ", first_names(lift->stops), ")"));
  }
  return bodies_known(scene, "lift", name, "car", lift->car);
}

// Only the speed of a linear axis is checked; other kinds pass.
Check validate_axis(const Device& device) {
  const auto* axis = std::get_if<DeviceKind::LinearAxis>(&device.kind.value);
  if (axis && !positive(axis->speed)) {
    return fail(cat("axis `", device.name, "` speed must be positive, got ", axis->speed));
  }
  return {};
}

// Scene-wide checks run before the steps, so a device fault is reported even when the steps
// themselves are valid.
Check validate_sequence(const Scene& scene, const Sequence& sequence) {
  if (sequence.steps.empty()) return fail("sequence has no steps");
  // A sensor may not share its name with an internal signal; the first sensor in scene order that
  // clashes is reported.
  if (!scene.sensors.empty() && !scene.signals.empty()) {
    for (const Sensor& sensor : scene.sensors) {
      const bool clash = std::any_of(scene.signals.begin(), scene.signals.end(),
                                     [&](const SignalDef& s) { return s.name == sensor.name; });
      if (clash) return fail(cat("sensor `", sensor.name, "` collides with an internal signal of the same name"));
    }
  }
  for (const Device& device : scene.devices) {
    const Check checked = std::visit(Overloaded{
                                         [&](const DeviceKind::Vehicle&) { return validate_vehicle(scene, device); },
                                         [&](const DeviceKind::Lift&) { return validate_lift(scene, device); },
                                         [&](const DeviceKind::LinearAxis&) { return validate_axis(device); },
                                         [](const DeviceKind::Conveyor&) { return Check{}; },
                                         [](const DeviceKind::Source&) { return Check{}; },
                                         [](const DeviceKind::Sink&) { return Check{}; },
                                     },
                                     device.kind.value);
    if (!checked) return checked;
  }
  if (auto r = walkers(scene); !r) return r;
  if (auto r = sensor_mounts(scene); !r) return r;
  // The steps start from the scene's attachments held and no tracking claims, and the sequence
  // name is passed on for the messages.
  ValidationState state = ValidationState::from_scene(scene);
  return validate_steps(scene, sequence.steps, state, sequence.name);
}

}  // namespace zorvane_scene::seq
