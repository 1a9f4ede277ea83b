// The documents a baked cycle gives its controllers' engineers: the
// handshake sheet between controllers and the report on every grasp.
// Both work on the timeline's own scene copy (or a copy of it), never on
// the live scene.

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "_core/args.hpp"
#include "_core/convert.hpp"
#include "_core/errors.hpp"
#include "_core/export_file.hpp"
#include "_core/io_map.hpp"
#include "_core/registry.hpp"
#include "_core/timeline.hpp"
#include "zorvane_scene/analysis/grasp_episodes.hpp"
#include "zorvane_scene/handshake/handshake.hpp"
#include "zorvane_scene/rollout/gripper_tool_specs.hpp"
#include "zorvane_scene/scene_error.hpp"
#include "zorvane_session/usd_export.hpp"
#include "zorvane_usd/stage_export/stage_export.hpp"

namespace _core {

namespace timeline_documents_file {
namespace {

using Self = SequenceTimeline;

// The sheet over the timeline's scene copy, or over a copy of it carrying
// the given IO map, so a wiring made after the bake can be projected on it.
std::string handshake_text(const Self& s, Args& a) {
  // `io` is optional, and without it the sheet renders straight from the timeline's own scene
  // copy, which is not copied.
  const IoMap* io = a.opt_instance<IoMap>("io");
  std::optional<zorvane_scene::Scene> rewired;
  // The scene is copied only when an IoMap is given, so the baked copy that every copy of this
  // timeline shares is never rewired; a refused map raises through ok_or_raise before anything
  // renders.
  if (io) {
    rewired.emplace(s.scene());
    ok_or_raise(rewired->set_io_map(io->map));
  }
  return ok_or_raise(zorvane_scene::handshake::render_handshake_spec(rewired ? *rewired : s.scene(), s.timeline));
}

constexpr Callable kHandshakeSpec{"SequenceTimeline.handshake_spec", "(io=None)",
                                  "The Markdown interface sheet of the lines the programs use between\n"
                                  "controllers, with what the bake did on each: every signal a program on one\n"
                                  "controller writes and a program on another waits on; the start, done and\n"
                                  "program lines of a robot that a program on another controller starts or\n"
                                  "waits on; and the run, command and done points of the devices the programs\n"
                                  "command or wait on. These are the IO list's points of those sources. A\n"
                                  "wire no program reads at its far end (an output bound to another\n"
                                  "controller's input that nothing waits on) is no line here: the IO list\n"
                                  "shows its written end only, and `io_report` calls the input binding stale.\n"
                                  "`io` (an IoMap) replaces the scene copy's IO map for this call only."};
// handshake_spec and export_handshake_spec both go through handshake_text, so for the same `io`
// the file holds exactly the text this method returns.
nb::object handshake_spec(const Self& s, Args& a) { return text_to_py(handshake_text(s, a)); }

constexpr Callable kExportHandshakeSpec{"SequenceTimeline.export_handshake_spec", "(path, io=None)",
                                        "Writes `handshake_spec(io)` to `path` (created or replaced)."};
nb::object export_handshake_spec(const Self& s, Args& a) {
  const std::string path = a.path("path");
  // The file is written only after the sheet has rendered, so a render error raises and leaves any
  // file already at `path` unchanged.
  write_export(path, handshake_text(s, a));
  return nb::none();
}

// ---- USD ----------------------------------------------------------------------------

constexpr Callable kExportUsd{
    "SequenceTimeline.export_usd", "(path, fps=60.0, start=None, end=None)",
    "Writes the baked cycle, or the window [start, end] of it (seconds, clamped\n"
    "into the cycle), as an animated USD layer at `fps` and returns the\n"
    "exporter's warnings. Frames fall at start + k/fps and once more at the\n"
    "window's end. The extension picks the form: .usda text, .usdc or .usd\n"
    "binary (.usdz is refused; any other extension writes text with a\n"
    "warning); every mesh becomes a layer of its own under \"{stem}_assets\",\n"
    "the one folder it creates: a missing folder on the way to `path` is\n"
    "refused (IOError naming it)."};
nb::object export_usd(const Self& s, Args& a) {
  const std::filesystem::path path(a.fs_path("path"));
  const double fps = a.number("fps", 60.0);
  const std::optional<double> start = a.opt_number("start");
  const std::optional<double> end = a.opt_number("end");
  // The folder is checked before the bake, so a missing folder fails at once instead of after the
  // whole cycle has been sampled.
  refuse_missing_folder(path.native());
  // The animation is named from file_stem_text of the path; when that yields no text, "animation"
  // is used.
  const std::string name = zorvane_usd::stage_export::file_stem_text(path).value_or("animation");
  // start and end go to bake_timeline as the caller gave them, None included; any error from the
  // bake raises here.
  auto animation = ok_or_raise(zorvane_session::usd::bake_timeline(
      s.scene(), s.timeline, zorvane_session::usd::TimelineExportOptions{fps, true}, start, end, name));
  // write_exported returns the exporter's warning texts, and lossy_text_list turns them into the
  // Python list the method returns.
  return lossy_text_list(ok_or_raise(zorvane_usd::stage_export::write_exported(path, std::move(animation))));
}

// ---- grasp report -------------------------------------------------------------------

// The check constant is standard gravity whatever the scene uses: the
// report compares against a fixed reference, not the simulated world.
constexpr double kStandardGravity = 9.81;
// Stands in for the friction of the part or a touched link whenever the scene has no resolved
// properties or material for it.
constexpr double kDefaultFriction = 0.5;

// Linear search in catalog order: the first entry with that key wins, and a missing key gives
// nullopt, so the caller can fall back to the next key.
std::optional<double> spec(const std::vector<std::pair<std::string, double>>& specs, std::string_view name) {
  for (const auto& [key, value] : specs)
    if (key == name) return value;
  return std::nullopt;
}

// The smallest of the part's friction and every touched link's; a value
// that is not a number is passed over.
std::optional<double> min_friction(const zorvane_scene::Scene& scene, const zorvane_scene::SceneRobot& robot,
                                   const zorvane_scene::analysis::GraspEpisode& e) {
  // Starts at +infinity so that any real friction replaces it, and it stays infinite only when
  // every value taken was NaN.
  double lowest = std::numeric_limits<double>::infinity();
  const auto take = [&](double f) {
    if (!std::isnan(f)) lowest = std::min(lowest, f);
  };
  const auto props = scene.resolved_body_props(e.object);
  take(props ? props->friction : kDefaultFriction);
  for (const auto& [link, force] : e.touched) {
    const auto index = robot.model->link_index(link);
    // A link has a material only when the model knows the link, its index falls inside
    // link_materials and that slot is set; otherwise 0.5 is used. Example: part 0.8, link A 0.3,
    // link B without a material gives min(0.8, 0.3, 0.5) = 0.3.
    const bool has = index && index->value() < robot.link_materials.size() && robot.link_materials[index->value()];
    take(has ? robot.link_materials[index->value()]->friction : kDefaultFriction);
  }
  if (std::isinf(lowest) && lowest > 0) return std::nullopt;  // every value was NaN
  return lowest;
}

nb::object opt_float(const std::optional<double>& v) { return v ? nb::object(nb::float_(*v)) : nb::none(); }

const char* check(bool pass) { return pass ? "pass" : "fail"; }

constexpr Callable kGraspReport{
    "SequenceTimeline.grasp_report",
    "(min_touches=2, grip_force_n=None, mu=None, payload_kg=None, safety_factor=2.0, max_slip_m=0.01)",
    "Every grasp the bake made, with its touch, release, payload, grip-force and\n"
    "hold checks (\"pass\", \"fail\", \"warn\" or \"skip\"). Arguments win over the\n"
    "gripper's catalog figures; friction defaults to the lowest of the part and\n"
    "the touching links."};
nb::object grasp_report(const Self& s, Args& a) {
  const std::uint64_t min_touches = a.unsigned_whole("min_touches", 2);
  const auto grip_arg = a.opt_number("grip_force_n");
  const auto mu_arg = a.opt_number("mu");
  const auto payload_arg = a.opt_number("payload_kg");
  const double safety_factor = a.number("safety_factor", 2.0);
  const double max_slip_m = a.number("max_slip_m", 0.01);
  // Whether the bake recorded physics: without it the touch check is skipped and the grip check
  // assumes two surfaces.
  const bool physics = s.timeline.physics.has_value();

  nb::list out;
  // One dict per episode, in the order grasp_episodes returns them, all computed against the
  // timeline's scene copy.
  for (const auto& e : zorvane_scene::analysis::grasp_episodes(s.timeline, s.scene())) {
    const zorvane_scene::SceneRobot* robot = nullptr;
    // The first scene robot with the episode's robot name; with none, specs stay empty and mu is
    // never derived from materials.
    for (const auto& r : s.scene().robots)
      if (r.name == e.robot) {
        robot = &r;
        break;
      }
    std::vector<std::pair<std::string, double>> specs;
    // Fills specs with the catalog figures found in the robot model's source; the lookups below
    // read them by key.
    if (robot) zorvane_scene::grasp::gripper_tool_specs::walk(robot->model->source, specs);

    // Precedence for grip force: the argument, then the catalog's minimum grip force, then its
    // maximum.
    std::optional<double> grip = grip_arg;
    if (!grip) grip = spec(specs, "grip_force_min_n");
    if (!grip) grip = spec(specs, "grip_force_max_n");
    std::optional<double> limit = payload_arg ? payload_arg : spec(specs, "payload_kg");
    std::optional<double> mu = mu_arg;
    // Friction is derived only when no `mu` was passed, the robot was found and at least one link
    // touched the part; otherwise mu stays None and the grip check is skipped.
    if (!mu && robot && !e.touched.empty()) mu = min_friction(s.scene(), *robot, e);

    nb::dict d;
    d["object"] = text_to_py(e.object);
    d["robot"] = text_to_py(e.robot);
    d["link"] = text_to_py(e.link);
    d["start"] = e.start;
    d["end"] = e.end;
    d["held_to_end"] = nb::bool_(e.held_to_end);
    nb::dict touched;
    for (const auto& [link, force] : e.touched) touched[text_to_py(link)] = force;
    d["touched"] = touched;
    d["released_touching"] = nb::bool_(e.released_touching);
    d["mass_kg"] = opt_float(e.mass_kg);
    d["max_accel"] = e.max_accel;
    d["slip_m"] = opt_float(e.slip_m);
    d["grip_force_n"] = opt_float(grip);
    d["payload_limit_kg"] = opt_float(limit);
    d["mu"] = opt_float(mu);

    nb::dict checks;
    // With physics, the check passes when at least min_touches distinct links touched the part;
    // the default 2 needs two links.
    checks["touch"] = !physics ? "skip" : check(e.touched.size() >= min_touches);
    // A grasp held to the end has no release to judge; one released while links still touched the
    // part gives "warn", any other release "pass".
    checks["release"] = e.held_to_end ? "skip" : e.released_touching ? "warn" : "pass";
    checks["payload"] = e.mass_kg && limit ? check(*limit >= *e.mass_kg) : "skip";
    if (e.mass_kg && grip && mu) {
      // Example: grip 100 N, mu 0.3 and 2 surfaces give 60 N; a 1 kg part with max_accel 5 needs 1
      // × (5 + 9.81) × 2 = 29.62 N, so the check passes.
      const double surfaces = physics ? static_cast<double>(e.touched.size()) : 2.0;
      // A NaN on either side fails the comparison, and so the check.
      checks["grip_force"] =
          check(*grip * *mu * surfaces >= *e.mass_kg * (e.max_accel + kStandardGravity) * safety_factor);
    } else {
      checks["grip_force"] = "skip";
    }
    // Slip is judged only when the episode measured one; slip equal to max_slip_m still passes.
    checks["hold"] = e.slip_m ? check(max_slip_m >= *e.slip_m) : "skip";
    d["checks"] = checks;
    out.append(d);
  }
  return out;
}

}  // namespace
}  // namespace timeline_documents_file

void add_timeline_documents(ClassDef<SequenceTimeline>& c) {
  using namespace timeline_documents_file;
  // All four methods are registered on the one SequenceTimeline class, each bound to its
  // Callable's name, signature and docstring.
  c.method<kHandshakeSpec, handshake_spec>()
      .method<kExportHandshakeSpec, export_handshake_spec>()
      .method<kGraspReport, grasp_report>()
      .method<kExportUsd, export_usd>();
}

}  // namespace _core
