// Toolpaths from Python: declaring them, the effects bound to signals at a
// robot's tool, and planning and checking a toolpath for a robot. Plans and
// checks run on a copy of the scene taken in one short hold of its lock, so
// studio edits never wait for them.

#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "_core/convert.hpp"
#include "_core/model_rules.hpp"
#include "_core/scene.hpp"
#include "_core/toolpath_results.hpp"
#include "_core/trajectory.hpp"
#include "zorvane_base/interrupt.hpp"
#include "zorvane_base/json/record.hpp"
#include "zorvane_base/shown.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/records/toolpath/toolpath_msg.hpp"
#include "zorvane_scene/toolpath/plan/planning.hpp"
#include "zorvane_session/presentation.hpp"

namespace _core {

namespace tp = zorvane_scene::toolpath;
using zorvane_base::cat;
using zorvane_scene::RobotIndex;

namespace scene_toolpaths_file {
namespace {

// Only the exact words "greedy" and "optimize" are accepted; "optimize" always gets the fixed pair
// pi/12 and 8, which no argument in this file can change. Any other text ends in raise_value, with
// the given text quoted.
tp::SpinMode toolpath_spin_mode(const std::string& text) {
  if (text == "greedy") return tp::Greedy{};
  if (text == "optimize") return tp::Optimize{std::numbers::pi / 12.0, 8};
  raise_value(cat("spin must be \"greedy\" or \"optimize\", got ", zorvane_base::debug_shown(text)));
}

// ---- declarations -----------------------------------------------------------------

// A record given as JSON text, or as a value `json.dumps` writes as such.
std::string record_text(nb::handle value) {
  // A str is passed on as the JSON text without being parsed here. Any other object, such as a
  // dict from the builders, is serialised by the json module's dumps, which is looked up on each
  // call.
  if (PyUnicode_Check(value.ptr())) return to_text(value.ptr());
  const nb::object text = nb::module_::import_("json").attr("dumps")(value);
  // The type of what dumps returns is checked before conversion, so a result that is not a str is
  // refused through raise_type instead of being read as text.
  if (!PyUnicode_Check(text.ptr())) raise_type("json.dumps did not return a str");
  return to_text(text.ptr());
}

constexpr Callable kAddToolpath{
    "Scene.add_toolpath", "(name, toolpath)",
    "Declares a toolpath: rapid and feed moves through targets in a part frame\n"
    "(a JSON text, or the dict `zv.toolpath.builder()` or `zv.toolpath.from_gcode()`\n"
    "builds), stored under `name`. A toolpath of that name is replaced in place\n"
    "and its check marks dropped."};
nb::object add_toolpath(Scene& self, Args& a) {
  // The name is read before the record and written into the parsed message afterwards, so this
  // argument overwrites any name inside the JSON.
  std::string name = a.record_name("name", "a toolpath");
  const std::string text = record_text(a.object("toolpath"));
  // There are two separate refusals: text that does not parse into a ToolpathMsg, and a message
  // that parses but that toolpath_from_msg rejects. Each raises with its own error message.
  auto msg = zorvane_base::json::from_text<tp::ToolpathMsg>(text);
  if (!msg) raise_value(cat("invalid toolpath JSON: ", msg.error().message()));
  msg->name = std::move(name);
  auto path = tp::toolpath_from_msg(*msg);
  if (!path) raise_value(path.error().message());
  zorvane_session::add_toolpath(*self.hub, std::move(*path));
  return nb::none();
}

constexpr Callable kRemoveToolpath{"Scene.remove_toolpath", "(name)", "Removes the named toolpath and its marks."};
nb::object remove_toolpath(Scene& self, Args& a) {
  const std::string name = a.text("name");
  // The session reports an unknown name as false, and the error text is built here.
  if (!zorvane_session::remove_toolpath(*self.hub, name)) raise_value(cat("unknown toolpath `", name, "`"));
  return nb::none();
}

constexpr Callable kClearMarks{"Scene.clear_toolpath_marks", "(name)",
                               "Clears the marks a check left on the named toolpath."};
nb::object clear_toolpath_marks(Scene& self, Args& a) {
  const std::string name = a.text("name");
  // Clearing means storing an empty mark list. The session's own error text, such as for an
  // unknown name, is raised unchanged.
  if (auto done = zorvane_session::set_toolpath_marks(*self.hub, name, {}); !done) raise_value(std::move(done.error()));
  return nb::none();
}

nb::object get_toolpath_names(const Scene& s) {
  // Only the names are gathered inside with_scene, in the order the scene holds its toolpaths. The
  // Python list is built after the callback has returned.
  const auto names = s.hub->with_scene([](const zorvane_scene::Scene& scene) {
    std::vector<std::string> out;
    out.reserve(scene.toolpaths.size());
    for (const auto& t : scene.toolpaths) out.push_back(t.name);
    return out;
  });
  return text_list(names);
}

// ---- effects ------------------------------------------------------------------------

constexpr Callable kWeldFlash{"Scene.add_weld_flash", "(name, signal, robot)",
                              "Shows an arc flash at the robot's TCP while `signal` is true."};
// Each effect reads its arguments in signature order and hands the signal and robot to the session
// by name. Resolving them, and any refusal, happens there and comes back through answer.
nb::object add_weld_flash(Scene& self, Args& a) {
  const std::string name = a.record_name("name", "an effect");
  const std::string signal = a.text("signal");
  const std::string robot = a.text("robot");
  answer(zorvane_session::add_weld_flash(*self.hub, name, signal, robot));
  return nb::none();
}

constexpr Callable kCutTrace{"Scene.add_cut_trace", "(name, signal, robot, spin_link=None)",
                             "Draws the TCP's trail while `signal` is true, spinning `spin_link` when given."};
nb::object add_cut_trace(Scene& self, Args& a) {
  const std::string name = a.record_name("name", "an effect");
  const std::string signal = a.text("signal");
  const std::string robot = a.text("robot");
  // spin_link is passed on still optional, so the session sees whether a link was given.
  auto spin_link = a.opt_text("spin_link");
  answer(zorvane_session::add_cut_trace(*self.hub, name, signal, robot, std::move(spin_link)));
  return nb::none();
}

constexpr Callable kSprayCone{"Scene.add_spray_cone", "(name, signal, robot, length=0.25, radius=0.08)",
                              "Draws a spray cone `length` long and `radius` wide along the TCP's -z\n"
                              "while `signal` is true (metres)."};
nb::object add_spray_cone(Scene& self, Args& a) {
  const std::string name = a.record_name("name", "an effect");
  const std::string signal = a.text("signal");
  const std::string robot = a.text("robot");
  // These defaults, 0.25 and 0.08, must match the signature text in kSprayCone. No range check is
  // made in this function.
  const double length = a.number("length", 0.25);
  const double radius = a.number("radius", 0.08);
  answer(zorvane_session::add_spray_cone(*self.hub, name, signal, robot, length, radius));
  return nb::none();
}

constexpr Callable kSpin{"Scene.add_spin", "(name, signal, robot, link)",
                         "Turns `link` of the robot about its own z axis while `signal` is true."};
nb::object add_spin(Scene& self, Args& a) {
  const std::string name = a.record_name("name", "an effect");
  const std::string signal = a.text("signal");
  const std::string robot = a.text("robot");
  const std::string link = a.text("link");
  answer(zorvane_session::add_spin(*self.hub, name, signal, robot, link));
  return nb::none();
}

// ---- planning and checking -------------------------------------------------------

struct Target {
  // Holds everything a plan or check needs from the arguments, resolved before the scene is
  // copied. The model pointer is kept so scene_copy can tell whether the robot at this index is
  // still the same one.
  RobotIndex robot;
  zorvane_model::RobotModelPtr model;
  zorvane_model::LinkIndex link;
  tp::ToolpathOptions options;
};

// planning selects whether rapid_speed is read. check_toolpath's signature has no such parameter,
// so for a check the option keeps its default.
Target target_of(const Scene& self, const Args& a, bool planning) {
  const RobotIndex robot = answer(self.hub->robot_index(a.opt_text("robot")));
  zorvane_model::RobotModelPtr model = answer(self.hub->robot_model(robot));
  const auto tcp = a.opt_text("tcp_link");
  // A given tcp_link is resolved by name on the robot's model; without one, the model's default
  // tool link is used.
  const zorvane_model::LinkIndex link = tcp ? resolve_link(*model, *tcp) : model->default_tcp_link();
  tp::ToolpathOptions o;
  // These numeric defaults repeat the ones in the signature texts of kPlanToolpath and
  // kCheckToolpath, so a change must be made in both places.
  o.step_pos = a.number("step_pos", 0.005);
  o.step_rot = a.number("step_rot", 0.05);
  o.jump_threshold = a.number("jump_threshold", 0.5);
  if (planning) o.rapid_speed = a.opt_number("rapid_speed");
  o.axis_tolerance = a.number("axis_tolerance", 0.0);
  o.spin = toolpath_spin_mode(a.text("spin", "greedy"));
  return Target{robot, std::move(model), link, o};
}

// The scene as it stands, and the toolpath in it by name.
zorvane_scene::Scene scene_copy(const Scene& self, const Target& t) {
  zorvane_scene::Scene copy = self.hub->snapshot();
  // The robot was resolved in an earlier hold: it must still be the one.
  if (t.robot.value() >= copy.robots.size() || copy.robots[t.robot.value()].model != t.model)
    raise_value("the scene's robots changed while planning");
  // The copy is returned by value, and every later step of a plan or check reads only it.
  return copy;
}

constexpr Callable kPlanToolpath{
    "Scene.plan_toolpath",
    "(name, robot=None, tcp_link=None, step_pos=0.005, step_rot=0.05, jump_threshold=0.5, rapid_speed=None, "
    "axis_tolerance=0.0, spin=\"greedy\")",
    "Bakes the named toolpath into one continuous joint trajectory for the\n"
    "robot: the path resampled every `step_pos` m / `step_rot` rad, followed\n"
    "by inverse kinematics from sample to sample (the spin about the tool axis\n"
    "free where the path leaves it free: \"greedy\" or \"optimize\"), and timed in\n"
    "one piece with each feed as a floor, so the tool holds the feed and slows\n"
    "only where the joints force it (`feed_report`). As it plays, between\n"
    "knots too, the tool keeps within 0.1 mm of the programmed segments and\n"
    "within each feed, and every joint within its velocity limit and twice\n"
    "that as acceleration. Starts at the path's first target."};
nb::object plan_toolpath(Scene& self, Args& a) {
  const std::string name = a.text("name");
  const Target t = target_of(self, a, true);
  const zorvane_scene::Scene copy = scene_copy(self, t);
  // This scope lasts until the function returns, so raise_if_interrupted stays installed through
  // both planning and trajectory building. check_toolpath instead confines its scope to the check
  // itself.
  const zorvane_base::InterruptScope interruptible(raise_if_interrupted);
  auto planned = tp::plan_scene_toolpath(copy, name, t.robot, t.link, t.options);
  if (!planned) raise_value(planned.error().message());
  tp::PlannedToolpath& p = *planned;
  std::vector<zorvane_scene::motion::PlannedSegment> segments;
  // There is one segment per consecutive pair of configurations, capped by the sample count so
  // that samples[k + 1] stays in range. For example, 5 configurations and 4 samples give min(5, 4)
  // - 1 = 3 segments, and fewer than 2 configurations give none.
  const std::size_t n = p.configurations.size() < 2 ? 0 : std::min(p.configurations.size(), p.samples.size()) - 1;
  segments.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const tp::ToolpathSample& later = p.samples[k + 1];
    // Each segment takes its speed from the sample it ends at: that sample's feed when set,
    // otherwise the rapid_speed read in target_of. Every segment is marked as a Cartesian line.
    segments.push_back({later.feed ? later.feed : t.options.rapid_speed, {p.configurations[k], p.configurations[k + 1]},
                        zorvane_scene::motion::SegmentKind::CartesianLine});
  }
  // The trajectory and segment ends are moved out of the plan, and trajectory_for combines them
  // with the model and the segments. The result becomes the returned Python object.
  Trajectory out = trajectory_for(*t.model, std::move(p.trajectory), std::move(p.segment_ends), std::move(segments));
  out.feed_report = p.feed_report();
  return trajectory_object(std::move(out));
}

constexpr Callable kCheckToolpath{
    "Scene.check_toolpath",
    "(name, robot=None, tcp_link=None, step_pos=0.005, step_rot=0.05, jump_threshold=0.5, axis_tolerance=0.0, "
    "spin=\"greedy\")",
    "Attempts every resampled point of the named toolpath with the robot and\n"
    "reports every failure (unreachable, a jump to another IK branch, a\n"
    "collision) without stopping at the first; each failure is left as a mark\n"
    "on the toolpath for the studio, replacing the marks of an earlier check."};
nb::object check_toolpath(Scene& self, Args& a) {
  const std::string name = a.text("name");
  const Target t = target_of(self, a, false);
  const zorvane_scene::Scene copy = scene_copy(self, t);
  // The lambda is called at once, which limits the interrupt scope to the check alone. Building
  // the marks, storing them and building the report all run outside it.
  auto report = [&] {
    const zorvane_base::InterruptScope interruptible(raise_if_interrupted);
    return tp::check_scene_toolpath(copy, name, t.robot, t.link, t.options);
  }();
  if (!report) raise_value(report.error().message());
  std::vector<zorvane_scene::PathMark> marks;
  marks.reserve(report->issues.size());
  // Each issue becomes a mark at its position, labelled with its kind's word, in the order the
  // report lists the issues.
  for (const tp::PointIssue& i : report->issues)
    marks.push_back({{i.position.x(), i.position.y(), i.position.z()}, std::string(tp::issue_kind_word(i.kind))});
  // Marks belong to the path checked: a toolpath redefined meanwhile keeps
  // none of them.
  if (auto stored = zorvane_session::store_check_marks(*self.hub, *copy.toolpath(name), std::move(marks)); !stored)
    raise_value(std::move(stored.error()));
  return toolpath_report_object(std::move(*report));
}

}  // namespace
}  // namespace scene_toolpaths_file

// Registers each Callable's name, signature text and docstring with its function on the Scene
// class, and adds toolpath_names as a property.
void add_scene_toolpath_methods(SceneClass& c) {
  using namespace scene_toolpaths_file;
  c.method<kAddToolpath, add_toolpath>()
      .method<kRemoveToolpath, remove_toolpath>()
      .method<kClearMarks, clear_toolpath_marks>()
      .property<get_toolpath_names>("toolpath_names", "The toolpaths' names, in declaration order.")
      .method<kWeldFlash, add_weld_flash>()
      .method<kCutTrace, add_cut_trace>()
      .method<kSprayCone, add_spray_cone>()
      .method<kSpin, add_spin>()
      .method<kPlanToolpath, plan_toolpath>()
      .method<kCheckToolpath, check_toolpath>();
}

}  // namespace _core
