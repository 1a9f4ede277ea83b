// The report's three forms: Markdown for people, indented JSON for files
// and tools, and the in-memory JSON value behind the Python section lookup.

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "zorvane_base/json/writer.hpp"
#include "zorvane_base/markdown.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/report/report.hpp"

namespace zorvane_scene::report {

using zorvane_base::cat;
using zorvane_base::fmt_fixed;
using zorvane_base::join;

namespace {

// ---- Markdown -----------------------------------------------------------------

// Text inside a table cell, as every Markdown document of the cell writes
// it: a bar cannot end the cell, a line break the row, and `<cell>` cannot
// become an HTML tag.
std::string cell(std::string_view text) { return zorvane_base::md_text(text); }

// A name as a code span outside a table, and plain text in a heading or a
// line: the same escapes, so a name reads as written wherever it stands.
std::string code(std::string_view text) { return zorvane_base::md_code(text, zorvane_base::MdSpan::Inline); }
// Used for headings, prose lines and list items; it applies the same escapes as cell.
std::string text(std::string_view s) { return zorvane_base::md_text(s); }

// Absent parts are left out and the rest are joined by a space, so a missing manufacturer and
// model give an empty string, which callers read as no make to show.
std::string make(const std::optional<std::string>& manufacturer, const std::optional<std::string>& model) {
  std::vector<std::string> parts;
  if (manufacturer) parts.push_back(*manufacturer);
  if (model) parts.push_back(*model);
  return join(parts, " ");
}

// For example, the pair ("a", "b") with " (" and ")" gives " (a / b)"; an absent pair gives an
// empty string, so the caller's text simply ends without it.
std::string pair_text(const std::optional<std::pair<std::string, std::string>>& pair, std::string_view open,
                      std::string_view close) {
  return pair ? cat(open, pair->first, " / ", pair->second, close) : std::string();
}

// Each line call appends its text and a newline, and an empty call writes a blank line. A blank
// line has to stand between a table and the block after it, so that the next block does not run
// into the table.
struct Lines {
  std::string out;
  void line(std::string_view text = {}) {
    out.append(text);
    out.push_back('\n');
  }
};

// Writes the rows of the two-column summary table whose header to_markdown has just written; each
// row is a single line.
void summary(Lines& md, const CellReport& r) {
  std::vector<std::string> robots;
  for (const RobotSummary& s : r.robots) {
    std::string cabinet;
    if (s.controller) {
      // A controller without a place is flagged as unplaced, so a robot with no make reads as "r1
      // (6 DOF, cabinet c1 — unplaced)".
      cabinet = s.controller->place ? cat(", cabinet ", s.controller->name)
                                    : cat(", cabinet ", s.controller->name, " \u2014 unplaced");
    }
    const std::string mk = make(s.manufacturer, s.model);
    robots.push_back(mk.empty() ? cat(s.name, " (", s.dof, " DOF", cabinet, ")")
                                : cat(s.name, " (", mk, ", ", s.dof, " DOF", cabinet, ")"));
  }
  // The whole joined list passes through cell, so a bar in a robot name cannot split the row.
  md.line(cat("| Robots | ", cell(join(robots, ", ")), " |"));
  if (r.cycles.empty()) {
    md.line("| Cycle time | \u2014 (no bake supplied) |");
    md.line("| Min clearance | \u2014 |");
  } else {
    std::vector<std::string> times;
    // tightest ends up as the cycle with the smallest clearance distance among those that have
    // one. On a tie the earlier cycle stays, because the comparison is strict. It stays null when
    // no cycle has a clearance, and that case falls back to a dash.
    const CycleSummary* tightest = nullptr;
    for (const CycleSummary& c : r.cycles) {
      times.push_back(cat(c.name, ": ", fmt_fixed(c.duration, 2), " s"));
      // Only cycles with a clearance are ever chosen, so tightest->clearance is present whenever
      // tightest is set.
      if (c.clearance && (!tightest || c.clearance->distance < tightest->clearance->distance)) tightest = &c;
    }
    md.line(cat("| Cycle time | ", cell(join(times, ", ")), " |"));
    if (tightest) {
      const ClearanceRow& c = *tightest->clearance;
      md.line(cat("| Min clearance | ",
                  cell(cat(fmt_fixed(c.distance, 3), " m at ", fmt_fixed(c.t, 2), " s (", tightest->name, ")",
                           pair_text(c.pair, " \u2014 ", ""))),
                  " |"));
    } else {
      md.line("| Min clearance | \u2014 |");
    }
  }
  const FootprintSummary& f = r.footprint;
  md.line(cat("| Footprint | ", fmt_fixed(f.width, 2), " \u00d7 ", fmt_fixed(f.depth, 2), " m (", fmt_fixed(f.area, 2),
              " m\u00b2), height ", fmt_fixed(f.height, 2), " m |"));
  if (!r.io) {
    // When io is absent and no error text was given, the row reads "unknown error".
    md.line(cat("| I/O | not derived: ", cell(r.io_error.value_or("unknown error")), " |"));
  } else {
    std::vector<std::string> kinds;
    for (const auto& [kind, count] : r.io->by_kind) kinds.push_back(cat(count, " ", kind));
    // Only findings whose severity is exactly "error" are counted, and only a non-zero count is
    // shown, in bold.
    const auto errors = std::count_if(r.io->findings.begin(), r.io->findings.end(),
                                      [](const FindingRow& f) { return f.severity == "error"; });
    // Kinds appear in by_kind's order. For example, 12 points split 8 and 4 over two kinds, with 2
    // unbound and 3 findings of which one is an error, read "12 points (8 a, 4 b), 2 unbound, 3
    // finding(s), **1 error(s)**".
    md.line(cat("| I/O | ", r.io->points, " points (", kinds.empty() ? std::string("none") : join(kinds, ", "), "), ",
                r.io->unbound, " unbound, ", r.io->findings.size(), " finding(s)",
                errors > 0 ? cat(", **", static_cast<long long>(errors), " error(s)**") : std::string(), " |"));
  }
  {
    std::vector<std::string> totals;
    // Totals are listed in the map's key order as "key value"; the bill of materials section
    // writes them as "key = value".
    for (const auto& [key, value] : r.bom.totals) totals.push_back(cat(key, " ", num(value)));
    // Only the totals text passes through cell; the two counts are plain numbers.
    md.line(cat("| BOM | ", r.bom.rows, " lines, ", r.bom.unidentified, " unidentified",
                cell(totals.empty() ? std::string() : cat(", ", join(totals, ", "))), " |"));
  }
  // With no scenarios the row is left out entirely, whereas missing cycles still get dash rows.
  if (!r.scenarios.empty()) {
    const auto passed = std::count_if(r.scenarios.begin(), r.scenarios.end(), [](const ScenarioRow& s) { return s.ok; });
    md.line(cat("| Scenarios | ", static_cast<long long>(passed), "/", r.scenarios.size(), " passed |"));
  }
  // Only the number of deliverables is given here; their table comes at the end of the document.
  if (!r.deliverables.empty()) md.line(cat("| Deliverables | ", r.deliverables.size(), " files hashed |"));
}

// Writes one cycle's section: a heading, the programs line, a per-robot table, clearance and
// branch lines when present, and then the step table, which is always written and has only its
// header when there are no steps.
void cycle_block(Lines& md, const CycleSummary& c) {
  md.line();
  md.line(cat("## Cycle ", code(c.name), c.scenario ? cat(" (scenario ", code(*c.scenario), ")") : std::string()));
  md.line();
  std::vector<std::string> programs;
  for (const std::string& s : c.sequences) programs.push_back(code(s));
  md.line(cat("Programs: ", join(programs, ", "), ". Duration **", fmt_fixed(c.duration, 2), " s**."));
  md.line();
  if (!c.robots.empty()) {
    md.line("| robot | busy (s) | utilization |");
    md.line("|---|---|---|");
    for (const RobotUse& u : c.robots) {
      // A robot split into groups shows as "robot/group".
      const std::string label = u.group ? cat(u.robot, "/", *u.group) : u.robot;
      // utilization is a fraction: 0.734 shows as "73 %", and busy is shown in seconds with two
      // decimals.
      md.line(cat("| ", cell(label), " | ", fmt_fixed(u.busy, 2), " | ", fmt_fixed(u.utilization * 100.0, 0), " % |"));
    }
    md.line();
  }
  if (c.clearance) {
    md.line(cat("Min clearance ", fmt_fixed(c.clearance->distance, 3), " m at ", fmt_fixed(c.clearance->t, 2), " s",
                text(pair_text(c.clearance->pair, " (", ")")), "."));
    md.line();
  }
  if (!c.branches.empty()) {
    std::vector<std::string> taken;
    // Each branch is a (program, step, arm) triple, shown for example as "main/check → arm 1".
    for (const auto& [program, step, arm] : c.branches) taken.push_back(cat(program, "/", step, " \u2192 arm ", arm));
    md.line(cat("Branches taken: ", text(join(taken, "; ")), "."));
    md.line();
  }
  md.line("| step | start (s) | end (s) |");
  md.line("|---|---|---|");
  for (const StepRow& s : c.steps) {
    // A bake of several programs already names its spans "{program}/{step}".
    const bool qualified = s.name.size() > s.sequence.size() && s.name.starts_with(s.sequence) &&
                           s.name[s.sequence.size()] == '/';
    // With more than one program, a step is prefixed by its sequence unless its name already
    // carries that prefix: under sequence "a", step "pick" shows as "a/pick" and "a/pick" stays as
    // it is. Step "ab" is not taken as qualified, because the character after the prefix must be
    // '/'. With a single program, names are shown bare.
    const std::string label = c.sequences.size() > 1 && !qualified ? cat(s.sequence, "/", s.name) : s.name;
    md.line(cat("| ", cell(label), " | ", fmt_fixed(s.start, 2), " | ", fmt_fixed(s.end, 2), " |"));
  }
}

// The section is written when I/O was derived or when an error text explains why not; with
// neither, nothing is written.
void io_block(Lines& md, const CellReport& r) {
  if (r.io) {
    const IoSummary& io = *r.io;
    md.line();
    md.line("## I/O");
    md.line();
    std::vector<std::string> programs;
    for (const std::string& s : io.sequences) programs.push_back(code(s));
    // The four counts are copied from the summary as they are.
    md.line(cat(io.points, " points over ", join(programs, ", "), ": ", io.bound, " bound, ", io.unbound, " unbound, ",
                io.internal, " internal, ", io.safety, " safety."));
    md.line();
    if (!io.by_kind.empty()) {
      md.line("| kind | points |");
      md.line("|---|---|");
      for (const auto& [kind, count] : io.by_kind) md.line(cat("| ", kind, " | ", count, " |"));
      md.line();
    }
    if (!io.nodes.empty()) {
      md.line("| node | kind | bound / channels |");
      md.line("|---|---|---|");
      for (const NodeUsage& n : io.nodes)
        md.line(cat("| ", cell(n.name), " | ", n.kind, " | ", n.bound, " / ", n.channels, " |"));
      md.line();
    }
    if (!io.findings.empty()) {
      md.line("Findings:");
      md.line();
      for (const FindingRow& f : io.findings)
        md.line(cat("- **", text(f.severity), "** ", code(f.code), ": ", text(f.message)));
    }
  } else if (r.io_error) {
    md.line();
    md.line("## I/O");
    md.line();
    md.line(cat("Not derived: ", text(*r.io_error)));
    md.line();
  }
}

// Writes nothing when there are no machines. Otherwise each machine gets one row, and every column
// without data shows an em dash.
void machines_block(Lines& md, const CellReport& r) {
  if (r.machines.empty()) return;
  md.line();
  md.line("## Machines");
  md.line();
  md.line("| machine | door | stroke | drive | lanes | buttons | controller |");
  md.line("|---|---|---|---|---|---|---|");
  const std::string dash = "\u2014";
  for (const MachineSummary& m : r.machines) {
    const std::string mk = make(m.manufacturer, m.model);
    const std::string machine = mk.empty() ? m.name : cat(m.name, " (", mk, ")");
    std::string door = dash, stroke = dash, drive = dash, lanes = dash;
    if (m.door) {
      const DoorSummary& d = *m.door;
      // A driven door reads "door (axis, 0.25 m/s)", or "door (axis)" without a speed; a door that
      // is not driven reads "door (loose leaf)". Stroke, drive and lanes only replace their dashes
      // when a door exists.
      door = d.driven ? cat(d.name, " (axis", d.speed ? cat(", ", fmt_fixed(*d.speed, 2), " m/s") : std::string(), ")")
                      : cat(d.name, " (loose leaf)");
      if (d.stroke_mm) stroke = cat(num(*d.stroke_mm), " mm");
      if (d.drive) drive = *d.drive;
      if (!d.lanes.empty()) lanes = join(d.lanes, ", ");
    }
    std::vector<std::string> buttons;
    for (const std::string& b : m.buttons) {
      // A button is shown by the part after its last '/', so "press/start" reads "start", and a
      // name without '/' is shown whole.
      const auto slash = b.rfind('/');
      buttons.push_back(slash == std::string::npos ? b : b.substr(slash + 1));
    }
    std::string controller = dash;
    // The controller's programs follow it in parentheses only when there are any.
    if (m.controller) controller = m.programs.empty() ? *m.controller : cat(*m.controller, " (", join(m.programs, ", "), ")");
    md.line(cat("| ", cell(machine), " | ", cell(door), " | ", cell(stroke), " | ", cell(drive), " | ", cell(lanes), " | ",
                cell(buttons.empty() ? dash : join(buttons, ", ")), " | ", cell(controller), " |"));
  }
}

// Unlike the other optional blocks, this section is always written, even when the counts are zero.
void bom_block(Lines& md, const CellReport& r) {
  md.line();
  md.line("## Bill of materials");
  md.line();
  const BomSummary& b = r.bom;
  md.line(cat(b.rows, " lines, ", b.unidentified, " unidentified."));
  md.line();
  if (!b.by_category.empty()) {
    md.line("| category | qty |");
    md.line("|---|---|");
    for (const auto& [category, qty] : b.by_category) md.line(cat("| ", cell(category), " | ", qty, " |"));
    md.line();
  }
  if (!b.totals.empty()) {
    std::vector<std::string> totals;
    for (const auto& [key, value] : b.totals) totals.push_back(cat(key, " = ", num(value)));
    md.line(cat("Totals: ", join(totals, ", "), "."));
    md.line();
  }
}

// ---- JSON -----------------------------------------------------------------------

// One `put` per type writes its JSON form; a record is an object whose
// members follow its declaration order. Absent optionals are written as
// null (the one exception, a robot use's group, is left out when absent).

using zorvane_base::json::Value;
using zorvane_base::json::Writer;

// These overloads write values to the Writer: plain values map directly to writer calls, and
// records and containers build on them.
void put(Writer& w, const std::string& v) { w.string(v); }
void put(Writer& w, double v) { w.number(v); }
void put(Writer& w, std::uint64_t v) { w.uint(v); }
void put(Writer& w, std::uint32_t v) { w.uint(v); }
void put(Writer& w, bool v) { w.boolean(v); }
void put(Writer& w, const Value& v) { w.value(v); }
// These are declared before the templates below, so that the unqualified put calls inside them see
// every overload at definition. That includes the overloads for std types such as std::string,
// which argument-dependent lookup would not reach.
void put(Writer& w, const ControllerSummary& v);
void put(Writer& w, const RobotSummary& v);
void put(Writer& w, const StepRow& v);
void put(Writer& w, const RobotUse& v);
void put(Writer& w, const ClearanceRow& v);
void put(Writer& w, const CycleSummary& v);
void put(Writer& w, const NodeUsage& v);
void put(Writer& w, const FindingRow& v);
void put(Writer& w, const IoSummary& v);
void put(Writer& w, const ScenarioRow& v);
void put(Writer& w, const DoorSummary& v);
void put(Writer& w, const MachineSummary& v);
void put(Writer& w, const BomSummary& v);
void put(Writer& w, const FootprintSummary& v);
void put(Writer& w, const ReportSection& v);
void put(Writer& w, const Deliverable& v);
void put(Writer& w, const CellReport& v);
// The templates are declared ahead as well, so they can nest in any order, such as a vector of
// optionals or an optional of a pair.
template <class T>
void put(Writer& w, const std::optional<T>& v);
template <class T>
void put(Writer& w, const std::vector<T>& list);
template <class T, std::size_t N>
void put(Writer& w, const std::array<T, N>& list);
template <class V>
void put(Writer& w, const std::map<std::string, V>& map);
template <class... T>
void put(Writer& w, const std::tuple<T...>& items);
template <class A, class B>
void put(Writer& w, const std::pair<A, B>& items);

template <class T>
void put(Writer& w, const std::optional<T>& v) {
  // An absent value is written as null, so the key stays present in the object.
  if (v) {
    put(w, *v);
  } else {
    w.null();
  }
}
template <class T>
void put(Writer& w, const std::vector<T>& list) {
  w.begin_array();
  for (const T& item : list) put(w, item);
  w.end_array();
}
template <class T, std::size_t N>
void put(Writer& w, const std::array<T, N>& list) {
  w.begin_array();
  for (const T& item : list) put(w, item);
  w.end_array();
}
template <class V>
void put(Writer& w, const std::map<std::string, V>& map) {
  w.begin_object();
  for (const auto& [key, value] : map) {
    w.key(key);
    put(w, value);
  }
  w.end_object();
}
template <class... T>
void put(Writer& w, const std::tuple<T...>& items) {
  w.begin_array();
  // The fold writes the elements in tuple order into one array, so a (program, step, arm) branch
  // becomes a three-element array.
  std::apply([&w](const T&... item) { (put(w, item), ...); }, items);
  w.end_array();
}
template <class A, class B>
void put(Writer& w, const std::pair<A, B>& items) {
  // A pair becomes a two-element array, so a clearance pair reads ["a", "b"].
  w.begin_array();
  put(w, items.first);
  put(w, items.second);
  w.end_array();
}

// The members of an object, given as key, value, key, value, ...
void members(Writer&) {}
// Each step writes one key and its value, then recurses on the rest. The empty overload ends the
// recursion, so an odd count of arguments fails to compile.
template <class T, class... Rest>
void members(Writer& w, std::string_view key, const T& value, const Rest&... rest) {
  w.key(key);
  put(w, value);
  members(w, rest...);
}
template <class... Members>
void object(Writer& w, const Members&... m) {
  w.begin_object();
  members(w, m...);
  w.end_object();
}

void put(Writer& w, const ControllerSummary& v) {
  object(w, "name", v.name, "model", v.model, "place", v.place);
}
void put(Writer& w, const RobotSummary& v) {
  object(w, "name", v.name, "dof", v.dof, "base", v.base, "catalog", v.catalog, "manufacturer", v.manufacturer,
         "model", v.model, "reach", v.reach, "controller", v.controller);
}
void put(Writer& w, const StepRow& v) {
  object(w, "name", v.name, "sequence", v.sequence, "start", v.start, "end", v.end);
}
// This is the one record that omits an absent optional instead of writing null, so it cannot use
// object and writes its members in three calls instead.
void put(Writer& w, const RobotUse& v) {
  w.begin_object();
  members(w, "robot", v.robot);
  if (v.group) members(w, "group", *v.group);
  members(w, "busy", v.busy, "utilization", v.utilization);
  w.end_object();
}
void put(Writer& w, const ClearanceRow& v) { object(w, "distance", v.distance, "t", v.t, "pair", v.pair); }
void put(Writer& w, const CycleSummary& v) {
  object(w, "name", v.name, "sequences", v.sequences, "scenario", v.scenario, "duration", v.duration, "steps",
         v.steps, "robots", v.robots, "clearance", v.clearance, "branches", v.branches);
}
void put(Writer& w, const NodeUsage& v) {
  object(w, "name", v.name, "kind", v.kind, "bound", v.bound, "channels", v.channels);
}
void put(Writer& w, const FindingRow& v) {
  object(w, "severity", v.severity, "code", v.code, "message", v.message);
}
void put(Writer& w, const IoSummary& v) {
  object(w, "sequences", v.sequences, "points", v.points, "by_kind", v.by_kind, "bound", v.bound, "unbound",
         v.unbound, "internal", v.internal, "safety", v.safety, "nodes", v.nodes, "findings", v.findings);
}
void put(Writer& w, const ScenarioRow& v) {
  object(w, "name", v.name, "ok", v.ok, "duration", v.duration, "error", v.error);
}
void put(Writer& w, const DoorSummary& v) {
  object(w, "name", v.name, "drive", v.drive, "stroke_mm", v.stroke_mm, "speed", v.speed, "lanes", v.lanes,
         "driven", v.driven);
}
void put(Writer& w, const MachineSummary& v) {
  object(w, "name", v.name, "category", v.category, "manufacturer", v.manufacturer, "model", v.model, "catalog",
         v.catalog, "door", v.door, "buttons", v.buttons, "controller", v.controller, "programs", v.programs);
}
void put(Writer& w, const BomSummary& v) {
  object(w, "rows", v.rows, "unidentified", v.unidentified, "by_category", v.by_category, "totals", v.totals);
}
void put(Writer& w, const FootprintSummary& v) {
  object(w, "min", v.min, "max", v.max, "width", v.width, "depth", v.depth, "area", v.area, "height", v.height);
}
void put(Writer& w, const ReportSection& v) {
  object(w, "title", v.title, "markdown", v.markdown, "json", v.json);
}
void put(Writer& w, const Deliverable& v) { object(w, "path", v.path, "sha256", v.sha256, "bytes", v.bytes); }
// Keys appear in this order in both the file and the value; sections nest their own JSON under
// "json".
void put(Writer& w, const CellReport& v) {
  object(w, "title", v.title, "robots", v.robots, "cycles", v.cycles, "io", v.io, "io_error", v.io_error,
         "scenarios", v.scenarios, "machines", v.machines, "bom", v.bom, "footprint", v.footprint, "sections",
         v.sections, "deliverables", v.deliverables);
}

}  // namespace

// The order of the document is fixed: title and summary table, one block per cycle, I/O,
// scenarios, machines, the bill of materials, footprint, the extra sections, and then
// deliverables.
std::string CellReport::to_markdown() const {
  Lines md;
  md.line(cat("# ", text(title), " \u2014 cell report"));
  md.line();
  md.line("| | |");
  md.line("|---|---|");
  summary(md, *this);
  for (const CycleSummary& c : cycles) cycle_block(md, c);
  io_block(md, *this);
  if (!scenarios.empty()) {
    md.line();
    md.line("## Scenarios");
    md.line();
    md.line("| scenario | result | cycle (s) |");
    md.line("|---|---|---|");
    for (const ScenarioRow& s : scenarios) {
      // A failure without error text reads "**failed** — " followed by nothing.
      const std::string result = s.ok ? std::string("ok") : cat("**failed** \u2014 ", s.error.value_or(""));
      md.line(cat("| ", cell(s.name), " | ", cell(result), " | ",
                  s.duration ? fmt_fixed(*s.duration, 2) : std::string(), " |"));
    }
  }
  machines_block(md, *this);
  bom_block(md, *this);
  const FootprintSummary& f = footprint;
  md.line();
  md.line("## Footprint");
  md.line();
  // The min and max arrays are read at indices 0 and 1 only, for x and y; height is given
  // separately as the tallest item.
  md.line(cat("x ", fmt_fixed(f.min[0], 2), " \u2026 ", fmt_fixed(f.max[0], 2), " m, y ", fmt_fixed(f.min[1], 2),
              " \u2026 ", fmt_fixed(f.max[1], 2), " m \u2014 ", fmt_fixed(f.width, 2), " \u00d7 ", fmt_fixed(f.depth, 2),
              " m, ", fmt_fixed(f.area, 2), " m\u00b2, tallest item ", fmt_fixed(f.height, 2), " m."));
  md.line();
  for (const ReportSection& s : sections) {
    md.line();
    md.line(cat("## ", text(s.title)));
    md.line();
    // Section Markdown is copied as given, without escaping. A newline is added when it lacks a
    // final one, and an empty section still gets one, so the next heading starts on its own line.
    md.out += s.markdown;
    if (s.markdown.empty() || s.markdown.back() != '\n') md.out.push_back('\n');
  }
  if (!deliverables.empty()) {
    md.line();
    md.line("## Deliverables");
    md.line();
    md.line("| file | bytes | sha256 |");
    md.line("|---|---|---|");
    for (const Deliverable& d : deliverables)
      md.line(cat("| ", cell(d.path), " | ", d.bytes ? cat(*d.bytes) : std::string(), " | ", cell(d.sha256.value_or("")),
                  " |"));
  }
  return std::move(md.out);
}

std::string CellReport::to_json() const {
  std::string out;
  // The Pretty style makes the writer indent the text into out.
  Writer w(out, Writer::Style::Pretty);
  put(w, *this);
  return out;
}

zorvane_base::json::Value CellReport::serialize() const {
  // The same put tree is written into a default Writer, and take_value returns the value it built
  // in place of text.
  Writer w;
  put(w, *this);
  return w.take_value();
}

}  // namespace zorvane_scene::report
