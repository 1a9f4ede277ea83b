// Robots mounted on vehicles: rigidly, or as the vehicle's running gear
// (legs, wheels or both), with a presentation spin, or on a recorded
// carrier frame; the crouch of a walker and the cell's mounting report.

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "_core/convert.hpp"
#include "_core/robot.hpp"
#include "_core/scene.hpp"
#include "zorvane_base/json/record.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/mounting/cell/cell_report.hpp"
#include "zorvane_scene/records/mounting/vehicle.hpp"
#include "zorvane_scene/rollout/crouch_pose.hpp"
#include "zorvane_scene/wire/vehicle_reference_msg.hpp"

namespace _core {

using zorvane_base::cat;
using zorvane_scene::seq::GaitPattern;
using zorvane_scene::seq::GaitSpec;
using zorvane_scene::seq::LegContact;
using zorvane_scene::seq::LegSpec;
using zorvane_scene::seq::LocomotionMode;
using zorvane_scene::seq::MountWheel;
using zorvane_scene::seq::WheelDrive;
using zorvane_scene::mounting::vehicle::VehicleMountReference;

namespace scene_mounting_file {
namespace {

using Pairs = std::vector<std::pair<std::string, double>>;

// The keys of a declaration dict, read one by one in a fixed order. A
// missing key and a None value mean the same for an optional key.
class SpecDict {
 public:
  // Stores the dict as a handle and `what` as a view, and owns neither. Both must outlive the
  // SpecDict, which the callers ensure by keeping the dict in a local and passing string literals.
  // `what` names the spec in error messages.
  SpecDict(nb::handle dict, std::string_view what) : dict_(dict), what_(what) {}

  // Looks up `key` and hands the borrowed object to `convert`. A missing key raises ValueError
  // naming the spec, as in "gait spec lacks `legs`". A None value does not count as missing here;
  // it reaches `convert`, which then decides.
  template <class F>
  auto required(const char* key, F&& convert) const {
    PyObject* v = lookup(key);
    if (v == nullptr) raise_value(cat(what_, " spec lacks `", key, "`"));
    return convert(v);
  }
  // The result type is an optional of whatever `convert` returns, deduced from a null argument
  // without calling it. A missing key and None both give nullopt, so callers supply defaults with
  // value_or.
  template <class F>
  auto optional(const char* key, F&& convert) const -> std::optional<decltype(convert(nullptr))> {
    PyObject* v = lookup(key);
    if (v == nullptr || v == Py_None) return std::nullopt;
    return convert(v);
  }

 private:
  // Borrowed from the dict, which the caller keeps alive.
  PyObject* lookup(const char* key) const {
    // A null result with a Python error set means the lookup itself failed. That error is raised
    // instead of being read as an absent key.
    PyObject* v = PyDict_GetItemString(dict_.ptr(), key);
    if (v == nullptr && PyErr_Occurred()) raise_pending();
    return v;
  }

  nb::handle dict_;
  std::string_view what_;
};

// A dict as given, or the dict of a declaration object's `_spec()`.
nb::dict spec_dict(nb::handle o, std::string_view message) {
  // Any dict, subclasses included, is borrowed as it stands. Anything else goes to spec_of, which
  // uses `message` if the object can't be read.
  if (PyDict_Check(o.ptr())) return nb::borrow<nb::dict>(o);
  return spec_of(o, message);
}

// A (str, number) tuple.
std::pair<std::string, double> to_named_number(PyObject* o) {
  // The 2-tuple shape is checked first, so both PyTuple_GetItem calls read items that exist.
  expect_tuple(o, 2);
  return {to_text(PyTuple_GetItem(o, 0)), to_number(PyTuple_GetItem(o, 1))};
}

// Each list item must be a (str, number) tuple. The pairs keep the list's order, and repeated
// names are not merged here.
Pairs to_pairs(PyObject* o) { return to_list(o, to_named_number); }

// (name, foot link, contact), the contact checked as the leg is read.
LegSpec to_leg(PyObject* o) {
  // Point only fills the field until the contact text is matched. Any text other than the three
  // names raises and names the leg, e.g. contact "flat" on leg `fl`.
  expect_tuple(o, 3);
  LegSpec leg{to_text(PyTuple_GetItem(o, 0)), to_text(PyTuple_GetItem(o, 1)), LegContact::Point};
  const std::string contact = to_text(PyTuple_GetItem(o, 2));
  if (contact == "point") leg.contact = LegContact::Point;
  else if (contact == "sole") leg.contact = LegContact::Sole;
  else if (contact == "sole_yaw_free") leg.contact = LegContact::SoleYawFree;
  else raise_value(cat("leg `", leg.name, "`: contact must be point, sole or sole_yaw_free, got `", contact, "`"));
  return leg;
}

// `legs` is the one key always required; `duty` and `phases` are required only by the custom
// pattern. Keys of the dict that are not listed here are never read.
GaitSpec read_gait(nb::handle o) {
  const nb::dict dict = spec_dict(o, "gait must be a zv.Gait (or the dict its _spec() builds)");
  const SpecDict d(dict, "gait");
  GaitSpec g;
  g.legs = d.required("legs", [](PyObject* v) { return to_list(v, to_leg); });
  // A missing or None pattern selects trot.
  const std::string pattern = d.optional("pattern", to_text).value_or("trot");
  if (pattern == "walk") {
    g.pattern.value = GaitPattern::Walk{};
  } else if (pattern == "trot") {
    g.pattern.value = GaitPattern::Trot{};
  } else if (pattern == "biped") {
    g.pattern.value = GaitPattern::Biped{};
  } else if (pattern == "custom") {
    // A custom pattern needs both a duty and a list of phases. Neither is checked against the
    // number of legs here.
    GaitPattern::Custom custom;
    custom.duty = d.required("duty", to_number);
    custom.phases = d.required("phases", to_numbers);
    g.pattern.value = std::move(custom);
  } else {
    raise_value(cat("pattern must be walk, trot, biped or custom, got `", pattern, "`"));
  }
  g.body_link = d.optional("body_link", to_text);
  // Missing or None keys take the defaults written here: period 0.5, lift 0.06, max_stride 0.4,
  // and zero or empty for the rest. max_step, speed, turn_speed and foothold stay empty optionals
  // when absent.
  g.period = d.optional("period", to_number).value_or(0.5);
  g.lift = d.optional("lift", to_number).value_or(0.06);
  g.stance = d.optional("stance", to_pairs).value_or(Pairs{});
  g.max_stride = d.optional("max_stride", to_number).value_or(0.4);
  g.foot_radius = d.optional("foot_radius", to_number).value_or(0.0);
  g.arm_swing = d.optional("arm_swing", to_pairs).value_or(Pairs{});
  g.bob = d.optional("bob", to_number).value_or(0.0);
  g.lateral = d.optional("lateral", to_number).value_or(0.0);
  g.max_step = d.optional("max_step", to_number);
  g.speed = d.optional("speed", to_number);
  g.turn_speed = d.optional("turn_speed", to_number);
  g.foothold = d.optional("foothold", to_number);
  return g;
}

// (wheel joint, radius, lateral_ratio, steer joint or None).
MountWheel to_mount_wheel(PyObject* o) {
  // The fourth item may be None for a wheel without a steer joint; `steer` is then left unset.
  expect_tuple(o, 4);
  MountWheel w;
  w.joint = to_text(PyTuple_GetItem(o, 0));
  w.radius = to_number(PyTuple_GetItem(o, 1));
  w.lateral_ratio = to_number(PyTuple_GetItem(o, 2));
  PyObject* steer = PyTuple_GetItem(o, 3);
  if (steer != Py_None) w.steer = to_text(steer);
  return w;
}

// Unlike a gait, a wheels spec has no required key. An empty dict gives no wheels, no posture and
// auto mode.
WheelDrive read_wheels(nb::handle o) {
  const nb::dict dict = spec_dict(o, "wheels must be a zv.Wheels (or the dict its _spec() builds)");
  const SpecDict d(dict, "wheels");
  WheelDrive w;
  w.wheels = d.optional("wheels", [](PyObject* v) { return to_list(v, to_mount_wheel); }).value_or(std::vector<MountWheel>{});
  w.posture = d.optional("posture", to_pairs).value_or(Pairs{});
  const std::string mode = d.optional("mode", to_text).value_or("auto");
  if (mode == "auto") w.mode = LocomotionMode::Auto;
  else if (mode == "roll") w.mode = LocomotionMode::Roll;
  else if (mode == "walk") w.mode = LocomotionMode::Walk;
  else raise_value(cat("wheels: mode must be \"auto\", \"roll\" or \"walk\", got ", zorvane_base::debug_str(mode)));
  w.base_frame = d.optional("base_frame", to_text);
  w.max_step = d.optional("max_step", to_number);
  return w;
}

constexpr Callable kMountRobot{
    "Scene.mount_robot",
    "(device, offset_position=None, offset_quaternion=None, robot=None, gait=None, spin=None, *, wheels=None, "
    "carrier=None, flange=None, mount=None)",
    "Mounts a robot on the vehicle `device`: its base rides the vehicle frame at\n"
    "the offset (position, quaternion). With `gait` (a zv.Gait or its dict) the\n"
    "robot is the vehicle's legs, with `wheels` (a zv.Wheels or its dict) its\n"
    "wheels, with both a wheel-legged machine; without an offset the gear\n"
    "stands on the vehicle frame. `spin` turns continuous joints at a rate\n"
    "(rad/s) while the vehicle moves. `carrier` records the flange frame of the\n"
    "loaded vehicle model (`flange` and `mount` name the links to use)."};
// Every argument is converted before the hub is asked anything. A malformed argument therefore
// raises before the robot is looked up or the scene changes.
nb::object mount_robot(Scene& self, Args& a) {
  std::string device = a.text("device");
  const auto offset_position = a.opt_three("offset_position");
  const auto offset_quaternion = a.opt_four("offset_quaternion");
  const auto robot = a.opt_text("robot");
  // spin is read as a mapping of joint name to rate. When it is not given, it is an empty list and
  // no joint spins.
  Pairs spin = a.given("spin") ? a.convert("spin", [](nb::handle o) { return to_map(o.ptr(), to_number); }) : Pairs{};
  const Robot* carrier = a.opt_instance<Robot>("carrier");
  const auto flange = a.opt_text("flange");
  const auto mount = a.opt_text("mount");

  const auto index = answer(self.hub->robot_index(robot));
  // This check runs after the robot index is resolved, so an unknown robot is reported before a
  // stray flange or mount.
  if ((flange || mount) && !carrier) raise_value("flange= and mount= require carrier=");
  const zorvane_model::RobotModelPtr model = answer(self.hub->robot_model(index));
  std::optional<VehicleMountReference> reference;
  if (carrier) {
    // The reference is built from the carrier's model and the mounted robot's model. If it can't
    // be built, its error message is raised as ValueError.
    auto captured = VehicleMountReference::make(*carrier->model, *model, flange, mount);
    if (!captured) raise_value(captured.error().message());
    reference = std::move(*captured);
  }

  zorvane_scene::MountOptions options;
  if (a.given("gait")) options.gait = a.convert("gait", read_gait);
  if (a.given("wheels")) options.drive = a.convert("wheels", read_wheels);
  // The offset is chosen as follows. An explicit position or quaternion always wins. With no
  // offset and no gait or wheels, a carrier gives its aligned offset and otherwise the identity
  // pose is used. With gait or wheels and no offset, `offset` stays unset. So mount_robot("cart")
  // sits at identity, while mount_robot("cart", gait=g) leaves the offset empty.
  if (offset_position || offset_quaternion) {
    // Kept as given, never corrected: the review judges it.
    options.offset = finite_pose("offset_position", offset_position, "offset_quaternion", offset_quaternion);
  } else if (!options.gait && !options.drive) {
    if (reference) {
      auto aligned = reference->aligned_offset(*model);
      if (!aligned) raise_value(aligned.error().message());
      options.offset = *aligned;
    } else {
      options.offset = zorvane_base::Pose::identity();
    }
  }
  // Spin is sorted by joint name, so the order of the mapping passed in does not reach the hub.
  std::ranges::sort(spin, {}, &std::pair<std::string, double>::first);
  // Options, spin and reference are moved into a single hub call that performs the mount.
  answer(self.hub->mount_robot_with(index, device, std::move(options), std::move(spin), std::move(reference)));
  return nb::none();
}

constexpr Callable kCrouchPose{
    "Scene.crouch_pose", "(depth, lean=0.0, robot=None)",
    "The posture of a walker mounted with a gait, crouched `depth` m below its\n"
    "standing height and leaned `lean` rad nose-down at its current base pose:\n"
    "((position, quaternion), joints). Changes nothing."};
// The crouch is computed on a const view of the scene inside with_scene, so nothing is changed.
// The result is the crouched base pose and the joint values.
nb::object crouch_pose(Scene& self, Args& a) {
  const double depth = a.number("depth");
  const double lean = a.number("lean", 0.0);
  const auto robot = a.opt_text("robot");
  const auto index = answer(self.hub->robot_index(robot));
  auto [body, joints] = answer(
      self.hub->with_scene([&](const zorvane_scene::Scene& scene) { return zorvane_scene::rollout::crouch_pose(
          scene, index, depth, lean); }));
  return nb::make_tuple(pose_to_py(body), float_list(joints));
}

constexpr Callable kSetMountReferenceJson{
    "Scene._set_mount_reference_json", "(json, robot=None)",
    "Restores a captured carrier frame (a vehicle mount reference as JSON) on a\n"
    "rigid vehicle mount."};
nb::object set_mount_reference_json(Scene& self, Args& a) {
  const std::string text = a.text("json");
  const auto index = answer(self.hub->robot_index(a.opt_text("robot")));
  // A JSON parse or shape error is raised as ValueError with a "vehicle mount reference: " prefix,
  // before the scene is touched.
  auto msg = zorvane_base::json::from_text<zorvane_scene::wire::VehicleMountReferenceMsg>(text);
  if (!msg) raise_value(cat("vehicle mount reference: ", msg.error().message()));
  VehicleMountReference reference = zorvane_scene::wire::vehicle_reference_from_msg(std::move(*msg));
  // Not drawn by the studio: stored without a message.
  answer(self.hub->with_scene([&](zorvane_scene::Scene& scene) {
    return scene.set_mount_reference(index, std::move(reference));
  }));
  return nb::none();
}

constexpr Callable kMountingReportJson{"Scene._mounting_report_json", "()",
                                       "The mounting report of the whole cell, as compact JSON."};
// The report is built and serialised while the scene is held, and the text is returned as a Python
// str.
nb::object mounting_report_json(Scene& self, Args&) {
  const std::string text = self.hub->with_scene(
      [](const zorvane_scene::Scene& scene) { return zorvane_scene::mounting::to_json(zorvane_scene::mounting::report(scene)); });
  return nb::str(text.data(), text.size());
}

}  // namespace
}  // namespace scene_mounting_file

void add_scene_mounting_methods(SceneClass& c) {
  using namespace scene_mounting_file;
  // Each Callable supplies its name, signature and docstring; the function after it handles the
  // call.
  c.method<kMountRobot, mount_robot>()
      .method<kCrouchPose, crouch_pose>()
      .method<kSetMountReferenceJson, set_mount_reference_json>()
      .method<kMountingReportJson, mounting_report_json>();
}

}  // namespace _core
