/*
 * Builds a CellReport from a Scene and the caller's inputs. cell_report reads the scene's bill of
 * materials once and uses it for both the robot controllers and the BOM summary. It turns each
 * CycleInput's timeline into step rows, branch rows and busy time per robot, derives the I/O map
 * and either summarises it or records the error, and then adds the footprint, title and machine
 * tools. Finally it moves the caller's scenarios, sections and deliverables into the report.
 * merged_moves is the one interval rule behind both the cycle utilisation and the public
 * robot_busy and group_busy queries.
 */
#include "zorvane_scene/report/report.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <cmath>
#include <system_error>
#include <variant>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/iomap/derive/derive.hpp"
#include "zorvane_scene/layout/scene_layout.hpp"
#include "zorvane_scene/records/iomap/io_words.hpp"
#include "zorvane_scene/records/part/bom.hpp"
#include "zorvane_scene/records/rollout/timeline/timeline.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene::report {

using zorvane_base::cat;

std::string num(double x) {
  // The bound keeps the cast inside long long's range, and NaN and infinities fail it. A negative
  // zero takes this path and prints "0", and 1250.0 prints "1250".
  if (std::fabs(x) < 1e15 && x == std::trunc(x)) return cat(static_cast<long long>(x));
  if (!std::isfinite(x)) return zorvane_base::fmt_num(x);
  // Anything left, 1e15 included, gets three decimals and then has trailing zeros and the point
  // stripped. So 1e15 comes out as "1000000000000000", 1.23456 as "1.235", 0.0001 as "0.000" and
  // then "0", and -0.0001 as "-0".
  std::string s = zorvane_base::fmt_fixed(x, 3);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

namespace {

// Move intervals of a track, cut at the cycle's end, sorted and merged
// where one starts within 1e-12 s of the last one's end (the rule of the
// timeline's utilisation queries).
std::vector<std::pair<double, double>> merged_moves(const rollout::RobotTrack& track,
                                                    const std::optional<std::string_view>& group, double cycle_end) {
  std::vector<std::pair<double, double>> moves;
  for (const rollout::StepSpan& m : track.moves) {
    // With a group filter, a move whose group is absent or different is skipped.
    if (group && m.group != std::optional<std::string>(std::string(*group))) continue;
    // A move that starts after the cycle's end is dropped, and one that runs past the end is
    // clipped to it. With an end of 0, moves (0,1) and (0.5,2) leave only (0,0).
    if (m.start <= cycle_end) moves.emplace_back(m.start, std::min(m.end, cycle_end));
  }
  // Sorting by start, then by end, lets one pass merge overlapping intervals.
  std::sort(moves.begin(), moves.end());
  std::vector<std::pair<double, double>> merged;
  for (const auto& [start, end] : moves) {
    // Intervals that touch or overlap are joined, with 1e-12 of slack. For example, (0,1), (0.5,2)
    // and (3,4) become (0,2) and (3,4).
    if (!merged.empty() && start <= merged.back().second + 1e-12) {
      merged.back().second = std::max(merged.back().second, end);
    } else {
      merged.emplace_back(start, end);
    }
  }
  return merged;
}

// Returns the first track with that name, or null if there is none.
const rollout::RobotTrack* track_of(const rollout::SequenceTimeline& t, std::string_view robot) {
  for (const rollout::RobotTrack& r : t.robots) {
    if (r.name == robot) return &r;
  }
  return nullptr;
}

// The intervals passed in are already merged, so overlapping moves are not counted twice.
double total(const std::vector<std::pair<double, double>>& intervals) {
  double sum = 0;
  for (const auto& [a, b] : intervals) sum += b - a;
  return sum;
}

std::string_view node_kind_word(const iomap::IoNodeKind& kind) {
  // Any alternative not listed here yields "other".
  return std::visit(
      [](const auto& k) -> std::string_view {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, iomap::IoNodeKind::Plc>) return "plc";
        if constexpr (std::is_same_v<K, iomap::IoNodeKind::SafetyPlc>) return "safety_plc";
        if constexpr (std::is_same_v<K, iomap::IoNodeKind::RemoteIo>) return "remote_io";
        if constexpr (std::is_same_v<K, iomap::IoNodeKind::RobotController>) return "robot_controller";
        return "other";
      },
      static_cast<const iomap::IoNodeKind::variant&>(kind));
}

CycleSummary cycle_summary(const Scene& scene, CycleInput& in) {
  // The timeline must be non-null. The input's name and clearance are moved out, so each input
  // serves one summary.
  const rollout::SequenceTimeline& t = *in.timeline;
  CycleSummary c;
  c.name = std::move(in.name);
  c.sequences = t.sequences;
  c.scenario = t.scenario;
  c.duration = t.duration;
  for (const rollout::StepSpan& s : t.step_spans) c.steps.push_back(StepRow{s.name, s.sequence, s.start, s.end});
  // A zero or negative duration gives a utilisation of 0 instead of a division by zero.
  const auto share = [&](double busy) { return t.duration > 0 ? busy / t.duration : 0.0; };
  for (const rollout::RobotTrack& track : t.robots) {
    // The whole-robot row, with no group, always comes first for each track.
    const double busy = total(merged_moves(track, std::nullopt, t.duration));
    c.robots.push_back(RobotUse{track.name, std::nullopt, busy, share(busy)});
    const auto index = scene.robot_index(track.name);
    // A track whose name is not a scene robot keeps only its whole-robot row.
    if (!index) continue;
    const auto& groups = scene.robot_at(*index).model->groups();
    // Per-group rows are added only when the model has two or more planning groups.
    if (groups.size() < 2) continue;
    for (const auto& g : groups) {
      const double gb = total(merged_moves(track, std::string_view(g.name), t.duration));
      c.robots.push_back(RobotUse{track.name, g.name, gb, share(gb)});
    }
  }
  c.clearance = std::move(in.clearance);
  for (const rollout::BranchTaken& b : t.branches) c.branches.emplace_back(b.sequence, b.step, b.arm);
  return c;
}

FootprintSummary footprint_of(const Scene& scene, double ground_z) {
  layout::LayoutOptions options;
  options.grid = std::nullopt;
  options.title = "";
  options.ground_z = ground_z;
  options.frames = false;
  options.labels = false;
  options.reach = true;
  // Grid, title, frames and labels are turned off, and reach is turned on. Only the footprint of
  // the layout is used.
  const layout::Footprint fp = layout::scene_layout(scene, options).footprint;
  const auto extent = [](double hi, double lo) {
    const double d = hi - lo;
    // A NaN or negative span counts as 0, so width, depth and area are never NaN or negative.
    return std::isnan(d) ? 0.0 : std::max(d, 0.0);
  };
  FootprintSummary f;
  f.min = {fp.min.x, fp.min.y};
  f.max = {fp.max.x, fp.max.y};
  f.width = extent(fp.max.x, fp.min.x);
  f.depth = extent(fp.max.y, fp.min.y);
  f.area = f.width * f.depth;
  f.height = fp.height;
  return f;
}

std::optional<double> parse_double(const std::string& text) {
  double v = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, v);
  // Text is accepted only when all of it parses as a number: "800" gives 800, while "eight
  // hundred", "" or "800mm" give none. std::from_chars takes no leading spaces or '+'.
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::vector<std::pair<double, double>>> robot_busy(const rollout::SequenceTimeline& timeline,
                                                                 std::string_view robot) {
  const rollout::RobotTrack* track = track_of(timeline, robot);
  // A missing track gives none, while a track with no moves gives an empty list.
  if (!track) return std::nullopt;
  return merged_moves(*track, std::nullopt, timeline.duration);
}

std::optional<std::vector<std::pair<double, double>>> group_busy(const rollout::SequenceTimeline& timeline,
                                                                 std::string_view robot, std::string_view group) {
  const rollout::RobotTrack* track = track_of(timeline, robot);
  if (!track) return std::nullopt;
  return merged_moves(*track, group, timeline.duration);
}

std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>,
           std::optional<double>>
catalog_identity(const zorvane_model::RobotSource& source) {
  const zorvane_model::RobotSource* s = &source;
  while (const auto* c = std::get_if<zorvane_model::RobotSource::Composite>(&s->kind)) s = &*c->base;
  const auto* cat_src = std::get_if<zorvane_model::RobotSource::Catalog>(&s->kind);
  // A base that is not from the catalog leaves all four values absent.
  if (!cat_src) return {};
  std::optional<double> reach;
  for (const auto& [name, value] : cat_src->meta.specs) {
    // The first "reach_mm" spec wins and is converted to metres, so 850 becomes 0.85.
    if (name == "reach_mm") {
      reach = value / 1000.0;
      break;
    }
  }
  return {cat(cat_src->id, "@", cat_src->revision), cat_src->meta.manufacturer, cat_src->meta.product, reach};
}

IoSummary io_summary(const iomap::IoDerivation& d) {
  IoSummary s;
  for (const iomap::IoPoint& p : d.points) {
    // Cosmetic points are left out of every count, the safety count included.
    if (p.status.kind == iomap::StatusKind::Cosmetic) continue;
    ++s.points;
    ++s.by_kind[std::string(iomap::display_word(p.kind))];
    // A status other than the three listed, such as Constant, counts toward points but not toward
    // bound, unbound or internal, so those three can add up to less than points.
    switch (p.status.kind) {
      case iomap::StatusKind::Bound: ++s.bound; break;
      case iomap::StatusKind::Unbound: ++s.unbound; break;
      case iomap::StatusKind::Internal: ++s.internal; break;
      default: break;
    }
    if (p.safety) ++s.safety;
  }
  for (const iomap::IoNode& n : d.map.nodes) {
    // A node's bound count is the number of bindings that name it, found by scanning all bindings
    // for each node.
    const auto bound = static_cast<std::uint64_t>(std::count_if(
        d.map.bindings.begin(), d.map.bindings.end(), [&](const iomap::IoBinding& b) { return b.node == n.name; }));
    s.nodes.push_back(NodeUsage{n.name, std::string(node_kind_word(n.kind)), bound, n.channels.size()});
  }
  for (const iomap::IoFinding& f : d.findings)
    s.findings.push_back(FindingRow{std::string(iomap::word(f.severity)), std::string(iomap::word(f.code)), f.message});
  s.sequences = d.sequences;
  return s;
}

// The first row of the bill that lists `name`.
const part::BomRow* row_naming(const part::Bom& bom, std::string_view name) {
  for (const part::BomRow& row : bom.rows)
    if (std::find(row.names.begin(), row.names.end(), name) != row.names.end()) return &row;
  return nullptr;
}

std::optional<ControllerSummary> controller_summary(const Scene& scene, std::string_view robot, const part::Bom& bom) {
  for (const iomap::IoNode& n : scene.io_map.nodes) {
    const auto* rc = std::get_if<iomap::IoNodeKind::RobotController>(&n.kind);
    if (!rc || std::find(rc->robots.begin(), rc->robots.end(), robot) == rc->robots.end()) continue;
    const part::BomRow* row = row_naming(bom, n.name);
    // A model on the node's BOM row takes precedence over the node's own model, and the place
    // always comes from the node.
    return ControllerSummary{n.name, row && row->model ? row->model : n.model, n.place};
  }
  // When no controller node lists the robot, a BOM row named "<robot>/controller" is used instead,
  // with no place.
  const std::string c = std::string(robot) + "/controller";
  if (const part::BomRow* row = row_naming(bom, c)) return ControllerSummary{c, row->model, std::nullopt};
  return std::nullopt;
}

BomSummary bom_summary(const part::Bom& bom) {
  BomSummary s;
  s.rows = bom.rows.size();
  s.unidentified = bom.unidentified().size();
  for (const part::BomRow& row : bom.rows) {
    // A category's sum saturates as a merged quantity does.
    std::uint32_t& q = s.by_category[row.category];
    const std::uint64_t sum = std::uint64_t{q} + row.qty;
    // For example, 4294967290 plus a row of 10 is capped at 4294967295.
    q = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
  }
  s.totals = bom.totals();
  return s;
}

std::vector<MachineSummary> machine_summaries(const Scene& scene) {
  std::vector<MachineSummary> out;
  for (const part::PartEntry& p : scene.parts) {
    const std::string category = p.part.category.value_or("");
    // A missing category reads as "" and is skipped. The prefix test also leaves out
    // "machine_tool.doorway" and other categories that begin with "machine_tool.door".
    if (!category.starts_with("machine_tool.") || category.starts_with("machine_tool.door")) continue;
    MachineSummary m;
    m.name = p.target;
    m.category = category;
    m.manufacturer = p.part.manufacturer;
    m.model = p.part.model;
    if (p.part.catalog) m.catalog = p.part.catalog->id;
    const std::string prefix = m.name + "/";
    for (const part::PartEntry& q : scene.parts) {
      // The door is the first part under "<machine>/" whose category begins with
      // "machine_tool.door".
      if (!q.target.starts_with(prefix) || !q.part.category || !q.part.category->starts_with("machine_tool.door"))
        continue;
      DoorSummary door;
      door.name = q.target;
      const auto dev = std::find_if(scene.devices.begin(), scene.devices.end(),
                                    [&](const seq::Device& d) { return d.name == door.name; });
      // A device whose name is exactly the door's marks the door as driven.
      door.driven = dev != scene.devices.end();
      if (door.driven) {
        // Only a linear axis supplies a speed and stop lanes, named "<door>/<stop>" in the order
        // of the stops.
        if (const auto* axis = std::get_if<seq::DeviceKind::LinearAxis>(&dev->kind.value)) {
          door.speed = axis->speed;
          for (const auto& [stop, _] : axis->stops) door.lanes.push_back(cat(door.name, "/", stop));
        }
      }
      // When there are no stop lanes, sensors under "<door>/" are listed instead.
      if (door.lanes.empty()) {
        for (const seq::Sensor& s : scene.sensors) {
          if (s.name.starts_with(door.name + "/")) door.lanes.push_back(s.name);
        }
      }
      if (const auto it = q.part.attributes.find("drive"); it != q.part.attributes.end()) {
        if (const auto* t = std::get_if<std::string>(&it->second)) {
          door.drive = *t;
        } else {
          // A numeric drive is printed in short form, so 2.0 becomes "2".
          door.drive = num(std::get<double>(it->second));
        }
      }
      if (const auto it = q.part.attributes.find("stroke_mm"); it != q.part.attributes.end()) {
        if (const auto* v = std::get_if<double>(&it->second)) {
          door.stroke_mm = *v;
        } else {
          // A text stroke is parsed, and text that does not parse leaves the stroke absent.
          door.stroke_mm = parse_double(std::get<std::string>(it->second));
        }
      }
      m.door = std::move(door);
      break;
    }
    for (const seq::Sensor& s : scene.sensors) {
      // Buttons are the sensors under "<machine>/panel/".
      if (s.name.starts_with(prefix + "panel/")) m.buttons.push_back(s.name);
    }
    for (const iomap::IoNode& n : scene.io_map.nodes) {
      // The controller is the first I/O node under the machine that has programs, and nodes
      // without programs are passed over.
      if (n.name.starts_with(prefix) && !n.programs.empty()) {
        m.controller = n.name;
        m.programs = n.programs;
        break;
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

CellReport cell_report(const Scene& scene, ReportInputs inputs) {
  CellReport r;
  // 1. The bill of materials, once for the robots and the summary.
  const part::Bom bom = scene.bom();
  // 2. Robots.
  for (const SceneRobot& robot : scene.robots) {
    RobotSummary s;
    s.name = robot.name;
    // DOF is the number of actuated joints of the model.
    s.dof = robot.model->actuated.size();
    const Eigen::Vector3d& p = robot.base_pose.translation;
    s.base = {p.x(), p.y(), p.z()};
    std::tie(s.catalog, s.manufacturer, s.model, s.reach) = catalog_identity(robot.model->source);
    s.controller = controller_summary(scene, robot.name, bom);
    r.robots.push_back(std::move(s));
  }
  // 3. Cycles.
  for (CycleInput& in : inputs.cycles) r.cycles.push_back(cycle_summary(scene, in));
  // 4. I/O.
  auto derived = iomap::derive(scene, inputs.sequences);
  // A failed derivation never stops the report, because only its message is kept.
  if (derived) {
    r.io = io_summary(*derived);
  } else {
    r.io_error = derived.error().message();
  }
  // 6. Footprint; 7. title; 8. machines.
  r.footprint = footprint_of(scene, inputs.ground_z);
  // A title the caller supplies is kept even when it is empty. Otherwise the title is "<first
  // robot> cell", or "cell" when there are no robots.
  if (inputs.title) {
    r.title = std::move(*inputs.title);
  } else {
    r.title = scene.robots.empty() ? std::string("cell") : cat(scene.robots.front().name, " cell");
  }
  r.machines = machine_summaries(scene);
  // 5. The bill of materials in short.
  r.bom = bom_summary(bom);
  r.scenarios = std::move(inputs.scenarios);
  r.sections = std::move(inputs.sections);
  r.deliverables = std::move(inputs.deliverables);
  return r;
}

}  // namespace zorvane_scene::report
