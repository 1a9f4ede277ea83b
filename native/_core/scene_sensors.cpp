// Presence sensors: zones, beams, camera views and lidar fields whose names
// become input signals, on while a watched body is inside.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "_core/convert.hpp"
#include "_core/errors.hpp"
#include "_core/hub/equipment_calls.hpp"
#include "_core/scene.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/wire/vec3.hpp"
#include "zorvane_session/equipment.hpp"

namespace _core {

using zorvane_scene::seq::Sensor;
using zorvane_scene::seq::SensorKind;
using zorvane_scene::seq::SensorWatch;

using zorvane_scene::wire::detail::vector3;

namespace scene_sensors_file {
namespace {

using Names = std::optional<std::vector<std::string>>;
using Groups = std::optional<hub::Named<std::string>>;

// A (str, str) tuple.
std::pair<std::string, std::string> to_text_pair(PyObject* o) {
  // The arity is checked first, so indices 0 and 1 exist. PyTuple_GetItem returns borrowed
  // references, and to_text converts each one.
  expect_tuple(o, 2);
  return {to_text(PyTuple_GetItem(o, 0)), to_text(PyTuple_GetItem(o, 1))};
}

// The watch arguments every sensor kind has.
struct WatchArgs {
  Names watch;
  bool watch_robot = false;
  Names watch_robots;

  explicit WatchArgs(const Args& a)
      : watch(a.opt_texts("watch")), watch_robot(a.flag("watch_robot", false)), watch_robots(a.opt_texts("watch_robots")) {}

  // With the (robot, arm) pairs of zones and beams, when given.
  SensorWatch with(Groups groups) && {
    // Zones and beams pass their groups; vision and field sensors pass nullopt.
    return hub::sensor_watch(std::move(watch), watch_robot, std::move(watch_robots), std::move(groups));
  }
};

// Gives nullopt when watch_groups is absent, and otherwise a list of (str, str) pairs, each
// checked by to_text_pair.
Groups opt_groups(const Args& a) {
  if (!a.given("watch_groups")) return std::nullopt;
  return a.convert("watch_groups", [](nb::handle o) { return to_list(o.ptr(), to_text_pair); });
}

// Inserts the sensor, or replaces one with the same name, and raises through answer on refusal. It
// always returns None to Python.
nb::object stored(Scene& self, Sensor sensor) {
  answer(zorvane_session::upsert_sensor(*self.hub, std::move(sensor)));
  return nb::none();
}

// Gives nullopt when the argument is absent, and otherwise the two numbers to_two reads.
std::optional<std::array<double, 2>> opt_two(const Args& a, std::string_view name) {
  if (!a.given(name)) return std::nullopt;
  return a.convert(name, [](nb::handle o) { return to_two(o.ptr()); });
}

constexpr Callable kAddZoneSensor{
    "Scene.add_zone_sensor",
    "(name, position, size, quaternion=None, watch=None, watch_robot=False, watch_robots=None, mount=None, "
    "watch_groups=None)",
    "Adds (or replaces) a box sensor (full extents `size`, m, centred on the\n"
    "pose): its input signal `name` is on while a watched body overlaps it.\n"
    "Watches: `watch` obstacle names, `watch_robot` every robot, `watch_robots`\n"
    "robot names, `watch_groups` (robot, arm) pairs; none of them: every\n"
    "obstacle. `mount` names a vehicle the zone rides on. `watch` names are\n"
    "matched against the cell's obstacles when a bake runs and are not checked\n"
    "here: a name that matches no obstacle keeps the sensor off for the whole\n"
    "bake, so a wait on its signal never ends."};
// Only the quaternion is checked here, and only when given. Position and size pass through
// unchecked into pose_from and vector3. The Sensor is built in the order name, kind, watch, mount.
nb::object add_zone_sensor(Scene& self, Args& a) {
  std::string name = a.record_name("name", "a sensor");
  const auto position = a.three("position");
  const auto size = a.three("size");
  const auto quaternion = a.opt_four("quaternion");
  if (quaternion) require_rotation("quaternion", *quaternion);
  WatchArgs watch(a);
  auto mount = a.opt_text("mount");
  Groups groups = opt_groups(a);
  return stored(self, Sensor{std::move(name), {SensorKind::Zone{pose_from(position, quaternion), vector3(size)}},
                             std::move(watch).with(std::move(groups)), std::move(mount)});
}

constexpr Callable kAddBeamSensor{
    "Scene.add_beam_sensor",
    "(name, frm, to, radius=0.005, watch=None, watch_robot=False, watch_robots=None, mount=None, watch_groups=None)",
    "Adds (or replaces) a photoelectric beam from `frm` to `to` (m) of `radius`:\n"
    "its input signal is on while a watched body interrupts it (watches as for\n"
    "add_zone_sensor)."};
nb::object add_beam_sensor(Scene& self, Args& a) {
  std::string name = a.record_name("name", "a sensor");
  const auto from = a.three("frm");
  const auto to = a.three("to");
  // The radius defaults to 0.005 m and is not range-checked here.
  const double radius = a.number("radius", 0.005);
  WatchArgs watch(a);
  auto mount = a.opt_text("mount");
  Groups groups = opt_groups(a);
  return stored(self, Sensor{std::move(name), {SensorKind::Beam{vector3(from), vector3(to), radius}},
                             std::move(watch).with(std::move(groups)), std::move(mount)});
}

constexpr Callable kAddVisionSensor{
    "Scene.add_vision_sensor",
    "(name, camera, watch=None, watch_robot=False, watch_robots=None, detect_range=None, occlusion=True)",
    "Adds (or replaces) a sensor on a camera's view: on while a watched body is\n"
    "in the frustum within `detect_range` (near, far; default the camera's\n"
    "clip) and, with `occlusion`, not hidden behind another body. A watched\n"
    "obstacle is hidden when another obstacle crosses the straight line from\n"
    "the camera to the obstacle's origin: a small body over that point hides\n"
    "all of it, and one that covers the rest but not that point hides none.\n"
    "Watched robots are never hidden."};
// Vision sensors take no mount and no watch groups, so both are passed empty. detect_range stays
// nullopt when absent.
nb::object add_vision_sensor(Scene& self, Args& a) {
  std::string name = a.record_name("name", "a sensor");
  std::string camera = a.text("camera");
  WatchArgs watch(a);
  const auto detect_range = opt_two(a, "detect_range");
  const bool occlusion = a.flag("occlusion", true);
  return stored(self, Sensor{std::move(name), {SensorKind::Vision{std::move(camera), detect_range, occlusion}},
                             std::move(watch).with(std::nullopt), std::nullopt});
}

constexpr Callable kAddFieldSensor{
    "Scene.add_field_sensor",
    "(name, lidar, watch=None, watch_robot=False, watch_robots=None, range=None, sector=None, shadowing=True)",
    "Adds (or replaces) a protective or warning field on a lidar's scan plane:\n"
    "on while a watched body is within `range` (m; default the lidar's) inside\n"
    "`sector` (start, end, degrees; default its whole sweep) and, with\n"
    "`shadowing`, not behind another body. A watched obstacle is behind\n"
    "another when an obstacle crosses the straight line from the lidar to\n"
    "the watched obstacle's origin: a small body over that point shadows\n"
    "all of it, and one that covers the rest but not that point shadows\n"
    "none. Watched robots are never shadowed."};
// range and sector stay nullopt when absent, and the lidar name is stored without being checked
// here.
nb::object add_field_sensor(Scene& self, Args& a) {
  std::string name = a.record_name("name", "a sensor");
  std::string lidar = a.text("lidar");
  WatchArgs watch(a);
  const auto range = a.opt_number("range");
  const auto sector = opt_two(a, "sector");
  const bool shadowing = a.flag("shadowing", true);
  return stored(self, Sensor{std::move(name), {SensorKind::Field{std::move(lidar), range, sector, shadowing}},
                             std::move(watch).with(std::nullopt), std::nullopt});
}

constexpr Callable kRemoveSensor{"Scene.remove_sensor", "(name)",
                                 "Removes the sensor and the part entries pinned to it; programs that\n"
                                 "read its signal are left as they are."};
// The name is passed unchecked, and answer raises when the session refuses it. Returns None.
nb::object remove_sensor(Scene& self, Args& a) {
  const std::string name = a.text("name");
  answer(zorvane_session::remove_sensor(*self.hub, name));
  return nb::none();
}

// The getter of the sensor_names property, listing the hub's sensor names.
nb::object get_sensor_names(const Scene& s) {
  const std::vector<std::string> names = s.hub->sensor_names();
  return text_list(names);
}

}  // namespace
}  // namespace scene_sensors_file

// Registers the five sensor methods and the read-only sensor_names property.
void add_scene_sensor_methods(SceneClass& c) {
  using namespace scene_sensors_file;
  c.method<kAddZoneSensor, add_zone_sensor>()
      .method<kAddBeamSensor, add_beam_sensor>()
      .method<kAddVisionSensor, add_vision_sensor>()
      .method<kAddFieldSensor, add_field_sensor>()
      .method<kRemoveSensor, remove_sensor>()
      .property<get_sensor_names>("sensor_names", "The presence sensors' names, in scene order.");
}

}  // namespace _core
