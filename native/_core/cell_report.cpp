/*
 * Exposes one assembled cell report to Python as an immutable wrapper class whose sections are
 * read on demand. Each section property goes through section_of, which serializes the whole report
 * to a JSON value and converts just the one member into fresh Python objects, so every access pays
 * for a full serialization and nothing is cached. The title and io_error read the struct's fields
 * directly, and cycle_time and min_clearance walk the typed cycle summaries instead of the JSON.
 * save hands the choice between format word and extension to save_rendered through a render
 * callback, and register_cell_report binds all of these onto the class.
 */
#include "_core/cell_report.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "_core/args.hpp"
#include "_core/convert.hpp"
#include "_core/errors.hpp"
#include "_core/export_file.hpp"
#include "_core/json_py.hpp"
#include "_core/registry.hpp"
#include "zorvane_base/text.hpp"

namespace _core {

namespace rp = zorvane_scene::report;
using zorvane_base::cat;
using zorvane_base::debug_str;

// The report is moved into the wrapper, and the move policy moves that wrapper into a new
// Python-owned instance, so the argument is left moved-from.
nb::object cell_report_object(rp::CellReport report) {
  return nb::cast(CellReport{std::move(report)}, nb::rv_policy::move);
}

namespace cell_report_file {
namespace {

// The member of that key of the report's JSON value, as Python objects;
// None when the value has no such member.
nb::object section_of(const CellReport& r, std::string_view key) {
  // Serialized again on every call, so two reads of the same property give two distinct Python
  // objects with equal contents.
  const zorvane_base::json::Value value = r.report.serialize();
  // find is only asked of an object value; a value of any other shape yields None, just as a
  // missing key does.
  const zorvane_base::json::Value* member = value.is_object() ? value.find(key) : nullptr;
  return member ? json_to_py(*member) : nb::none();
}

nb::object get_robots(const CellReport& r) { return section_of(r, "robots"); }
nb::object get_cycles(const CellReport& r) { return section_of(r, "cycles"); }
nb::object get_io(const CellReport& r) { return section_of(r, "io"); }
nb::object get_scenarios(const CellReport& r) { return section_of(r, "scenarios"); }
nb::object get_machines(const CellReport& r) { return section_of(r, "machines"); }
nb::object get_bom(const CellReport& r) { return section_of(r, "bom"); }
nb::object get_footprint(const CellReport& r) { return section_of(r, "footprint"); }
nb::object get_sections(const CellReport& r) { return section_of(r, "sections"); }
nb::object get_deliverables(const CellReport& r) { return section_of(r, "deliverables"); }

nb::object get_title(const CellReport& r) { return text_to_py(r.report.title); }
// The field is optional: when it is absent the result is None, which pairs with the io property
// being None when that section is missing.
nb::object get_io_error(const CellReport& r) { return r.report.io_error ? text_to_py(*r.report.io_error) : nb::none(); }

constexpr Callable kSection{"CellReport.section", "(key)",
                            "The report's member of that key (robots, cycles, io, ...) as plain Python\n"
                            "data, or None when the report has no such member."};
// An unknown key is not an error: section_of answers None for it.
nb::object section(const CellReport& r, Args& a) { return section_of(r, a.text("key")); }

constexpr Callable kCycleTime{"CellReport.cycle_time", "(name=None)",
                              "The duration (s) of the first cycle, or of the first cycle of that name;\n"
                              "None when there is none."};
// With no name the first cycle wins; with a name, the first whose name matches exactly. Example:
// cycles [a 2.0 s, b 3.5 s] give 2.0 with no name, 3.5 for "b" and None for "c"; no cycles gives
// None either way.
nb::object cycle_time(const CellReport& r, Args& a) {
  const auto name = a.opt_text("name");
  for (const rp::CycleSummary& c : r.report.cycles) {
    if (!name || c.name == *name) return nb::float_(c.duration);
  }
  return nb::none();
}

constexpr Callable kMinClearance{"CellReport.min_clearance", "()",
                                 "The smallest clearance distance (m) over the cycles that measured one, or\n"
                                 "None."};
nb::object min_clearance(const CellReport& r, Args&) {
  std::optional<double> best;
  for (const rp::CycleSummary& c : r.report.cycles) {
    // Cycles without a clearance, or whose distance is NaN, are skipped; a NaN first value would
    // otherwise stay as best, since every comparison with it is false. Example: distances [NaN,
    // 0.4, 0.2] give 0.2.
    if (!c.clearance || std::isnan(c.clearance->distance)) continue;
    if (!best || c.clearance->distance < *best) best = c.clearance->distance;
  }
  // Wrapping the float in nb::object gives both branches of the conditional the same type.
  return best ? nb::object(nb::float_(*best)) : nb::none();
}

constexpr Callable kToMarkdown{"CellReport.to_markdown", "()", "The report as Markdown."};
nb::object to_markdown(const CellReport& r, Args&) { return text_to_py(r.report.to_markdown()); }
constexpr Callable kToJson{"CellReport.to_json", "()", "The report as JSON indented by two spaces."};
nb::object to_json(const CellReport& r, Args&) { return text_to_py(r.report.to_json()); }

constexpr Callable kSave{"CellReport.save", "(path, format=None)",
                         "Writes the report to `path`: Markdown or JSON by `format` (\"md\" or\n"
                         "\"markdown\", \"json\"), else by the extension (.md or .markdown, .json)."};
nb::object save(const CellReport& r, Args& a) {
  const std::string path = a.path("path");
  const auto format = a.opt_text("format");
  // An unrecognised word yields nullopt rather than a rendering, which leaves the refusal to
  // save_rendered.
  const auto render = [&](std::string_view word) -> std::optional<std::string> {
    if (word == "md" || word == "markdown") return r.report.to_markdown();
    if (word == "json") return r.report.to_json();
    return std::nullopt;
  };
  // Each pair of strings sits before and after the rejected format word or extension in the error
  // text.
  save_rendered(path, format, render, {"CellReport: unknown format ", " \u2014 use \"md\" or \"json\""},
                {"CellReport: unknown extension ", " \u2014 use .md or .json (or pass format=)"});
  return nb::none();
}

// Example: a title "Cell A" with two cycles, a 3 × 4.5 m footprint and 12 BOM rows gives
// CellReport("Cell A", 2 cycle(s), footprint 3.00×4.50 m, BOM 12 lines), with the title passed
// through debug_str.
std::string report_repr(const CellReport& r) {
  const rp::CellReport& c = r.report;
  return cat("CellReport(", debug_str(c.title), ", ", c.cycles.size(), " cycle(s), footprint ",
             zorvane_base::fmt_fixed(c.footprint.width, 2), "\u00d7", zorvane_base::fmt_fixed(c.footprint.depth, 2),
             " m, BOM ", c.bom.rows, " lines)");
}

}  // namespace
}  // namespace cell_report_file

void register_cell_report(nb::module_& m) {
  using namespace cell_report_file;
  // Every section property rebuilds its value from the report on each read; finish() closes the
  // class definition after the last member is added.
  ClassDef<CellReport>(m, "CellReport",
                       "The cell report `Scene.cell_report()` gathers: robots, cycles, I/O,\n"
                       "scenarios, machines, BOM totals, footprint, deliverable digests. Every\n"
                       "section is a plain dict / list (JSON-shaped); `to_markdown()` renders\n"
                       "the same data for people.")
      .property<get_title>("title", "The report's title.")
      .property<get_robots>("robots", "Per robot: name, dof, base, catalog identity, controller.")
      .property<get_cycles>("cycles", "Per cycle: steps, robot utilisation, clearance, branches.")
      .property<get_io>("io", "The I/O summary, or None when the I/O map could not be derived.")
      .property<get_io_error>("io_error", "Why the I/O summary is missing, or None.")
      .property<get_scenarios>("scenarios", "The scenario matrix.")
      .property<get_machines>("machines", "The machine tools with their doors and panels.")
      .property<get_bom>("bom", "The bill of materials in short: rows, unidentified, by_category, totals.")
      .property<get_footprint>("footprint", "The plan-view footprint (m, m\u00b2).")
      .property<get_sections>("sections", "The contributed sections.")
      .property<get_deliverables>("deliverables", "The hashed deliverable files.")
      .method<kSection, section>()
      .method<kCycleTime, cycle_time>()
      .method<kMinClearance, min_clearance>()
      .method<kToMarkdown, to_markdown>()
      .method<kToJson, to_json>()
      .method<kSave, save>()
      .repr<report_repr>()
      .finish();
}

}  // namespace _core
