/*
 * Binds the results of the I/O checks to Python as `IoPoint`, `IoFinding` and `IoReport`. Each is
 * a wrapper around a core value that is moved or copied in. Properties turn core enums into their
 * words and step references into (sequence, index, name) tuples through `step_ref_tuple`. Findings
 * reach Python as new `IoFinding` objects, each holding its own copy, whether through the sorted
 * `findings` property or the `errors`, `warnings` and `infos` methods. Text forms reuse the core
 * `display()`. `io_report_json` builds its JSON document field by field, in the report's own
 * order.
 */
#include "_core/io_results.hpp"

#include <algorithm>
#include <utility>

#include "_core/convert.hpp"
#include "_core/registry.hpp"
#include "zorvane_base/json/value.hpp"
#include "zorvane_base/json/writer.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/records/iomap/io_words.hpp"

namespace _core {

namespace iomap = zorvane_scene::iomap;
namespace json = zorvane_base::json;
using zorvane_base::cat;

nb::tuple step_ref_tuple(const iomap::StepRef& ref) {
  // The step index becomes a Python int, and the sequence and step name become text. For example,
  // a reference to step 3 "pick" of sequence "main" gives ("main", 3, "pick").
  return nb::make_tuple(text_to_py(ref.sequence), nb::int_(ref.index), text_to_py(ref.name));
}

namespace io_results_file {
namespace {

nb::list step_refs(const std::vector<iomap::StepRef>& refs) {
  nb::list out;
  for (const auto& r : refs) out.append(step_ref_tuple(r));
  return out;
}

// Each call copies the finding into a new wrapper, so the Python object stays valid apart from the
// report it came from.
nb::object finding_object(const iomap::IoFinding& f) { return nb::cast(IoFinding{f}, nb::rv_policy::move); }

// Taking pointers lets a sorted or filtered view be passed in without copying findings; the copies
// are made only when the Python objects are built.
nb::list finding_list(const std::vector<const iomap::IoFinding*>& list) {
  nb::list out;
  for (const iomap::IoFinding* f : list) out.append(finding_object(*f));
  return out;
}

// ---- IoPoint ----

nb::object point_name(const IoPoint& p) { return text_to_py(p.point.name); }
nb::object point_aspect(const IoPoint& p) {
  // Only device and robot points carry an aspect; a point without one reports None.
  return p.point.aspect ? text_to_py(iomap::word(*p.point.aspect)) : nb::none();
}
nb::object point_label(const IoPoint& p) { return text_to_py(p.point.label()); }
nb::object point_direction(const IoPoint& p) { return text_to_py(iomap::word(p.point.direction)); }
// `kind` uses `display_word`, not `word`, so the channel type appears in the spelling the
// docstring lists, such as SafeDI.
nb::object point_kind(const IoPoint& p) { return text_to_py(iomap::display_word(p.point.kind)); }
nb::object point_source(const IoPoint& p) { return text_to_py(iomap::word(p.point.source)); }
nb::object point_host(const IoPoint& p) { return p.point.host ? text_to_py(*p.point.host) : nb::none(); }
nb::object point_safety(const IoPoint& p) { return nb::bool_(p.point.safety); }
nb::object point_writers(const IoPoint& p) { return step_refs(p.point.writers); }
nb::object point_readers(const IoPoint& p) { return step_refs(p.point.readers); }
nb::object point_status(const IoPoint& p) { return text_to_py(iomap::word(p.point.status.kind)); }

// ---- IoFinding ----

nb::object finding_severity(const IoFinding& f) { return text_to_py(iomap::word(f.finding.severity)); }
nb::object finding_code(const IoFinding& f) { return text_to_py(iomap::word(f.finding.code)); }
nb::object finding_message(const IoFinding& f) { return text_to_py(f.finding.message); }
nb::object finding_at(const IoFinding& f) { return step_refs(f.finding.at); }
std::string finding_str(const IoFinding& f) { return f.finding.display(); }
std::string finding_repr(const IoFinding& f) { return cat("IoFinding(", f.finding.display(), ")"); }

// ---- IoReport ----

nb::object report_findings(const IoReport& r) {
  // Sorting a vector of pointers leaves the report's own findings in their stored order for
  // `to_json`, `str` and the filter methods.
  std::vector<const iomap::IoFinding*> sorted;
  for (const auto& f : r.report.findings) sorted.push_back(&f);
  // The sort is stable and ascends by severity value, so findings of equal severity keep the
  // report's order. For example, if error compares below warning, [w1, e1, w2] becomes [e1, w1,
  // w2].
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const iomap::IoFinding* a, const iomap::IoFinding* b) { return a->severity < b->severity; });
  return finding_list(sorted);
}

constexpr Callable kErrors{"IoReport.errors", "()", "The error findings, in the report's order."};
constexpr Callable kWarnings{"IoReport.warnings", "()", "The warning findings, in the report's order."};
constexpr Callable kInfos{"IoReport.infos", "()", "The info findings, in the report's order."};
constexpr Callable kToJson{"IoReport.to_json", "()",
                           "The findings in the report's order and `ok`, as JSON indented by two spaces."};
nb::object report_errors(const IoReport& r, Args&) { return finding_list(r.report.errors()); }
nb::object report_warnings(const IoReport& r, Args&) { return finding_list(r.report.warnings()); }
nb::object report_infos(const IoReport& r, Args&) { return finding_list(r.report.infos()); }
nb::object report_to_json(const IoReport& r, Args&) { return text_to_py(io_report_json(r)); }
// `ok` depends on errors alone, so a report holding only warnings and infos is still ok.
nb::object report_ok(const IoReport& r) { return nb::bool_(r.report.errors().empty()); }
std::size_t report_len(const IoReport& r) { return r.report.findings.size(); }
std::string report_repr(const IoReport& r) {
  // The repr calls each of the three filters once to get its counts.
  return cat("IoReport(", r.report.errors().size(), " errors, ", r.report.warnings().size(), " warnings, ",
             r.report.infos().size(), " infos)");
}

}  // namespace
}  // namespace io_results_file

std::string io_point_repr(const IoPoint& p) {
  const iomap::IoPoint& x = p.point;
  // A point with no host is shown with host=- rather than leaving the field out.
  return cat("IoPoint(", x.label(), " ", iomap::word(x.direction), " ", iomap::display_word(x.kind), " ",
             iomap::word(x.source), " host=", x.host.value_or("-"), " ", iomap::word(x.status.kind), ")");
}

std::string io_report_text(const IoReport& r) {
  // An empty report prints one fixed line. Otherwise each finding's display line is joined with
  // newlines, and there is no trailing newline.
  if (r.report.findings.empty()) return "io_report: clean";
  std::string out;
  for (std::size_t i = 0; i < r.report.findings.size(); ++i) {
    if (i > 0) out += '\n';
    out += r.report.findings[i].display();
  }
  return out;
}

std::string io_report_json(const IoReport& r) {
  // Findings are written in the report's order, unlike the sorted `findings` property. Each one's
  // keys go in alphabetically (at, code, message, severity), and `at` is a list of [sequence,
  // index, name] lists.
  json::Value findings = json::Value::array();
  for (const iomap::IoFinding& f : r.report.findings) {
    json::Value at = json::Value::array();
    for (const iomap::StepRef& s : f.at) {
      json::Value ref = json::Value::array();
      ref.push_back(json::Value(s.sequence.str()));
      // The index is widened to `uint64_t` so that the JSON value holds it as an unsigned integer.
      ref.push_back(json::Value(static_cast<std::uint64_t>(s.index)));
      ref.push_back(json::Value(s.name.str()));
      at.push_back(std::move(ref));
    }
    json::Value o = json::Value::object();
    o.set("at", std::move(at));
    o.set("code", json::Value(std::string(iomap::word(f.code))));
    o.set("message", json::Value(f.message));
    o.set("severity", json::Value(std::string(iomap::word(f.severity))));
    findings.push_back(std::move(o));
  }
  json::Value doc = json::Value::object();
  doc.set("findings", std::move(findings));
  // `ok` is written after the findings and follows the same rule as the `ok` property: true
  // exactly when `errors()` is empty.
  doc.set("ok", json::Value(r.report.errors().empty()));
  return json::to_pretty(doc);
}

// Both factories move the core value into the wrapper, so the Python object owns it and the
// caller's copy is consumed.
nb::object io_point_object(iomap::IoPoint point) { return nb::cast(IoPoint{std::move(point)}, nb::rv_policy::move); }
nb::object io_report_object(iomap::IoReport report) {
  return nb::cast(IoReport{std::move(report)}, nb::rv_policy::move);
}

void register_io_point(nb::module_& m) {
  using namespace io_results_file;
  ClassDef<IoPoint>(m, "IoPoint", "One derived I/O point of the cell (see `Scene.io_points`).")
      .property<point_name>("name", "The signal, sensor, device, robot or declared name.")
      .property<point_aspect>("aspect", "The facet of a device or robot point, or None.")
      .property<point_label>("label", "The name, or name.aspect.")
      .property<point_direction>("direction", "\"input\" or \"output\", from the host's side.")
      .property<point_kind>("kind", "The channel type: DI, DO, AI, AO, SafeDI, SafeDO or Word.")
      .property<point_source>("source", "The derivation rule that made the point.")
      .property<point_host>("host", "The controller the point lives on, or None when nothing pins it.")
      .property<point_safety>("safety", "Whether the point belongs to the safety class.")
      .property<point_writers>("writers", "The steps that write the point, as (sequence, index, step) tuples.")
      .property<point_readers>("readers", "The steps that read the point, as (sequence, index, step) tuples.")
      .property<point_status>("status", "bound, unbound, internal, cosmetic or constant.")
      .repr<io_point_repr>()
      .finish();
}

void register_io_finding(nb::module_& m) {
  using namespace io_results_file;
  ClassDef<IoFinding>(m, "IoFinding",
                      "One finding of the IO checks (`Scene.io_report`, `Scene.auto_assign_io`):\n"
                      "`severity` (\"error\", \"warning\" or \"info\"), `code`, `message` and the\n"
                      "steps it concerns (`at`); `str()` gives it as one line.")
      .property<finding_severity>("severity", "\"error\", \"warning\" or \"info\".")
      .property<finding_code>("code", "The finding's code word.")
      .property<finding_message>("message", "The finding's sentence.")
      .property<finding_at>("at", "The steps concerned, as (sequence, index, step) tuples.")
      .str<finding_str>()
      .repr<finding_repr>()
      .finish();
}

void register_io_report(nb::module_& m) {
  using namespace io_results_file;
  ClassDef<IoReport>(m, "IoReport", "The findings of `Scene.io_report()`.")
      .property<report_findings>("findings", "Every finding, most severe first.")
      .method<kErrors, report_errors>()
      .method<kWarnings, report_warnings>()
      .method<kInfos, report_infos>()
      .property<report_ok>("ok", "True when there is no error finding.")
      .method<kToJson, report_to_json>()
      .len<report_len>()
      .str<io_report_text>()
      .repr<report_repr>()
      .finish();
}

}  // namespace _core
