// The cell report from Python: the cycles to report (baked timelines),
// their clearance re-scanned, the deliverable files read and digested by
// the interpreter's hashlib, contributed sections read through its json
// module; the report is assembled on a copy of the scene as authored.

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "_core/cell_report.hpp"
#include "_core/convert.hpp"
#include "_core/errors.hpp"
#include "_core/scenario_runs.hpp"
#include "_core/scene.hpp"
#include "_core/timeline.hpp"
#include "zorvane_base/file.hpp"
#include "zorvane_base/json/reader.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/analysis/clearance.hpp"
#include "zorvane_scene/report/report.hpp"

namespace _core {

namespace rp = zorvane_scene::report;
using zorvane_base::cat;

namespace scene_report_file {
namespace {

// The timeline is borrowed from a Python argument or from the ScenarioRuns runs and is read only
// within cell_report's call.
struct Cycle {
  std::string name;
  const SequenceTimeline* timeline = nullptr;
};

// Returns null for any other type, so each caller picks its own error message.
const SequenceTimeline* as_timeline(nb::handle o) {
  return nb::isinstance<SequenceTimeline>(o) ? nb::inst_ptr<SequenceTimeline>(o) : nullptr;
}

// For example, sequences ["pick", "place"] give "pick+place".
std::string joined_name(const SequenceTimeline& t) { return zorvane_base::join(t.timeline.sequences, "+"); }

// None gives no cycles, and a lone timeline gives one cycle. A dict takes its keys as names, and
// any other non-str sequence names each item after its sequences.
std::vector<Cycle> cycles_of(PyObject* o) {
  std::vector<Cycle> out;
  if (!o || o == Py_None) return out;
  const nb::handle h(o);
  // A lone timeline gets no scenario suffix, unlike list items below.
  if (const SequenceTimeline* t = as_timeline(h)) return {{joined_name(*t), t}};
  if (PyDict_Check(o)) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &key, &value)) {
      // Dict keys are used as names exactly as given, with no scenario suffix added.
      if (!PyUnicode_Check(key)) raise_value("cell_report: timeline names must be strings");
      const SequenceTimeline* t = as_timeline(nb::handle(value));
      if (!t) raise_value("cell_report: timelines values must be SequenceTimeline");
      out.push_back({to_text(key), t});
    }
    return out;
  }
  const char* refusal = "cell_report: timelines must be a SequenceTimeline, a list of them, or a {name: timeline} dict";
  if (PyUnicode_Check(o) || !PySequence_Check(o)) raise_value(refusal);
  const nb::object items = nb::steal(PySequence_Fast(o, refusal));
  // The error PySequence_Fast set is cleared and replaced by the one refusal message used for
  // every wrong shape.
  if (!items.is_valid()) {
    PyErr_Clear();
    raise_value(refusal);
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    const SequenceTimeline* t = as_timeline(nb::handle(PySequence_Fast_GET_ITEM(items.ptr(), i)));
    if (!t) raise_value(refusal);
    std::string name = joined_name(*t);
    // A list item baked under a scenario is suffixed, for example "pick+place (jam)", which keeps
    // runs of the same programs apart.
    if (t->timeline.scenario) name += cat(" (", *t->timeline.scenario, ")");
    out.push_back({std::move(name), t});
  }
  return out;
}

// A list argument: None gives nothing; a lone str is refused as the
// sequence parameters refuse it.
std::vector<nb::object> items_of(const Args& a, std::string_view name) {
  if (!a.given(name)) return {};
  return a.convert(name, [](nb::handle o) {
    // A str is a sequence in Python, so it is refused explicitly instead of being split into
    // characters.
    if (PyUnicode_Check(o.ptr())) raise_type("Can't extract `str` to `Vec`");
    if (!PySequence_Check(o.ptr())) raise_type(cat("'", Py_TYPE(o.ptr())->tp_name, "' object is not a sequence"));
    std::vector<nb::object> out;
    const Py_ssize_t n = PySequence_Size(o.ptr());
    if (n < 0) raise_pending();
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PySequence_GetItem(o.ptr(), i);
      if (!item) raise_pending();
      // PySequence_GetItem returns a new reference, which steal takes over so it is released with
      // the vector.
      out.push_back(nb::steal(item));
    }
    return out;
  });
}

// The deliverable paths as the caller wrote them (str or path-like).
std::vector<std::string> deliverable_paths(const Args& a) {
  if (!a.given("deliverables")) return {};
  return a.convert("deliverables", [](nb::handle o) {
    if (PyUnicode_Check(o.ptr())) raise_type("Can't extract `str` to `Vec`");
    std::vector<std::string> out;
    // Any iterable is accepted here, not only sequences, and each item is converted as a path.
    for (const nb::handle item : nb::iter(o)) out.push_back(to_path(item.ptr()));
    return out;
  });
}

// Each file read whole and digested by the interpreter's hashlib.
std::vector<rp::Deliverable> digested(const std::vector<std::string>& paths) {
  std::vector<rp::Deliverable> out;
  // hashlib is imported only when there is at least one file to digest.
  if (paths.empty()) return out;
  const nb::module_ hashlib = nb::module_::import_("hashlib");
  for (const std::string& path : paths) {
    auto bytes = zorvane_base::read_whole_file(path);
    if (!bytes) raise_io(cat(path, ": ", bytes.error().reason()));
    const nb::bytes data(bytes->data(), bytes->size());
    const nb::object digest = hashlib.attr("sha256")(data).attr("hexdigest")();
    // The path is kept as the caller wrote it, alongside the hex SHA-256 digest and the file's
    // size in bytes.
    out.push_back(rp::Deliverable{path, to_text(digest.ptr()), bytes->size()});
  }
  return out;
}

std::vector<rp::ReportSection> sections_of(const std::vector<nb::object>& items) {
  std::vector<rp::ReportSection> out;
  // json.dumps is imported lazily, once, at the first section that carries a payload.
  nb::object dumps;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto text_item = [&](const char* key) {
      PyObject* v = PyObject_GetItem(items[i].ptr(), nb::str(key).ptr());
      // A missing key or a non-string value raises, naming the item's index. Py_XDECREF releases a
      // value that was found but is not a string.
      if (!v || !PyUnicode_Check(v)) {
        Py_XDECREF(v);
        PyErr_Clear();
        raise_value(cat("sections[", i, "]: needs a string `", key, "` (a dict with title, markdown, json)"));
      }
      const nb::object owned = nb::steal(v);
      return to_text(owned.ptr());
    };
    rp::ReportSection s;
    s.title = text_item("title");
    s.markdown = text_item("markdown");
    // Items are read by key, so any mapping works. A missing `json` key is tolerated in the same
    // way as None.
    PyObject* payload = PyObject_GetItem(items[i].ptr(), nb::str("json").ptr());
    if (!payload) PyErr_Clear();
    const nb::object owned = nb::steal(payload);
    if (payload && payload != Py_None) {
      if (!dumps.is_valid()) dumps = nb::module_::import_("json").attr("dumps");
      // The payload goes through Python's json.dumps and then the native reader, so it must be
      // serializable by Python's json module.
      const nb::object text = dumps(owned);
      auto value = zorvane_base::json::parse(to_text(text.ptr()));
      if (!value) raise_value(cat("sections[", i, "].json: ", value.error().message()));
      zorvane_base::json::normalize_free_value(*value);
      s.json = std::move(*value);
    }
    out.push_back(std::move(s));
  }
  return out;
}

constexpr Callable kCellReport{
    "Scene.cell_report",
    "(timelines=None, *, scenarios=None, deliverables=None, clearance_dt=0.01, title=None, ground_z=0.02, "
    "sequences=None, sections=None)",
    "The cell report: robots, the baked cycles given (a SequenceTimeline, a list\n"
    "of them or a {name: timeline} dict) with their tightest clearance re-scanned\n"
    "every clearance_dt seconds (None: no scan), the I/O summary of the chosen\n"
    "programs, machines, the footprint above ground_z, contributed sections\n"
    "(dicts with title, markdown and json), the scenario matrix of a ScenarioRuns\n"
    "sweep (whose completed runs are the cycles when no timelines are given) and\n"
    "the deliverable files with their SHA-256 digests."};
nb::object cell_report(Scene& self, Args& a) {
  // The arguments are converted in their order before anything is read or
  // measured.
  PyObject* timelines = a.get("timelines");
  const ScenarioRuns* sweep = nullptr;
  if (a.given("scenarios")) {
    sweep = a.convert("scenarios", [](nb::handle o) {
      if (!nb::isinstance<ScenarioRuns>(o))
        raise_type(cat("expected ScenarioRuns, got '", Py_TYPE(o.ptr())->tp_name, "'"));
      return nb::inst_ptr<ScenarioRuns>(o);
    });
  }
  const std::vector<std::string> paths = deliverable_paths(a);
  PyObject* dt_object = a.get("clearance_dt");
  const std::optional<double> dt =
      dt_object == nullptr ? std::optional<double>(0.01) : a.opt_number("clearance_dt");
  const auto title = a.opt_text("title");
  const double ground_z = a.number("ground_z", 0.02);
  std::optional<std::vector<std::string>> sequences;
  if (a.given("sequences")) {
    sequences = a.convert("sequences", [](nb::handle o) {
      if (PyUnicode_Check(o.ptr())) raise_type("Can't extract `str` to `Vec`");
      return to_texts(o.ptr());
    });
  }
  const std::vector<nb::object> section_items = items_of(a, "sections");

  // The negated test also catches NaN, since every comparison with NaN is false. Zero, negative
  // and infinite steps are refused as well.
  if (dt && !(*dt > 0 && std::isfinite(*dt)))
    raise_value(cat("clearance_dt must be positive, got ", zorvane_base::fmt_num(*dt)));
  std::vector<Cycle> cycles = cycles_of(timelines);
  rp::ReportInputs in;
  if (sweep) {
    // Completed runs first, then failures; without `timelines` the
    // completed runs are the cycles, named after their scenarios.
    const bool runs_are_cycles = timelines == nullptr || timelines == Py_None;
    for (const auto& [name, object] : sweep->runs) {
      const SequenceTimeline* t = as_timeline(object);
      if (!t) raise_value("cell_report: timelines values must be SequenceTimeline");
      // A completed run's row carries its duration and no error. A failed run's row, added below,
      // carries the error and no duration.
      in.scenarios.push_back(rp::ScenarioRow{name, true, t->timeline.duration, std::nullopt});
      if (runs_are_cycles) cycles.push_back({name, t});
    }
    for (const auto& [name, error] : sweep->errors)
      in.scenarios.push_back(rp::ScenarioRow{name, false, std::nullopt, error});
  }
  for (const Cycle& c : cycles) {
    rp::CycleInput ci{c.name, std::nullopt, &c.timeline->timeline};
    if (dt) {
      // Clearance is measured against each timeline's own scene at steps of dt. An empty result
      // leaves that cycle's clearance unset.
      auto measured = zorvane_scene::analysis::timeline_min_clearance(c.timeline->scene(), c.timeline->timeline, *dt);
      if (!measured) raise_value(measured.error().message());
      if (*measured) ci.clearance = rp::ClearanceRow{(*measured)->distance, (*measured)->t, (*measured)->pair};
    }
    in.cycles.push_back(std::move(ci));
  }
  // Files are read and digested only after every clearance scan has run.
  in.deliverables = digested(paths);
  in.sections = sections_of(section_items);
  in.title = title;
  in.sequences = std::move(sequences);
  in.ground_z = ground_z;
  // The report is built on a copy of the authored scene rather than on the scenes the timelines
  // were baked against.
  const zorvane_scene::Scene snapshot = self.hub->authored_snapshot();
  return cell_report_object(rp::cell_report(snapshot, std::move(in)));
}

}  // namespace
}  // namespace scene_report_file

void add_scene_report_methods(SceneClass& c) { c.method<scene_report_file::kCellReport, scene_report_file::cell_report>(); }

}  // namespace _core
