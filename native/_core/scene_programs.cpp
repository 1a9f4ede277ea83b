// The cell's programs, internal signals and scenarios: authored from
// Python, stored in the scene and followed by the studios.

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "_core/convert.hpp"
#include "_core/errors.hpp"
#include "_core/scene.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/records/seq/scenario.hpp"
#include "zorvane_session/programs.hpp"

namespace _core {

using zorvane_base::cat;
using zorvane_scene::seq::Fault;
using zorvane_scene::seq::Scenario;

namespace scene_programs_file {
namespace {

// ---- signals ----------------------------------------------------------------------

constexpr Callable kDefineSignal{"Scene.define_signal", "(name, initial=False)",
                                 "Declares an internal signal with its initial level, or sets the level of\n"
                                 "the declared one."};
nb::object define_signal(Scene& self, Args& a) {
  // The name is checked as a record name here, while remove_signal takes plain text, so only
  // defining enforces the naming rule. A name that is already declared gets its level updated
  // rather than a second entry.
  const std::string name = a.record_name("name", "a signal");
  const bool initial = a.flag("initial", false);
  answer(zorvane_session::define_signal(*self.hub, name, initial));
  return nb::none();
}

constexpr Callable kRemoveSignal{"Scene.remove_signal", "(name)",
                                 "Removes the declared internal signal. Refused, naming the steps, while a\n"
                                 "program step sets it or waits on it: change those steps first."};
nb::object remove_signal(Scene& self, Args& a) {
  const std::string name = a.text("name");
  answer(zorvane_session::remove_signal(*self.hub, name));
  return nb::none();
}

// Lists the hub's signals in the order the hub returns them, each as a Python (str, bool) tuple.
nb::object get_signals(const Scene& s) {
  nb::list out;
  for (const auto& signal : s.hub->signals())
    out.append(nb::make_tuple(text_to_py(signal.name), nb::bool_(signal.initial)));
  return out;
}

// ---- scenarios --------------------------------------------------------------------

// The dict's value under `key`, borrowed; nullptr when missing.
PyObject* dict_value(PyObject* dict, const char* key) {
  // The reference is borrowed, so the caller must not release it. A null with no pending error
  // means the key is absent, and a null with an error pending is raised again.
  PyObject* value = PyDict_GetItemString(dict, key);
  if (!value && PyErr_Occurred()) raise_pending();
  return value;
}

// Each entry needs `target` and `kind`, and only `stuck` also reads `value` as a flag. For
// example, {"target": "door", "kind": "open"} gives Fault::Open{"door"}. Any other kind raises and
// lists the three known kinds.
Fault read_fault(PyObject* o) {
  if (!PyDict_Check(o)) raise_value("faults are zv.io.stuck(name, value) / zv.io.open(name) entries");
  PyObject* target = dict_value(o, "target");
  if (!target) raise_value("a fault needs a `target`");
  // The target is converted before the kind is looked up, so a missing or non-text target is
  // reported before a bad kind.
  std::string name = to_text(target);
  PyObject* kind_value = dict_value(o, "kind");
  if (!kind_value) raise_value("a fault needs a `kind`");
  const std::string kind = to_text(kind_value);
  if (kind == "open") return Fault{Fault::Open{std::move(name)}};
  if (kind == "node_down") return Fault{Fault::NodeDown{std::move(name)}};
  if (kind == "stuck") {
    PyObject* value = dict_value(o, "value");
    if (!value) raise_value("a stuck fault needs a `value`");
    return Fault{Fault::Stuck{std::move(name), to_flag(value)}};
  }
  raise_value(cat("unknown fault kind ", zorvane_base::debug_str(kind), " (stuck, open, node_down)"));
}

// A starting pose as given, checked and built once its obstacle's name is
// at hand for the message.
struct GivenPose {
  std::array<double, 3> position;
  // When this is empty, only a position was given, and finite_pose receives it without a
  // quaternion.
  std::optional<std::array<double, 4>> quaternion;
};

// A (position, quaternion) pair, tried first, or a position alone with the
// identity orientation.
GivenPose read_scenario_pose(PyObject* o) {
  try {
    // A str is excluded because Python strings are sequences too. Only a sequence of exactly two
    // items is tried as the pair form.
    if (!PyUnicode_Check(o) && PySequence_Check(o) && PySequence_Size(o) == 2) {
      const auto position = to_three(item(o, 0).ptr());
      const auto quaternion = to_four(item(o, 1).ptr());
      return {position, quaternion};
    }
  } catch (...) {
    // Any failure in the pair form falls through, so the same object is then tried as a lone
    // position.
    PyErr_Clear();
  }
  // Also clears an error that PySequence_Size may leave behind without throwing when the pair
  // branch was skipped.
  PyErr_Clear();
  try {
    return {to_three(o), std::nullopt};
  } catch (...) {
    PyErr_Clear();
  }
  // Reached only when both forms failed. The message names the Python type of the rejected value.
  raise_type(cat("expected a (position, quaternion) pair or a position, got '", type_name(o), "'"));
}

constexpr Callable kAddScenario{
    "Scene.add_scenario", "(name, signals=None, obstacles=None, joints=None, faults=None)",
    "Adds a named change of the cell's starting state, or replaces the one of\n"
    "that name in its place: signal levels {name: bool}, obstacle poses {name:\n"
    "(position, quaternion) or position}, robot joints {robot: [q...]} and\n"
    "faults (zv.io.stuck / zv.io.open / zv.io.node_down entries). Names are\n"
    "checked when a bake applies it; \"baseline\" is the unmodified scene and\n"
    "cannot be taken."};
nb::object add_scenario(Scene& self, Args& a) {
  // The whole scenario is converted and checked before the hub sees it, so a bad argument leaves
  // the stored scenarios untouched.
  Scenario scenario;
  scenario.name = a.record_name("name", "a scenario");
  // The arguments are converted in this order: faults, signals, obstacles, joints. When several
  // are bad, the first error in this order is the one raised.
  if (a.given("faults"))
    scenario.faults = a.convert("faults", [](nb::handle o) { return to_list(o.ptr(), read_fault); });
  if (a.given("signals"))
    scenario.signals = a.convert("signals", [](nb::handle o) { return to_map(o.ptr(), to_flag); });
  // Poses stay as GivenPose until the loop below, where the obstacle's key is available for the
  // finiteness messages.
  std::vector<std::pair<std::string, GivenPose>> poses;
  if (a.given("obstacles"))
    poses = a.convert("obstacles", [](nb::handle o) { return to_map(o.ptr(), read_scenario_pose); });
  if (a.given("joints"))
    scenario.joints = a.convert("joints", [](nb::handle o) {
      return to_map(o.ptr(), [](PyObject* v) { return to_numbers(v); });
    });
  // Starting poses and joints are numbers: a NaN one would only show as
  // NaN samples in every bake under the scenario.
  for (auto& [obstacle, given] : poses) {
    const std::string what = cat("obstacles[", zorvane_base::debug_str(obstacle), "]");
    // Messages name the entry by its key, as in `obstacles[<key>] position` or `... quaternion`.
    // The key is moved out of `poses`, which is not read again.
    scenario.obstacles.emplace_back(std::move(obstacle), finite_pose(cat(what, " position"), given.position,
                                                                     cat(what, " quaternion"), given.quaternion));
  }
  // Joint vectors are checked only after conversion, one robot at a time, so the first non-finite
  // one raises.
  for (const auto& [robot, q] : scenario.joints) require_finite(cat("joints[", zorvane_base::debug_str(robot), "]"), q);
  // A scenario with the same name replaces the stored one in its place instead of being appended.
  answer(zorvane_session::upsert_scenario(*self.hub, std::move(scenario)));
  return nb::none();
}

constexpr Callable kRemoveScenario{"Scene.remove_scenario", "(name)", "Removes the named scenario."};
nb::object remove_scenario(Scene& self, Args& a) {
  const std::string name = a.text("name");
  answer(zorvane_session::remove_scenario(*self.hub, name));
  return nb::none();
}

nb::object get_scenario_names(const Scene& s) { return text_list(s.hub->scenario_names()); }

// ---- sequences --------------------------------------------------------------------

constexpr Callable kSequence{"Scene.sequence", "(name)",
                             "A builder for the program `name` (zorvane.seq.SequenceBuilder). A new\n"
                             "name is held at once as an empty program (it is listed in\n"
                             "sequence_names); every step the builder writes is placed in the\n"
                             "scene as it is written. A name the scene holds is continued."};
nb::object sequence(Scene& self, Args& a) {
  const std::string name = a.record_name("name", "a sequence");
  // The Python module is imported on every call, and the builder receives this Scene's existing
  // Python object, so its steps are written back into the same hub.
  const nb::object module = nb::module_::import_("zorvane.seq");
  return module.attr("SequenceBuilder")(nb::find(self), text_to_py(name));
}

constexpr Callable kUpsertSequenceJson{"Scene._upsert_sequence_json", "(json)",
                                       "Stores a sequence record (JSON text), replacing the sequence of its name."};
nb::object upsert_sequence_json(Scene& self, Args& a) {
  const std::string json = a.text("json");
  answer(zorvane_session::upsert_sequence_json(*self.hub, json));
  return nb::none();
}

constexpr Callable kPutSequenceStepJson{
    "Scene._put_sequence_step_json", "(name, path, index, json)",
    "Places one step record (JSON text) in the program `name`: in the step list\n"
    "reached by `path` (step and arm indices, alternating, from the top), at\n"
    "`index` (its length appends). False when that place does not exist."};
// The path arrives as Python numbers and is checked here before becoming indices. For example,
// path [2, 1] with index 0 places the step first in arm 1 of step 2 of the top list.
nb::object put_sequence_step_json(Scene& self, Args& a) {
  const std::string name = a.text("name");
  const std::vector<double> numbers = a.numbers("path");
  const std::uint64_t index = a.unsigned_whole("index");
  const std::string json = a.text("json");
  std::vector<std::size_t> path;
  for (double n : numbers) {
    // A negative, fractional or non-finite entry, or one at or above 2^53 (where doubles stop
    // holding every whole number exactly), gives False, the same answer as a place that does not
    // exist.
    if (!(n >= 0.0 && n < 9007199254740992.0 && n == std::floor(n))) return nb::bool_(false);
    path.push_back(static_cast<std::size_t>(n));
  }
  // The hub's answer decides the returned bool, True when the step was placed.
  return nb::bool_(answer(zorvane_session::put_sequence_step_json(*self.hub, name, path, index, json)));
}

constexpr Callable kSequenceJson{"Scene._sequence_json", "(name)",
                                 "The stored program `name` as its record's JSON text; None when missing."};
nb::object sequence_json(Scene& self, Args& a) {
  const std::string name = a.text("name");
  const auto json = zorvane_session::sequence_json(*self.hub, name);
  // A missing program gives None rather than raising.
  return json ? text_to_py(*json) : nb::none();
}

constexpr Callable kRemoveSequence{"Scene.remove_sequence", "(name)", "Removes every sequence of that name."};
// Unlike remove_signal, which is refused while steps use the signal, this passes the name straight
// to the hub.
nb::object remove_sequence(Scene& self, Args& a) {
  const std::string name = a.text("name");
  answer(zorvane_session::remove_sequence(*self.hub, name));
  return nb::none();
}

nb::object get_sequence_names(const Scene& s) { return text_list(s.hub->sequence_names()); }

}  // namespace
}  // namespace scene_programs_file

void add_scene_program_methods(SceneClass& c) {
  using namespace scene_programs_file;
  // Signals, scenario names and sequence names are exposed as read-only properties, and all
  // changes go through the methods.
  c.method<kDefineSignal, define_signal>()
      .method<kRemoveSignal, remove_signal>()
      .property<get_signals>("signals", "Declared internal signals as `(name, initial)` pairs.")
      .method<kAddScenario, add_scenario>()
      .method<kRemoveScenario, remove_scenario>()
      .property<get_scenario_names>("scenario_names", "The stored scenario names, in authoring order.")
      .method<kSequence, sequence>()
      .method<kUpsertSequenceJson, upsert_sequence_json>()
      .method<kPutSequenceStepJson, put_sequence_step_json>()
      .method<kSequenceJson, sequence_json>()
      .method<kRemoveSequence, remove_sequence>()
      .property<get_sequence_names>("sequence_names", "The stored sequence names, in scene order.");
}

}  // namespace _core
