/*
 * Describes the JSON shape of sensor records and converts between them and the `seq::Sensor`
 * model. Watch sets and sensor kinds are tagged unions keyed on `kind`. Each case maps to its
 * namesake in both directions through `std::visit` over an `Overloaded` set, so a case added to
 * either variant needs a lambda in each visit or the call no longer compiles. The way in first
 * runs a `NumberCheck` over the kind's numbers and returns its error before converting anything;
 * the way out cannot fail.
 */
#include "zorvane_scene/wire/sensor_msg.hpp"

#include <utility>

#include "zorvane_scene/detail/overloaded.hpp"
#include "zorvane_scene/wire/map_list.hpp"
#include "zorvane_scene/wire/number_check.hpp"
#include "zorvane_scene/wire/vec3.hpp"

namespace zorvane_scene::wire {

namespace json = zorvane_base::json;
using zorvane_scene::detail::Overloaded;

// ---- records ----------------------------------------------------------------

const json::RecordDesc& GroupRefMsg::json_desc() {
  static const auto d = json::record<GroupRefMsg>("GroupRefMsg", [](auto& r) {
    r.doc("One arm of one robot, by name.");
    r.field("robot", &GroupRefMsg::robot);
    r.field("group", &GroupRefMsg::group);
  });
  return d;
}

const json::UnionDesc& SensorWatchMsg::json_desc() {
  // Each case gets its tag value under `kind` and a record name. `AllObjects`, `Robot` and `All`
  // pass no field lambda, so their objects hold only the tag.
  static const auto d = json::tagged_union<SensorWatchMsg>("SensorWatchMsg", "kind", [](auto& u) {
    u.template variant<Objects>("objects", "Objects", [](auto& r) { r.field("names", &Objects::names); });
    u.template variant<AllObjects>("all_objects", "AllObjects");
    u.template variant<Robot>("robot", "Robot", "Any robot's links trip it.");
    u.template variant<Robots>(
        "robots", "Robots", [](auto& r) { r.field("names", &Robots::names); },
        "Only the named robot instances' links trip it.");
    u.template variant<Groups>(
        "groups", "Groups", [](auto& r) { r.field("groups", &Groups::groups); }, "Only the named arms' links trip it.");
    u.template variant<All>("all", "All");
  });
  return d;
}

const json::UnionDesc& SensorKindMsg::json_desc() {
  static const auto d = json::tagged_union<SensorKindMsg>("SensorKindMsg", "kind", [](auto& u) {
    // Numbers in these four cases are the ones `check_kind` tests on the way in; the names, bands'
    // meaning and booleans are not checked here.
    u.template variant<Zone>(
        "zone", "Zone",
        [](auto& r) {
          r.field("pose", &Zone::pose);
          r.field("size", &Zone::size);
        },
        "Presence/area sensor: ON while a watched body overlaps the box.");
    u.template variant<Beam>(
        "beam", "Beam",
        [](auto& r) {
          r.field("from", &Beam::from);
          r.field("to", &Beam::to);
          r.field("radius", &Beam::radius);
        },
        "Photoelectric beam: ON while the segment is interrupted.");
    u.template variant<Vision>(
        "vision", "Vision",
        [](auto& r) {
          r.field("camera", &Vision::camera);
          r.field("detect_range", &Vision::detect_range)
              .doc(
                  "Detection band along the view axis (m); `None` = the camera's\n"
                  "near/far clip.");
          r.field("occlusion", &Vision::occlusion);
        },
        "Vision presence: ON while a watched body overlaps the named\n"
        "camera's view frustum (occlusion-tested against other obstacles).");
    u.template variant<Field>(
        "field", "Field",
        [](auto& r) {
          r.field("lidar", &Field::lidar);
          r.field("range", &Field::range).doc("Field radius (m); `None` = the lidar's max range.");
          r.field("sector", &Field::sector)
              .doc(
                  "Angular window `[start, end]` in the scan frame (deg, 0 = +X,\n"
                  "CCW); `None` = the lidar's full sweep.");
          r.field("shadowing", &Field::shadowing);
        },
        "Laser-scanner field: ON while a watched body crosses the named\n"
        "lidar's scan-plane sector (shadow-tested against other obstacles).");
  });
  return d;
}

const json::RecordDesc& SensorMsg::json_desc() {
  static const auto d = json::record<SensorMsg>("SensorMsg", [](auto& r) {
    r.doc("A pseudo-sensor: geometric test published as a read-only input signal.");
    r.field("name", &SensorMsg::name);
    r.field("kind", &SensorMsg::kind);
    r.field("watch", &SensorMsg::watch);
    r.field("mount", &SensorMsg::mount)
        .doc(
            "Vehicle this sensor rides on; its geometry is then read in that\n"
            "vehicle's frame. `None` (the usual case) is a floor fixture.");
  });
  return d;
}

// ---- conversions ------------------------------------------------------------

namespace {

using detail::array3;
using detail::vector3;

// Each case maps to its namesake. For groups, each model pair's `first` becomes `robot` and its
// `second` becomes `group`.
SensorWatchMsg watch_msg(const seq::SensorWatch& watch) {
  using W = seq::SensorWatch;
  using M = SensorWatchMsg;
  return std::visit(Overloaded{
                        [](const W::Objects& w) -> M { return M::Objects{w.names}; },
                        [](const W::AllObjects&) -> M { return M::AllObjects{}; },
                        [](const W::Robot&) -> M { return M::Robot{}; },
                        [](const W::Robots& w) -> M { return M::Robots{w.names}; },
                        [](const W::Groups& w) -> M {
                          return M::Groups{detail::map_list<GroupRefMsg>(w.groups, [](const auto& g) {
                            return GroupRefMsg{g.first, g.second};
                          })};
                        },
                        [](const W::All&) -> M { return M::All{}; },
                    },
                    watch.value);
}

// Mirror of `watch_msg`. The message is cast to its `std::variant` base, because not every
// standard library lets `std::visit` take a type derived from `std::variant`; the model side is
// visited through its `value` member instead.
seq::SensorWatch watch_from_msg(const SensorWatchMsg& msg) {
  using W = seq::SensorWatch;
  using M = SensorWatchMsg;
  return W{std::visit(Overloaded{
                          [](const M::Objects& w) -> W::Variant { return W::Objects{w.names}; },
                          [](const M::AllObjects&) -> W::Variant { return W::AllObjects{}; },
                          [](const M::Robot&) -> W::Variant { return W::Robot{}; },
                          [](const M::Robots& w) -> W::Variant { return W::Robots{w.names}; },
                          [](const M::Groups& w) -> W::Variant {
                            return W::Groups{detail::map_list<std::pair<std::string, std::string>>(
                                w.groups, [](const GroupRefMsg& g) {
                                  return std::pair<std::string, std::string>{g.robot, g.group};
                                })};
                          },
                          [](const M::All&) -> W::Variant { return W::All{}; },
                      },
                      static_cast<const SensorWatchMsg::variant&>(msg))};
}

// Records each bad number in `c` under its field name instead of stopping, so one call can collect
// several failures. A zone checks its pose and size, a beam its two ends and radius, a vision kind
// only `detect_range`, and a field kind `range` and `sector`. Camera and lidar names and the
// occlusion and shadowing flags are left alone. For example, a beam with radius -0.1 records a
// failure on `radius`.
void check_kind(detail::NumberCheck& c, const SensorKindMsg& kind) {
  using M = SensorKindMsg;
  std::visit(Overloaded{
                 [&](const M::Zone& k) {
                   c.pose("pose", k.pose);
                   c.not_negative("size", k.size);
                 },
                 [&](const M::Beam& k) {
                   c.finite("from", k.from);
                   c.finite("to", k.to);
                   c.not_negative("radius", k.radius);
                 },
                 [&](const M::Vision& k) { c.finite("detect_range", k.detect_range); },
                 [&](const M::Field& k) {
                   c.not_negative("range", k.range);
                   c.finite("sector", k.sector);
                 },
             },
             static_cast<const SensorKindMsg::variant&>(kind));
}

}  // namespace

// Converts the kind first with its own visit, then assembles it with the watch set and mount.
// `array3` turns model vectors into three-element arrays, and the zone pose goes through
// `pose_msg` as held.
SensorMsg sensor_msg(const seq::Sensor& sensor) {
  using K = seq::SensorKind;
  using M = SensorKindMsg;
  SensorKindMsg kind = std::visit(
      Overloaded{
          [](const K::Zone& k) -> M { return M::Zone{pose_msg(k.pose), array3(k.size)}; },
          [](const K::Beam& k) -> M { return M::Beam{array3(k.from), array3(k.to), k.radius}; },
          [](const K::Vision& k) -> M { return M::Vision{k.camera, k.detect_range, k.occlusion}; },
          [](const K::Field& k) -> M { return M::Field{k.lidar, k.range, k.sector, k.shadowing}; },
      },
      sensor.kind.value);
  // `kind` was built locally and is moved in; name and mount are copied from the model.
  return SensorMsg{sensor.name, std::move(kind), watch_msg(sensor.watch), sensor.mount};
}

// Check first, convert after. A failed check returns the collected error and builds no sensor, so
// the conversion below only ever sees numbers that passed.
zorvane_base::Result<seq::Sensor, WireError> sensor_from_msg(const SensorMsg& msg) {
  // The context names the sensor: a sensor called gate1 gives "sensor `gate1`". Every failure
  // recorded on `check` carries it.
  detail::NumberCheck check(zorvane_base::cat("sensor `", msg.name, "`"));
  check_kind(check, msg.kind);
  // `failed()` is read once, after every field of the kind has been checked; `take()` hands over
  // the accumulated error.
  if (check.failed()) return std::unexpected(check.take());
  using K = seq::SensorKind;
  using M = SensorKindMsg;
  // `vector3` and `pose_from_msg` undo `array3` and `pose_msg` from the way out. Only the zone
  // pose can change on the way in, through normalisation.
  K kind{std::visit(Overloaded{
                        [](const M::Zone& k) -> K::Variant { return K::Zone{pose_from_msg(k.pose), vector3(k.size)}; },
                        [](const M::Beam& k) -> K::Variant {
                          return K::Beam{vector3(k.from), vector3(k.to), k.radius};
                        },
                        [](const M::Vision& k) -> K::Variant {
                          return K::Vision{k.camera, k.detect_range, k.occlusion};
                        },
                        [](const M::Field& k) -> K::Variant {
                          return K::Field{k.lidar, k.range, k.sector, k.shadowing};
                        },
                    },
                    static_cast<const SensorKindMsg::variant&>(msg.kind))};
  return seq::Sensor{msg.name, std::move(kind), watch_from_msg(msg.watch), msg.mount};
}

}  // namespace zorvane_scene::wire
