// Devices: vehicles and their wheels and stations, conveyors, linear axes,
// lifts, sources and sinks, their names and their removal. Every add method
// converts all its arguments first; the checks and the records are the
// hub's equipment calls.

#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "_core/convert.hpp"
#include "_core/hub/equipment_calls.hpp"
#include "_core/scene.hpp"
#include "zorvane_scene/wire/vec3.hpp"
#include "zorvane_session/equipment.hpp"

namespace _core {

using zorvane_scene::seq::Device;
using zorvane_scene::seq::DeviceKind;

using zorvane_scene::wire::detail::vector3;

namespace scene_devices_file {
namespace {

// Reads the named argument as a mapping from names to numbers; `add_linear_axis` uses it for its
// optional stops and `add_lift` for its required ones.
hub::Named<double> number_map(const Args& a, std::string_view name) {
  return a.convert(name, [](nb::handle o) { return to_map(o.ptr(), to_number); });
}

// Wraps a device kind in a Device under `name` and upserts it through the session, so a device of
// the same name is replaced. A session error is raised as ValueError by `answer`, and the Python
// call returns None. Only the conveyor is stored this way: sources and sinks go through
// `hub::add_source` and `hub::add_sink`, and the linear axis is first built by
// `hub::linear_axis_device`.
nb::object stored(Scene& self, std::string name, DeviceKind::Variant kind) {
  answer(zorvane_session::upsert_device(*self.hub, Device{std::move(name), DeviceKind{std::move(kind)}}));
  return nb::none();
}

// ---- vehicles -------------------------------------------------------------------------

constexpr Callable kAddVehicle{
    "Scene.add_vehicle",
    "(name, body, path, stations, speed=0.5, turn_speed=..., start=None, ring=False, allow_reverse=False, "
    "max_grade=None, drive=\"differential\", climb_speed=None, descent_speed=None, fixed_yaw=None, "
    "tray_position=None, tray_size=None, tray_quaternion=None, reverse_speed=None, prefer=\"forward\", "
    "arrive=None, turn_radius=None)",
    "Adds (or replaces) a vehicle that drives station to station along `path`\n"
    "(waypoints (x, y) or (x, y, z), m), carrying the obstacles of `body` (exact\n"
    "names or subtree prefixes). `stations` maps a name to a waypoint index;\n"
    "the vehicle starts at `start`, else at the station of the lowest index.\n"
    "`drive` is \"differential\" (pivots in place), \"steered\" (rounds corners\n"
    "on arcs of turn_radius), \"holonomic\" (never turns) or \"aerial\" (flies,\n"
    "climb_speed and descent_speed m/s). A tray (tray_position, tray_size and\n"
    "an optional tray_quaternion, in the vehicle frame) carries what rests in it:\n"
    "every obstacle whose origin lies in the tray box (a stack must fit in the box\n"
    "whole). Under physics a dynamic part resting in the tray when the vehicle\n"
    "sets off rides with the tray until it stops; one still moving there then rides\n"
    "by contact, and the bake warns if it leaves the tray (SequenceTimeline.tray_slips).\n"
    "The vehicle changes speed at once: no ramp, at starts, stops and turns alike.\n"
    "speed is m/s; turn_speed rad/s, pi/2 by default (shown as ...)."};
// Every argument is converted into the VehicleCall before `hub::add_vehicle` runs its checks. A
// malformed argument therefore raises a conversion error before anything reaches the hub. The
// order of the reads decides which bad argument is reported first.
nb::object add_vehicle(Scene& self, Args& a) {
  hub::VehicleCall c;
  c.name = a.record_name("name", "a device");
  c.body = a.texts("body");
  c.path = a.convert("path", [](nb::handle o) { return to_list(o.ptr(), to_numbers); });
  c.stations = a.convert("stations", [](nb::handle o) { return to_map(o.ptr(), to_unsigned); });
  c.speed = a.number("speed", 0.5);
  // The default is pi/2, about 1.5708 rad/s, which the signature shows as `...`.
  c.turn_speed = a.number("turn_speed", std::numbers::pi / 2);
  c.start = a.opt_text("start");
  c.ring = a.flag("ring", false);
  c.allow_reverse = a.flag("allow_reverse", false);
  c.max_grade = a.opt_number("max_grade");
  c.drive = a.text("drive", "differential");
  c.climb_speed = a.opt_number("climb_speed");
  c.descent_speed = a.opt_number("descent_speed");
  c.fixed_yaw = a.opt_number("fixed_yaw");
  const auto tray_position = a.opt_three("tray_position");
  c.tray_size = a.opt_three("tray_size");
  const auto tray_quaternion = a.opt_four("tray_quaternion");
  // The tray pose is built only when tray_position is given. A tray_quaternion passed alone is
  // still read and checked for shape, but it sets nothing. tray_size is kept either way.
  if (tray_position) c.tray_pose = finite_pose("tray_position", tray_position, "tray_quaternion", tray_quaternion);
  c.reverse_speed = a.opt_number("reverse_speed");
  c.prefer = a.text("prefer", "forward");
  c.arrive = a.opt_text_map("arrive");
  c.turn_radius = a.opt_number("turn_radius");
  // The hub call checks the whole record, and any error comes back as ValueError.
  answer(hub::add_vehicle(*self.hub, std::move(c)));
  return nb::none();
}

constexpr Callable kSetVehicleWheel{
    "Scene.set_vehicle_wheel", "(vehicle, object, *, radius, axis=..., pivot=..., lateral_ratio=0.0)",
    "Turns a visual obstacle of the vehicle's body as a wheel of rolling radius\n"
    "`radius` (m) about `axis` through `pivot` (both in the visual's frame) as\n"
    "the vehicle drives; `lateral_ratio` -1 or +1 for a mecanum wheel, 0 for a\n"
    "plain one. A second call for the same object replaces its wheel. axis\n"
    "defaults to (0, 1, 0) and pivot to (0, 0, 0) (shown as ...)."};
// Both the vehicle and the object are passed on as plain text, so the session resolves the names.
// axis defaults to +y through the visual's origin, and both tuples are widened to the scene's
// vector type.
nb::object set_vehicle_wheel(Scene& self, Args& a) {
  const std::string vehicle = a.text("vehicle");
  zorvane_scene::wheels::VehicleWheel wheel;
  wheel.object = a.text("object");
  wheel.radius = a.number("radius");
  wheel.axis = vector3(a.tuple3("axis", {0.0, 1.0, 0.0}));
  wheel.pivot = vector3(a.tuple3("pivot", {0.0, 0.0, 0.0}));
  wheel.lateral_ratio = a.number("lateral_ratio", 0.0);
  answer(zorvane_session::set_vehicle_wheel(*self.hub, vehicle, std::move(wheel)));
  return nb::none();
}

constexpr Callable kPlaceVehicle{
    "Scene.place_vehicle", "(name, station)",
    "Moves the vehicle, with what rides in its tray and the robots mounted on\n"
    "it, to one of its stations, facing along the path there; the station\n"
    "becomes its start."};
// Both names are handed to the session unchecked, so an unknown vehicle or station is reported
// from its answer.
nb::object place_vehicle(Scene& self, Args& a) {
  const std::string name = a.text("name");
  const std::string station = a.text("station");
  answer(zorvane_session::place_vehicle(*self.hub, name, station));
  return nb::none();
}

// ---- the other devices ----------------------------------------------------------------

constexpr Callable kAddConveyor{
    "Scene.add_conveyor", "(name, zone_position, zone_size, velocity, zone_quaternion=None, running=True)",
    "Adds (or replaces) a conveyor: while it runs, every obstacle whose origin\n"
    "lies in the zone box (full extents `zone_size`, m) and that no robot holds\n"
    "moves at `velocity`, a world vector (vx, vy, vz) in m/s: a belt running\n"
    "along +x at 0.2 m/s is velocity=(0.2, 0, 0). Static fixtures ride too:\n"
    "keep the origin of the belt's bed, a side guide or a bracket outside the\n"
    "zone. Under physics a dynamic part rides by the engine instead: a contact\n"
    "inside the zone drives it at the belt's velocity, so a part resting on a\n"
    "box the belt carries rides with that box, never faster than the belt.\n"
    "The belt changes speed at once (start, stop, set_speed): no ramp."};
// The zone position and size are converted before velocity, so a malformed zone is reported ahead
// of a bad velocity.
nb::object add_conveyor(Scene& self, Args& a) {
  std::string name = a.record_name("name", "a device");
  const auto position = a.three("zone_position");
  const auto size = a.three("zone_size");
  // A bare speed is the likely slip here; name the form that is wanted.
  if (PyObject* v = a.get("velocity"); v != nullptr && (PyFloat_Check(v) || PyLong_Check(v)))
    raise_type("argument 'velocity': expected a vector (vx, vy, vz) in m/s, got a number; "
               "a belt along +x at 0.2 m/s is velocity=(0.2, 0, 0)");
  // The check above runs before this conversion, so velocity=0.2 raises TypeError with the
  // intended form spelled out, not a generic tuple error. velocity=True is caught as well, since
  // Python's bool is an int subtype. velocity=(0.2, 0, 0) passes the check and is read here.
  const auto velocity = a.three("velocity");
  const auto quaternion = a.opt_four("zone_quaternion");
  const bool running = a.flag("running", true);
  // The conveyor record holds the zone pose, the zone's full extents, the world velocity and
  // whether it starts running. An existing device of the same name is replaced.
  return stored(self, std::move(name),
                DeviceKind::Conveyor{finite_pose("zone_position", position, "zone_quaternion", quaternion), vector3(size), vector3(velocity), running});
}

constexpr Callable kAddLinearAxis{
    "Scene.add_linear_axis", "(name, objects, axis, speed, range, position=0.0, stops=None)",
    "Adds (or replaces) a linear axis (a door, lifter or indexer) that moves the\n"
    "named obstacles along `axis` at `speed` (m/s) within `range` (min, max),\n"
    "from `position`, to named `stops`; each stop is also an input lane\n"
    "\"{name}/{stop}\", on while the axis stands there."};
// The optional `stops` is read only when it is given; otherwise LinearAxisCall keeps its own
// default. The axis takes two hub steps, each of which can raise: `linear_axis_device` builds and
// checks the Device, then the session upserts it.
nb::object add_linear_axis(Scene& self, Args& a) {
  hub::LinearAxisCall c;
  c.name = a.record_name("name", "a device");
  c.objects = a.texts("objects");
  c.axis = a.three("axis");
  c.speed = a.number("speed");
  // range must convert to exactly two numbers, (min, max).
  c.range = a.convert("range", [](nb::handle o) { return to_two(o.ptr()); });
  c.position = a.number("position", 0.0);
  if (a.given("stops")) c.stops = number_map(a, "stops");
  Device device = answer(hub::linear_axis_device(std::move(c)));
  answer(zorvane_session::upsert_device(*self.hub, std::move(device)));
  return nb::none();
}

constexpr Callable kAddLift{
    "Scene.add_lift",
    "(name, car, zone_position, zone_size, stops, speed=0.5, axis=..., zone_quaternion=None, start=None)",
    "Adds (or replaces) a lift: the car obstacles (exact names or subtree\n"
    "prefixes), and whatever the capture zone holds when a ride is commanded,\n"
    "travel along `axis` between named stops (heights, m). The zone is given\n"
    "where the car stands at its start stop (`start`, else the lowest stop).\n"
    "speed is m/s; axis defaults to (0, 0, 1), straight up (shown as ...)."};
// The zone_quaternion is read inside the `finite_pose` call, after stops, speed and axis. A bad
// quaternion is therefore reported after those arguments.
nb::object add_lift(Scene& self, Args& a) {
  hub::LiftCall c;
  c.name = a.record_name("name", "a device");
  c.car = a.texts("car");
  const auto zone_position = a.three("zone_position");
  c.zone_size = a.three("zone_size");
  c.stops = number_map(a, "stops");
  c.speed = a.number("speed", 0.5);
  // The default axis (0, 0, 1) makes the stops plain heights.
  c.axis = a.three("axis", {0.0, 0.0, 1.0});
  c.zone_pose = finite_pose("zone_position", zone_position, "zone_quaternion", a.opt_four("zone_quaternion"));
  c.start = a.opt_text("start");
  answer(hub::add_lift(*self.hub, std::move(c)));
  return nb::none();
}

constexpr Callable kAddSource{
    "Scene.add_source", "(name, pool, park, position, pitch=None, interval=0.0, running=False)",
    "Adds (or replaces) a feeder: while it runs, it puts the next waiting member\n"
    "of `pool` at `position` every `interval` seconds. Member i waits at\n"
    "park + pitch * i."};
// The park and feed positions carry no rotation: `finite_pose` gets an empty quaternion name and
// no quaternion.
nb::object add_source(Scene& self, Args& a) {
  std::string name = a.record_name("name", "a device");
  auto pool = a.texts("pool");
  const auto park = a.three("park");
  const auto position = a.three("position");
  // With the zero default pitch, every pool member waits at `park` itself. With park (1, 0, 0) and
  // pitch (0.1, 0, 0), member 2 waits at (1.2, 0, 0).
  const auto pitch = a.three("pitch", {0.0, 0.0, 0.0});
  const double interval = a.number("interval", 0.0);
  // A source starts stopped unless running=True is given.
  const bool running = a.flag("running", false);
  DeviceKind::Source source{std::move(pool), finite_pose("park", park, "", std::nullopt), vector3(pitch), finite_pose("position", position, "", std::nullopt),
                            interval, running};
  // Sources go through `hub::add_source` rather than the generic upsert, so the hub sees the whole
  // record before storing it.
  answer(hub::add_source(*self.hub, Device{std::move(name), DeviceKind{std::move(source)}}));
  return nb::none();
}

constexpr Callable kAddSink{
    "Scene.add_sink", "(name, zone_position, zone_size, source, zone_quaternion=None)",
    "Adds (or replaces) a sink: every free carrier reaching its zone returns to\n"
    "the magazine of the device `source`."};
// `source` names another device and is kept as text in the sink record. `hub::add_sink` receives
// the finished Device.
nb::object add_sink(Scene& self, Args& a) {
  std::string name = a.record_name("name", "a device");
  const auto position = a.three("zone_position");
  const auto size = a.three("zone_size");
  std::string source = a.text("source");
  const auto quaternion = a.opt_four("zone_quaternion");
  DeviceKind::Sink sink{finite_pose("zone_position", position, "zone_quaternion", quaternion), vector3(size), std::move(source)};
  answer(hub::add_sink(*self.hub, Device{std::move(name), DeviceKind{std::move(sink)}}));
  return nb::none();
}

constexpr Callable kRemoveDevice{"Scene.remove_device", "(name)",
                                 "Removes the device of any kind, and the part entries pinned to it."};
// The session removes the device whatever its kind, and any error is raised by `answer`.
nb::object remove_device(Scene& self, Args& a) {
  const std::string name = a.text("name");
  answer(zorvane_session::remove_device(*self.hub, name));
  return nb::none();
}

// The property is read-only; each read copies the hub's current names into a new Python list of
// str.
nb::object get_device_names(const Scene& s) {
  const std::vector<std::string> names = s.hub->device_names();
  return text_list(names);
}

}  // namespace
}  // namespace scene_devices_file

void add_scene_device_methods(SceneClass& c) {
  using namespace scene_devices_file;
  // The methods are chained onto the class in this order, and `device_names` is registered as a
  // property rather than a method.
  c.method<kAddVehicle, add_vehicle>()
      .method<kSetVehicleWheel, set_vehicle_wheel>()
      .method<kPlaceVehicle, place_vehicle>()
      .method<kAddConveyor, add_conveyor>()
      .method<kAddLinearAxis, add_linear_axis>()
      .method<kAddLift, add_lift>()
      .method<kAddSource, add_source>()
      .method<kAddSink, add_sink>()
      .method<kRemoveDevice, remove_device>()
      .property<get_device_names>("device_names", "The devices' names (every kind), in scene order.");
}

}  // namespace _core
