/*
 * Binds a timed joint trajectory as the Python Trajectory class and writes it out as CSV, JSON or
 * a controller script. The getters copy the stored knots, segments and limits into new Python
 * lists. sample and the exports check their arguments before touching the trajectory.
 * trajectory_csv and trajectory_json build the text that the export methods pass to write_export.
 * The script methods turn the sparse planned segments, not the dense knots, into a zorvane_export
 * program paced by the stored joint limits, and render it through the chosen dialect's backend.
 * trajectory_for fills the struct from a robot model.
 */
#include "_core/trajectory.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "_core/args.hpp"
#include "_core/convert.hpp"
#include "_core/errors.hpp"
#include "_core/export_file.hpp"
#include "_core/registry.hpp"
#include "_core/script_export.hpp"
#include "_core/toolpath_results.hpp"
#include "zorvane_base/json/writer.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_export/build_program.hpp"
#include "zorvane_scene/motion/motion.hpp"

namespace _core {

using zorvane_base::cat;
using zorvane_base::fmt_fixed;
using zorvane_scene::motion::SegmentKind;

namespace trajectory_file {
namespace {

// The most rows one resampled CSV export writes (1000 s at 1 ms). A step
// so small that adding it no longer moves the clock asks for more than
// 2^52 rows, so this one bound also stops that loop before it starts.
constexpr double kMaxCsvRows = 1'000'000;

// Numbers of the JSON export: the JSON writer's shortest round-trip digits,
// with the exponent's sign written only when it is negative (1e16, 1e-7);
// null for what is not finite.
void append_json_number(std::string& out, double v) {
  // JSON has no form for NaN or infinity, so both become null.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The search starts where this number begins, so an "e+" earlier in the output is never touched.
  const std::size_t from = out.size();
  zorvane_base::json::append_number(out, v);
  const std::size_t plus = out.find("e+", from);
  // Dropping the '+' turns "1e+16" into "1e16". A negative exponent contains no "e+" and is left
  // as it is.
  if (plus != std::string::npos) out.erase(plus + 1, 1);
}

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(2 * depth), ' '); }

// `[` with each item on its own line at depth + 1, `]` at depth; [] when
// there are none.
template <class Item>
void json_list(std::string& out, std::size_t n, int depth, Item item) {
  // An empty list stays on one line as [] rather than an opening and a closing line.
  if (n == 0) {
    out += "[]";
    return;
  }
  out += "[\n";
  // Items sit one level deeper than the brackets, with a comma after all but the last. Two items
  // at depth 1 give "[\n    a,\n    b\n  ]".
  for (std::size_t i = 0; i < n; ++i) {
    indent(out, depth + 1);
    item(i);
    out += i + 1 < n ? ",\n" : "\n";
  }
  indent(out, depth);
  out += "]";
}

void json_numbers(std::string& out, const std::vector<double>& values, int depth) {
  json_list(out, values.size(), depth, [&](std::size_t i) { append_json_number(out, values[i]); });
}

void json_rows(std::string& out, const std::vector<std::vector<double>>& rows, int depth) {
  // Each row is a nested list one level deeper, so positions print as a list of lists with every
  // number on its own line.
  json_list(out, rows.size(), depth, [&](std::size_t i) { json_numbers(out, rows[i], depth + 1); });
}

// The time and every joint value get six fixed decimals, so t = 0.5 writes "0.500000".
void csv_row(std::string& out, double t, const std::vector<double>& q) {
  out += fmt_fixed(t, 6);
  for (double x : q) {
    out += ',';
    out += fmt_fixed(x, 6);
  }
  out += '\n';
}

// What sampling needs: at least one knot.
void require_knots(const Trajectory& t) {
  // Both times and positions must be non-empty. The JSON export and the knot CSV do not call this,
  // and for an empty trajectory they write empty lists or no rows.
  if (t.trajectory.times.empty() || t.trajectory.positions.empty()) raise_value("the trajectory has no knots");
}

zorvane_export::Program program_of(const Trajectory& t, const std::string& name,
                                   const zorvane_export::ExportOptions& options) {
  std::vector<zorvane_export::PathSegment> segments;
  segments.reserve(t.segments.size());
  // Each segment keeps its speed and waypoints. The flag is true only for CartesianLine segments,
  // so any other kind is passed as a joint move.
  for (const auto& s : t.segments) segments.push_back({s.speed, s.waypoints, s.kind == SegmentKind::CartesianLine});
  auto program = zorvane_export::build_program(name, t.joint_names, segments, t.velocity_limits,
                                               t.acceleration_limits, options);
  // A failed build is raised to Python as a domain error.
  if (!program) raise_domain(program.error());
  return std::move(*program);
}

using Self = Trajectory;

nb::object get_times(const Self& s) { return float_list(s.trajectory.times); }
nb::object rows_list(const std::vector<std::vector<double>>& rows) {
  nb::list out;
  for (const auto& row : rows) out.append(float_list(row));
  return out;
}
nb::object get_positions(const Self& s) { return rows_list(s.trajectory.positions); }
nb::object get_velocities(const Self& s) { return rows_list(s.trajectory.velocities); }
// The duration is the underlying trajectory's last knot time, so it is not recomputed here.
nb::object get_duration(const Self& s) { return nb::float_(s.trajectory.duration()); }
nb::object get_joint_names(const Self& s) { return text_list(s.joint_names); }
nb::object get_segment_ends(const Self& s) { return float_list(s.segment_ends); }
nb::object get_segments(const Self& s) {
  nb::list out;
  for (const auto& segment : s.segments)
    out.append(nb::make_tuple(nb::str(segment.kind == SegmentKind::CartesianLine ? "cartesian_line" : "joint"),
                              rows_list(segment.waypoints)));
  return out;
}
// Only toolpath plans carry a feed report.
nb::object get_feed_report(const Self& s) {
  // Plans without a feed report give None. The stored report is copied, because feed_report_object
  // takes ownership of its argument.
  if (!s.feed_report) return nb::none();
  return feed_report_object(*s.feed_report, s.joint_names);
}

constexpr Callable kSample{"Trajectory.sample", "(t)",
                           "The joint positions at `t` seconds: cubic Hermite between the knots,\n"
                           "the first or last knot's outside them."};
nb::object sample(const Self& s, Args& a) {
  const double t = a.number("t");
  // The knot check runs before the NaN check, so an empty trajectory reports "no knots" even when
  // t is NaN.
  require_knots(s);
  if (std::isnan(t)) raise_value("t must be a number, got NaN");
  return float_list(s.trajectory.sample(t));
}

constexpr Callable kExportCsv{"Trajectory.export_csv", "(path, dt=None)",
                              "Writes `t` and one column per joint: the knots, or every `dt` seconds\n"
                              "and the end when `dt` is given; six decimals."};
nb::object export_csv(const Self& s, Args& a) {
  const std::string path = a.path("path");
  const auto dt = a.opt_number("dt");
  if (dt) {
    // The negated test refuses NaN as well as zero and negative steps.
    if (!(*dt > 0.0)) raise_value("dt must be positive");
    require_knots(s);
    const double duration = s.trajectory.duration();
    // The negated test also refuses a NaN ratio. For example, a 2000 s trajectory with dt 0.001
    // gives 2,000,000 rows, more than 1,000,000, and is refused before any text is built.
    if (!(duration / *dt <= kMaxCsvRows))
      raise_value(cat("dt ", *dt, " is too small for a ", duration, " s trajectory: it gives more than ",
                      static_cast<std::uint64_t>(kMaxCsvRows), " rows"));
  }
  // Without dt, the stored knots are written as they are and no knot check is made.
  write_export(path, trajectory_csv(s, dt));
  return nb::none();
}

constexpr Callable kExportJson{"Trajectory.export_json", "(path)",
                               "Writes joint_names, positions, times and velocities as indented JSON."};
nb::object export_json(const Self& s, Args& a) {
  const std::string path = a.path("path");
  write_export(path, trajectory_json(s));
  return nb::none();
}

constexpr Callable kToScript{
    "Trajectory.to_script",
    "(dialect=\"urscript\", name=\"zorvane_program\", speed_scale=1.0, blend_radius=0.0, tcp_speed=0.25, "
    "tcp_accel=1.2, move_to_start=True)",
    "The planned path as a robot program in the controller's script language:\n"
    "one move per waypoint, paced by the joint limits times `speed_scale`.\n"
    "URScript drives 6-axis arms only: a trajectory of any other joint count\n"
    "(the 7-joint iiwa of the README's quick start among them) is refused\n"
    "(\"urscript supports 6-axis robots, got 7 joints\")."};
nb::object to_script(const Self& s, Args& a) {
  const std::string dialect = a.text("dialect", "urscript");
  const std::string name = a.text("name", "zorvane_program");
  const auto options = script_options(a);
  const auto& backend = script_backend(dialect);
  // The program is built from the planned segments with the limits taken at construction, not from
  // the resampled knots.
  return text_to_py(script_text(backend, program_of(s, name, options), std::nullopt));
}

constexpr Callable kExportScript{
    "Trajectory.export_script",
    "(path, dialect=\"urscript\", name=None, speed_scale=1.0, blend_radius=0.0, tcp_speed=0.25, tcp_accel=1.2, "
    "move_to_start=True)",
    "Writes `to_script`'s text to `path`; without `name` the program is named\n"
    "after the file."};
nb::object export_script(const Self& s, Args& a) {
  const std::string path = a.path("path");
  const std::string dialect = a.text("dialect", "urscript");
  const auto name = a.opt_text("name");
  const auto options = script_options(a);
  const auto& backend = script_backend(dialect);
  // Without name, the program is named after the file's stem. The whole text is built before
  // write_export, so a refused program leaves the path untouched.
  const std::string text = script_text(backend, program_of(s, name.value_or(file_stem_name(path)), options),
                                       std::nullopt);
  write_export(path, text);
  return nb::none();
}

}  // namespace
}  // namespace trajectory_file

Trajectory trajectory_for(const zorvane_model::RobotModel& model, zorvane_traj::JointTrajectory trajectory,
                          std::vector<double> segment_ends,
                          std::vector<zorvane_scene::motion::PlannedSegment> segments) {
  // The limits are read once here and stored per joint, so later script exports never consult the
  // model again.
  auto limits = zorvane_scene::motion::traj_limits(model);
  Trajectory t;
  t.trajectory = std::move(trajectory);
  // The names follow the model's actuated-joint order, which every position vector is expected to
  // share.
  for (std::string_view name : model.actuated_joint_names()) t.joint_names.emplace_back(name);
  t.segment_ends = std::move(segment_ends);
  t.segments = std::move(segments);
  t.velocity_limits = std::move(limits.velocity);
  t.acceleration_limits = std::move(limits.acceleration);
  return t;
}

std::string trajectory_repr(const Trajectory& t) {
  const auto& k = t.trajectory;
  // The joint count is taken from the first knot's position vector, and is 0 when there are no
  // knots.
  const std::size_t dof = k.positions.empty() ? 0 : k.positions.front().size();
  return cat("Trajectory(duration=", fmt_fixed(k.duration(), 3), "s, waypoints=", k.times.size(), ", dof=", dof,
             ")");
}

std::string trajectory_csv(const Trajectory& t, std::optional<double> dt) {
  using namespace trajectory_file;
  std::string out = "t";
  for (const auto& name : t.joint_names) out += cat(",", name);
  out += '\n';
  if (!dt) {
    const auto& k = t.trajectory;
    // Rows are limited to the shorter of times and positions, so a length mismatch writes fewer
    // rows instead of reading past either vector.
    const std::size_t rows = std::min(k.times.size(), k.positions.size());
    for (std::size_t i = 0; i < rows; ++i) csv_row(out, k.times[i], k.positions[i]);
    return out;
  }
  // resample yields the instants every dt plus the end. The same shorter-length guard applies to
  // its output.
  const auto samples = t.trajectory.resample(*dt);
  const std::size_t rows = std::min(samples.times.size(), samples.positions.size());
  for (std::size_t i = 0; i < rows; ++i) csv_row(out, samples.times[i], samples.positions[i]);
  return out;
}

std::string trajectory_json(const Trajectory& t) {
  using namespace trajectory_file;
  // The keys are written in a fixed alphabetical order, each at depth 1, with list items at depth
  // 2.
  std::string out = "{\n";
  indent(out, 1);
  out += "\"joint_names\": ";
  json_list(out, t.joint_names.size(), 1,
            [&](std::size_t i) { zorvane_base::json::append_string(out, t.joint_names[i]); });
  out += ",\n";
  indent(out, 1);
  out += "\"positions\": ";
  json_rows(out, t.trajectory.positions, 1);
  out += ",\n";
  indent(out, 1);
  out += "\"times\": ";
  json_numbers(out, t.trajectory.times, 1);
  out += ",\n";
  indent(out, 1);
  out += "\"velocities\": ";
  json_rows(out, t.trajectory.velocities, 1);
  // The closing brace has no line feed after it, matching the header's description of the JSON
  // text.
  out += "\n}";
  return out;
}

// The struct is moved into the new Python object, so the caller's value is consumed.
nb::object trajectory_object(Trajectory t) { return nb::cast(std::move(t), nb::rv_policy::move); }

void register_trajectory(nb::module_& m) {
  using namespace trajectory_file;
  ClassDef<Self>(m, "Trajectory", "A planned, time-parameterized joint trajectory.")
      .property<get_times>("times", "The knot times, seconds.")
      .property<get_positions>("positions", "The joint positions at each knot.")
      .property<get_velocities>("velocities", "The joint velocities at each knot.")
      .property<get_duration>("duration", "The last knot time, seconds (0.0 without knots).")
      .property<get_joint_names>("joint_names", "The joints, in the order of every position vector.")
      .property<get_segment_ends>("segment_ends", "The time each motion segment ends, seconds.")
      .property<get_segments>("segments",
                              "The planned path as `(kind, waypoints)` per segment, kind \"joint\" or\n"
                              "\"cartesian_line\".")
      .property<get_feed_report>("feed_report", "How a toolpath bake held its feed; None for other plans.")
      .method<kSample, sample>()
      .method<kExportCsv, export_csv>()
      .method<kExportJson, export_json>()
      .method<kToScript, to_script>()
      .method<kExportScript, export_script>()
      .repr<trajectory_repr>()
      .finish();
}

}  // namespace _core
