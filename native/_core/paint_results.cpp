/*
 * Exposes the spray-painting checks and the paint-film simulation to Python through nanobind. Each
 * entry point reads its Python arguments through `Args`, checks them here (`paint_limits`,
 * `check_spec`, `film_style`) and passes them to a `coat::` function. That function runs either on
 * the scene behind the hub or on a baked `SequenceTimeline` and its scene. Results come back
 * wrapped as `PaintReport` or `FilmCoat` objects, whose getters turn the core fields into fresh
 * Python values on each access. Scene edits go through `hub->with_scene`, and `check_paint` works
 * on a snapshot before storing its marks. The `register_*` and `add_*` functions at the end attach
 * everything to the classes, with the test hooks kept in a private `_coat` submodule.
 */
#include "_core/paint_results.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/stl/array.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "_core/args.hpp"
#include "_core/convert.hpp"
#include "_core/errors.hpp"
#include "_core/model_rules.hpp"
#include "_core/registry.hpp"
#include "_core/staged_display.hpp"
#include "_core/timeline.hpp"
#include "zorvane_base/file.hpp"
#include "zorvane_base/interrupt.hpp"
#include "zorvane_base/json/record.hpp"
#include "zorvane_base/shown.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_base/utf8.hpp"
#include "zorvane_mesh/obj.hpp"
#include "zorvane_scene/coat/paint/surface.hpp"
#include "zorvane_scene/coat/paint/trigger.hpp"
#include "zorvane_scene/records/coat/coat_json.hpp"
#include "zorvane_session/presentation.hpp"

namespace _core {

namespace coat = zorvane_scene::coat;
using zorvane_base::cat;
using zorvane_base::fmt_fixed;

// The core report is moved into the Python-facing holder and then, with the move policy, into the
// new Python object, so its probe and issue vectors are handed over rather than duplicated.
nb::object paint_report_object(coat::PaintReport report) {
  return nb::cast(PaintReport{std::move(report)}, nb::rv_policy::move);
}

// Both input forms end up parsed by the same `from_text<Applicator>` reader: a Python str is taken
// as JSON text as it stands, and any other value (a dict, say) is first serialised by Python's own
// `json.dumps`. A parse failure is raised with the reader's message prefixed by "invalid
// applicator: ".
coat::Applicator applicator_from_py(nb::handle value) {
  std::string text;
  if (PyUnicode_Check(value.ptr())) {
    text = to_text(value.ptr());
  } else {
    const nb::object dumped = nb::module_::import_("json").attr("dumps")(value);
    // `to_text` is only fed a str; anything else coming back from `dumps` is refused as a type
    // error instead of being converted.
    if (!PyUnicode_Check(dumped.ptr())) raise_type("json.dumps did not return a str");
    text = to_text(dumped.ptr());
  }
  auto applicator = zorvane_base::json::from_text<coat::Applicator>(text);
  if (!applicator) raise_value(cat("invalid applicator: ", applicator.error().message()));
  return std::move(*applicator);
}

namespace paint_results_file {
namespace {

// Every position and normal leaves this file as a plain tuple of three Python floats.
nb::object point3(const Eigen::Vector3d& p) {
  return nb::make_tuple(nb::float_(p.x()), nb::float_(p.y()), nb::float_(p.z()));
}
// Empty optionals become None, so an absent move index, standoff, incidence or ratio reads as None
// in Python.
nb::object opt_index(const std::optional<std::size_t>& i) { return i ? nb::object(nb::int_(*i)) : nb::none(); }
nb::object opt_float(const std::optional<double>& v) { return v ? nb::object(nb::float_(*v)) : nb::none(); }

// ---- limits -------------------------------------------------------------------------

// A `tuple` of two numbers, or None.
std::optional<std::pair<double, double>> opt_pair(const Args& a, std::string_view name) {
  // When the argument was not given, the pair stays empty, which `paint_limits` reads as no
  // standoff rule and `check_spec` as no film band.
  if (!a.given(name)) return std::nullopt;
  // The value is read as exactly two numbers in order, so `(0.15, 0.25)` becomes low 0.15 and high
  // 0.25.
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
  // The band is only checked when present; low may be 0 but must stay strictly below high, so
  // `(0.2, 0.2)` is refused.
  if (band) {
    const auto [low, high] = *band;
    // Written so that a NaN fails.
    if (!(std::isfinite(low) && std::isfinite(high) && low >= 0 && low < high))
      raise_value(cat("standoff must be (low, high) with 0 <= low < high, got (", low, ", ", high, ")"));
  }
  // This is written in the negated form as well, so a NaN angle fails the test instead of slipping
  // through.
  if (!(max_incidence > 0 && std::isfinite(max_incidence)))
    raise_value(cat("max_incidence must be a positive angle in radians, got ", max_incidence));
  // An explicit `max_range` wins; otherwise the range is twice the band's high end, and with
  // neither it is 1.0. For example, band `(0.15, 0.25)` with no `max_range` gives 0.5. Since high
  // > low >= 0, a derived range from a valid band is always positive.
  const double range = max_range ? *max_range : band ? 2 * band->second : 1.0;
  if (!(range > 0 && std::isfinite(range))) raise_value(cat("max_range must be positive, got ", range));
  // The band is passed on as given, possibly empty, together with the checked incidence and range.
  return coat::PaintLimits{band, max_incidence, range};
}

// ---- PaintReport --------------------------------------------------------------------

using coat::PaintIssueKind;

// The same `ok()` backs both the `ok` property and the object's truth value, so `if report:`
// agrees with `report.ok`.
nb::object get_ok(const PaintReport& r) { return nb::bool_(r.report.ok()); }
bool report_truth(const PaintReport& r) { return r.report.ok(); }
// `total_samples` comes from a method on the core report, not from a stored field.
nb::object get_total(const PaintReport& r) { return nb::int_(r.report.total_samples()); }
nb::object get_hits(const PaintReport& r) { return nb::int_(r.report.hits); }
nb::object get_in_band(const PaintReport& r) { return nb::float_(r.report.in_band_ratio); }
nb::object get_on_target(const PaintReport& r) { return nb::float_(r.report.on_target_ratio); }
nb::object get_standoff_min(const PaintReport& r) { return nb::float_(r.report.standoff_min); }
nb::object get_standoff_max(const PaintReport& r) { return nb::float_(r.report.standoff_max); }
nb::object get_standoff_mean(const PaintReport& r) { return nb::float_(r.report.standoff_mean); }
nb::object get_incidence_max(const PaintReport& r) { return nb::float_(r.report.incidence_max); }

// A new list of dicts is built on every access, so editing it in Python leaves the report
// untouched. `kind` uses the same words that `spans` accepts.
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

// Probes are converted in their stored order; `standoff` and `incidence` are None for probes whose
// axis missed the target.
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
// The kind word is matched against the four kinds' own words, so only those exact words are
// accepted. Runs are then built from the issues of that kind alone. An issue extends the current
// run only when its sample is exactly one past the previous matching issue's sample. Samples 4, 5,
// 6, 9 at 0.02, 0.025, 0.03 and 0.045 give `[(0.02, 0.03), (0.045, 0.045)]`.
nb::object spans(const PaintReport& r, Args& a) {
  const std::string kind = a.text("kind");
  std::optional<PaintIssueKind> wanted;
  // Each listed kind is compared in turn; the words are distinct, so at most one of them matches.
  for (const PaintIssueKind k :
       {PaintIssueKind::NoTarget, PaintIssueKind::TooFar, PaintIssueKind::TooClose, PaintIssueKind::Oblique})
    if (coat::paint_issue_word(k) == kind) wanted = k;
  if (!wanted)
    raise_value(cat("kind must be one of no_target/too_far/too_close/oblique, got ", zorvane_base::debug_shown(kind)));
  std::vector<std::pair<double, double>> runs;
  std::optional<std::size_t> previous;
  for (const coat::PaintIssue& i : r.report.issues) {
    // Issues of other kinds are skipped before `previous` is updated, so they neither break nor
    // extend a run of the wanted kind.
    if (i.kind != *wanted) continue;
    if (previous && i.sample == *previous + 1) {
      runs.back().second = i.at;
    } else {
      // A run of a single sample starts and ends at the same `at`.
      runs.emplace_back(i.at, i.at);
    }
    previous = i.sample;
  }
  nb::list out;
  for (const auto& [start, end] : runs) out.append(nb::make_tuple(nb::float_(start), nb::float_(end)));
  return out;
}

// The four kinds are counted apart in a single pass. `no_target` issues skip the `flagged`
// bookkeeping through `continue`, so `flagged` counts on-target samples that broke a rule. A
// sample flagged twice in adjacent issues (too far and oblique, say) counts once, because
// `last_flagged` still holds its index.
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
    // The first time round, `last_flagged` is empty and compares unequal to any index, so the
    // first rule issue always counts.
    if (last_flagged != i.sample) ++flagged;
    last_flagged = i.sample;
  }
  // The tail names the off-target count when there is one ("12 of 400 off target"); otherwise it
  // names the sample total ("400 samples").
  const std::string tail =
      off > 0 ? cat(", ", off, " of ", r.total_samples(), " off target") : cat(", ", r.total_samples(), " samples");
  // With no hits, the standoff figures hold nothing to report, so only the sample count is shown.
  if (r.hits == 0) return cat("PaintReport(never met the target in ", r.total_samples(), " samples)");
  // Standoffs are shown in whole millimetres: a min of 0.1504 m and a max of 0.2496 m print as
  // "150-250 mm".
  const std::string band = cat(fmt_fixed(r.standoff_min * 1000, 0), "-", fmt_fixed(r.standoff_max * 1000, 0), " mm");
  // With no rule broken, the worst incidence is shown in degrees (radians times 180/pi), so 0.61
  // rad prints as "35 deg".
  if (far + close + oblique == 0)
    return cat("PaintReport(ok", tail, ": standoff ", band, ", incidence <= ",
               fmt_fixed(r.incidence_max * 57.29577951308232, 0), " deg)");
  // Otherwise, the report shows how many on-target samples were flagged, broken down per kind. A
  // sample breaking two rules adds to two kind counts but to `flagged` only once.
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
// The applicator is parsed before the scene is taken, so malformed input fails without touching
// the scene. Refusals from `scene.define_applicator` are raised with the scene's own message.
nb::object define_applicator(Scene& self, Args& a) {
  const std::string name = a.record_name("name", "an applicator");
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
// The five fields are read in declaration order with their defaults. Whether `flow`, `lead`, `lag`
// or the named applicator are acceptable is left entirely to `scene.define_brush`, whose error is
// raised as is.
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
// The matching brush is copied out inside `with_scene`, so the dict is built after the scene
// access has returned. With several brushes of one name, the first in the list wins.
nb::object brush(Scene& self, Args& a) {
  const std::string name = a.text("name");
  const auto found = self.hub->with_scene([&](const zorvane_scene::Scene& scene) -> std::optional<coat::Brush> {
    for (const coat::Brush& b : scene.brushes)
      if (b.name == name) return b;
    return std::nullopt;
  });
  // A missing brush is reported by name, not as a None result.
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
// The scene's result is only used as a truth value; false is reported as an unknown name.
nb::object remove_applicator(Scene& self, Args& a) {
  const std::string name = a.text("name");
  if (!self.hub->with_scene([&](zorvane_scene::Scene& scene) { return scene.remove_applicator(name); }))
    raise_value(cat("unknown applicator `", name, "`"));
  return nb::none();
}

constexpr Callable kRemoveBrush{"Scene.remove_brush", "(name)", "Removes the named brush."};
// Works like `remove_applicator`, using the scene's brush list.
nb::object remove_brush(Scene& self, Args& a) {
  const std::string name = a.text("name");
  if (!self.hub->with_scene([&](zorvane_scene::Scene& scene) { return scene.remove_brush(name); }))
    raise_value(cat("unknown brush `", name, "`"));
  return nb::none();
}

// The names are copied inside the scene access and turned into a Python list only after it
// returns.
nb::object get_applicator_names(const Scene& s) {
  return text_list(s.hub->with_scene([](const zorvane_scene::Scene& scene) {
    std::vector<std::string> out;
    // Applicators are stored as name/value pairs, and only the names are taken.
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
// The toolpath resampling is set here: the two steps come from the arguments and two settings are
// fixed. The limits are checked before the snapshot, so a bad band or angle costs no copy of the
// scene. After the check, every issue (`no_target` included) becomes one mark at its world
// position, labelled with its kind word, and the report is returned.
nb::object check_paint(Scene& self, Args& a) {
  const std::string name = a.text("name");
  const std::string target = a.text("target");
  const auto band = opt_pair(a, "standoff");
  const double max_incidence = a.number("max_incidence", std::numbers::pi / 4);
  const auto max_range = a.opt_number("max_range");
  zorvane_scene::toolpath::ToolpathOptions options;
  options.step_pos = a.number("step_pos", 0.005);
  options.step_rot = a.number("step_rot", 0.05);
  // These two settings are not arguments; every paint check runs with them.
  options.jump_threshold = 0.5;
  options.axis_tolerance = 0.0;
  const coat::PaintLimits limits = paint_limits(band, max_incidence, max_range);
  // Checked on a copy taken in one short hold of the lock.
  const zorvane_scene::Scene copy = self.hub->snapshot();
  // A failure from the check (an unknown toolpath or target, for instance) is raised with the
  // core's message, before any marks are stored.
  auto report = coat::check_scene_paint(copy, name, target, limits, options);
  if (!report) raise_value(report.error().message());
  std::vector<zorvane_scene::PathMark> marks;
  // There is exactly one mark per issue, so the reservation is exact.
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
// The robot, the gun link and the limits are resolved in that order, so an unknown `tcp_link` is
// reported before a bad standoff band. The report is computed on the timeline's own scene, not on
// the live hub scene. `gate` is passed on as given; its meaning is left to
// `timeline_paint_report`.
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
  // The index comes from the timeline but is used on its scene's robot list, so it must fall
  // inside that list.
  if (index >= s.scene().robots.size()) raise_value(cat("the timeline's robot ", index, " is not in its scene"));
  const zorvane_model::RobotModel& model = *s.scene().robots[index].model;
  // Without `tcp_link`, the model's default TCP link is the gun.
  const zorvane_model::LinkIndex link = tcp ? resolve_link(model, *tcp) : model.default_tcp_link();
  const coat::PaintLimits limits = paint_limits(band, max_incidence, max_range);
  auto report = coat::timeline_paint_report(s.scene(), s.timeline, target, index, link, gate, dt, limits);
  if (!report) raise_value(report.error().message());
  return paint_report_object(std::move(*report));
}

// ---- FilmCoat -----------------------------------------------------------------------

nb::object get_mean(const FilmCoat& f) { return nb::float_(f.film.mean); }
nb::object get_min(const FilmCoat& f) { return nb::float_(f.film.min); }
nb::object get_max(const FilmCoat& f) { return nb::float_(f.film.max); }
nb::object get_sigma(const FilmCoat& f) { return nb::float_(f.film.sigma); }
nb::object get_in_spec(const FilmCoat& f) { return opt_float(f.film.in_spec_ratio); }
nb::object get_uncoated(const FilmCoat& f) { return nb::float_(f.film.uncoated_area); }
nb::object get_thin(const FilmCoat& f) { return nb::float_(f.film.thin_area); }
nb::object get_thick(const FilmCoat& f) { return nb::float_(f.film.thick_area); }
nb::object get_total_area(const FilmCoat& f) { return nb::float_(f.film.total_area); }
nb::object get_surface_area(const FilmCoat& f) { return nb::float_(f.film.surface_area); }
nb::object get_sprayed(const FilmCoat& f) { return nb::float_(f.film.sprayed_volume); }
nb::object get_deposited(const FilmCoat& f) { return nb::float_(f.film.deposited_volume); }
// Transfer efficiency is deposited over sprayed: 2e-6 m3 deposited out of 5e-6 m3 sprayed gives
// 0.4. When nothing was sprayed, the result is 0.0 instead of a division by zero.
nb::object get_efficiency(const FilmCoat& f) {
  const double sprayed = f.film.sprayed_volume;
  return nb::float_(sprayed > 0 ? f.film.deposited_volume / sprayed : 0.0);
}
nb::object get_lost(const FilmCoat& f) { return nb::float_(f.film.lost_volume); }
nb::object get_gun_on(const FilmCoat& f) { return nb::float_(f.film.gun_on_time); }
nb::object get_too_close(const FilmCoat& f) { return nb::float_(f.film.too_close_time); }
nb::object get_patch_count(const FilmCoat& f) { return nb::int_(f.film.patch_count); }
nb::object get_patch_size(const FilmCoat& f) { return nb::float_(f.film.patch_size); }
// One float per patch, in the same order as the film mesh's triangles.
nb::object get_thickness(const FilmCoat& f) {
  nb::list out;
  for (const double v : f.film.thickness) out.append(nb::float_(v));
  return out;
}
nb::object get_film_pose(const FilmCoat& f) { return pose_to_py(f.film.pose); }

// Python dicts keep insertion order, so the result follows the vector's order; a name that appears
// twice keeps its first position but its last volume.
nb::object volume_dict(const std::vector<std::pair<std::string, double>>& entries) {
  nb::dict d;
  for (const auto& [name, volume] : entries) d[text_to_py(name)] = nb::float_(volume);
  return d;
}

constexpr Callable kOverspray{"FilmCoat.overspray", "()",
                              "Paint that landed on other enabled obstacles, as {name: m3}, in the\n"
                              "scene's order."};
// Scene order is kept by `volume_dict`, which follows the stored vector's order.
nb::object overspray(const FilmCoat& f, Args&) { return volume_dict(f.film.overspray); }

constexpr Callable kSprayedByBrush{"FilmCoat.sprayed_by_brush", "()",
                                   "Paint sent per brush, as {name: m3}; strokes without a brush (or a\n"
                                   "cycle without toolpath) count under \"\"."};
// Strokes without a brush appear under the empty name, which is an ordinary dict key here.
nb::object sprayed_by_brush(const FilmCoat& f, Args&) { return volume_dict(f.film.sprayed_by_brush); }

constexpr Callable kDepositedByBrush{"FilmCoat.deposited_by_brush", "()",
                                     "Paint that landed on the target per brush, as {name: m3}."};
nb::object deposited_by_brush(const FilmCoat& f, Args&) { return volume_dict(f.film.deposited_by_brush); }

constexpr Callable kFilmSaveObj{"FilmCoat.save_obj", "(path)",
                                "Writes the film map as OBJ at `path` (the target's own coordinates;\n"
                                "place it with `pose`) and its colours as the sibling MTL file (the\n"
                                "path with the extension \"mtl\"), one material per film colour."};
nb::object film_save_obj(const FilmCoat& f, Args& a) {
  // The mesh is written as stored, in the target's frame; placing it in the world is left to the
  // caller, using `pose`.
  save_obj_with_mtl(a.path("path"), f.film.mesh);
  return nb::none();
}

// Thicknesses are shown in micrometres and volumes in cubic centimetres, both scaled by 1e6: a
// mean of 4.2e-5 m prints as "42.0 um" and 3.5e-6 m3 as "3.5 cc". The in-spec share appears only
// with a spec, so 0.873 prints as ", 87.3% in spec".
std::string film_repr(const FilmCoat& fc) {
  const coat::FilmCoat& f = fc.film;
  const std::string spec =
      f.in_spec_ratio ? cat(", ", fmt_fixed(*f.in_spec_ratio * 100, 1), "% in spec") : std::string();
  return cat("FilmCoat(", fmt_fixed(f.mean * 1e6, 1), " um mean, ", fmt_fixed(f.min * 1e6, 1), "-",
             fmt_fixed(f.max * 1e6, 1), " um", spec, ", ", fmt_fixed(f.deposited_volume * 1e6, 1), " cc on target, ",
             f.patch_count, " patches)");
}

// ---- the film over a baked cycle ------------------------------------------------------

coat::FilmStyle film_style(const std::string& text) {
  // The three words are matched exactly and case-sensitively; anything else, "Auto" included, is
  // refused.
  if (text == "auto") return coat::FilmStyle::Auto;
  if (text == "amount") return coat::FilmStyle::Amount;
  if (text == "spec") return coat::FilmStyle::Spec;
  raise_value(cat("style must be \"auto\", \"amount\" or \"spec\", got ", zorvane_base::debug_shown(text)));
}

// A film band: both ends finite and low below high.
void check_spec(const std::optional<std::pair<double, double>>& spec) {
  // Unlike the standoff band, a film band may start at or below zero; it only has to be finite and
  // ordered, so `(2e-5, 1e-5)` is refused.
  if (!spec) return;
  const auto [low, high] = *spec;
  if (!(std::isfinite(low) && std::isfinite(high) && low < high))
    raise_value(cat("spec must be (low, high) with low < high, got (", low, ", ", high, ")"));
}

std::optional<coat::Rgb> opt_rgb(const Args& a, std::string_view name) {
  const auto v = a.opt_three(name);
  if (!v) return std::nullopt;
  // Components are narrowed to float with no range check here; they are passed on as linear RGB.
  return coat::Rgb{static_cast<float>((*v)[0]), static_cast<float>((*v)[1]), static_cast<float>((*v)[2])};
}

// The arguments both film entry points share, but for the incidence.
coat::CoatOptions coat_options(const Args& a, double patch_size, const std::optional<std::pair<double, double>>& spec,
                               coat::FilmStyle style) {
  // The shared options are collected here, but not the incidence limit: `spray_coat` reads it from
  // its argument, while `animate_paint` fixes it at pi/3.
  coat::CoatOptions o;
  o.spec = spec;
  // `facing` is only set when it is given; otherwise the default in `CoatOptions` stays.
  if (const auto facing = a.opt_three("facing")) o.facing = Eigen::Vector3d((*facing)[0], (*facing)[1], (*facing)[2]);
  o.gate = a.opt_text("gate");
  o.paint_color = opt_rgb(a, "paint_color");
  o.substrate = opt_rgb(a, "substrate");
  o.patch_size = patch_size;
  // `dt` and `facing_tolerance` default to 0.01 s and pi/3 for both callers.
  o.dt = a.number("dt", 0.01);
  o.facing_tolerance = a.number("facing_tolerance", std::numbers::pi / 3);
  o.occlusion = a.flag("occlusion", true);
  o.style = style;
  return o;
}

// The robot's track index and the gun's link, by the timeline's rules.
std::pair<std::size_t, zorvane_model::LinkIndex> gun_of(const SequenceTimeline& s, const Args& a) {
  // This follows the same rules as `paint_report`: the timeline picks the robot's index, the index
  // must exist in the scene, and the link falls back to the model's default TCP.
  const auto [index, track] = SequenceTimeline::track_for(s.timeline.robots, a.opt_text("robot"));
  (void)track;
  if (index >= s.scene().robots.size()) raise_value(cat("the timeline's robot ", index, " is not in its scene"));
  const zorvane_model::RobotModel& model = *s.scene().robots[index].model;
  const auto tcp = a.opt_text("tcp_link");
  return {index, tcp ? resolve_link(model, *tcp) : model.default_tcp_link()};
}

std::optional<coat::Applicator> opt_applicator(const Args& a) {
  // When no applicator is given, the result is empty and only the brushes' own applicators spray.
  if (!a.given("applicator")) return std::nullopt;
  return applicator_from_py(a.object("applicator"));
}

constexpr Callable kSprayCoat{
    "SequenceTimeline.spray_coat",
    "(target, applicator=None, robot=None, tcp_link=None, patch_size=0.005, dt=0.01, gate=None, spec=None, "
    "max_incidence=..., facing=None, facing_tolerance=..., occlusion=True, style=\"auto\", paint_color=None, "
    "substrate=None)",
    "Sprays the cycle's paint onto the obstacle `target` and returns the film\n"
    "it leaves as a `FilmCoat`. Every `dt` seconds of the baked cycle, while\n"
    "the `gate` lane is high (or there is no gate) and the program sprays (a\n"
    "feed stroke with its brush's lead and lag; the whole cycle for a robot\n"
    "that ran no toolpath), the applicator's footprint is laid from the gun\n"
    "(the -z axis of `tcp_link`) onto patches of `patch_size` metres, by\n"
    "distance and incidence; with `occlusion` the other obstacles shadow the\n"
    "part and catch its overspray, and a mesh part shadows itself.\n"
    "`applicator` sprays strokes that name no brush. The statistics run over\n"
    "the patches the gun worked over: in range, unshadowed, within\n"
    "`max_incidence` (pi/3) and, with `facing`, whose normal lies within\n"
    "`facing_tolerance` (pi/3) of that world direction. `spec` is the\n"
    "acceptable film band (low, high) in metres. `style` colours the map by\n"
    "\"amount\" or against the \"spec\" (\"auto\": spec when a band is\n"
    "given); `paint_color` and `substrate` are linear RGB. A robot on a track\n"
    "or vehicle sprays from where it rides; the target stays at its pose in\n"
    "the timeline's scene."};
// The arguments are checked in order: target, applicator, spec band, robot and link, style, then
// options. So a malformed applicator is reported before a bad spec.
nb::object spray_coat(const SequenceTimeline& s, Args& a) {
  const std::string target = a.text("target");
  const std::optional<coat::Applicator> applicator = opt_applicator(a);
  const auto spec = opt_pair(a, "spec");
  check_spec(spec);
  const auto [robot, link] = gun_of(s, a);
  const coat::FilmStyle style = film_style(a.text("style", "auto"));
  coat::CoatOptions options = coat_options(a, a.number("patch_size", 0.005), spec, style);
  // The incidence limit is the one argument that `coat_options` leaves out; its default here is
  // pi/3.
  options.max_incidence = a.number("max_incidence", std::numbers::pi / 3);
  // For as long as this scope lives, `raise_if_interrupted` is installed, so the long coating run
  // can be stopped from Python.
  const zorvane_base::InterruptScope interruptible(raise_if_interrupted);
  auto film = coat::spray_coat(s.scene(), s.timeline, target, robot, link, applicator, options);
  if (!film) raise_value(film.error().message());
  // The film is moved into the holder and then into the Python object, so its mesh and per-patch
  // arrays are not copied.
  return nb::cast(FilmCoat{std::move(*film)}, nb::rv_policy::move);
}

// ---- Scene.animate_paint and Scene.show_film ------------------------------------------

constexpr std::size_t kMaxDefaultFilmStages = 60;

// The legend title depends only on whether the resolved palette compares against a spec; any other
// style gets the plain "film [um]" title. The stops come from the palette itself.
zorvane_scene::Legend film_key(const coat::FilmPalette& palette) {
  return zorvane_scene::Legend{palette.style == coat::FilmStyle::Spec ? "film vs spec [um]" : "film [um]",
                               coat::film_legend(palette)};
}

constexpr Callable kAnimatePaint{
    "Scene.animate_paint",
    "(timeline, target, applicator=None, stages=None, patch_size=0.01, dt=0.01, gate=None, spec=None, "
    "facing=None, facing_tolerance=1.0471975511965979, occlusion=True, robot=None, tcp_link=None, "
    "trigger_signal=None, style=\"amount\", paint_color=None, substrate=None)",
    "Plays the film building up: sprays the cycle onto `target` (as\n"
    "`SequenceTimeline.spray_coat`, incidence limit pi/3) in `stages` equal\n"
    "slices (None: one per second, 1 to 60), shows each slice that laid paint\n"
    "as a display-only obstacle \"{target}_film/NNN\" with the film's colour\n"
    "key (meshes cached under the cache folder \"film\") and returns a new\n"
    "timeline in which the target gives way to the film as the cycle sprays;\n"
    "it becomes the last bake. With `trigger_signal`, the effective trigger\n"
    "(gate and strokes, sampled every `dt`) is written as that signal lane,\n"
    "replacing lanes of its name. The target keeps colliding; the stages\n"
    "never do."};
// One staged coating run produces the whole film plus one mesh per slice that laid paint. These
// are shown through `show_staged`, which returns the new timeline, optionally with a trigger lane
// added. An explicit stage count is only clamped to what `size_t` holds. Without one, the count is
// the duration rounded up, kept between 1 and the 60-stage cap: 12.3 s gives 13, 0 s or NaN gives
// 1, and 75 s gives 60.
nb::object animate_paint(Scene& self, Args& a) {
  const SequenceTimeline& s = a.instance<SequenceTimeline>("timeline");
  const std::string target = a.text("target");
  const std::optional<std::uint64_t> asked = a.opt_unsigned_whole("stages");
  std::size_t stages = 1;
  if (asked) {
    stages = *asked > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                                 : static_cast<std::size_t>(*asked);
  } else {
    const double d = s.timeline.duration;
    const double whole = d > 0 ? std::ceil(d) : 0.0;  // NaN and negative count as 0
    // This compares in double before casting, so a very long duration cannot overflow the
    // conversion to `size_t`.
    stages = whole >= static_cast<double>(kMaxDefaultFilmStages)
                 ? kMaxDefaultFilmStages
                 : std::max<std::size_t>(static_cast<std::size_t>(whole), 1);
  }
  const auto [robot, link] = gun_of(s, a);
  const std::optional<coat::Applicator> applicator = opt_applicator(a);
  const coat::FilmStyle style = film_style(a.text("style", "amount"));
  const auto spec = opt_pair(a, "spec");
  check_spec(spec);
  coat::CoatOptions options = coat_options(a, a.number("patch_size", 0.01), spec, style);
  // The incidence limit is not an argument of this method; it is always pi/3 here.
  options.max_incidence = std::numbers::pi / 3;
  const auto lane_name = a.opt_text("trigger_signal");
  const zorvane_base::InterruptScope interruptible(raise_if_interrupted);
  auto coated = coat::spray_coat_staged(s.scene(), s.timeline, target, robot, link, applicator, options, stages);
  if (!coated) raise_value(coated.error().message());
  const auto& [film, stage_list] = *coated;
  // A cycle that never sprays the target is refused before anything is shown.
  if (stage_list.empty()) raise_value(cat("the cycle never sprays `", target, "` \u2014 nothing to animate"));
  // The lane is made before any stage is registered, so its refusal leaves
  // the live scene as it was.
  std::optional<zorvane_scene::rollout::BoolTrack> lane;
  if (lane_name) {
    auto made = coat::trigger_track(s.scene(), s.timeline, robot, options.gate, *lane_name, options.dt);
    if (!made) raise_value(made.error().message());
    lane = std::move(*made);
  }
  std::vector<StageMesh> meshes;
  meshes.reserve(stage_list.size());
  // Each `StageMesh` points into `stage_list`, which lives in `coated` until the `show_staged`
  // call has returned.
  for (const auto& stage : stage_list) meshes.push_back({&stage.mesh, stage.time});
  const StagedLook look{"film", "_film", 0.1f, 0.45f, film_key(film.palette)};
  // Without a trigger lane, the staged timeline is shown with no extra edit.
  if (!lane) return show_staged(*self.hub, s, target, film.pose, meshes, look);
  return show_staged(*self.hub, s, target, film.pose, meshes, look,
                     [&](zorvane_scene::rollout::SequenceTimeline& staged) {
                       // Any lane already carrying the new lane's name is dropped before it is
                       // appended, so the lane replaces instead of doubling up.
                       std::erase_if(staged.signals, [&](const auto& l) { return l.name == lane->name; });
                       staged.signals.push_back(*lane);
                     });
}

constexpr Callable kShowFilm{
    "Scene.show_film", "(film, name=None)",
    "Shows a computed film map in the studio: its coloured mesh becomes a\n"
    "display-only obstacle `name` (None: \"{target}_film\") at the target's\n"
    "pose with the film's colour key, replacing an obstacle of that name, and\n"
    "the target is hidden (it still collides). Returns the name used."};
// The name defaults to the target's name plus "_film". The film mesh is written to the "film"
// cache folder and loaded back by path at unit scale. Its collider comes from
// `stage_box_collider`, and the target's name is passed along with the look. The name the session
// actually used is returned, and a failure is raised through `ok_or_raise`.
nb::object show_film(Scene& self, Args& a) {
  const FilmCoat& f = a.instance<FilmCoat>("film");
  const std::string name = a.text("name", cat(f.film.target, "_film"));
  const std::string path = write_cached_obj(cache_base() / "film", f.film.mesh);
  const zorvane_session::DisplayLook look{
      f.film.pose, zorvane_scene::Material{0.1f, 0.45f, std::nullopt, std::nullopt}, film_key(f.film.palette)};
  auto shown = zorvane_session::show_display_mesh(*self.hub, name,
                                                  zorvane_model::Mesh{path, Eigen::Vector3d::Ones()},
                                                  stage_box_collider(f.film.mesh), look, f.film.target);
  return text_to_py(ok_or_raise(std::move(shown)));
}

// ---- test hooks ---------------------------------------------------------------------

// The patches of a primitive (`dims`: box sizes, cylinder radius and
// length, sphere radius) or of a mesh file (`dims`: its scale), as plain
// lists for the oracles of the tests.
nb::dict hook_patches(const std::string& kind, const std::vector<double>& dims, double patch_size,
                      const std::string& path) {
  // Missing dims default to 1.0, so a box with `dims=[0.2]` becomes 0.2 x 1 x 1.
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
  // The patches are always built under the fixed name "target"; a build failure is raised with its
  // message.
  auto patches = coat::build_patches("target", geometry, patch_size);
  if (!patches) raise_value(patches.error().message());
  nb::list vertices, triangles, normals, areas;
  for (const auto& v : patches->vertices) vertices.append(point3(v));
  // Triangles are exported as three index tuples that refer to `vertices`.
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
  // The applicator goes through the same parser as the Scene methods, so the hook sees exactly
  // what they would.
  auto prepared = coat::prepare(applicator_from_py(applicator));
  if (!prepared) raise_value(prepared.error().message());
  nb::list points;
  for (const auto& p : prepared->points) points.append(nb::make_tuple(p[0], p[1], p[2]));
  nb::dict out;
  out["radius"] = nb::float_(prepared->radius);
  // The footprint integral is derived as landed flow divided by density.
  out["integral"] = nb::float_(prepared->landed_flow / prepared->density);
  out["points"] = points;
  return out;
}

// A palette resolved from its inputs, the colours of `values` under it and
// its legend, for the colour oracles of the tests.
nb::dict hook_film(const std::string& style, std::optional<std::pair<double, double>> spec,
                   std::optional<coat::Rgb> paint, std::optional<coat::Rgb> substrate,
                   std::optional<coat::Rgb> target_color, double largest, const std::vector<double>& values) {
  // The palette is resolved from the same style words as the public methods, so "auto" settles to
  // spec or amount here.
  const coat::FilmPalette palette =
      coat::FilmPalette::resolve(film_style(style), spec, paint, substrate, target_color, largest);
  const auto rgb = [](const coat::Rgb& c) { return nb::make_tuple(c[0], c[1], c[2]); };
  nb::list ramp, colors, legend;
  for (const auto& c : palette.colors) ramp.append(rgb(c));
  for (const auto& c : coat::film_colors(values, palette)) colors.append(rgb(c));
  for (const auto& stop : coat::film_legend(palette)) legend.append(nb::make_tuple(rgb(stop.color), stop.label));
  nb::dict out;
  // The resolved style is reported, never "auto"; any style that is not Spec reads as "amount".
  out["style"] = palette.style == coat::FilmStyle::Spec ? "spec" : "amount";
  out["scale"] = nb::float_(palette.scale);
  out["bare"] = rgb(palette.bare);
  out["ramp"] = ramp;
  out["colors"] = colors;
  out["legend"] = legend;
  return out;
}

}  // namespace
}  // namespace paint_results_file

// Registers the `PaintReport` class with its read-only properties, its `spans` method, its truth
// value (the same as `ok`) and its repr.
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

// Registers `FilmCoat` with its property getters, the per-brush and overspray volume methods, OBJ
// export and repr.
void register_film_coat(nb::module_& m) {
  using namespace paint_results_file;
  ClassDef<FilmCoat>(m, "FilmCoat",
                     "The film a cycle sprayed on one target: the thickness per patch as a\n"
                     "coloured mesh in the target's own frame, and what a paint engineer\n"
                     "reads off it. Thicknesses in m, areas in m2, volumes in m3, times in s;\n"
                     "the statistics run over the area the gun worked over, the volumes\n"
                     "over the whole target.")
      .property<get_mean>("mean", "Area-weighted mean film (m).")
      .property<get_min>("min", "Thinnest worked patch (m; 0.0 whenever anything went uncoated).")
      .property<get_max>("max", "Thickest worked patch (m).")
      .property<get_sigma>("sigma", "Area-weighted standard deviation of the film (m).")
      .property<get_in_spec>("in_spec_ratio",
                             "Fraction of the worked area inside the spec band; None without a spec.")
      .property<get_uncoated>("uncoated_area", "Worked area that took no paint (m2).")
      .property<get_thin>("thin_area", "Worked area below the spec band (m2; 0.0 without a spec).")
      .property<get_thick>("thick_area", "Worked area above the spec band (m2; 0.0 without a spec).")
      .property<get_total_area>("total_area", "Area the gun worked over (m2); the statistics run over it.")
      .property<get_surface_area>("surface_area", "Whole tessellated area of the target (m2).")
      .property<get_sprayed>("sprayed_volume", "Paint delivered while the gun was on (m3).")
      .property<get_deposited>("deposited_volume", "Paint that landed on this target (m3).")
      .property<get_efficiency>("effective_transfer_efficiency",
                                "deposited_volume / sprayed_volume; 0.0 when nothing was sprayed.")
      .property<get_lost>("lost_volume", "Paint that landed nowhere in the scene (m3).")
      .property<get_gun_on>("gun_on_time", "Seconds the gun was on.")
      .property<get_too_close>("too_close_time",
                               "Seconds the gun spent closer than the pattern measurement covers.")
      .property<get_patch_count>("patch_count", "Patches of the film map.")
      .property<get_patch_size>("patch_size", "Patch size the map was cut at (m).")
      .property<get_thickness>("thickness", "Film per patch (m), aligned with the mesh triangles.")
      .property<get_film_pose>("pose",
                               "Where to place the film map: the target's world pose at coat time,\n"
                               "as ([x, y, z], [qx, qy, qz, qw]).")
      .method<kOverspray, overspray>()
      .method<kSprayedByBrush, sprayed_by_brush>()
      .method<kDepositedByBrush, deposited_by_brush>()
      .method<kFilmSaveObj, film_save_obj>()
      .repr<film_repr>()
      .finish();
}

void register_coat_hooks(nb::module_& m) {
  using namespace paint_results_file;
  // One private submodule, so the module's own attributes stay its public
  // ones: the target surface and footprint checked against trimesh and
  // scipy by the tests.
  nb::module_ c = m.def_submodule("_coat", "");
  // `path` defaults to empty, since only the mesh kind reads it.
  c.def("patches", &hook_patches, nb::arg("kind"), nb::arg("dims"), nb::arg("patch_size"), nb::arg("path") = "");
  c.def("prepare", &hook_prepare, nb::arg("applicator"));
  // Spec and the three colours accept None, which arrives as an empty optional.
  c.def("film", &hook_film, nb::arg("style"), nb::arg("spec").none(), nb::arg("paint_color").none(),
        nb::arg("substrate").none(), nb::arg("target_color").none(), nb::arg("largest"), nb::arg("values"));
  // The applicator is parsed again on each call, and its pattern's shape is evaluated at `(u, w)`.
  c.def("shape", [](nb::handle applicator, double u, double w) {
    return applicator_from_py(applicator).pattern.shape(u, w);
  });
}

// Adds the applicator and brush bookkeeping, the paint check, the film animation and the film
// display to the Scene class.
void add_scene_paint_methods(SceneClass& c) {
  using namespace paint_results_file;
  c.method<kDefineApplicator, define_applicator>()
      .method<kDefineBrush, define_brush>()
      .method<kBrush, brush>()
      .method<kRemoveApplicator, remove_applicator>()
      .method<kRemoveBrush, remove_brush>()
      .property<get_applicator_names>("applicator_names", "The applicators' names, in declaration order.")
      .property<get_brush_names>("brush_names", "The brushes' names, in declaration order.")
      .method<kCheckPaint, check_paint>()
      .method<kAnimatePaint, animate_paint>()
      .method<kShowFilm, show_film>();
}

void add_timeline_paint_methods(ClassDef<SequenceTimeline>& c) {
  using namespace paint_results_file;
  // Only the two timeline entry points are added: the standoff and incidence report, and the film
  // coat.
  c.method<kPaintReport, paint_report>().method<kSprayCoat, spray_coat>();
}

}  // namespace _core
