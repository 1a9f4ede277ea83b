// Bakes of the cell from Python: the argument checks every bake shares, and
// the program-less physics bake.

#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "_core/convert.hpp"
#include "_core/errors.hpp"
#include "_core/physics.hpp"
#include "_core/scene.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/rollout/physics_options.hpp"

namespace _core {

using zorvane_base::cat;
using zorvane_scene::rollout::PhysicsOptions;

namespace {

// A time or resolution must be finite and above zero (positive subnormals
// pass): a NaN or infinite one would never end a bake.
double positive(std::string_view name, double value) {
  if (!(value > 0.0) || value == std::numeric_limits<double>::infinity())
    raise_value(cat(name, " must be positive, got ", zorvane_base::fmt_num(value)));
  return value;
}

// What a `physics=` argument asks for: an engine (with the Physics object's
// settings when it was one), or a kinematic bake.
struct PhysicsRequest {
  bool engine = false;
  std::optional<PhysicsOptions> settings;
};

PhysicsOptions settings_of(const Physics& p) {
  PhysicsOptions o;
  o.ground = p.ground ? p.ground : (p.world ? std::optional<double>(0.0) : std::nullopt);
  o.gravity = p.gravity;
  o.passive_damping = p.passive_damping;
  o.settle = p.settle;
  o.substeps = p.substeps;
  o.world = p.world;
  o.anchored = p.anchored;
  o.powered = p.powered;
  return o;
}

bool is_flag(PyObject* o) {
  if (PyBool_Check(o)) return true;
  try {
    to_flag(o);  // NumPy booleans too
    return true;
  } catch (...) {
    PyErr_Clear();
    return false;
  }
}

// The one reading of `physics=`, in the order: absent or None, a Physics
// object, a bool, an engine name, anything else.
PhysicsRequest physics_request(PyObject* o) {
  if (!o || o == Py_None) return {};
  if (nb::isinstance<Physics>(nb::handle(o))) return {true, settings_of(nb::cast<const Physics&>(nb::handle(o)))};
  if (is_flag(o)) return {to_flag(o), std::nullopt};
  if (PyUnicode_Check(o)) {
    const std::string name = to_text(o);
    if (name != "tarvex") raise_value(cat("unknown physics engine `", name, "` (available: \"tarvex\")"));
    return {true, std::nullopt};
  }
  raise_value("physics must be a bool or an engine name string");
}

constexpr Callable kSimulatePhysics{
    "Scene.simulate_physics", "(duration, dt=0.01, scenario=None, physics=None)",
    "Runs the cell under the physics engine for `duration` seconds without any\n"
    "program (the whole cell on a ground at z = 0 unless `physics` says\n"
    "otherwise) and returns the baked timeline."};
nb::object simulate_physics(Scene&, Args& a) {
  const double duration = a.number("duration");
  const double dt = a.number("dt", 0.01);
  // Read for its type check, in argument order; the bake will apply it.
  [[maybe_unused]] const auto scenario = a.opt_text("scenario");
  positive("dt", dt);
  positive("duration", duration);
  const PhysicsRequest request = physics_request(a.get("physics"));
  if (a.given("physics") && !request.engine)
    raise_value("simulate_physics needs a physics engine: physics=True, an engine name, or zv.Physics(...)");
  raise_value("simulate_physics is not supported yet: the physics engine does not drive a bake yet");
}

}  // namespace

void add_scene_bake_methods(SceneClass& c) { c.method<kSimulatePhysics, simulate_physics>(); }

}  // namespace _core
