/*
 * Describes the JSON records of scripted devices and converts them to and from the sequence
 * model's devices. Each record and enum description is built once into a function-local static,
 * and waypoints use a hand-written reader that also accepts plan-view points. device_msg maps
 * model to record without checks. device_from_msg first runs a NumberCheck over the numbers of the
 * kind, returns its error if the check failed, and only then converts, normalising axis
 * directions. A vehicle's drive is a single variant in the model; it is spread over several
 * optional record fields on the way out and chosen again from them on the way in.
 */
#include "zorvane_scene/wire/device_msg.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "zorvane_scene/detail/overloaded.hpp"
#include "zorvane_scene/wire/map_list.hpp"
#include "zorvane_scene/wire/number_check.hpp"
#include "zorvane_scene/wire/vec3.hpp"

namespace zorvane_scene::wire {

namespace json = zorvane_base::json;
using zorvane_scene::detail::Overloaded;

// ---- records ----------------------------------------------------------------

const json::RecordDesc& AerialMsg::json_desc() {
  // This record is written only for an aerial drive (see vehicle_msg). Its presence alone selects
  // Drive::Aerial in drive_from_msg, ahead of any other drive marker.
  static const auto d = json::record<AerialMsg>("AerialMsg", [](auto& r) {
    r.doc(
        "The aerial drive of a flying vehicle: present on the wire means the\n"
        "machine flies its legs — z is free, each axis at its own rate.");
    r.field("climb_speed", &AerialMsg::climb_speed);
    r.field("descent_speed", &AerialMsg::descent_speed);
    r.field("fixed_yaw", &AerialMsg::fixed_yaw).doc("Hold this yaw over the whole flight; absent flies course-facing.");
  });
  return d;
}

const json::RecordDesc& VehicleTrayMsg::json_desc() {
  static const auto d = json::record<VehicleTrayMsg>("VehicleTrayMsg", [](auto& r) {
    r.doc("A vehicle's load deck, in the vehicle frame.");
    r.field("pose", &VehicleTrayMsg::pose);
    r.field("size", &VehicleTrayMsg::size);
  });
  return d;
}

const json::RecordDesc& VehicleStationMsg::json_desc() {
  static const auto d = json::record<VehicleStationMsg>("VehicleStationMsg", [](auto& r) {
    r.field("name", &VehicleStationMsg::name);
    r.field("index", &VehicleStationMsg::index);
    // vehicle_msg fills this field from the path's per-station gear list, and path_from_msg adds a
    // gear entry only for stations that carry one.
    r.field("arrive", &VehicleStationMsg::arrive)
        .doc(
            "The gear the leg into this station is driven in — forks first\n"
            "into a pallet, drive-unit first onto a charger. Absent, the\n"
            "corner rule decides. Differential drives only.");
  });
  return d;
}

const json::RecordDesc& VehiclePathMsg::json_desc() {
  static const auto d = json::record<VehiclePathMsg>("VehiclePathMsg", [](auto& r) {
    r.doc(
        "An authored vehicle guide path: waypoints on the guidance surface\n"
        "(`[x, y, z]` — z is the floor height there) plus named station stops\n"
        "(as waypoint indices).");
    r.field("waypoints", &VehiclePathMsg::waypoints)
        .doc(
            "Written as `[x, y, z]`; a legacy two-element `[x, y]` is read as\n"
            "z = 0, so pre-3D projects and recordings load unchanged.");
    r.field("stations", &VehiclePathMsg::stations);
    r.field("ring", &VehiclePathMsg::ring);
  });
  return d;
}

const json::RecordDesc& VehicleWheelMsg::json_desc() {
  static const auto d = json::record<VehicleWheelMsg>("VehicleWheel", [](auto& r) {
    r.field("object", &VehicleWheelMsg::object);
    r.field("radius", &VehicleWheelMsg::radius).doc("Effective rolling radius in metres.");
    r.field("axis", &VehicleWheelMsg::axis)
        .doc("Positive axle and its centre, both in the visual obstacle's local frame.");
    r.field("pivot", &VehicleWheelMsg::pivot);
    r.field("lateral_ratio", &VehicleWheelMsg::lateral_ratio)
        .doc(
            "Lateral travel / rolling travel coupling: 0 for an ordinary wheel;\n"
            "-1 (front-left, rear-right) or +1 (front-right, rear-left) for\n"
            "the usual 45-degree mecanum arrangement, with axles pointing +Y.");
  });
  return d;
}

const json::RecordDesc& LiftStopMsg::json_desc() {
  static const auto d = json::record<LiftStopMsg>("LiftStopMsg", [](auto& r) {
    r.doc("One named stop of a lift, metres along its axis from the reference.");
    r.field("name", &LiftStopMsg::name);
    r.field("at", &LiftStopMsg::at);
  });
  return d;
}

// Tagged by `kind`, not `type`. The six alternatives here map one to one onto the model's
// DeviceKind alternatives in device_msg and device_from_msg.
const json::UnionDesc& DeviceKindMsg::json_desc() {
  static const auto d = json::tagged_union<DeviceKindMsg>("DeviceKindMsg", "kind", [](auto& u) {
    u.template variant<Conveyor>(
        "conveyor", "Conveyor",
        [](auto& r) {
          r.field("zone_pose", &Conveyor::zone_pose);
          r.field("zone_size", &Conveyor::zone_size);
          r.field("velocity", &Conveyor::velocity);
          r.field("running", &Conveyor::running);
        },
        "Advects unattached obstacles whose origin lies inside the zone.");
    u.template variant<LinearAxis>(
        "linear_axis", "LinearAxis",
        [](auto& r) {
          r.field("objects", &LinearAxis::objects);
          r.field("axis", &LinearAxis::axis);
          r.field("speed", &LinearAxis::speed);
          r.field("position", &LinearAxis::position);
          r.field("range", &LinearAxis::range);
          r.field("stops", &LinearAxis::stops).defaulted();
        },
        "Moves the listed obstacles along `axis` within `range`; `stops`\n"
        "are its named positions (each a `<axis>/<stop>` input lane).");
    u.template variant<Source>(
        "source", "Source",
        [](auto& r) {
          r.field("pool", &Source::pool);
          r.field("park", &Source::park);
          r.field("pitch", &Source::pitch);
          r.field("pose", &Source::pose);
          r.field("interval", &Source::interval);
          r.field("running", &Source::running);
        },
        "Feeds parked carriers onto the line every `interval` seconds.");
    u.template variant<Sink>(
        "sink", "Sink",
        [](auto& r) {
          r.field("zone_pose", &Sink::zone_pose);
          r.field("zone_size", &Sink::zone_size);
          r.field("source", &Sink::source);
        },
        "Returns carriers that reach its zone to `source`'s magazine.");
    // Of these fields, max_grade, reverse_speed, allow_reverse, prefer, turn_radius, holonomic and
    // aerial together encode the model's single drive variant. vehicle_msg shows which drive
    // writes which field, and drive_from_msg shows which marker wins.
    u.template variant<Vehicle>(
        "vehicle", "Vehicle",
        [](auto& r) {
          r.field("path", &Vehicle::path);
          r.field("wheels", &Vehicle::wheels).omit_if_default();
          r.field("body", &Vehicle::body);
          r.field("speed", &Vehicle::speed);
          r.field("turn_speed", &Vehicle::turn_speed);
          r.field("start", &Vehicle::start);
          r.field("allow_reverse", &Vehicle::allow_reverse)
              .omit_if_default()
              .doc("May it drive a leg backwards instead of turning around for it?");
          r.field("max_grade", &Vehicle::max_grade)
              .doc(
                  "Steepest grade the drive may climb, as rise over horizontal run\n"
                  "(0.10 = 10 %). Absent means level paths only.");
          r.field("reverse_speed", &Vehicle::reverse_speed)
              .doc(
                  "Cruise speed of a leg driven in reverse; absent backs at\n"
                  "`speed`. Differential drives only.");
          r.field("prefer", &Vehicle::prefer)
              .doc(
                  "The gear a right-angle corner takes with `allow_reverse` —\n"
                  "absent is `forward`, the historic rule. Differential drives only.");
          r.field("turn_radius", &Vehicle::turn_radius)
              .doc(
                  "A steered drive's turning radius: present means the machine\n"
                  "rounds its corners with arcs of this radius instead of pivoting\n"
                  "(`drive=\"steered\"`); `allow_reverse` / `reverse_speed` / `prefer`\n"
                  "apply as for a differential drive, `max_grade` does not (level\n"
                  "paths only).");
          r.field("holonomic", &Vehicle::holonomic)
              .omit_if_default()
              .doc(
                  "Holonomic drive: the machine translates while holding its\n"
                  "heading — no pivot turns. `allow_reverse` is then unused;\n"
                  "`max_grade` still applies (it is a ground drive).");
          r.field("aerial", &Vehicle::aerial)
              .doc(
                  "Aerial drive: present means the machine flies its legs (z free,\n"
                  "each axis at its own rate); `allow_reverse` / `max_grade` are\n"
                  "then unused.");
          r.field("tray", &Vehicle::tray).doc("Load deck in the vehicle frame: pose plus full size.");
        },
        "A guided transport vehicle: drives station to station along an\n"
        "authored path, carrying its body obstacles rigidly.");
    u.template variant<Lift>(
        "lift", "Lift",
        [](auto& r) {
          r.field("car", &Lift::car);
          r.field("zone_pose", &Lift::zone_pose).doc("Capture zone at the reference position (`position = 0`).");
          r.field("zone_size", &Lift::zone_size);
          r.field("axis", &Lift::axis);
          r.field("speed", &Lift::speed);
          r.field("stops", &Lift::stops);
          r.field("start", &Lift::start);
        },
        "A lift (elevator): the car obstacles ride along `axis` between\n"
        "named stops, carrying what the capture zone held at dispatch —\n"
        "loose parts by origin, vehicles whole.");
  });
  return d;
}

const json::RecordDesc& DeviceMsg::json_desc() {
  static const auto d = json::record<DeviceMsg>("DeviceMsg", [](auto& r) {
    r.doc("A scripted auxiliary device commanded from sequences.");
    r.field("name", &DeviceMsg::name);
    r.field("kind", &DeviceMsg::kind);
  });
  return d;
}

namespace detail {

// Reads one waypoint into `out`, which must point at a WaypointMsg. The value must be an array of
// numbers with length 2 or 3: [1.5, 2] gives (1.5, 2, 0) and [1, 2, 3] gives (1, 2, 3). Inputs
// such as [1, 2, 3, 4], [] or ["1", 2] fall through to fail_unplaced with an invalid-type error.
bool read_waypoint(json::Reader& r, const json::Value& v, void* out) {
  if (v.is_array()) {
    const auto& a = v.as_array();
    // The element types are tested before the length, so an empty array passes this test and is
    // then refused by the length test.
    const bool numbers = std::all_of(a.begin(), a.end(), [](const json::Value& e) { return e.is_number(); });
    if (numbers && (a.size() == 3 || a.size() == 2)) {
      auto& w = *static_cast<WaypointMsg*>(out);
      // Older files and recordings held plan-view points; they stood on the
      // floor, z = +0.
      w = WaypointMsg{{a[0].to_double(), a[1].to_double(), a.size() == 3 ? a[2].to_double() : 0.0}};
      return true;
    }
  }
  return r.fail_unplaced(json::JsonError::Kind::InvalidType, "data did not match any variant of untagged enum Wp");
}

}  // namespace detail

}  // namespace zorvane_scene::wire

// Gears travel as the strings `forward` and `reverse`.
const zorvane_base::json::EnumDesc& zorvane_base::json::Traits<zorvane_scene::wire::GearMsg>::desc() {
  using zorvane_scene::wire::GearMsg;
  static const auto d = string_enum<GearMsg>(
      "GearMsg", {{"forward", GearMsg::Forward}, {"reverse", GearMsg::Reverse}},
      "Which way a differential-drive machine faces on a leg: `forward`\n"
      "drives where it faces, `reverse` backs along the leg.");
  return d;
}

namespace zorvane_scene::wire {

// ---- conversions ------------------------------------------------------------

namespace {

using Vec3 = std::array<double, 3>;
using seq::DeviceKind;
using seq::Drive;
using seq::Gear;

using detail::array3;
using detail::vector3;

// Any gear other than Reverse is written as Forward, and read back the same way.
GearMsg gear_msg(Gear g) { return g == Gear::Reverse ? GearMsg::Reverse : GearMsg::Forward; }
Gear gear_from_msg(GearMsg g) { return g == GearMsg::Reverse ? Gear::Reverse : Gear::Forward; }
// A preferred corner gear travels only when it is not the default.
std::optional<GearMsg> prefer_msg(Gear g) {
  return g == Gear::Reverse ? std::optional<GearMsg>(GearMsg::Reverse) : std::nullopt;
}

// Divided by its length, summed as (x² + y²) + z²; `fallback` when the
// squared length is at most 1e-18. The components are finite (checked
// before); squares past the largest double are scaled down first.
Eigen::Vector3d unit_axis(const Vec3& a, const Eigen::Vector3d& fallback) {
  const double n = (a[0] * a[0] + a[1] * a[1]) + a[2] * a[2];
  // Written as a negated comparison so that a NaN sum would also take the fallback. Both (0, 0, 0)
  // and (1e-10, 0, 0), whose sum is 1e-20, return `fallback`.
  if (!(n > 1e-18)) return fallback;
  // A sum past the largest double is infinite. Dividing every component by the largest magnitude
  // makes that component ±1, so the recursive call sees a sum between 1 and 3 and returns at once.
  // For example, (1e200, 0, 0) overflows, scales to (1, 0, 0), and gives (1, 0, 0).
  if (!std::isfinite(n)) {
    const double m = std::max({std::abs(a[0]), std::abs(a[1]), std::abs(a[2])});
    return unit_axis({a[0] / m, a[1] / m, a[2] / m}, fallback);
  }
  // For example, (3, 0, 4) gives n = 25 and len = 5, hence the unit vector (0.6, 0, 0.8).
  const double len = std::sqrt(n);
  return Eigen::Vector3d(a[0] / len, a[1] / len, a[2] / len);
}

// A stop's name becomes `name` and its position becomes `at`.
std::vector<LiftStopMsg> stops_msg(const std::vector<std::pair<std::string, double>>& stops) {
  return detail::map_list<LiftStopMsg>(stops, [](const auto& s) { return LiftStopMsg{s.first, s.second}; });
}
std::vector<std::pair<std::string, double>> stops_from_msg(const std::vector<LiftStopMsg>& stops) {
  return detail::map_list<std::pair<std::string, double>>(
      stops, [](const LiftStopMsg& s) { return std::pair<std::string, double>{s.name, s.at}; });
}

// Waypoints are copied component by component. Each station gets the gear of the first `arrive`
// entry with its name, or none. With stations [a, b] and arrive [(b, reverse)], a carries no
// `arrive` and b carries `reverse`. Entries that name no station are not written.
VehiclePathMsg path_msg(const seq::VehiclePath& path) {
  VehiclePathMsg m;
  m.waypoints = detail::map_list<WaypointMsg>(path.waypoints, [](const Eigen::Vector3d& w) {
    return WaypointMsg{{w.x(), w.y(), w.z()}};
  });
  m.stations = detail::map_list<VehicleStationMsg>(path.stations, [&](const auto& station) {
    VehicleStationMsg s{station.first, station.second, std::nullopt};
    // This is a linear search per station, so the cost grows with stations times arrive entries.
    // The break keeps the first match when a name repeats.
    for (const auto& [name, gear] : path.arrive) {
      if (name == station.first) {
        s.arrive = gear_msg(gear);
        break;
      }
    }
    return s;
  });
  m.ring = path.ring;
  return m;
}

// `arrive` is rebuilt from the stations that carry a gear, in station order. A path read back
// therefore lists its gears in station order, whatever order the model held them in.
seq::VehiclePath path_from_msg(const VehiclePathMsg& m) {
  seq::VehiclePath path;
  path.waypoints =
      detail::map_list<Eigen::Vector3d>(m.waypoints, [](const WaypointMsg& w) { return vector3(w); });
  path.stations = detail::map_list<std::pair<std::string, std::size_t>>(m.stations, [](const VehicleStationMsg& s) {
    return std::pair<std::string, std::size_t>{s.name, static_cast<std::size_t>(s.index)};
  });
  for (const VehicleStationMsg& s : m.stations)
    if (s.arrive) path.arrive.emplace_back(s.name, gear_from_msg(*s.arrive));
  path.ring = m.ring;
  return path;
}

// Positional aggregate initialisation: the arguments follow VehicleWheelMsg's member order
// (object, radius, axis, pivot, lateral_ratio). Reordering those members would swap values of the
// same type without any error.
VehicleWheelMsg wheel_msg(const wheels::VehicleWheel& w) {
  return VehicleWheelMsg{w.object, w.radius, array3(w.axis), array3(w.pivot), w.lateral_ratio};
}
wheels::VehicleWheel wheel_from_msg(const VehicleWheelMsg& w) {
  return wheels::VehicleWheel{w.object, w.radius, vector3(w.axis), vector3(w.pivot), w.lateral_ratio};
}

DeviceKindMsg::Vehicle vehicle_msg(const DeviceKind::Vehicle& v) {
  DeviceKindMsg::Vehicle m;
  m.path = path_msg(v.path);
  m.wheels = detail::map_list<VehicleWheelMsg>(v.wheels, wheel_msg);
  m.body = v.body;
  m.speed = v.speed;
  m.turn_speed = v.turn_speed;
  m.start = v.start;
  // Each drive writes only its own fields and leaves the rest at the record's defaults.
  // Differential sets max_grade, reverse_speed, allow_reverse and prefer; steered sets the same
  // without max_grade but with turn_radius; holonomic sets max_grade and holonomic = true; aerial
  // sets only `aerial`.
  std::visit(Overloaded{
                 [&](const Drive::Differential& d) {
                   m.max_grade = d.max_grade;
                   m.reverse_speed = d.reverse_speed;
                   m.allow_reverse = d.allow_reverse;
                   // A Forward preference is left absent, which drive_from_msg reads back as
                   // Forward, so both gears round-trip.
                   m.prefer = prefer_msg(d.prefer);
                 },
                 [&](const Drive::Steered& d) {
                   m.reverse_speed = d.reverse_speed;
                   m.turn_radius = d.turn_radius;
                   m.allow_reverse = d.allow_reverse;
                   m.prefer = prefer_msg(d.prefer);
                 },
                 [&](const Drive::Holonomic& d) {
                   m.max_grade = d.max_grade;
                   m.holonomic = true;
                 },
                 [&](const Drive::Aerial& d) { m.aerial = AerialMsg{d.climb_speed, d.descent_speed, d.fixed_yaw}; },
             },
             v.drive.value);
  if (v.tray) m.tray = VehicleTrayMsg{pose_msg(v.tray->pose), array3(v.tray->size)};
  return m;
}

// Picks the drive from the markers in a fixed priority: aerial, then holonomic, then a present
// turn_radius, else differential. For example, a record with holonomic true and turn_radius 2
// becomes Holonomic, and its turn_radius, allow_reverse and prefer are dropped.
Drive drive_from_msg(const DeviceKindMsg::Vehicle& m) {
  // Computed once for both drives that take a preference; absent means Forward.
  const Gear prefer = m.prefer ? gear_from_msg(*m.prefer) : Gear::Forward;
  if (m.aerial) return Drive{Drive::Aerial{m.aerial->climb_speed, m.aerial->descent_speed, m.aerial->fixed_yaw}};
  if (m.holonomic) return Drive{Drive::Holonomic{m.max_grade}};
  if (m.turn_radius) return Drive{Drive::Steered{m.allow_reverse, m.reverse_speed, prefer, *m.turn_radius}};
  return Drive{Drive::Differential{m.allow_reverse, m.max_grade, m.reverse_speed, prefer}};
}

DeviceKind::Vehicle vehicle_from_msg(const DeviceKindMsg::Vehicle& m) {
  DeviceKind::Vehicle v;
  v.path = path_from_msg(m.path);
  v.wheels = detail::map_list<wheels::VehicleWheel>(m.wheels, wheel_from_msg);
  v.body = m.body;
  v.speed = m.speed;
  v.turn_speed = m.turn_speed;
  v.start = m.start;
  // The drive is rebuilt from the record's markers, not read from a field of its own.
  v.drive = drive_from_msg(m);
  if (m.tray) v.tray = seq::Tray{pose_from_msg(m.tray->pose), vector3(m.tray->size)};
  return v;
}

// Every stop's position must be finite; the label names the list and the stop's index.
void check_stops(detail::NumberCheck& c, const std::vector<LiftStopMsg>& stops) {
  for (std::size_t i = 0; i < stops.size(); ++i)
    c.finite([&] { return detail::indexed("stops", i) + ".at"; }, stops[i].at);
}

// The numbers of one kind, in declaration order.
void check_kind(detail::NumberCheck& c, const DeviceKindMsg& kind) {
  using M = DeviceKindMsg;
  // Positions, directions and offsets must be finite, and sizes, speeds and intervals must not be
  // negative; poses go through NumberCheck::pose. Axes are only required to be finite, because
  // device_from_msg normalises them afterwards and unit_axis expects finite components.
  std::visit(Overloaded{
                 [&](const M::Conveyor& k) {
                   c.pose("zone_pose", k.zone_pose);
                   c.not_negative("zone_size", k.zone_size);
                   c.finite("velocity", k.velocity);
                 },
                 [&](const M::LinearAxis& k) {
                   c.finite("axis", k.axis);
                   c.not_negative("speed", k.speed);
                   c.finite("position", k.position);
                   c.finite("range", k.range);
                   check_stops(c, k.stops);
                 },
                 [&](const M::Source& k) {
                   c.pose("park", k.park);
                   c.finite("pitch", k.pitch);
                   c.pose("pose", k.pose);
                   c.not_negative("interval", k.interval);
                 },
                 [&](const M::Sink& k) {
                   c.pose("zone_pose", k.zone_pose);
                   c.not_negative("zone_size", k.zone_size);
                 },
                 [&](const M::Vehicle& k) {
                   for (std::size_t i = 0; i < k.path.waypoints.size(); ++i)
                     c.finite(detail::indexed("path.waypoints", i), static_cast<const Vec3&>(k.path.waypoints[i]));
                   for (std::size_t i = 0; i < k.wheels.size(); ++i) {
                     const VehicleWheelMsg& w = k.wheels[i];
                     // The loop stops at the next wheel once the check has failed, so no further
                     // wheel labels are built.
                     if (c.failed()) break;
                     const std::string at = detail::indexed("wheels", i);
                     c.not_negative(at + ".radius", w.radius);
                     c.finite(at + ".axis", w.axis);
                     c.finite(at + ".pivot", w.pivot);
                     c.finite(at + ".lateral_ratio", w.lateral_ratio);
                   }
                   c.not_negative("speed", k.speed);
                   c.not_negative("turn_speed", k.turn_speed);
                   c.not_negative("max_grade", k.max_grade);
                   c.not_negative("reverse_speed", k.reverse_speed);
                   c.not_negative("turn_radius", k.turn_radius);
                   // Aerial and tray numbers are checked only when those parts are present.
                   if (k.aerial) {
                     c.not_negative("aerial.climb_speed", k.aerial->climb_speed);
                     c.not_negative("aerial.descent_speed", k.aerial->descent_speed);
                     c.finite("aerial.fixed_yaw", k.aerial->fixed_yaw);
                   }
                   if (k.tray) {
                     c.pose("tray.pose", k.tray->pose);
                     c.not_negative("tray.size", k.tray->size);
                   }
                 },
                 [&](const M::Lift& k) {
                   c.pose("zone_pose", k.zone_pose);
                   c.not_negative("zone_size", k.zone_size);
                   c.finite("axis", k.axis);
                   c.not_negative("speed", k.speed);
                   check_stops(c, k.stops);
                 },
             },
             static_cast<const DeviceKindMsg::variant&>(kind));
}

}  // namespace

// This side runs no checks: the model's numbers are written as they are, and each axis is written
// as stored.
DeviceMsg device_msg(const seq::Device& device) {
  using K = DeviceKind;
  using M = DeviceKindMsg;
  DeviceKindMsg kind = std::visit(
      Overloaded{
          [](const K::Conveyor& k) -> M {
            return M::Conveyor{pose_msg(k.zone_pose), array3(k.zone_size), array3(k.velocity), k.running};
          },
          [](const K::LinearAxis& k) -> M {
            return M::LinearAxis{k.objects, array3(k.axis), k.speed, k.position, k.range, stops_msg(k.stops)};
          },
          [](const K::Source& k) -> M {
            return M::Source{k.pool, pose_msg(k.park), array3(k.pitch), pose_msg(k.pose), k.interval, k.running};
          },
          [](const K::Sink& k) -> M { return M::Sink{pose_msg(k.zone_pose), array3(k.zone_size), k.source}; },
          [](const K::Vehicle& k) -> M { return vehicle_msg(k); },
          [](const K::Lift& k) -> M {
            return M::Lift{k.car, pose_msg(k.zone_pose), array3(k.zone_size), array3(k.axis), k.speed,
                           stops_msg(k.stops), k.start};
          },
      },
      device.kind.value);
  return DeviceMsg{device.name, std::move(kind)};
}

// The check must run first, because the axes passed to unit_axis below must be finite, which
// check_kind requires. On failure, the error from check.take(), labelled with the device name, is
// returned and nothing is converted.
zorvane_base::Result<seq::Device, WireError> device_from_msg(const DeviceMsg& msg) {
  detail::NumberCheck check(zorvane_base::cat("device `", msg.name, "`"));
  check_kind(check, msg.kind);
  if (check.failed()) return std::unexpected(check.take());
  using K = DeviceKind;
  using M = DeviceKindMsg;
  K kind{std::visit(
      Overloaded{
          [](const M::Conveyor& k) -> K::Variant {
            return K::Conveyor{pose_from_msg(k.zone_pose), vector3(k.zone_size), vector3(k.velocity), k.running};
          },
          [](const M::LinearAxis& k) -> K::Variant {
            // A linear axis direction is scaled to unit length, so (0, 2, 0) becomes (0, 1, 0). An
            // axis with squared length at most 1e-18 becomes +X.
            return K::LinearAxis{k.objects,  unit_axis(k.axis, Eigen::Vector3d::UnitX()), k.speed, k.position, k.range,
                                 stops_from_msg(k.stops)};
          },
          [](const M::Source& k) -> K::Variant {
            return K::Source{k.pool, pose_from_msg(k.park), vector3(k.pitch), pose_from_msg(k.pose), k.interval,
                             k.running};
          },
          [](const M::Sink& k) -> K::Variant {
            return K::Sink{pose_from_msg(k.zone_pose), vector3(k.zone_size), k.source};
          },
          [](const M::Vehicle& k) -> K::Variant { return vehicle_from_msg(k); },
          [](const M::Lift& k) -> K::Variant {
            // A lift's axis is normalised the same way but falls back to +Z.
            return K::Lift{k.car,   pose_from_msg(k.zone_pose), vector3(k.zone_size),
                           unit_axis(k.axis, Eigen::Vector3d::UnitZ()), k.speed, stops_from_msg(k.stops), k.start};
          },
      },
      static_cast<const DeviceKindMsg::variant&>(msg.kind))};
  return seq::Device{msg.name, std::move(kind)};
}

}  // namespace zorvane_scene::wire
