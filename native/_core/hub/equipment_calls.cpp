/*
 * Builds device records from the call structs, or returns the first failed check as a CallError,
 * with checks run in a fixed order. The vehicle and lift builders take the scene's obstacle names
 * and resolve their body or car entries through resolve_body_entries. drive_of picks the vehicle's
 * drive variant and refuses any option that belongs to another drive. sensor_watch maps the watch
 * arguments to one SensorWatch variant without reading the scene. The add_* calls read names from
 * the hub, build or check the device, and hand it to the session's upsert through inserted, which
 * turns the upsert's error into call text.
 */
#include "_core/hub/equipment_calls.hpp"

#include <algorithm>
#include <cmath>

#include "_core/hub/scene_hub.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/wire/vec3.hpp"
#include "zorvane_session/equipment.hpp"

namespace _core::hub {

using zorvane_base::cat;
using zorvane_base::debug_str;
using zorvane_scene::seq::Device;
using zorvane_scene::seq::DeviceKind;
using zorvane_scene::seq::Drive;
using zorvane_scene::seq::Gear;
using zorvane_scene::seq::SensorWatch;

using zorvane_scene::wire::detail::vector3;

namespace {

// Wraps text as the failure value every builder here returns, so each refusal is a single return
// expression.
std::unexpected<CallError> refuse(std::string text) { return std::unexpected(CallError{std::move(text)}); }

// Finite and greater than zero; NaN fails.
bool positive(double v) { return std::isfinite(v) && v > 0.0; }

// Gives none for an accepted value, else the refusal naming `what`, so callers test with `if (auto
// bad = ...)` and return the error unchanged.
std::optional<CallError> not_positive(std::string_view what, double v) {
  if (positive(v)) return std::nullopt;
  return CallError{cat(what, " must be positive, got ", v)};
}

// Ascending byte order of the names (std::string compares bytes as
// unsigned char).
template <class V>
void sort_by_name(Named<V>& list) {
  // Sorting makes the stored order, the quoted name lists and the default start independent of the
  // caller's order; std::ranges::sort is not stable, so entries with equal names keep no defined
  // order.
  std::ranges::sort(list, {}, &std::pair<std::string, V>::first);
}

// "`a`, `b`": the names of a sorted list in backquotes.
template <class V>
std::string quoted_names(const Named<V>& sorted) {
  // An empty list gives an empty string; the separator goes before every name except the first.
  std::string out;
  for (const auto& entry : sorted) {
    if (!out.empty()) out += ", ";
    out += cat("`", entry.first, "`");
  }
  return out;
}

template <class V>
bool has_name(const Named<V>& list, std::string_view name) {
  // A linear scan that stops at the first entry with an exactly equal name.
  return std::ranges::any_of(list, [&](const auto& entry) { return entry.first == name; });
}

// Only the two exact lowercase words are accepted; `subject` names the argument in the refusal,
// for example "prefer" or an arrive entry.
Checked<Gear> parse_gear(std::string_view subject, std::string_view text) {
  if (text == "forward") return Gear::Forward;
  if (text == "reverse") return Gear::Reverse;
  return refuse(cat(subject, " must be \"forward\" or \"reverse\", got ", debug_str(text)));
}

// The unit axis, or "axis must be a nonzero vector".
Checked<Eigen::Vector3d> unit_axis(const std::array<double, 3>& axis) {
  const Eigen::Vector3d v(axis[0], axis[1], axis[2]);
  // The negated comparison also refuses a NaN component, because NaN compares false. The threshold
  // refuses any vector shorter than about 1e-9 before the division.
  if (!(v.squaredNorm() > 1e-18)) return refuse("axis must be a nonzero vector");
  return v / v.norm();
}

// The drive the options describe, by the rules of each kind: an option of
// another kind is refused rather than ignored.
Checked<Drive> drive_of(const VehicleCall& c, Gear prefer, bool arrives) {
  // Flags for which drive family the given options belong to. A reverse preference counts as a
  // turning option, and `arrives` is true only when at least one arrive entry was parsed.
  const bool aerial_options = c.climb_speed || c.descent_speed || c.fixed_yaw;
  const bool turning_options = c.allow_reverse || c.reverse_speed || prefer == Gear::Reverse || arrives;
  const bool ground_options = turning_options || c.max_grade;
  constexpr std::string_view kAerialOnly = "climb_speed / descent_speed / fixed_yaw belong to drive=\"aerial\"";

  // Checked before the drive word, so turn_radius with any other drive, including an unknown word,
  // gets this text rather than the drive's own refusal.
  if (c.turn_radius && c.drive != "steered") {
    return refuse("turn_radius belongs to drive=\"steered\" — a machine that rounds its corners instead of pivoting");
  }
  if (c.drive == "aerial") {
    if (ground_options) {
      return refuse(
          "allow_reverse / max_grade / reverse_speed / prefer / arrive belong to a ground drive; an aerial machine "
          "flies its legs");
    }
    // Presence is checked before sign, so a missing speed is never reported as non-positive;
    // fixed_yaw is optional and is passed through unchecked.
    if (!c.climb_speed || !c.descent_speed) return refuse("drive=\"aerial\" needs climb_speed and descent_speed (m/s)");
    if (!positive(*c.climb_speed) || !positive(*c.descent_speed)) {
      return refuse(cat("climb_speed / descent_speed must be positive, got ", *c.climb_speed, " / ", *c.descent_speed));
    }
    return Drive{Drive::Aerial{*c.climb_speed, *c.descent_speed, c.fixed_yaw}};
  }
  if (c.drive == "steered") {
    if (aerial_options) return refuse(std::string(kAerialOnly));
    // A steered drive keeps the reverse and prefer options but refuses max_grade, and it requires
    // a positive turn_radius.
    if (c.max_grade) return refuse("a steered drive rounds its corners on the level: max_grade does not apply");
    if (!c.turn_radius) return refuse("drive=\"steered\" needs turn_radius (metres, the vehicle frame's)");
    if (auto bad = not_positive("turn_radius", *c.turn_radius)) return std::unexpected(std::move(*bad));
    return Drive{Drive::Steered{c.allow_reverse, c.reverse_speed, prefer, *c.turn_radius}};
  }
  if (c.drive == "holonomic") {
    if (aerial_options) return refuse(std::string(kAerialOnly));
    // A holonomic drive accepts only max_grade. Reverse, a reverse preference and any arrive entry
    // are all refused here.
    if (turning_options) {
      return refuse(
          "allow_reverse / reverse_speed / prefer / arrive are differential-drive ideas; a holonomic machine never "
          "turns in the first place");
    }
    return Drive{Drive::Holonomic{c.max_grade}};
  }
  // The default drive accepts every ground option, so only aerial options can fail it.
  if (c.drive == "differential") {
    if (aerial_options) return refuse(std::string(kAerialOnly));
    return Drive{Drive::Differential{c.allow_reverse, c.max_grade, c.reverse_speed, prefer}};
  }
  // Reached only for a word that matches none of the four drives exactly.
  return refuse(cat("drive must be \"differential\", \"steered\", \"holonomic\" or \"aerial\", got ", debug_str(c.drive)));
}

}  // namespace

Checked<std::vector<std::string>> resolve_body_entries(std::span<const std::string> obstacles,
                                                       std::span<const std::string> entries, std::string_view what) {
  std::vector<std::string> out;
  // Keeps first-seen order and skips names already taken, so overlapping entries such as "a" and
  // "a/b" yield each obstacle once.
  const auto keep = [&](const std::string& name) {
    if (std::ranges::find(out, name) == out.end()) out.push_back(name);
  };
  for (const std::string& entry : entries) {
    // An exact name takes only that obstacle: with obstacles "a" and "a/b", the entry "a" yields
    // just "a".
    if (std::ranges::find(obstacles, entry) != obstacles.end()) {
      keep(entry);
      continue;
    }
    // Trailing slashes are stripped and one is added back, so "a//" becomes "a/". An empty entry
    // becomes "/" and matches only names that begin with a slash.
    std::string prefix = entry;
    while (prefix.ends_with('/')) prefix.pop_back();
    prefix += '/';
    bool took = false;
    for (const std::string& name : obstacles) {
      if (name.starts_with(prefix)) {
        keep(name);
        took = true;
      }
    }
    // One entry that takes nothing refuses the whole call. An empty entries list yields an empty
    // result.
    if (!took) return refuse(cat(what, " entry `", entry, "` matches no obstacle (exactly or as a prefix)"));
  }
  return out;
}

Checked<Device> vehicle_device(VehicleCall c, std::span<const std::string> obstacles) {
  const std::size_t count = c.path.size();
  // The path length is checked first, because every station index below is measured against it.
  if (count < 2) return refuse(cat("path needs at least 2 waypoints, got ", count));
  if (c.stations.empty()) return refuse("stations is empty; name at least the stop the vehicle starts at");
  // Stations are sorted before any check that lists them, so refusals quote the names in byte
  // order.
  sort_by_name(c.stations);
  for (const auto& [station, index] : c.stations) {
    // The index is unsigned, so only the upper bound is checked: with 3 waypoints, index 3 is
    // refused and 2 is accepted.
    if (index >= count) return refuse(cat("station `", station, "` points at waypoint ", index, ", but the path has ", count));
  }
  if (auto bad = not_positive("speed", c.speed)) return std::unexpected(std::move(*bad));
  if (auto bad = not_positive("turn_speed", c.turn_speed)) return std::unexpected(std::move(*bad));
  // max_grade is optional; only a given value must be finite and above zero.
  if (c.max_grade && !positive(*c.max_grade)) {
    return refuse(cat("max_grade must be positive (rise over run), got ", *c.max_grade));
  }
  if (c.reverse_speed) {
    if (auto bad = not_positive("reverse_speed", *c.reverse_speed)) return std::unexpected(std::move(*bad));
  }
  // prefer is parsed for every drive. drive_of then refuses "reverse" on aerial and holonomic
  // drives.
  const auto prefer = parse_gear("prefer", c.prefer);
  if (!prefer) return std::unexpected(prefer.error());
  Named<Gear> arrive;
  // Arrive entries are sorted and each must name a known station; the parsed gears keep that
  // sorted order.
  if (c.arrive) {
    sort_by_name(*c.arrive);
    for (const auto& [station, word] : *c.arrive) {
      if (!has_name(c.stations, station)) {
        return refuse(cat("arrive names `", station, "`, which is not a station (stations: ", quoted_names(c.stations), ")"));
      }
      const auto gear = parse_gear(cat("arrive[", debug_str(station), "]"), word);
      if (!gear) return std::unexpected(gear.error());
      arrive.emplace_back(station, *gear);
    }
  }
  DeviceKind::Vehicle v;
  v.path.waypoints.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::vector<double>& p = c.path[i];
    // Coordinates are checked only after every option check, so a bad option is reported before a
    // bad waypoint. A 2-number waypoint gets z = 0.
    if (p.size() != 2 && p.size() != 3) {
      return refuse(cat("path waypoint ", i, " needs 2 or 3 coordinates (x, y[, z]), got ", p.size()));
    }
    v.path.waypoints.emplace_back(p[0], p[1], p.size() == 3 ? p[2] : 0.0);
  }
  // The parsed list decides `arrives`, so an arrive map that is given but empty counts as no
  // arrive at all.
  auto drive = drive_of(c, *prefer, !arrive.empty());
  if (!drive) return std::unexpected(drive.error());
  v.drive = std::move(*drive);
  if (c.start) {
    if (!has_name(c.stations, *c.start)) {
      return refuse(cat("start `", *c.start, "` is not a station (stations: ", quoted_names(c.stations), ")"));
    }
    v.start = *c.start;
  } else {
    // The lowest index; among equal indices the first name (min keeps the
    // first of equals, and the list is sorted by name).
    v.start = std::ranges::min(c.stations, {}, &std::pair<std::string, std::uint64_t>::second).first;
  }
  // Runs after the drive and start checks, so a bad body entry is reported only once those have
  // passed.
  auto body = resolve_body_entries(obstacles, c.body, "body");
  if (!body) return std::unexpected(body.error());
  v.body = std::move(*body);
  // A tray needs both pose and size or neither; the size must be finite and positive on all three
  // axes.
  if (c.tray_pose.has_value() != c.tray_size.has_value()) return refuse("a tray needs both tray_position and tray_size");
  if (c.tray_size) {
    const auto& s = *c.tray_size;
    if (!positive(s[0]) || !positive(s[1]) || !positive(s[2])) {
      return refuse(cat("tray_size must be positive, got [", s[0], ", ", s[1], ", ", s[2], "]"));
    }
    v.tray = zorvane_scene::seq::Tray{*c.tray_pose, vector3(s)};
  }
  // Stations are moved into the record only after every check that reads or quotes their names.
  for (auto& [station, index] : c.stations) v.path.stations.emplace_back(std::move(station), index);
  v.path.arrive = std::move(arrive);
  v.path.ring = c.ring;
  v.speed = c.speed;
  v.turn_speed = c.turn_speed;
  // The device name is not checked here; the session's upsert decides whether it is accepted.
  return Device{std::move(c.name), DeviceKind{std::move(v)}};
}

Checked<Device> linear_axis_device(LinearAxisCall c) {
  const auto axis = unit_axis(c.axis);
  if (!axis) return std::unexpected(axis.error());
  if (auto bad = not_positive("speed", c.speed)) return std::unexpected(std::move(*bad));
  // Stops are sorted first, so the first bad name reported is the lowest in byte order.
  sort_by_name(c.stops);
  for (const auto& [stop, at] : c.stops) {
    // Stop names must be non-empty and contain no slash. Their positions are left to the session
    // check that follows.
    if (stop.empty() || stop.find('/') != std::string::npos) {
      return refuse(cat("stop name ", debug_str(stop), " must be non-empty and contain no `/`"));
    }
  }
  // The record is built before its final check because linear_axis_refusal takes the whole record.
  DeviceKind::LinearAxis record{std::move(c.objects), *axis, c.speed, c.position, c.range, std::move(c.stops)};
  // The range checks are the session's, which a studio's declaration meets too.
  if (auto refusal = zorvane_session::linear_axis_refusal(record)) return refuse(std::move(*refusal));
  return Device{std::move(c.name), DeviceKind{std::move(record)}};
}

Checked<Device> lift_device(LiftCall c, std::span<const std::string> obstacles) {
  DeviceKind::Lift lift;
  const auto axis = unit_axis(c.axis);
  if (!axis) return std::unexpected(axis.error());
  lift.axis = *axis;
  // An empty stop list is refused after the axis check and before the speed check.
  if (c.stops.empty()) return refuse("stops is empty; name at least the stop the car starts at");
  if (auto bad = not_positive("speed", c.speed)) return std::unexpected(std::move(*bad));
  sort_by_name(c.stops);
  // Points into c.stops, so it stays valid only until the stops are moved at the end; the start
  // name is copied out before that move.
  const std::pair<std::string, double>* start = nullptr;
  if (c.start) {
    const auto it = std::ranges::find(c.stops, *c.start, &std::pair<std::string, double>::first);
    if (it == c.stops.end()) return refuse(cat("start `", *c.start, "` is not a stop (stops: ", quoted_names(c.stops), ")"));
    start = &*it;
  } else {
    // The lowest stop; among equal heights the first name.
    start = &*std::ranges::min_element(c.stops, {}, &std::pair<std::string, double>::second);
  }
  auto car = resolve_body_entries(obstacles, c.car, "car");
  if (!car) return std::unexpected(car.error());
  lift.car = std::move(*car);
  lift.start = start->first;
  // The zone was authored around the car at its start stop; it is kept
  // where it stands with the car at height 0. A start height that is not
  // finite leaves the zone as authored, so the record's check names the
  // stop rather than a zone the caller never gave a bad number.
  lift.zone_pose = c.zone_pose;
  // Worked example: with axis (0, 0, 1), a start stop at height 2 and a zone authored at z = 3,
  // the zone is stored at z = 1.
  if (std::isfinite(start->second)) lift.zone_pose.translation -= lift.axis * start->second;
  // Zone size, stop heights and a non-finite start height are not checked here; they travel in the
  // record unchanged.
  lift.zone_size = vector3(c.zone_size);
  lift.speed = c.speed;
  lift.stops = std::move(c.stops);
  return Device{std::move(c.name), DeviceKind{std::move(lift)}};
}

SensorWatch sensor_watch(std::optional<std::vector<std::string>> watch, bool watch_robot,
                         std::optional<std::vector<std::string>> watch_robots,
                         std::optional<Named<std::string>> watch_groups) {
  const auto absent_or_empty = [](const std::optional<std::vector<std::string>>& names) {
    return !names || names->empty();
  };
  // Groups win only when nothing else is asked; an empty watch or watch_robots list counts as
  // absent in this test.
  if (watch_groups) {
    if (!watch_robot && absent_or_empty(watch) && absent_or_empty(watch_robots)) {
      return {SensorWatch::Groups{std::move(*watch_groups)}};
    }
    return {SensorWatch::All{}};
  }
  if (watch_robots) {
    if (!watch_robot && absent_or_empty(watch)) return {SensorWatch::Robots{std::move(*watch_robots)}};
    return {SensorWatch::All{}};
  }
  // With no list at all, watch_robot chooses between every body and every object.
  if (!watch) return watch_robot ? SensorWatch{SensorWatch::All{}} : SensorWatch{SensorWatch::AllObjects{}};
  if (!watch_robot) return {SensorWatch::Objects{std::move(*watch)}};
  // `watch=[]` with watch_robot watches robots alone; a non-empty watch together with watch_robot
  // widens to everything.
  return watch->empty() ? SensorWatch{SensorWatch::Robot{}} : SensorWatch{SensorWatch::All{}};
}

namespace {

// A builder's refusal passes through unchanged; otherwise the upsert's error message becomes the
// call's text.
Checked<void> inserted(SceneHub& hub, Checked<Device> device) {
  if (!device) return std::unexpected(device.error());
  if (auto done = zorvane_session::upsert_device(hub, std::move(*device)); !done) {
    return std::unexpected(CallError{done.error().message()});
  }
  return {};
}

}  // namespace

// The names returned by obstacle_names stay alive until the full expression ends, which covers
// both the builder and the insert.
Checked<void> add_vehicle(SceneHub& hub, VehicleCall call) {
  return inserted(hub, vehicle_device(std::move(call), hub.obstacle_names()));
}

Checked<void> add_lift(SceneHub& hub, LiftCall call) {
  return inserted(hub, lift_device(std::move(call), hub.obstacle_names()));
}

// Devices of any other kind go straight to the insert. An empty pool passes, and the first member
// with no obstacle pose refuses the call.
Checked<void> add_source(SceneHub& hub, Device source) {
  if (const auto* s = std::get_if<DeviceKind::Source>(&source.kind.value)) {
    for (const std::string& member : s->pool) {
      if (!hub.obstacle_pose(member)) return refuse(cat("unknown obstacle `", member, "`"));
    }
  }
  return inserted(hub, std::move(source));
}

// Only a sink's source is checked, against the device names read at this moment; devices of other
// kinds are inserted unchecked.
Checked<void> add_sink(SceneHub& hub, Device sink) {
  if (const auto* s = std::get_if<DeviceKind::Sink>(&sink.kind.value)) {
    const std::vector<std::string> devices = hub.device_names();
    if (std::ranges::find(devices, s->source) == devices.end()) return refuse(cat("unknown source device `", s->source, "`"));
  }
  return inserted(hub, std::move(sink));
}

}  // namespace _core::hub
