#include "_core/paint_results.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "_core/args.hpp"
#include "_core/convert.hpp"
#include "_core/errors.hpp"
#include "_core/model_rules.hpp"
#include "_core/registry.hpp"
#include "_core/timeline.hpp"
#include "zorvane_base/json/record.hpp"
#include "zorvane_base/shown.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/coat/coat_json.hpp"
#include "zorvane_scene/coat/paint/surface.hpp"
#include "zorvane_scene/coat/paint/trigger.hpp"
#include "zorvane_session/presentation.hpp"

namespace _core {

namespace coat = zorvane_scene::coat;
using zorvane_base::cat;
using zorvane_base::fmt_fixed;

nb::object paint_report_object(coat::PaintReport report) {
  return nb::cast(PaintReport{std::move(report)}, nb::rv_policy::move);
}

coat::Applicator applicator_from_py(nb::handle value) {
  std::string text;
  if (PyUnicode_Check(value.ptr())) {
    text = to_text(value.ptr());
  } else {
    const nb::object dumped = nb::module_::import_("json").attr("dumps")(value);
    if (!PyUnicode_Check(dumped.ptr())) raise_type("json.dumps did not return a str");
    text = to_text(dumped.ptr());
  }
  auto applicator = zorvane_base::json::from_text<coat::Applicator>(text);
  if (!applicator) raise_value(cat("invalid applicator: ", applicator.error().message()));
  return std::move(*applicator);
}

namespace paint_results_file {
namespace {

nb::object point3(const Eigen::Vector3d& p) {
  return nb::make_tuple(nb::float_(p.x()), nb::float_(p.y()), nb::float_(p.z()));
}
nb::object opt_index(const std::optional<std::size_t>& i) { return i ? nb::object(nb::int_(*i)) : nb::none(); }
nb::object opt_float(const std::optional<double>& v) { return v ? nb::object(nb::float_(*v)) : nb::none(); }

// ---- limits -------------------------------------------------------------------------

// A `tuple` of two numbers, or None.
std::optional<std::pair<double, double>> opt_pair(const Args& a, std::string_view name) {
  if (!a.given(name)) return std::nullopt;
  const auto v = a.convert(name, [](nb::handle h) {
    std::array<double, 2> out{};
    to_tuple_numbers(h.ptr(), out);
    return out;
  });
  return std::pair(v[0], v[1]);
}

// The teaching rules, refused in order: the band, the incidence, the range.
coat::PaintLimits paint_limits(const std::optional<std::pair<double, double>>& band, double max_incidence,
                               const std::optional<double>& max_range) {
  if (band) {
    const auto [low, high] = *band;
    // Written so that a NaN fails.
    if (!(std::isfinite(low) && std::isfinite(high) && low >= 0 && low < high))
      raise_value(cat("standoff must be (low, high) with 0 <= low < high, got (", low, ", ", high, ")"));
  }
  if (!(max_incidence > 0 && std::isfinite(max_incidence)))
    raise_value(cat("max_incidence must be a positive angle in radians, got ", max_incidence));
  const double range = max_range ? *max_range : band ? 2 * band->second : 1.0;
  if (!(range > 0 && std::isfinite(range))) raise_value(cat("max_range must be positive, got ", range));
  return coat::PaintLimits{band, max_incidence, range};
}

// ---- PaintReport --------------------------------------------------------------------

using coat::PaintIssueKind;

nb::object get_ok(const PaintReport& r) { return nb::bool_(r.report.ok()); }
bool report_truth(const PaintReport& r) { return r.report.ok(); }
nb::object get_total(const PaintReport& r) { return nb::int_(r.report.total_samples()); }
nb::object get_hits(const PaintReport& r) { return nb::int_(r.report.hits); }
nb::object get_in_band(const PaintReport& r) { return nb::float_(r.report.in_band_ratio); }
nb::object get_on_target(const PaintReport& r) { return nb::float_(r.report.on_target_ratio); }
nb::object get_standoff_min(const PaintReport& r) { return nb::float_(r.report.standoff_min); }
nb::object get_standoff_max(const PaintReport& r) { return nb::float_(r.report.standoff_max); }
nb::object get_standoff_mean(const PaintReport& r) { return nb::float_(r.report.standoff_mean); }
nb::object get_incidence_max(const PaintReport& r) { return nb::float_(r.report.incidence_max); }

nb::object get_issues(const PaintReport& r) {
  nb::list out;
  for (const coat::PaintIssue& i : r.report.issues) {
    nb::dict d;
    d["sample"] = nb::int_(i.sample);
    d["at"] = nb::float_(i.at);
    d["move"] = opt_index(i.move);
    d["kind"] = text_to_py(coat::paint_issue_word(i.kind));
    d["position"] = point3(i.position);
    d["value"] = nb::float_(i.value);
    out.append(d);
  }
  return out;
}

nb::object get_probes(const PaintReport& r) {
  nb::list out;
  for (const coat::PaintProbe& p : r.report.probes) {
    nb::dict d;
    d["at"] = nb::float_(p.at);
    d["move"] = opt_index(p.move);
    d["position"] = point3(p.position);
    d["standoff"] = opt_float(p.standoff);
    d["incidence"] = opt_float(p.incidence);
    out.append(d);
  }
  return out;
}

constexpr Callable kSpans{"PaintReport.spans", "(kind)",
                          "The runs of consecutive samples flagged with `kind` (\"no_target\",\n"
                          "\"too_far\", \"too_close\" or \"oblique\"), as `(start at, end at)`."};
nb::object spans(const PaintReport& r, Args& a) {
  const std::string kind = a.text("kind");
  std::optional<PaintIssueKind> wanted;
  for (const PaintIssueKind k :
       {PaintIssueKind::NoTarget, PaintIssueKind::TooFar, PaintIssueKind::TooClose, PaintIssueKind::Oblique})
    if (coat::paint_issue_word(k) == kind) wanted = k;
  if (!wanted)
    raise_value(cat("kind must be one of no_target/too_far/too_close/oblique, got ", zorvane_base::debug_shown(kind)));
  std::vector<std::pair<double, double>> runs;
  std::optional<std::size_t> previous;
  for (const coat::PaintIssue& i : r.report.issues) {
    if (i.kind != *wanted) continue;
    if (previous && i.sample == *previous + 1) {
      runs.back().second = i.at;
    } else {
      runs.emplace_back(i.at, i.at);
    }
    previous = i.sample;
  }
  nb::list out;
  for (const auto& [start, end] : runs) out.append(nb::make_tuple(nb::float_(start), nb::float_(end)));
  return out;
}

std::string report_repr(const PaintReport& pr) {
  const coat::PaintReport& r = pr.report;
  std::size_t off = 0, far = 0, close = 0, oblique = 0, flagged = 0;
  std::optional<std::size_t> last_flagged;
  for (const coat::PaintIssue& i : r.issues) {
    switch (i.kind) {
      case PaintIssueKind::NoTarget: ++off; continue;
      case PaintIssueKind::TooFar: ++far; break;
      case PaintIssueKind::TooClose: ++close; break;
      case PaintIssueKind::Oblique: ++oblique; break;
    }
    if (last_flagged != i.sample) ++flagged;
    last_flagged = i.sample;
  }
  const std::string tail =
      off > 0 ? cat(", ", off, " of ", r.total_samples(), " off target") : cat(", ", r.total_samples(), " samples");
  if (r.hits == 0) return cat("PaintReport(never met the target in ", r.total_samples(), " samples)");
  const std::string band = cat(fmt_fixed(r.standoff_min * 1000, 0), "-", fmt_fixed(r.standoff_max * 1000, 0), " mm");
  if (far + close + oblique == 0)
    return cat("PaintReport(ok", tail, ": standoff ", band, ", incidence <= ",
               fmt_fixed(r.incidence_max * 57.29577951308232, 0), " deg)");
  return cat("PaintReport(", flagged, " of ", r.hits, " on-target samples flagged: ", far, " too far, ", close,
             " too close, ", oblique, " oblique", tail, "; standoff ", band, ")");
}

// ---- scene methods ------------------------------------------------------------------

constexpr Callable kDefineApplicator{
    "Scene.define_applicator", "(name, applicator)",
    "Declares a spray applicator under `name`: its reference standoff,\n"
    "footprint pattern, flow, transfer efficiency and range (a JSON text, or\n"
    "a value `json.dumps` writes as one). One of that name is replaced in\n"
    "place."};
nb::object define_applicator(Scene& self, Args& a) {
  const std::string name = a.text("name");
  coat::Applicator applicator = applicator_from_py(a.object("applicator"));
  auto done = self.hub->with_scene(
      [&](zorvane_scene::Scene& scene) { return scene.define_applicator(name, std::move(applicator)); });
  if (!done) raise_value(done.error().message());
  return nb::none();
}

constexpr Callable kDefineBrush{
    "Scene.define_brush", "(name, applicator, flow=1.0, lead=0.0, lag=0.0)",
    "Declares a brush: the process setting feed moves name, spraying with the\n"
    "declared `applicator` at `flow` times its flow, the trigger opening\n"
    "`lead` seconds before each stroke and closing `lag` seconds after."};
nb::object define_brush(Scene& self, Args& a) {
  coat::Brush brush{a.text("name"), a.text("applicator"), a.number("flow", 1.0), a.number("lead", 0.0),
                    a.number("lag", 0.0)};
  auto done =
      self.hub->with_scene([&](zorvane_scene::Scene& scene) { return scene.define_brush(std::move(brush)); });
  if (!done) raise_value(done.error().message());
  return nb::none();
}

constexpr Callable kBrush{"Scene.brush", "(name)",
                          "The named brush as a dict: applicator, flow, lead, lag."};
nb::object brush(Scene& self, Args& a) {
  const std::string name = a.text("name");
  const auto found = self.hub->with_scene([&](const zorvane_scene::Scene& scene) -> std::optional<coat::Brush> {
    for (const coat::Brush& b : scene.brushes)
      if (b.name == name) return b;
    return std::nullopt;
  });
  if (!found) raise_value(cat("unknown brush `", name, "`"));
  nb::dict d;
  d["applicator"] = text_to_py(found->applicator);
  d["flow"] = nb::float_(found->flow);
  d["lead"] = nb::float_(found->lead);
  d["lag"] = nb::float_(found->lag);
  return d;
}

constexpr Callable kRemoveApplicator{"Scene.remove_applicator", "(name)",
                                     "Removes the named applicator; brushes that name it stay."};
nb::object remove_applicator(Scene& self, Args& a) {
  const std::string name = a.text("name");
  if (!self.hub->with_scene([&](zorvane_scene::Scene& scene) { return scene.remove_applicator(name); }))
    raise_value(cat("unknown applicator `", name, "`"));
  return nb::none();
}

constexpr Callable kRemoveBrush{"Scene.remove_brush", "(name)", "Removes the named brush."};
nb::object remove_brush(Scene& self, Args& a) {
  const std::string name = a.text("name");
  if (!self.hub->with_scene([&](zorvane_scene::Scene& scene) { return scene.remove_brush(name); }))
    raise_value(cat("unknown brush `", name, "`"));
  return nb::none();
}

nb::object get_applicator_names(const Scene& s) {
  return text_list(s.hub->with_scene([](const zorvane_scene::Scene& scene) {
    std::vector<std::string> out;
    for (const auto& entry : scene.applicators) out.push_back(entry.first);
    return out;
  }));
}

nb::object get_brush_names(const Scene& s) {
  return text_list(s.hub->with_scene([](const zorvane_scene::Scene& scene) {
    std::vector<std::string> out;
    for (const coat::Brush& b : scene.brushes) out.push_back(b.name);
    return out;
  }));
}

constexpr Callable kCheckPaint{
    "Scene.check_paint",
    "(name, target, standoff=None, max_incidence=0.7853981633974483, max_range=None, step_pos=0.005, "
    "step_rot=0.05)",
    "Checks the named toolpath as a spray program against the obstacle\n"
    "`target` before anything is baked: every feed sample (resampled every\n"
    "`step_pos` m / `step_rot` rad) looks along its spray axis for the target\n"
    "and its standoff and incidence are held to the `standoff` band (low,\n"
    "high) and `max_incidence` (rad). Each finding is left as a mark on the\n"
    "toolpath for the studio, replacing the marks of an earlier check."};
nb::object check_paint(Scene& self, Args& a) {
  const std::string name = a.text("name");
  const std::string target = a.text("target");
  const auto band = opt_pair(a, "standoff");
  const double max_incidence = a.number("max_incidence", std::numbers::pi / 4);
  const auto max_range = a.opt_number("max_range");
  zorvane_scene::toolpath::ToolpathOptions options;
  options.step_pos = a.number("step_pos", 0.005);
  options.step_rot = a.number("step_rot", 0.05);
  options.jump_threshold = 0.5;
  options.axis_tolerance = 0.0;
  const coat::PaintLimits limits = paint_limits(band, max_incidence, max_range);
  // Checked on a copy taken in one short hold of the lock.
  const zorvane_scene::Scene copy = self.hub->snapshot();
  auto report = coat::check_scene_paint(copy, name, target, limits, options);
  if (!report) raise_value(report.error().message());
  std::vector<zorvane_scene::PathMark> marks;
  marks.reserve(report->issues.size());
  for (const coat::PaintIssue& i : report->issues)
    marks.push_back({{i.position.x(), i.position.y(), i.position.z()}, std::string(coat::paint_issue_word(i.kind))});
  // Marks belong to the path checked: a toolpath redefined meanwhile keeps
  // none of them.
  if (auto stored = zorvane_session::store_check_marks(*self.hub, *copy.toolpath(name), std::move(marks)); !stored)
    raise_value(std::move(stored.error()));
  return paint_report_object(std::move(*report));
}

// ---- timeline methods ---------------------------------------------------------------

constexpr Callable kPaintReport{
    "SequenceTimeline.paint_report",
    "(target, robot=None, tcp_link=None, gate=None, standoff=None, max_incidence=..., max_range=None, dt=0.01)",
    "Checks, every `dt` seconds while the gun sprayed (the `gate` lane high,\n"
    "or no gate, and inside a feed stroke of the toolpath the robot ran), the\n"
    "standoff and incidence the robot's TCP actually held against `target`\n"
    "(its -z axis cast at the obstacle); `max_incidence` defaults to pi/4."};
nb::object paint_report(const SequenceTimeline& s, Args& a) {
  const std::string target = a.text("target");
  const auto robot = a.opt_text("robot");
  const auto tcp = a.opt_text("tcp_link");
  const auto gate = a.opt_text("gate");
  const auto band = opt_pair(a, "standoff");
  const double max_incidence = a.number("max_incidence", std::numbers::pi / 4);
  const auto max_range = a.opt_number("max_range");
  const double dt = a.number("dt", 0.01);
  const auto [index, track] = SequenceTimeline::track_for(s.timeline.robots, robot);
  (void)track;
  if (index >= s.scene.robots.size()) raise_value(cat("the timeline's robot ", index, " is not in its scene"));
  const zorvane_model::RobotModel& model = *s.scene.robots[index].model;
  const zorvane_model::LinkIndex link = tcp ? resolve_link(model, *tcp) : model.default_tcp_link();
  const coat::PaintLimits limits = paint_limits(band, max_incidence, max_range);
  auto report = coat::timeline_paint_report(s.scene, s.timeline, target, index, link, gate, dt, limits);
  if (!report) raise_value(report.error().message());
  return paint_report_object(std::move(*report));
}

// ---- test hooks ---------------------------------------------------------------------

// The patches of a primitive (`dims`: box sizes, cylinder radius and
// length, sphere radius) or of a mesh file (`dims`: its scale), as plain
// lists for the oracles of the tests.
nb::dict hook_patches(const std::string& kind, const std::vector<double>& dims, double patch_size,
                      const std::string& path) {
  const auto dim = [&](std::size_t i) { return i < dims.size() ? dims[i] : 1.0; };
  zorvane_model::Geometry geometry;
  if (kind == "box") {
    geometry = zorvane_model::Box{Eigen::Vector3d(dim(0), dim(1), dim(2))};
  } else if (kind == "cylinder") {
    geometry = zorvane_model::Cylinder{dim(0), dim(1)};
  } else if (kind == "sphere") {
    geometry = zorvane_model::Sphere{dim(0)};
  } else {
    geometry = zorvane_model::Mesh{path, Eigen::Vector3d(dim(0), dim(1), dim(2))};
  }
  auto patches = coat::build_patches("target", geometry, patch_size);
  if (!patches) raise_value(patches.error().message());
  nb::list vertices, triangles, normals, areas;
  for (const auto& v : patches->vertices) vertices.append(point3(v));
  for (const auto& t : patches->triangles) triangles.append(nb::make_tuple(t[0], t[1], t[2]));
  for (const auto& n : patches->normals) normals.append(point3(n));
  for (const double a : patches->areas) areas.append(nb::float_(a));
  nb::dict out;
  out["vertices"] = vertices;
  out["triangles"] = triangles;
  out["normals"] = normals;
  out["areas"] = areas;
  return out;
}

// An applicator made ready: its footprint radius and integral, and the
// quadrature points.
nb::dict hook_prepare(nb::handle applicator) {
  auto prepared = coat::prepare(applicator_from_py(applicator));
  if (!prepared) raise_value(prepared.error().message());
  nb::list points;
  for (const auto& p : prepared->points) points.append(nb::make_tuple(p[0], p[1], p[2]));
  nb::dict out;
  out["radius"] = nb::float_(prepared->radius);
  out["integral"] = nb::float_(prepared->landed_flow / prepared->density);
  out["points"] = points;
  return out;
}

}  // namespace
}  // namespace paint_results_file

void register_paint_report(nb::module_& m) {
  using namespace paint_results_file;
  ClassDef<PaintReport>(m, "PaintReport",
                        "A spray program's diagnosis against its teaching rules: one probe per\n"
                        "spraying sample, the samples that broke a rule, and the standoff and\n"
                        "incidence figures. True when the program met the target and, wherever\n"
                        "it did, kept every rule (running off the part does not fail it).")
      .property<get_ok>("ok", "True when the target was met and every issue is no_target.")
      .property<get_total>("total_samples", "Probes taken (spraying samples only).")
      .property<get_hits>("hits", "Probes whose spray axis met the target.")
      .property<get_in_band>("in_band_ratio", "Of the hits, the fraction inside every rule.")
      .property<get_on_target>("on_target_ratio", "Fraction of all probes that met the target.")
      .property<get_standoff_min>("standoff_min", "Least standoff over the hits (m; 0.0 without any).")
      .property<get_standoff_max>("standoff_max", "Greatest standoff over the hits (m; 0.0 without any).")
      .property<get_standoff_mean>("standoff_mean", "Mean standoff over the hits (m; 0.0 without any).")
      .property<get_incidence_max>("incidence_max", "Steepest incidence over the hits (rad).")
      .property<get_issues>("issues",
                            "One dict per broken rule: sample, at, move, kind (\"no_target\",\n"
                            "\"too_far\", \"too_close\" or \"oblique\"), position (the world gun tip),\n"
                            "value (the standoff in m or incidence in rad; the range for no_target).")
      .property<get_probes>("probes",
                            "One dict per probe: at (m along the path, or timeline seconds), move,\n"
                            "position, standoff and incidence (None where the target was missed).")
      .method<kSpans, spans>()
      .truth<report_truth>()
      .repr<report_repr>()
      .finish();
}

void register_coat_hooks(nb::module_& m) {
  using namespace paint_results_file;
  // One private submodule, so the module's own attributes stay its public
  // ones: the target surface and footprint checked against trimesh and
  // scipy by the tests.
  nb::module_ c = m.def_submodule("_coat", "");
  c.def("patches", &hook_patches, nb::arg("kind"), nb::arg("dims"), nb::arg("patch_size"), nb::arg("path") = "");
  c.def("prepare", &hook_prepare, nb::arg("applicator"));
  c.def("shape", [](nb::handle applicator, double u, double w) {
    return applicator_from_py(applicator).pattern.shape(u, w);
  });
}

void add_scene_paint_methods(SceneClass& c) {
  using namespace paint_results_file;
  c.method<kDefineApplicator, define_applicator>()
      .method<kDefineBrush, define_brush>()
      .method<kBrush, brush>()
      .method<kRemoveApplicator, remove_applicator>()
      .method<kRemoveBrush, remove_brush>()
      .property<get_applicator_names>("applicator_names", "The applicators' names, in declaration order.")
      .property<get_brush_names>("brush_names", "The brushes' names, in declaration order.")
      .method<kCheckPaint, check_paint>();
}

void add_timeline_paint_methods(ClassDef<SequenceTimeline>& c) {
  using namespace paint_results_file;
  c.method<kPaintReport, paint_report>();
}

}  // namespace _core
