// The report's three forms: Markdown for people, indented JSON for files
// and tools, and the in-memory JSON value behind the Python section lookup.

#include <algorithm>
#include <string_view>

#include "zorvane_base/json/writer.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/report/report.hpp"

namespace zorvane_scene::report {

using zorvane_base::cat;
using zorvane_base::fmt_fixed;
using zorvane_base::join;

namespace {

// ---- Markdown -----------------------------------------------------------------

// Text inside a table cell: a "|" would end the cell and a line break the
// row, so the bar is escaped and line breaks become spaces.
std::string cell(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n' || c == '\r') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string make(const std::optional<std::string>& manufacturer, const std::optional<std::string>& model) {
  std::vector<std::string> parts;
  if (manufacturer) parts.push_back(*manufacturer);
  if (model) parts.push_back(*model);
  return join(parts, " ");
}

std::string pair_text(const std::optional<std::pair<std::string, std::string>>& pair, std::string_view open,
                      std::string_view close) {
  return pair ? cat(open, pair->first, " / ", pair->second, close) : std::string();
}

struct Lines {
  std::string out;
  void line(std::string_view text = {}) {
    out.append(text);
    out.push_back('\n');
  }
};

void summary(Lines& md, const CellReport& r) {
  std::vector<std::string> robots;
  for (const RobotSummary& s : r.robots) {
    std::string cabinet;
    if (s.controller) {
      cabinet = s.controller->place ? cat(", cabinet ", s.controller->name)
                                    : cat(", cabinet ", s.controller->name, " \u2014 unplaced");
    }
    const std::string mk = make(s.manufacturer, s.model);
    robots.push_back(mk.empty() ? cat(s.name, " (", s.dof, " DOF", cabinet, ")")
                                : cat(s.name, " (", mk, ", ", s.dof, " DOF", cabinet, ")"));
  }
  md.line(cat("| Robots | ", cell(join(robots, ", ")), " |"));
  if (r.cycles.empty()) {
    md.line("| Cycle time | \u2014 (no bake supplied) |");
    md.line("| Min clearance | \u2014 |");
  } else {
    std::vector<std::string> times;
    const CycleSummary* tightest = nullptr;
    for (const CycleSummary& c : r.cycles) {
      times.push_back(cat(c.name, ": ", fmt_fixed(c.duration, 2), " s"));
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
  md.line(cat("| Footprint | ", fmt_fixed(f.width, 2), " \u00d7 ", fmt_fixed(f.depth, 2), " m (", fmt_fixed(f.area, 1),
              " m\u00b2), height ", fmt_fixed(f.height, 2), " m |"));
  if (!r.io) {
    md.line(cat("| I/O | not derived: ", cell(r.io_error.value_or("unknown error")), " |"));
  } else {
    std::vector<std::string> kinds;
    for (const auto& [kind, count] : r.io->by_kind) kinds.push_back(cat(count, " ", kind));
    const auto errors = std::count_if(r.io->findings.begin(), r.io->findings.end(),
                                      [](const FindingRow& f) { return f.severity == "error"; });
    md.line(cat("| I/O | ", r.io->points, " points (", kinds.empty() ? std::string("none") : join(kinds, ", "), "), ",
                r.io->unbound, " unbound, ", r.io->findings.size(), " finding(s)",
                errors > 0 ? cat(", **", static_cast<long long>(errors), " error(s)**") : std::string(), " |"));
  }
  if (r.bom) {
    std::vector<std::string> totals;
    for (const auto& [key, value] : r.bom->totals) totals.push_back(cat(key, " ", num(value)));
    md.line(cat("| BOM | ", r.bom->rows, " lines, ", r.bom->unidentified, " unidentified",
                cell(totals.empty() ? std::string() : cat(", ", join(totals, ", "))), " |"));
  } else {
    md.line(cat("| BOM | ", kBomNotSupported, " |"));
  }
  if (!r.scenarios.empty()) {
    const auto passed = std::count_if(r.scenarios.begin(), r.scenarios.end(), [](const ScenarioRow& s) { return s.ok; });
    md.line(cat("| Scenarios | ", static_cast<long long>(passed), "/", r.scenarios.size(), " passed |"));
  }
  if (!r.deliverables.empty()) md.line(cat("| Deliverables | ", r.deliverables.size(), " files hashed |"));
}

void cycle_block(Lines& md, const CycleSummary& c) {
  md.line();
  md.line(cat("## Cycle `", c.name, "`", c.scenario ? cat(" (scenario `", *c.scenario, "`)") : std::string()));
  md.line();
  std::vector<std::string> programs;
  for (const std::string& s : c.sequences) programs.push_back(cat("`", s, "`"));
  md.line(cat("Programs: ", join(programs, ", "), ". Duration **", fmt_fixed(c.duration, 2), " s**."));
  md.line();
  if (!c.robots.empty()) {
    md.line("| robot | busy (s) | utilization |");
    md.line("|---|---|---|");
    for (const RobotUse& u : c.robots) {
      const std::string label = u.group ? cat(u.robot, "/", *u.group) : u.robot;
      md.line(cat("| ", cell(label), " | ", fmt_fixed(u.busy, 2), " | ", fmt_fixed(u.utilization * 100.0, 0), " % |"));
    }
    md.line();
  }
  if (c.clearance) {
    md.line(cat("Min clearance ", fmt_fixed(c.clearance->distance, 3), " m at ", fmt_fixed(c.clearance->t, 2), " s",
                pair_text(c.clearance->pair, " (", ")"), "."));
    md.line();
  }
  if (!c.branches.empty()) {
    std::vector<std::string> taken;
    for (const auto& [program, step, arm] : c.branches) taken.push_back(cat(program, "/", step, " \u2192 arm ", arm));
    md.line(cat("Branches taken: ", join(taken, "; "), "."));
    md.line();
  }
  md.line("| step | start (s) | end (s) |");
  md.line("|---|---|---|");
  for (const StepRow& s : c.steps) {
    const std::string label = c.sequences.size() > 1 ? cat(s.sequence, "/", s.name) : s.name;
    md.line(cat("| ", cell(label), " | ", fmt_fixed(s.start, 2), " | ", fmt_fixed(s.end, 2), " |"));
  }
}

void io_block(Lines& md, const CellReport& r) {
  if (r.io) {
    const IoSummary& io = *r.io;
    md.line();
    md.line("## I/O");
    md.line();
    std::vector<std::string> programs;
    for (const std::string& s : io.sequences) programs.push_back(cat("`", s, "`"));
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
      for (const FindingRow& f : io.findings) md.line(cat("- **", f.severity, "** `", f.code, "`: ", f.message));
    }
  } else if (r.io_error) {
    md.line();
    md.line("## I/O");
    md.line();
    md.line(cat("Not derived: ", *r.io_error));
    md.line();
  }
}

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
      door = d.driven ? cat(d.name, " (axis", d.speed ? cat(", ", fmt_fixed(*d.speed, 2), " m/s") : std::string(), ")")
                      : cat(d.name, " (loose leaf)");
      if (d.stroke_mm) stroke = cat(num(*d.stroke_mm), " mm");
      if (d.drive) drive = *d.drive;
      if (!d.lanes.empty()) lanes = join(d.lanes, ", ");
    }
    std::vector<std::string> buttons;
    for (const std::string& b : m.buttons) {
      const auto slash = b.rfind('/');
      buttons.push_back(slash == std::string::npos ? b : b.substr(slash + 1));
    }
    std::string controller = dash;
    if (m.controller) controller = m.programs.empty() ? *m.controller : cat(*m.controller, " (", join(m.programs, ", "), ")");
    md.line(cat("| ", cell(machine), " | ", cell(door), " | ", cell(stroke), " | ", cell(drive), " | ", cell(lanes), " | ",
                cell(buttons.empty() ? dash : join(buttons, ", ")), " | ", cell(controller), " |"));
  }
}

void bom_block(Lines& md, const CellReport& r) {
  md.line();
  md.line("## Bill of materials");
  md.line();
  if (!r.bom) {
    md.line(kBomNotSupported);
    md.line();
    return;
  }
  const BomSummary& b = *r.bom;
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

using zorvane_base::json::Writer;

void opt_text(Writer& w, const std::optional<std::string>& v) {
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}
void opt_number(Writer& w, const std::optional<double>& v) {
  if (v) {
    w.number(*v);
  } else {
    w.null();
  }
}
void texts(Writer& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const std::string& s : list) w.string(s);
  w.end_array();
}
template <std::size_t N>
void numbers(Writer& w, const std::array<double, N>& list) {
  w.begin_array();
  for (const double v : list) w.number(v);
  w.end_array();
}

void write_report(Writer& w, const CellReport& r) {
  w.begin_object();
  w.key("title");
  w.string(r.title);
  w.key("robots");
  w.begin_array();
  for (const RobotSummary& s : r.robots) {
    w.begin_object();
    w.key("name");
    w.string(s.name);
    w.key("dof");
    w.uint(s.dof);
    w.key("base");
    numbers(w, s.base);
    w.key("catalog");
    opt_text(w, s.catalog);
    w.key("manufacturer");
    opt_text(w, s.manufacturer);
    w.key("model");
    opt_text(w, s.model);
    w.key("reach");
    opt_number(w, s.reach);
    w.key("controller");
    if (s.controller) {
      w.begin_object();
      w.key("name");
      w.string(s.controller->name);
      w.key("model");
      opt_text(w, s.controller->model);
      w.key("place");
      opt_text(w, s.controller->place);
      w.end_object();
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_array();
  w.key("cycles");
  w.begin_array();
  for (const CycleSummary& c : r.cycles) {
    w.begin_object();
    w.key("name");
    w.string(c.name);
    w.key("sequences");
    texts(w, c.sequences);
    w.key("scenario");
    opt_text(w, c.scenario);
    w.key("duration");
    w.number(c.duration);
    w.key("steps");
    w.begin_array();
    for (const StepRow& s : c.steps) {
      w.begin_object();
      w.key("name");
      w.string(s.name);
      w.key("sequence");
      w.string(s.sequence);
      w.key("start");
      w.number(s.start);
      w.key("end");
      w.number(s.end);
      w.end_object();
    }
    w.end_array();
    w.key("robots");
    w.begin_array();
    for (const RobotUse& u : c.robots) {
      w.begin_object();
      w.key("robot");
      w.string(u.robot);
      if (u.group) {
        w.key("group");
        w.string(*u.group);
      }
      w.key("busy");
      w.number(u.busy);
      w.key("utilization");
      w.number(u.utilization);
      w.end_object();
    }
    w.end_array();
    w.key("clearance");
    if (c.clearance) {
      w.begin_object();
      w.key("distance");
      w.number(c.clearance->distance);
      w.key("t");
      w.number(c.clearance->t);
      w.key("pair");
      if (c.clearance->pair) {
        w.begin_array();
        w.string(c.clearance->pair->first);
        w.string(c.clearance->pair->second);
        w.end_array();
      } else {
        w.null();
      }
      w.end_object();
    } else {
      w.null();
    }
    w.key("branches");
    w.begin_array();
    for (const auto& [program, step, arm] : c.branches) {
      w.begin_array();
      w.string(program);
      w.string(step);
      w.uint(arm);
      w.end_array();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.key("io");
  if (r.io) {
    const IoSummary& io = *r.io;
    w.begin_object();
    w.key("sequences");
    texts(w, io.sequences);
    w.key("points");
    w.uint(io.points);
    w.key("by_kind");
    w.begin_object();
    for (const auto& [kind, count] : io.by_kind) {
      w.key(kind);
      w.uint(count);
    }
    w.end_object();
    w.key("bound");
    w.uint(io.bound);
    w.key("unbound");
    w.uint(io.unbound);
    w.key("internal");
    w.uint(io.internal);
    w.key("safety");
    w.uint(io.safety);
    w.key("nodes");
    w.begin_array();
    for (const NodeUsage& n : io.nodes) {
      w.begin_object();
      w.key("name");
      w.string(n.name);
      w.key("kind");
      w.string(n.kind);
      w.key("bound");
      w.uint(n.bound);
      w.key("channels");
      w.uint(n.channels);
      w.end_object();
    }
    w.end_array();
    w.key("findings");
    w.begin_array();
    for (const FindingRow& f : io.findings) {
      w.begin_object();
      w.key("severity");
      w.string(f.severity);
      w.key("code");
      w.string(f.code);
      w.key("message");
      w.string(f.message);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  } else {
    w.null();
  }
  w.key("io_error");
  opt_text(w, r.io_error);
  w.key("scenarios");
  w.begin_array();
  for (const ScenarioRow& s : r.scenarios) {
    w.begin_object();
    w.key("name");
    w.string(s.name);
    w.key("ok");
    w.boolean(s.ok);
    w.key("duration");
    opt_number(w, s.duration);
    w.key("error");
    opt_text(w, s.error);
    w.end_object();
  }
  w.end_array();
  w.key("machines");
  w.begin_array();
  for (const MachineSummary& m : r.machines) {
    w.begin_object();
    w.key("name");
    w.string(m.name);
    w.key("category");
    w.string(m.category);
    w.key("manufacturer");
    opt_text(w, m.manufacturer);
    w.key("model");
    opt_text(w, m.model);
    w.key("catalog");
    opt_text(w, m.catalog);
    w.key("door");
    if (m.door) {
      const DoorSummary& d = *m.door;
      w.begin_object();
      w.key("name");
      w.string(d.name);
      w.key("drive");
      opt_text(w, d.drive);
      w.key("stroke_mm");
      opt_number(w, d.stroke_mm);
      w.key("speed");
      opt_number(w, d.speed);
      w.key("lanes");
      texts(w, d.lanes);
      w.key("driven");
      w.boolean(d.driven);
      w.end_object();
    } else {
      w.null();
    }
    w.key("buttons");
    texts(w, m.buttons);
    w.key("controller");
    opt_text(w, m.controller);
    w.key("programs");
    texts(w, m.programs);
    w.end_object();
  }
  w.end_array();
  w.key("bom");
  if (r.bom) {
    const BomSummary& b = *r.bom;
    w.begin_object();
    w.key("rows");
    w.uint(b.rows);
    w.key("unidentified");
    w.uint(b.unidentified);
    w.key("by_category");
    w.begin_object();
    for (const auto& [category, qty] : b.by_category) {
      w.key(category);
      w.uint(qty);
    }
    w.end_object();
    w.key("totals");
    w.begin_object();
    for (const auto& [key, value] : b.totals) {
      w.key(key);
      w.number(value);
    }
    w.end_object();
    w.end_object();
  } else {
    w.null();
  }
  w.key("footprint");
  w.begin_object();
  w.key("min");
  numbers(w, r.footprint.min);
  w.key("max");
  numbers(w, r.footprint.max);
  w.key("width");
  w.number(r.footprint.width);
  w.key("depth");
  w.number(r.footprint.depth);
  w.key("area");
  w.number(r.footprint.area);
  w.key("height");
  w.number(r.footprint.height);
  w.end_object();
  w.key("sections");
  w.begin_array();
  for (const ReportSection& s : r.sections) {
    w.begin_object();
    w.key("title");
    w.string(s.title);
    w.key("markdown");
    w.string(s.markdown);
    w.key("json");
    w.value(s.json);
    w.end_object();
  }
  w.end_array();
  w.key("deliverables");
  w.begin_array();
  for (const Deliverable& d : r.deliverables) {
    w.begin_object();
    w.key("path");
    w.string(d.path);
    w.key("sha256");
    opt_text(w, d.sha256);
    w.key("bytes");
    if (d.bytes) {
      w.uint(*d.bytes);
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

}  // namespace

std::string CellReport::to_markdown() const {
  Lines md;
  md.line(cat("# ", title, " \u2014 cell report"));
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
  md.line(cat("x ", fmt_fixed(f.min[0], 2), " \u2026 ", fmt_fixed(f.max[0], 2), " m, y ", fmt_fixed(f.min[1], 2),
              " \u2026 ", fmt_fixed(f.max[1], 2), " m \u2014 ", fmt_fixed(f.width, 2), " \u00d7 ", fmt_fixed(f.depth, 2),
              " m, ", fmt_fixed(f.area, 2), " m\u00b2, tallest item ", fmt_fixed(f.height, 2), " m."));
  md.line();
  for (const ReportSection& s : sections) {
    md.line();
    md.line(cat("## ", s.title));
    md.line();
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
  Writer w(out, Writer::Style::Pretty);
  write_report(w, *this);
  return out;
}

zorvane_base::json::Value CellReport::serialize() const {
  Writer w;
  write_report(w, *this);
  return w.take_value();
}

}  // namespace zorvane_scene::report
