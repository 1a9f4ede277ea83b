// Bakes of the cell from Python: the argument checks every bake shares,
// the rollout options they fill, the reading of `physics=` and of the
// policies, and the sequence and program-less physics bakes on the hub;
// then the timelines made without a bake: a planned trajectory wrapped as
// one, and an earlier timeline shown to the studios again.

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "_core/bake_args.hpp"
#include "_core/convert.hpp"
#include "_core/errors.hpp"
#include "_core/physics.hpp"
#include "_core/scene.hpp"
#include "_core/timeline.hpp"
#include "_core/trajectory.hpp"
#include "zorvane_base/interrupt.hpp"
#include "zorvane_base/shown.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_physics_tarvex/tarvex_backend.hpp"
#include "zorvane_scene/records/rollout/options/physics_options.hpp"
#include "zorvane_scene/rl/learning_kit.hpp"
#include "zorvane_scene/rollout/physics_runtime.hpp"
#include "zorvane_scene/rollout/policy_driver.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/prepare.hpp"
#include "zorvane_scene/rollout/rollout.hpp"

namespace _core {

using zorvane_base::cat;
using zorvane_scene::RobotIndex;
using zorvane_scene::rollout::PhysicsOptions;
using zorvane_scene::rollout::RolloutOptions;

// A time or resolution must be finite and above zero (positive subnormals
// pass): a NaN or infinite one would never end a bake.
double positive(std::string_view name, double value) {
  if (!(value > 0.0) || value == std::numeric_limits<double>::infinity())
    raise_value(cat(name, " must be positive, got ", zorvane_base::fmt_num(value)));
  return value;
}

namespace scene_bakes_file {
namespace {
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
}  // namespace
}  // namespace scene_bakes_file

// The one reading of `physics=`, in the order: absent or None, a Physics
// object, a bool, an engine name, anything else.
PhysicsRequest physics_request(PyObject* o) {
  using namespace scene_bakes_file;
  if (!o || o == Py_None) return {};
  if (nb::isinstance<Physics>(nb::handle(o))) return {true, physics_options_of(nb::cast<const Physics&>(nb::handle(o)))};
  if (is_flag(o)) return {to_flag(o), std::nullopt};
  if (PyUnicode_Check(o)) {
    const std::string name = to_text(o);
    if (name != "tarvex") raise_value(cat("unknown physics engine `", zorvane_base::shown(name), "` (available: \"tarvex\")"));
    return {true, std::nullopt};
  }
  raise_value("physics must be a bool or an engine name string");
}

// The limit of a bake's run: a finite number of seconds above zero. A
// non-finite one would let a bake that never finishes spin forever on the
// caller's thread, and one at or below zero could only ever time out.
double finite_limit(std::string_view name, double value) {
  if (!(std::isfinite(value) && value > 0.0))
    raise_value(cat(name, " must be a finite positive number of seconds, got ", zorvane_base::fmt_num(value)));
  return value;
}

std::unique_ptr<zorvane_physics::PhysicsBackend> engine_for(const PhysicsRequest& request) {
  if (!request.engine) return nullptr;
  return std::make_unique<zorvane_physics_tarvex::TarvexBackend>();
}

// The default options of every bake (RolloutOptions' own planner, toolpath
// and step-cap defaults, no physics) at this tick and length.
RolloutOptions bake_options(double dt, double max_duration) {
  RolloutOptions o;
  o.dt = dt;
  o.max_duration = max_duration;
  return o;
}

// "greedy", or "optimize" on a grid of 15 degrees.
zorvane_scene::rollout::SpinMode spin_mode(const std::string& text) {
  if (text == "greedy") return zorvane_scene::rollout::SpinMode::Greedy;
  if (text == "optimize") return zorvane_scene::rollout::SpinMode::Optimize;
  raise_value(cat("spin must be \"greedy\" or \"optimize\", got ", zorvane_base::debug_shown(text)));
}

SequenceBakeSetup sequence_bake_setup(double dt, double max_duration, std::optional<double> plan_resolution,
                                      const std::optional<std::string>& toolpath_spin, PyObject* physics) {
  // One check per statement: the order of the texts is part of the contract.
  positive("dt", dt);
  // A rollout without a finite limit would never time out.
  finite_limit("max_duration", max_duration);
  SequenceBakeSetup out{bake_options(dt, max_duration), {}};
  RolloutOptions& options = out.options;
  if (plan_resolution) options.planner.resolution = positive("plan_resolution", *plan_resolution);
  if (toolpath_spin) {
    options.toolpath.spin = spin_mode(*toolpath_spin);
    options.toolpath.spin_step = std::numbers::pi / 12.0;
  }
  out.physics = physics_request(physics);
  if (out.physics.settings) options.physics = out.physics.settings;
  if (auto fault = zorvane_scene::rollout::bake_size_fault(options)) raise_value(std::move(*fault));
  return out;
}

namespace scene_bakes_file {
namespace {

// A Python policy a program's Policy step hands a robot to: the callable,
// with its observation channels and control spec read when it was wrapped.
class PyPolicyDriver final : public zorvane_scene::rollout::PolicyDriver {
 public:
  PyPolicyDriver(std::string name, nb::object callable, std::string channels, std::optional<std::string> control)
      : m_name(std::move(name)),
        m_callable(std::move(callable)),
        m_channels(std::move(channels)),
        m_control(std::move(control)) {}
  // The bake that owns the driver runs without the interpreter lock and may
  // drop it there: the callable's reference is released under the lock.
  ~PyPolicyDriver() override {
    nb::gil_scoped_acquire gil;
    m_callable.reset();
  }
  std::string observation_spec() const override { return m_channels; }
  std::optional<std::string> control_spec() const override { return m_control; }

  // The bake runs without the interpreter lock (and may run on a pool
  // thread): the decision takes it for its whole length.
  zorvane_base::Result<std::optional<std::vector<double>>, std::string> act(
      const zorvane_scene::rollout::PolicyInput& in) override {
    nb::gil_scoped_acquire gil;
    nb::dict d;
    d["t"] = in.t;
    d["step"] = in.step;
    d["obs"] = float_list(in.obs);
    d["q"] = float_list(in.joints);
    const auto xyz = in.tcp.xyz();
    const auto quat = in.tcp.quat_xyzw();
    d["tcp"] = nb::make_tuple(float_list(xyz), float_list(quat));
    nb::list collisions;
    for (const auto& [a, b] : in.collisions) collisions.append(nb::make_tuple(text_to_py(a), text_to_py(b)));
    d["collisions"] = collisions;
    nb::list contacts;
    for (const auto& c : in.contacts)
      contacts.append(nb::make_tuple(text_to_py(c.a), text_to_py(c.b), nb::float_(c.peak_force)));
    d["contacts"] = contacts;
    nb::object answer;
    try {
      answer = m_callable(d);
    } catch (nb::python_error& e) {
      // Ctrl-C, an exit and a full memory are the caller's to handle, not
      // the policy's failure: they leave the bake as they are.
      if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw;
      const std::string type = to_text(nb::str(nb::getattr(e.type(), "__name__")).ptr());
      const std::string text = to_text(nb::str(e.value()).ptr());
      return std::unexpected(cat(m_name, " (", type, ": ", text, ")"));
    }
    if (answer.is_none()) return std::optional<std::vector<double>>{};
    const auto refused = [&] {
      return std::unexpected(
          cat(m_name, " (ValueError: a policy must return its action (a sequence of floats) or None)"));
    };
    if (PyUnicode_Check(answer.ptr()) || PyBytes_Check(answer.ptr()) || !PySequence_Check(answer.ptr())) return refused();
    const Py_ssize_t n = PySequence_Size(answer.ptr());
    if (n < 0) {
      PyErr_Clear();
      return refused();
    }
    // The length is judged before any value is read: an answer of a
    // hundred million values is refused as it is, not converted first.
    if (static_cast<std::size_t>(n) != in.width)
      return std::unexpected(cat(m_name, " (ValueError: the policy answered ", static_cast<std::size_t>(n),
                                 " values, its robot takes ", in.width, ")"));
    std::vector<double> action;
    action.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PySequence_GetItem(answer.ptr(), i);
      const double v = item ? PyFloat_AsDouble(item) : -1.0;
      Py_XDECREF(item);
      if (PyErr_Occurred()) {
        PyErr_Clear();
        return refused();
      }
      action.push_back(v);
    }
    return std::optional<std::vector<double>>(std::move(action));
  }

 private:
  template <class Values>
  static nb::list float_list(const Values& values) {
    nb::list out;
    for (double v : values) out.append(v);
    return out;
  }

  std::string m_name;
  nb::object m_callable;
  std::string m_channels;
  std::optional<std::string> m_control;
};

// The policies dict, entry by entry in its order.
zorvane_session::PolicyDrivers policy_drivers(nb::handle policies) {
  zorvane_session::PolicyDrivers out;
  const nb::object items = dict_items(policies.ptr());
  const Py_ssize_t n = PyList_Size(items.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GetItem(items.ptr(), i);
    PyObject* key = PyTuple_GetItem(pair, 0);
    nb::handle value(PyTuple_GetItem(pair, 1));
    if (!PyUnicode_Check(key)) raise_value("policies: keys are the policy names (str)");
    const std::string name = to_text(key);
    const std::string shown = zorvane_base::debug_shown(name);
    if (!PyCallable_Check(value.ptr()))
      raise_value(cat("policies[", shown,
                      "] is not callable: pass a zorvane.rl.Policy (or any callable with a `channels` attribute)"));
    const nb::object channels = nb::getattr(value, "channels", nb::none());
    if (!PyUnicode_Check(channels.ptr()))
      raise_value(cat("policies[", shown,
                      "] has no `channels` attribute (the JSON channel list a zorvane.rl.Policy carries)"));
    const nb::object control = nb::getattr(value, "control", nb::none());
    if (!control.is_none() && !PyUnicode_Check(control.ptr()))
      raise_value(cat("policies[", shown, "].control must be the JSON control spec (str)"));
    out.push_back({name,
                   std::make_shared<PyPolicyDriver>(
                       name, nb::borrow(value), to_text(channels.ptr()),
                       control.is_none() ? std::nullopt : std::optional<std::string>(to_text(control.ptr()))),
                   zorvane_scene::rl::learning_kit()});
  }
  return out;
}

// Runs a bake with the interpreter lock released, so that Python threads
// bake in parallel: nothing the engine runs calls into Python (the hub
// serialises access to the cell itself), and what the bake returns is
// turned into Python objects only after the lock is taken back.
template <class F>
zorvane_session::BakeOutcome without_gil(F&& bake) {
  nb::gil_scoped_release released;
  return bake();
}

nb::object baked_or_raise(zorvane_session::BakeOutcome outcome) {
  if (!outcome) raise_value(outcome.error().message());
  warn_tray_slips(outcome->timeline);
  return timeline_object(std::move(outcome->timeline), std::move(outcome->scene));
}

// The sequence bakes' common body, once the names are read.
nb::object simulate_named(Scene& self, Args& a, const std::vector<std::string>& names) {
  const double dt = a.number("dt", 0.01);
  const double max_duration = a.number("max_duration", 120.0);
  const auto plan_resolution = a.opt_number("plan_resolution");
  const auto scenario = a.opt_text("scenario");
  const auto toolpath_spin = a.opt_text("toolpath_spin");
  PyObject* policies = a.given("policies") ? a.get("policies") : nullptr;
  if (policies)
    a.convert("policies", [](nb::handle o) {
      if (!PyDict_Check(o.ptr())) refuse(o.ptr(), "dict");
      return 0;
    });

  const SequenceBakeSetup setup =
      sequence_bake_setup(dt, max_duration, plan_resolution, toolpath_spin, a.get("physics"));
  const RolloutOptions& options = setup.options;
  const PhysicsRequest& request = setup.physics;
  auto drivers = policies ? policy_drivers(policies) : zorvane_session::PolicyDrivers{};
  const zorvane_base::InterruptScope interruptible(raise_if_interrupted);
  return baked_or_raise(without_gil([&] {
    return self.hub->simulate_sequences_driven(names, scenario, options, engine_for(request), std::move(drivers));
  }));
}

constexpr Callable kSimulateSequence{
    "Scene.simulate_sequence",
    "(name, dt=0.01, max_duration=120.0, plan_resolution=None, scenario=None, toolpath_spin=None, physics=None, "
    "policies=None)",
    "Bakes the program `name` tick by tick (every `dt` seconds, failing past\n"
    "`max_duration`) on a copy of the cell, under `scenario` when one is\n"
    "named, and returns the timeline. `physics` picks the engine (True,\n"
    "\"tarvex\" or a zv.Physics); `policies` maps policy names to callables."};
nb::object simulate_sequence(Scene& self, Args& a) {
  const std::string name = a.text("name");
  return simulate_named(self, a, {name});
}

constexpr Callable kSimulateSequences{
    "Scene.simulate_sequences",
    "(names, dt=0.01, max_duration=120.0, plan_resolution=None, scenario=None, toolpath_spin=None, physics=None, "
    "policies=None)",
    "Bakes several programs together, advanced in the order named every tick;\n"
    "otherwise as `simulate_sequence`."};
nb::object simulate_sequences(Scene& self, Args& a) {
  const std::vector<std::string> names = a.texts("names");
  return simulate_named(self, a, names);
}

constexpr Callable kSimulatePhysics{
    "Scene.simulate_physics", "(duration, dt=0.01, scenario=None, physics=None)",
    "Runs the cell under the physics engine for `duration` seconds without any\n"
    "program (the whole cell on a ground at z = 0 unless `physics` says\n"
    "otherwise) and returns the baked timeline."};
nb::object simulate_physics(Scene& self, Args& a) {
  const double duration = a.number("duration");
  const double dt = a.number("dt", 0.01);
  const auto scenario = a.opt_text("scenario");
  positive("dt", dt);
  positive("duration", duration);
  RolloutOptions options = bake_options(dt, 120.0);
  PhysicsRequest request{true, PhysicsOptions::whole_cell()};
  request.settings->ground = 0.0;
  if (a.given("physics")) {
    request = physics_request(a.get("physics"));
    if (!request.engine)
      raise_value("simulate_physics needs a physics engine: physics=True, an engine name, or zv.Physics(...)");
    // An engine without settings bakes the declared scope.
    if (!request.settings) request.settings = PhysicsOptions{};
  }
  options.physics = request.settings;
  // The limit the idle bake runs under: at least its duration.
  RolloutOptions limit = options;
  limit.max_duration = std::max(limit.max_duration, duration);
  if (auto fault = zorvane_scene::rollout::bake_size_fault(limit)) raise_value(std::move(*fault));
  const zorvane_base::InterruptScope interruptible(raise_if_interrupted);
  return baked_or_raise(
      without_gil([&] { return self.hub->simulate_physics(scenario, options, engine_for(request), duration); }));
}

constexpr Callable kShowTimeline{
    "Scene.show_timeline", "(timeline)",
    "Makes `timeline` the latest bake again and shows it to connected studios,\n"
    "labelled by its sequences (\"physics\" when it has none). Nothing is baked."};
nb::object show_timeline(Scene& self, Args& a) {
  const SequenceTimeline& t = a.instance<SequenceTimeline>("timeline");
  answer(self.hub->publish_timeline(t.scene(), t.timeline, zorvane_session::bake_label(t.timeline.sequences)));
  return nb::none();
}

constexpr Callable kTimelineFromTrajectory{
    "Scene.timeline_from_trajectory", "(trajectory, robot=None, label=\"trajectory\")",
    "A timeline of the robot following `trajectory` (its move named `label`)\n"
    "while every other robot holds its current pose. Nothing is stored or\n"
    "shown: pass it to `show_timeline` for that."};
nb::object timeline_from_trajectory(Scene& self, Args& a) {
  const Trajectory& t = a.instance<Trajectory>("trajectory");
  const auto robot = a.opt_text("robot");
  const std::string label = a.text("label", "trajectory");
  const RobotIndex index = answer(self.hub->robot_index(robot));
  if (t.trajectory.times.empty()) raise_value("the trajectory has no knots");
  auto baked = answer(self.hub->timeline_from_trajectory(index, t.trajectory, label));
  return timeline_object(std::move(baked.timeline), std::move(baked.scene));
}

}  // namespace
}  // namespace scene_bakes_file

void add_scene_bake_methods(SceneClass& c) {
  using namespace scene_bakes_file;
  c.method<kSimulateSequence, simulate_sequence>()
      .method<kSimulateSequences, simulate_sequences>()
      .method<kSimulatePhysics, simulate_physics>()
      .method<kShowTimeline, show_timeline>()
      .method<kTimelineFromTrajectory, timeline_from_trajectory>();
}

}  // namespace _core
