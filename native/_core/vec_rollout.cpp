// The `VecRollout` class: N live worlds of one cell stepped together. The
// arguments are converted and the arrays checked with the interpreter lock
// held; the worlds open and step on the process-wide pool with it released.
// One call at a time changes the object: a second thread's changing call
// meanwhile is refused ("Already borrowed"), never raced.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nanobind/ndarray.h>

#include "_core/bake_args.hpp"
#include "_core/convert.hpp"
#include "_core/live_world.hpp"
#include "_core/errors.hpp"
#include "_core/registry.hpp"
#include "_core/scene.hpp"
#include "zorvane_base/interrupt.hpp"
#include "zorvane_base/shown.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_physics/physics_backend.hpp"
#include "zorvane_scene/rl/vec_rollout.hpp"
#include "zorvane_scene/scene.hpp"

namespace _core {

using zorvane_base::cat;
namespace rl = zorvane_scene::rl;

// Backing object of the Python VecRollout class: the opened worlds, plus what the constructor
// gathered so that slots can be reopened and taken later.
struct VecRollout {
  // The options the worlds were opened with; take joins their sequences for the rollout it hands
  // out.
  rl::VecOptions options;
  // Every method dereferences this without a check and relies on make_vec having filled it before
  // the object exists.
  std::optional<rl::VecRollout> worlds;  // set by the constructor
  // scenes[i] and hubs[i] belong to world i. reopen replaces both for each reopened index, so take
  // hands out the scene a slot was last opened from.
  std::vector<zorvane_scene::Scene> scenes;
  std::vector<std::shared_ptr<hub::SceneHub>> hubs;
  std::string robot_name;
  // When set, factory_of gives each world an engine built from physics_settings; when clear, the
  // factory is empty.
  bool physics = false;
  std::optional<zorvane_scene::rollout::PhysicsOptions> physics_settings;
  // The last step's reports, kept so the next step rewrites them in place
  // (only under the exclusive borrow).
  std::vector<rl::StepResult> reports;
  // 0: free; > 0: that many readers; -1: one call changing the object.
  std::unique_ptr<std::atomic<int>> borrow = std::make_unique<std::atomic<int>>(0);
};

namespace vec_rollout_file {
namespace {

using Self = VecRollout;

// Holds the object for one call: exclusively for the calls that change it,
// shared by the readers.
class Borrow {
 public:
  // Spins on compare_exchange_weak; a failed exchange reloads v, so the check reruns against the
  // current count. Exclusive needs the count at 0 and sets it to -1; shared needs it non-negative
  // and adds one. For example, with two readers (2) an exclusive borrow throws at once, while a
  // third reader makes it 3.
  Borrow(const Self& s, bool exclusive) : m_flag(*s.borrow), m_exclusive(exclusive) {
    int v = m_flag.load();
    for (;;) {
      if (exclusive ? v != 0 : v < 0) throw std::runtime_error("Already borrowed");
      if (m_flag.compare_exchange_weak(v, exclusive ? -1 : v + 1)) break;
    }
  }
  // Releases on scope exit, including when the call throws: an exclusive hold resets the count to
  // 0, and a shared one removes its reader.
  ~Borrow() {
    if (m_exclusive)
      m_flag.store(0);
    else
      m_flag.fetch_sub(1);
  }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;

 private:
  std::atomic<int>& m_flag;
  bool m_exclusive;
};

// Unchecked access to the opened worlds.
rl::VecRollout& worlds_of(Self& s) { return *s.worlds; }
const rl::VecRollout& worlds_of(const Self& s) { return *s.worlds; }

// Returns an empty factory when physics is off. Otherwise it returns a function that builds a
// fresh engine per world from a request captured by value, so the function stays valid after this
// call returns.
rl::PhysicsFactory factory_of(const Self& s) {
  if (!s.physics) return {};
  PhysicsRequest request{true, s.physics_settings};
  return [request] { return engine_for(request); };
}

// Hands `data` to numpy without copying. The vector moves to the heap and the capsule deletes it
// when the array's last reference goes, so the (n, w) array views memory that outlives this call.
nb::object rows(std::vector<double> data, std::size_t n, std::size_t w) {
  auto* owned = new std::vector<double>(std::move(data));
  nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<double>*>(p); });
  const std::size_t shape[2] = {n, w};
  return nb::cast(nb::ndarray<nb::numpy, double>(owned->data(), 2, shape, owner));
}

// One report per world and step: built with the C API's preallocated
// tuples and lists, since a step of N worlds makes N of them.
nb::object step_tuple(const rl::StepResult& r) {
  // PyList_SetItem steals the item reference, so each tuple is released from its nb::object. The
  // list itself is held by owned_collisions, so an exception on the way frees it.
  PyObject* collisions = PyList_New(static_cast<Py_ssize_t>(r.collisions.size()));
  if (!collisions) throw nb::python_error();
  nb::object owned_collisions = nb::steal(collisions);
  for (std::size_t i = 0; i < r.collisions.size(); ++i) {
    const auto& [a, b] = r.collisions[i];
    PyList_SetItem(collisions, static_cast<Py_ssize_t>(i), nb::make_tuple(text_to_py(a), text_to_py(b)).release().ptr());
  }
  PyObject* contacts = PyList_New(static_cast<Py_ssize_t>(r.contacts.size()));
  if (!contacts) throw nb::python_error();
  nb::object owned_contacts = nb::steal(contacts);
  for (std::size_t i = 0; i < r.contacts.size(); ++i) {
    const auto& [a, b, f] = r.contacts[i];
    PyList_SetItem(contacts, static_cast<Py_ssize_t>(i),
                   nb::make_tuple(text_to_py(a), text_to_py(b), nb::float_(f)).release().ptr());
  }
  // Every piece is wrapped in an owning object before the next allocation can fail, and is
  // released into the tuple only once the tuple exists.
  PyObject* t = PyFloat_FromDouble(r.t);
  if (!t) throw nb::python_error();
  nb::object owned_t = nb::steal(t);
  // A missing error becomes None with its own new reference, which PyTuple_SetItem then takes
  // over.
  PyObject* error = r.error ? text_to_py(*r.error).release().ptr() : Py_NewRef(Py_None);
  nb::object owned_error = nb::steal(error);
  // The layout is (t, finished, error, collisions, contacts, ik_failed), matching the step_all and
  // step_actions docstrings.
  PyObject* out = PyTuple_New(6);
  if (!out) throw nb::python_error();
  PyTuple_SetItem(out, 0, owned_t.release().ptr());
  PyTuple_SetItem(out, 1, Py_NewRef(r.finished ? Py_True : Py_False));
  PyTuple_SetItem(out, 2, owned_error.release().ptr());
  PyTuple_SetItem(out, 3, owned_collisions.release().ptr());
  PyTuple_SetItem(out, 4, owned_contacts.release().ptr());
  PyTuple_SetItem(out, 5, Py_NewRef(r.ik_failed ? Py_True : Py_False));
  return nb::steal(out);
}

// A flat, contiguous float64 array read in place.
std::span<const double> flat_values(nb::handle o, const char* name) {
  nb::ndarray<const double, nb::ndim<1>, nb::device::cpu> array;
  // The cast runs without conversion, so a list, a float32 array or a 2-D array is refused rather
  // than copied; the span points into the caller's buffer.
  if (!nb::try_cast(o, array, false)) raise_type(cat("argument '", name, "': expected a one-dimensional float64 array"));
  // A non-unit stride is accepted only for arrays of zero or one element, where no second element
  // is read.
  if (array.stride(0) != 1 && array.shape(0) > 1) raise_type("The given array is not contiguous");
  return {array.data(), array.shape(0)};
}

std::vector<char> flags_of(const Args& a, std::size_t n, const char* name) {
  // Not given, None and an empty sequence all give an empty vector, which means no flags at all.
  // Any other sequence must hold exactly one flag per world; for example, two flags for four
  // worlds raise "skip: expected 4 flags, got 2".
  if (!a.given(name)) return {};
  nb::handle o(a.get(name));
  if (o.is_none()) return {};
  // A string is iterable, so it is refused explicitly before it could be read character by
  // character as flags.
  if (PyUnicode_Check(o.ptr())) raise_type(cat("argument '", name, "': expected a sequence of bool"));
  std::vector<char> out;
  // Each item counts by Python truthiness and is stored as 1 or 0.
  for (nb::handle item : nb::iter(o)) out.push_back(PyObject_IsTrue(item.ptr()) ? 1 : 0);
  if (out.empty()) return out;
  if (out.size() != n) raise_value(cat(name, ": expected ", n, " flags, got ", out.size()));
  return out;
}

// Snapshots each Scene's hub now, so later edits to the Python scenes do not reach these worlds.
// Each hub is pushed in step with its snapshot, so hubs[i] matches out[i].
std::vector<zorvane_scene::Scene> snapshots(nb::handle o, std::vector<std::shared_ptr<hub::SceneHub>>& hubs) {
  if (PyUnicode_Check(o.ptr())) raise_type("argument 'scenes': expected a sequence of Scene");
  std::vector<zorvane_scene::Scene> out;
  for (nb::handle item : nb::iter(o)) {
    if (!nb::isinstance<Scene>(item)) raise_type("argument 'scenes': expected a sequence of Scene");
    const Scene& scene = nb::cast<const Scene&>(item);
    out.push_back(scene.hub->snapshot());
    hubs.push_back(scene.hub);
  }
  return out;
}

// Quoted robot names for the unknown-robot message.
std::string listed_robots(const zorvane_scene::Scene& scene) {
  std::vector<std::string> names;
  for (const auto& r : scene.robots) names.push_back(zorvane_base::debug_str(r.name));
  return zorvane_base::join(names, ", ");
}

constexpr Callable kVecNew{"VecRollout",
                           "(scenes, sequences, spec, robot=None, group=None, max_velocity=None, dt=0.01, "
                           "max_duration=120.0, plan_resolution=None, toolpath_spin=None, physics=None, control=None, "
                           "seed=0)",
                           ""};
// Reads every argument first, then validates them, then opens all worlds at once with the
// interpreter lock released.
VecRollout make_vec(Args& a) {
  Self s;
  const std::vector<std::string> sequences = a.texts("sequences");
  const std::string spec = a.text("spec");
  const auto robot = a.opt_text("robot");
  const auto group = a.opt_text("group");
  const auto max_velocity = a.opt_number("max_velocity");
  const double dt = a.number("dt", 0.01);
  const double max_duration = a.number("max_duration", 120.0);
  const auto plan_resolution = a.opt_number("plan_resolution");
  const auto toolpath_spin = a.opt_text("toolpath_spin");
  const auto control = a.opt_text("control");
  const std::uint64_t seed = a.unsigned_whole("seed", 0);
  s.scenes = snapshots(a.object("scenes"), s.hubs);
  // An empty sequence of scenes is refused before anything indexes the first scene.
  if (s.scenes.empty()) raise_value("a VecRollout needs at least one scene");
  positive("dt", dt);
  // A world without a finite limit would never time out, nor finish.
  finite_limit("max_duration", max_duration);
  // dt and max_duration are checked before they shape the rollout options.
  zorvane_scene::rollout::RolloutOptions options = bake_options(dt, max_duration);
  if (plan_resolution) options.planner.resolution = positive("plan_resolution", *plan_resolution);
  if (toolpath_spin) {
    options.toolpath.spin = spin_mode(*toolpath_spin);
    // Choosing a spin mode also sets the spin step to pi / 12 radians, which is 15 degrees.
    options.toolpath.spin_step = std::numbers::pi / 12.0;
  }
  const PhysicsRequest request = physics_request(a.get("physics"));
  // When physics settings are given, they go both into the rollout options and into Self, so
  // factory_of can build engines again on reopen.
  if (request.settings) options.physics = request.settings;
  s.physics = request.engine;
  s.physics_settings = request.settings;
  const zorvane_scene::Scene& first = s.scenes.front();
  std::size_t index = 0;
  // Robot choice: a named robot must exist in the first scene. With no name, the first scene must
  // hold exactly one robot, which index 0 then picks.
  if (robot) {
    const auto found = first.robot_index(*robot);
    if (!found) raise_value(cat("unknown robot `", *robot, "` (have: ", listed_robots(first), ")"));
    index = found->value();
  } else if (first.robots.empty()) {
    raise_value("the scene has no robot");
  } else if (first.robots.size() > 1) {
    raise_value("the scene has several robots; pass robot=");
  }
  s.robot_name = first.robots[index].name;
  std::optional<std::size_t> group_index;
  if (group) {
    // The group is looked up by name on the chosen robot's model.
    group_index = first.robots[index].model->group_index(*group);
    if (!group_index) raise_value(cat("unknown group `", *group, "`"));
  }
  // The observation spec and the control are both parsed against the first scene only.
  auto obs = rl::ObsSpec::from_json(spec, first);
  if (!obs) raise_value(std::move(obs.error()));
  std::optional<rl::Control> bound;
  if (control) {
    auto c = rl::Control::from_json(*control, first, index, group_index);
    if (!c) raise_value(std::move(c.error()));
    bound = std::move(*c);
  }
  // Stored before opening, so reopen and take later see the same options.
  s.options = rl::VecOptions{options, sequences, index, group_index, max_velocity, seed};
  const rl::PhysicsFactory factory = factory_of(s);
  // The lock is released only around the open, after every Python argument has been read; the spec
  // and the control are moved into the worlds.
  zorvane_base::Result<rl::VecRollout, zorvane_scene::rollout::SeqError> opened = [&] {
    nb::gil_scoped_release released;
    return rl::VecRollout::open(s.scenes, s.options, factory, std::move(*obs), std::move(bound));
  }();
  // An open failure raises its message, and the partly built Self is dropped.
  if (!opened) raise_value(opened.error().message());
  s.worlds.emplace(std::move(*opened));
  return s;
}

nb::object get_obs_dim(const Self& s) { return nb::int_(worlds_of(s).dim()); }
nb::object get_dims(const Self& s) {
  nb::list out;
  for (std::size_t w : worlds_of(s).spec().dims()) out.append(w);
  return out;
}
nb::object get_dof(const Self& s) { return nb::int_(worlds_of(s).dof()); }
nb::object get_robot(const Self& s) { return text_to_py(s.robot_name); }
nb::object get_action_dim(const Self& s) { return nb::int_(worlds_of(s).action_dim()); }
// len() of the object: the number of world slots.
std::size_t vec_len(const Self& s) { return worlds_of(s).size(); }

// Packs the observations as an (n, dim) array and one report tuple per world, in world order, into
// a pair.
nb::object reports_and_rows(std::vector<double> obs, const std::vector<rl::StepResult>& reports, std::size_t n,
                            std::size_t dim) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(reports.size()));
  if (!list) throw nb::python_error();
  nb::object out = nb::steal(list);
  for (std::size_t i = 0; i < reports.size(); ++i)
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), step_tuple(reports[i]).release().ptr());
  return nb::make_tuple(rows(std::move(obs), n, dim), out);
}

// Refuses a flat array that is not N rows of `width` values.
void expect_rows(std::span<const double> values, const char* name, std::size_t n, std::size_t width) {
  // For example, four worlds with dof 6 need exactly 24 values.
  if (values.size() != n * width) raise_value(cat(name, ": expected ", n, " × ", width, " values, got ", values.size()));
}

// What the worlds' pictures have to say (links drawn by their collision
// shapes), as UserWarnings: every world of one cell says the same, so each
// text once per call, and once in each world's life.
void warn_pictures(rl::VecRollout& v) {
  // Collects texts across worlds, keeping the first copy of each in the order it arrives.
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < v.size(); ++i) {
    rl::VecWorld* w = v.world(i);
    if (!w || !w->render.has_warnings()) continue;
    for (std::string& text : w->render.take_warnings())
      if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(std::move(text));
  }
  for (const std::string& text : texts)
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0) raise_pending();
}

// One step of every world, `run(observations, reports)` with the
// interpreter lock released; the observations and the report tuples.
template <class Run>
nb::object stepped(Self& s, rl::VecRollout& v, Run&& run) {
  // One observation row per world, which the run writes in place.
  std::vector<double> obs(v.size() * v.dim());
  zorvane_base::Result<void, zorvane_scene::rollout::SeqError> done;
  {
    // Interrupts are polled through raise_if_interrupted while the lock is released, and the
    // release ends before any Python object is touched again.
    const zorvane_base::InterruptScope interruptible(raise_if_interrupted);
    nb::gil_scoped_release released;
    // s.reports is passed to the run so the last step's reports are rewritten in place.
    done = run(std::span<double>(obs), s.reports);
  }
  if (!done) raise_value(done.error().message());
  // Picture warnings are issued before the arrays are built; a failed step raises first, so it
  // issues none.
  warn_pictures(v);
  return reports_and_rows(std::move(obs), s.reports, v.size(), v.dim());
}

constexpr Callable kStepAll{
    "VecRollout.step_all", "(k, commands, skip=None)",
    "Commands every world (`commands` is a flat `N × dof` list),\nadvances each `k` scan ticks and returns the flat `N × dim`\n"
    "observations plus one `(t, finished, error, collisions, contacts,\nik_failed)` per world (`ik_failed` is always False "
    "here). A world\nflagged in `skip` is only observed (its first observation after a\nreset). The GIL is released while "
    "the worlds step."};
nb::object step_all(Self& s, Args& a) {
  // The exclusive borrow refuses a concurrent call on this object from another thread while this
  // one runs with the lock released.
  Borrow held(s, true);
  rl::VecRollout& v = worlds_of(s);
  const std::uint32_t k = a.unsigned32("k");
  const std::span<const double> commands = flat_values(a.object("commands"), "commands");
  // These checks run before the lock is released: the skip flags first, then the command shape.
  // For example, three worlds of dof 7 need 21 commands.
  const std::vector<char> skip = flags_of(a, v.size(), "skip");
  expect_rows(commands, "commands", v.size(), v.dof());
  return stepped(s, v, [&](std::span<double> obs, std::vector<rl::StepResult>& reports) {
    // Stepping by joint command reports no error here, so the run always returns success.
    v.step_all(k, commands, obs, skip, reports);
    return zorvane_base::Result<void, zorvane_scene::rollout::SeqError>{};
  });
}

constexpr Callable kStepActions{
    "VecRollout.step_actions", "(k, actions, skip=None)",
    "Like `step_all`, taking one action row per world (`N × action_dim`)\ninstead of joint commands: each world's control "
    "(bound at\nconstruction) maps its action to the command — a `TcpDelta`'s\nsetpoint integration and IK run here, per "
    "world, on its thread.\nThe last element of each report says whether that IK failed."};
nb::object step_actions(Self& s, Args& a) {
  Borrow held(s, true);
  rl::VecRollout& v = worlds_of(s);
  const std::uint32_t k = a.unsigned32("k");
  const std::span<const double> actions = flat_values(a.object("actions"), "actions");
  const std::vector<char> skip = flags_of(a, v.size(), "skip");
  // Without a bound control, action_dim is 0. An empty actions array then gets this message, and a
  // non-empty one fails the shape check below.
  if (v.action_dim() == 0 && actions.empty())
    raise_value("step_actions needs a control (open the rollout with one)");
  expect_rows(actions, "actions", v.size(), v.action_dim());
  return stepped(s, v, [&](std::span<double> obs, std::vector<rl::StepResult>& reports) {
    // Unlike step_all, the action step returns a result that can fail, and stepped raises its
    // error.
    return v.step_actions(k, actions, obs, skip, reports);
  });
}

constexpr Callable kTickAll{"VecRollout.tick_all", "(k, only=None)",
                            "Advances the worlds flagged in `only` (all of them by default) by\n`k` scan ticks with no "
                            "command — the settling ticks after a reset.\nReturns each world's bake error, or `None`."};
nb::object tick_all(Self& s, Args& a) {
  Borrow held(s, true);
  rl::VecRollout& v = worlds_of(s);
  const std::uint32_t k = a.unsigned32("k");
  // With `only` empty, no world is singled out. Each entry of errors becomes a string or None, in
  // order.
  const std::vector<char> only = flags_of(a, v.size(), "only");
  std::vector<std::optional<std::string>> errors;
  {
    const zorvane_base::InterruptScope interruptible(raise_if_interrupted);
    nb::gil_scoped_release released;
    v.tick_all(k, only, errors);
  }
  nb::list out;
  for (const auto& e : errors) out.append(e ? nb::object(text_to_py(*e)) : nb::none());
  return out;
}

constexpr Callable kObserveAll{"VecRollout.observe_all", "()", "The `(N, dim)` observations as the worlds stand."};
nb::object observe_all(Self& s, Args&) {
  // A shared borrow: readers may overlap each other, but not a call that changes the object.
  Borrow held(s, false);
  rl::VecRollout& v = worlds_of(s);
  // The buffer is sized N × dim and filled by observe_all before numpy takes it over.
  std::vector<double> obs(v.size() * v.dim());
  v.observe_all(obs);
  warn_pictures(v);
  return rows(std::move(obs), v.size(), v.dim());
}

constexpr Callable kJointsAll{"VecRollout.joints_all", "()", "The driven robot's joints, `(N, dof)`."};
nb::object joints_all(const Self& s, Args&) {
  Borrow held(s, false);
  const rl::VecRollout& v = worlds_of(s);
  // One row of dof joint values per world.
  std::vector<double> q(v.size() * v.dof());
  v.joints_all(q);
  return rows(std::move(q), v.size(), v.dof());
}

constexpr Callable kTcpAll{"VecRollout.tcp_all", "()", "The driven robot's TCP poses, `(N, 7)` (position + xyzw)."};
nb::object tcp_all(const Self& s, Args&) {
  Borrow held(s, false);
  const rl::VecRollout& v = worlds_of(s);
  // Seven values per world: the position, then the xyzw quaternion.
  std::vector<double> poses(v.size() * 7);
  v.tcp_all(poses);
  return rows(std::move(poses), v.size(), 7);
}

constexpr Callable kReopen{"VecRollout.reopen", "(indices, scenes)",
                           "Replaces the worlds at `indices` with fresh rollouts of `scenes`\n(one per index, in order) — "
                           "the reset of finished episodes. The\nscenes are snapshotted now, so randomise them first."};
nb::object reopen(Self& s, Args& a) {
  Borrow held(s, true);
  std::vector<std::size_t> indices;
  for (nb::handle item : nb::iter(a.object("indices"))) {
    // PyLong_AsLongLong gives -1 with an error set for a non-integer, so one test catches both
    // negatives and non-integers. The pending error is cleared before the type error is raised.
    const long long i = PyLong_AsLongLong(item.ptr());
    if (i < 0 || PyErr_Occurred()) {
      PyErr_Clear();
      raise_type("argument 'indices': expected a sequence of non-negative int");
    }
    indices.push_back(static_cast<std::size_t>(i));
  }
  std::vector<std::shared_ptr<hub::SceneHub>> hubs;
  std::vector<zorvane_scene::Scene> scenes = snapshots(a.object("scenes"), hubs);
  // The engine reports these as step-less rollout errors ("step -: ..."); a
  // caller of reopen reads them as plain argument faults.
  if (indices.size() != scenes.size()) raise_value(cat(indices.size(), " indices for ", scenes.size(), " scenes"));
  // Every index is bounds-checked before the lock is released, so a bad index raises before any
  // world is touched.
  for (std::size_t i : indices)
    if (i >= worlds_of(s).size()) raise_value(cat("no world at index ", i));
  const rl::PhysicsFactory factory = factory_of(s);
  zorvane_base::Result<void, zorvane_scene::rollout::SeqError> done;
  {
    nb::gil_scoped_release released;
    // The factory is rebuilt from Self, so reopened worlds get the same physics as the ones they
    // replace.
    done = worlds_of(s).reopen(indices, scenes, factory);
  }
  if (!done) raise_value(done.error().message());
  // The stored scenes and hubs are replaced only after a successful reopen, so they keep matching
  // the worlds when it fails.
  for (std::size_t k = 0; k < indices.size(); ++k) {
    s.scenes[indices[k]] = std::move(scenes[k]);
    s.hubs[indices[k]] = hubs[k];
  }
  return nb::none();
}

// The world of an occupied slot, for the per-world render settings.
zorvane_scene::rl::VecWorld& live_world(Self& s, std::uint64_t index) {
  // An index past the end and a slot with no world both end in the same error.
  rl::VecWorld* w = index < worlds_of(s).size() ? worlds_of(s).world(index) : nullptr;
  if (!w) raise_value(cat("no live world at index ", index));
  return *w;
}

constexpr Callable kSetLighting{"VecRollout.set_lighting", "(index, light, ambient=0.35, shadows=False)",
                                "Sets the light world `index`'s colour pictures are lit by (see\n"
                                "`LiveRollout.set_lighting`)."};
nb::object set_lighting(Self& s, Args& a) {
  Borrow held(s, true);
  const std::uint64_t index = a.unsigned_whole("index");
  const auto light = a.three("light");
  const double ambient = a.number("ambient", 0.35);
  const bool shadows = a.flag("shadows", false);
  // The light's three components become the vector passed to Lighting::make, together with ambient
  // and shadows.
  live_world(s, index).render.set_lighting(
      zorvane_scene::raster::Lighting::make(Eigen::Vector3d(light[0], light[1], light[2]), ambient, shadows));
  return nb::none();
}

constexpr Callable kSetRenderDecimate{"VecRollout.set_render_decimate", "(index, cell)",
                                      "Sets the decimation cell (m) of world `index`'s pictures (see\n"
                                      "`LiveRollout.set_render_decimate`)."};
nb::object set_render_decimate(Self& s, Args& a) {
  Borrow held(s, true);
  const std::uint64_t index = a.unsigned_whole("index");
  const auto cell = a.opt_number("cell");
  // The cell is checked before the index.
  if (cell && !(std::isfinite(*cell) && *cell > 0)) raise_value("decimate cell must be positive (or None)");
  // A None cell is passed on as an empty optional.
  live_world(s, index).render.set_decimate(cell);
  return nb::none();
}

constexpr Callable kTake{"VecRollout.take", "(index)",
                         "Takes world `index` out as a `LiveRollout` (to read it, or to\n`finish()` it into a timeline); "
                         "the slot is dead until `reopen`ed."};
nb::object take(Self& s, Args& a) {
  Borrow held(s, true);
  const std::uint64_t index = a.unsigned_whole("index");
  // take empties the slot; an empty result means there is no live world at that index, for example
  // one already taken.
  auto world = worlds_of(s).take(index);
  if (!world) raise_value(cat("no live world at index ", index));
  // The taken world keeps its render state and seed and is paired with the slot's scene and hub,
  // with the sequences joined by " + ".
  return live_rollout_object(std::move(world->live), std::move(world->render), world->seed, s.scenes[index],
                             zorvane_base::join(s.options.sequences, " + "), s.hubs[index]);
}

}  // namespace
}  // namespace vec_rollout_file

void register_vec_rollout(nb::module_& m) {
  using namespace vec_rollout_file;
  // The properties all read the opened worlds, and len() counts the slots.
  ClassDef<Self>(m, "VecRollout",
                 "N live rollouts of one cell, stepped together — the engine under\n`zorvane.rl.VecEnv`. Every world is "
                 "one scene's rollout opened the\nway `Scene.open_rollout` opens it (physics, programs, sensors) with\nthe "
                 "task robot driven; `step_all` commands all of them, advances each\n`k` scan ticks on its own thread, and "
                 "packs the observations the spec\nnames into one flat row per world.")
      .constructor<kVecNew, make_vec>()
      .property<get_obs_dim>("obs_dim", "Width of one observation row.")
      .property<get_dims>("dims", "Widths per channel, in spec order.")
      .property<get_dof>("dof", "Joints of the driven robot (one command row's width).")
      .property<get_robot>("robot", "The driven robot's name.")
      .property<get_action_dim>("action_dim", "Width of one action (`0` without a control).")
      .method<kStepActions, step_actions>()
      .method<kStepAll, step_all>()
      .method<kTickAll, tick_all>()
      .method<kObserveAll, observe_all>()
      .method<kJointsAll, joints_all>()
      .method<kTcpAll, tcp_all>()
      .method<kReopen, reopen>()
      .method<kSetLighting, set_lighting>()
      .method<kSetRenderDecimate, set_render_decimate>()
      .method<kTake, take>()
      .len<vec_len>()
      .finish();
}

}  // namespace _core
