// Planning from Python: collision-free joint-space plans to a goal
// configuration or a link pose, and the named multi-segment motions
// (authored segment by segment, read back, planned whole). Plans run on a
// snapshot of the scene: the robots stay where they are.

#include <cmath>
#include <cstdint>
#include <span>
#include <string_view>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "_core/convert.hpp"
#include "_core/ik_result.hpp"
#include "_core/model_rules.hpp"
#include "_core/scene.hpp"
#include "_core/trajectory.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_kin/ik.hpp"
#include "zorvane_kin/kin_error.hpp"
#include "zorvane_model/groups.hpp"
#include "zorvane_plan/planner.hpp"
#include "zorvane_session/planning.hpp"

namespace _core {

using zorvane_base::cat;
using zorvane_scene::RobotIndex;
using zorvane_scene::motion::Constraint;
using zorvane_scene::motion::PlannedSegment;
using zorvane_scene::motion::SegmentKind;

namespace scene_planning_file {
namespace {

// The planner's settings for every plan from Python: PlanOptions' defaults
// but for the iterations, the seed when given, and the link step that
// keeps thin obstacles from slipping between two checks.
zorvane_plan::PlanOptions plan_options(std::uint64_t max_iters, std::optional<std::uint64_t> seed) {
  // Starts from PlanOptions' defaults and changes only these fields; the seed is set only when
  // given, so an unseeded plan keeps the default seed.
  zorvane_plan::PlanOptions o;
  // max_iters arrives as a 64-bit count and is narrowed to size_t for the planner.
  o.max_iters = static_cast<std::size_t>(max_iters);
  o.link_step = zorvane_session::kPlanLinkStep;
  if (seed) o.seed = *seed;
  return o;
}

// A joint vector given as a sequence of numbers; a `str` is not one.
std::vector<double> joint_values(PyObject* o) {
  // A Python str is itself a sequence, so it is refused by type here before to_numbers could try
  // to read it as a list of numbers.
  if (PyUnicode_Check(o)) raise_type("Can't extract `str` to `Vec`");
  return to_numbers(o);
}

// Unwraps a PlanOutcome: a failed outcome moves its error message into a ValueError, and a
// successful one yields its value, moved out of the outcome.
template <class T>
T planned_or_raise(zorvane_session::PlanOutcome<T>&& outcome) {
  if (!outcome) raise_value(std::move(outcome.error()));
  return std::move(*outcome);
}

// The defaults match the signature of Scene.plan, with 10000 iterations and broadcasting on;
// plan_to_pose rewrites group after its IK step.
struct PlanRequest {
  std::uint64_t max_iters = 10000;
  std::optional<std::uint64_t> seed;
  bool broadcast = true;
  std::optional<std::string> robot;
  std::optional<std::string> group;
};

// `plan` once its arguments are read: the robot and its group, the goal
// widened to the whole robot when it holds the group's joints only, then
// the session's plan (told to the studios when asked).
nb::object plan_goal(Scene& self, std::vector<double> goal, const PlanRequest& r) {
  // The group is resolved with no link, so any group found here comes from r.group alone.
  const RobotIndex index = answer(self.hub->robot_index(r.robot));
  const zorvane_model::RobotModelPtr model = answer(self.hub->robot_model(index));
  const GroupLink choice = resolve_group_link(*model, r.group, std::nullopt);
  if (choice.group) {
    const zorvane_model::Group& g = model->groups().at(*choice.group);
    const std::size_t dof = model->actuated.size();
    // The goal is widened only when it has exactly the group's length and the group is not the
    // whole robot. For example, with 7 actuated joints and a 6-joint group, a 6-value goal is
    // written into a copy of the 7 current positions, and joint 7 keeps where it stands. A goal of
    // any other length is passed on unchanged.
    if (goal.size() == g.joints.size() && g.joints.size() != dof) {
      std::vector<double> full = answer(self.hub->joint_positions_for(index));
      // The loop stops at the first group joint whose index lies outside the current positions, so
      // any later group entries are not copied.
      for (std::size_t k = 0; k < g.joints.size() && g.joints[k].value() < full.size(); ++k)
        full[g.joints[k].value()] = goal[k];
      goal = std::move(full);
    }
  }
  const auto options = plan_options(r.max_iters, r.seed);
  // With broadcasting, the plan runs through the session, which shows it to connected studios.
  // Without it, the plan runs on a snapshot of the hub. Both are given the group so the planner
  // limits the motion to that group's joints.
  auto plan = planned_or_raise(
      r.broadcast ? zorvane_session::plan_and_emit_for(*self.hub, index, choice.group, goal, options)
                  : zorvane_session::plan_to_snapshot(self.hub->snapshot(), index, choice.group, goal, options));
  std::vector<PlannedSegment> path;
  // The whole plan becomes one joint segment with an empty first field, so plan and plan_motion
  // return trajectories of the same shape.
  path.push_back(PlannedSegment{std::nullopt, std::move(plan.path), SegmentKind::Joint});
  // One segment, so one end: where the trajectory ends, as a planned
  // motion of one segment reports it.
  std::vector<double> ends{plan.trajectory.times.empty() ? 0.0 : plan.trajectory.times.back()};
  return trajectory_object(trajectory_for(*model, std::move(plan.trajectory), std::move(ends), std::move(path)));
}

// Why the IK answer was refused: both errors in shortest round-trip
// digits (a miss can be a few micrometres past a tolerance of 1e-5 m, which
// four decimals would show as 0.0000) and the tolerances they had to meet.
std::string ik_miss_text(const zorvane_kin::ik::IkResult& solved, const zorvane_kin::ik::IkOptions& options) {
  // The rotation tolerance is named only when orientation is part of the solve; a position-only
  // solve lists just the position tolerance it had to meet.
  std::string text = cat("IK did not converge (pos_error=", solved.pos_error, ", rot_error=", solved.rot_error,
                         "; needs pos_error < ", options.pos_tol);
  if (options.orientation != zorvane_kin::ik::IkOrientation::Position) text += cat(" and rot_error < ", options.rot_tol);
  return text + ")";
}

// Reads the arguments that plan and plan_to_pose share, each with the same default as in their
// signatures.
PlanRequest plan_request(const Args& a) {
  PlanRequest r;
  r.max_iters = a.count("max_iters", 10000);
  r.seed = a.opt_unsigned_whole("seed");
  r.broadcast = a.flag("broadcast", true);
  r.robot = a.opt_text("robot");
  r.group = a.opt_text("group");
  return r;
}

constexpr Callable kPlan{
    "Scene.plan", "(goal, max_iters=10000, seed=None, broadcast=True, robot=None, group=None)",
    "Plans a collision-free, timed joint trajectory from the robot's current\n"
    "configuration to `goal` (every joint, or the joints of `group` in its\n"
    "order), searching at most `max_iters` iterations with the planner's\n"
    "`seed`. The robot does not move; connected studios are shown the plan\n"
    "unless `broadcast` is False. A plan of a group moves only the group's\n"
    "joints: a whole-robot goal whose other entries differ from where those\n"
    "joints stand is refused, naming them. A start or goal in collision or\n"
    "past a limit is refused naming the pairs in contact or the joints, their\n"
    "values and their limits.\n"
    "\n"
    "Collision-free means checked at configurations between which no point\n"
    "of the robot's collision shapes, or of what it carries, moves more than\n"
    "2 mm (a bound from each joint's reach down its chain): the returned\n"
    "trajectory is played at that step and checked before it is returned,\n"
    "and the path is planned again with every edge checked at that step (then\n"
    "down to 0.25 mm) when it fails. A contact less than 1 mm deep can\n"
    "still fall between two checks.\n"
    "\n"
    "Timing: each joint's URDF velocity limit (1 where none is given) and\n"
    "twice that figure as its acceleration limit. The path is cut into\n"
    "pieces of at most 0.15 in joint space, at rest at every waypoint; the\n"
    "velocities at the knots are held within the velocity limits and the\n"
    "accelerations at the knots, by finite differences of the pieces'\n"
    "speeds, within the acceleration limits. Between knots the trajectory\n"
    "plays a cubic through them, which can pass both: sampled every\n"
    "millisecond on real arms, up to 1.06x a velocity limit on long moves\n"
    "and 3.9x the acceleration limit on short wrist moves. Toolpaths\n"
    "(`plan_toolpath`) are held to both limits as they play."};
// The goal is read first, then the shared arguments, and only then checked for finiteness, so a
// malformed seed or robot argument is reported before a NaN in the goal.
nb::object plan(Scene& self, Args& a) {
  std::vector<double> goal = a.convert("goal", [](nb::handle o) { return joint_values(o.ptr()); });
  const PlanRequest r = plan_request(a);
  // A goal that is not a number lies in no joint range: the planner would
  // call it invalid, as if it collided.
  require_finite("goal", goal);
  return plan_goal(self, std::move(goal), r);
}

constexpr Callable kPlanToPose{
    "Scene.plan_to_pose",
    "(position, quaternion=None, link=None, max_iters=10000, seed=None, broadcast=True, robot=None, group=None)",
    "Solves the joints that bring `link` (by default the arm's tip) to the world\n"
    "`position` (and `quaternion`, x y z w, when given), from the robot's current\n"
    "configuration, then plans there as `plan` does, checked as `plan` is: no\n"
    "point of the robot or of what it carries moves more than 2 mm between two\n"
    "checked configurations of the returned trajectory."};
// The path is: check the target, resolve the group and link, express the target in the base frame,
// solve IK seeded from the current joints, then plan to the solution with plan_goal.
nb::object plan_to_pose(Scene& self, Args& a) {
  const auto position = a.three("position");
  const auto quaternion = a.opt_four("quaternion");
  const auto link = a.opt_text("link");
  PlanRequest r = plan_request(a);
  // A target that is not a number would only show as an IK miss.
  require_finite("position", position);
  if (quaternion) require_rotation("quaternion", *quaternion);

  const RobotIndex index = answer(self.hub->robot_index(r.robot));
  const zorvane_model::RobotModelPtr model = answer(self.hub->robot_model(index));
  const GroupLink choice = resolve_group_link(*model, r.group, link);
  // The target in the robot's base frame: X_BT = X_WB⁻¹ X_WT.
  const zorvane_base::Pose X_WB = answer(self.hub->robot_base_isometry_for(index));
  const zorvane_base::Pose X_BT = X_WB.inverse() * pose_from(position, quaternion);
  const std::vector<double> seed = answer(self.hub->joint_positions_for(index));

  // Orientation is made part of the solve only when a quaternion was given; without one, only the
  // position is matched.
  zorvane_kin::ik::IkOptions options = robot_ik_options(100, 4, 0.1, quaternion.has_value());
  // The mask comes from the resolved group, which can be found from the link even when no group
  // was named.
  options.mask = zorvane_model::group_joint_mask(*model, choice.group);
  auto solved = zorvane_kin::ik::solve_ik(*model, choice.link, X_BT, seed, options);
  // Two separate failures: an error from the solver raises a domain error, while a solve that ran
  // but missed the tolerances raises a ValueError giving the errors and the tolerances.
  if (!solved) raise_domain(solved.error());
  if (!solved->converged) raise_value(ik_miss_text(*solved, options));

  // plan_goal resolves the group again, this time without the link, so the group found through the
  // link is written back by name; without this, plan_goal would plan for the whole robot.
  r.group = choice.group ? std::optional<std::string>(model->groups().at(*choice.group).name) : std::nullopt;
  return plan_goal(self, std::move(solved->q), r);
}

constexpr Callable kPlanMotion{
    "Scene.plan_motion", "(motion, seed=None, broadcast=True)",
    "Plans every segment of the named motion from the robot's current\n"
    "configuration into one trajectory, at rest between segments. A joint\n"
    "segment is checked as `plan` is: no point of the robot or of what it\n"
    "carries moves more than 2 mm between two checked configurations of its\n"
    "trajectory. A Cartesian line is checked at each of its IK steps (one\n"
    "per centimetre of tip travel or 0.05 rad of turn). Each segment is\n"
    "timed as `plan` times its path, a Cartesian line through its IK steps\n"
    "without stopping: the limits hold at the knots and can be passed\n"
    "between them (on real arms' Cartesian lines, up to 1.03x a velocity\n"
    "limit and 3x the acceleration limit). A motion of a group\n"
    "moves only the group's joints: a segment whose goal moves another joint\n"
    "from where the robot now stands is refused, naming it (a bake plans the\n"
    "group from wherever the robot stands then)."};
// There is no robot or group argument here, because the named motion carries them; the iteration
// limit is fixed at 10000.
nb::object plan_motion(Scene& self, Args& a) {
  const std::string motion = a.text("motion");
  const auto seed = a.opt_unsigned_whole("seed");
  const bool broadcast = a.flag("broadcast", true);
  const auto options = plan_options(10000, seed);
  // As in plan_goal, broadcasting chooses between the session path that shows the plan to studios
  // and a snapshot path that does not.
  auto plan = planned_or_raise(broadcast ? zorvane_session::plan_motion_and_emit(*self.hub, motion, options)
                                         : zorvane_session::plan_motion_snapshot(*self.hub, motion, options));
  auto& planned = plan.planned;
  return trajectory_object(trajectory_for(*plan.model, std::move(planned.trajectory),
                                          std::move(planned.segment_ends), std::move(planned.segments)));
}

// Reads a 3-tuple as (axis_local, axis_world, angle), in the order of the cone's fields; values
// are checked for finiteness later, in add_segment.
Constraint::OrientationCone to_cone(nb::handle o) {
  expect_tuple(o.ptr(), 3);
  return {to_three(PyTuple_GetItem(o.ptr(), 0)), to_three(PyTuple_GetItem(o.ptr(), 1)),
          to_number(PyTuple_GetItem(o.ptr(), 2))};
}

// Reads a 2-tuple as (min, max); this function does not compare the two corners.
Constraint::PositionBox to_box(nb::handle o) {
  expect_tuple(o.ptr(), 2);
  return {to_three(PyTuple_GetItem(o.ptr(), 0)), to_three(PyTuple_GetItem(o.ptr(), 1))};
}

constexpr Callable kAddSegment{
    "Scene.add_segment",
    "(motion, goal=None, kind=\"joint\", orientation_cone=None, position_box=None, robot=None, group=None)",
    "Appends a segment to the named motion, creating the motion for this robot\n"
    "and `group` when it does not exist: a planned joint move (\"joint\") or a\n"
    "straight tip line (\"cartesian_line\") to `goal` (default: the current\n"
    "joints), optionally keeping the tip's axis in a cone (axis_local,\n"
    "axis_world, angle) and its position in a box (min, max) all along. The\n"
    "goal holds every joint. A motion of a group moves the group's joints\n"
    "alone: `plan_motion` refuses a goal whose other entries differ from\n"
    "where the robot stands, and a bake plans the group from wherever the\n"
    "robot stands when the step starts."};
nb::object add_segment(Scene& self, Args& a) {
  // The motion name is read with record_name, unlike the plain text the other motion calls use,
  // because this call can create the motion.
  const std::string motion = a.record_name("motion", "a motion");
  std::optional<std::vector<double>> goal;
  if (a.given("goal")) goal = a.convert("goal", [](nb::handle o) { return joint_values(o.ptr()); });
  const std::string kind = a.text("kind", "joint");
  std::optional<Constraint::OrientationCone> cone;
  if (a.given("orientation_cone")) cone = a.convert("orientation_cone", to_cone);
  std::optional<Constraint::PositionBox> box;
  if (a.given("position_box")) box = a.convert("position_box", to_box);
  const auto robot = a.opt_text("robot");
  const auto group = a.opt_text("group");

  // The robot is looked up before kind is judged, so an unknown robot is reported ahead of a bad
  // kind.
  const RobotIndex index = answer(self.hub->robot_index(robot));
  zorvane_scene::motion::Segment segment;
  if (kind == "joint") {
    segment.kind = SegmentKind::Joint;
  } else if (kind == "cartesian_line") {
    segment.kind = SegmentKind::CartesianLine;
  } else {
    raise_value(cat("kind must be \"joint\" or \"cartesian_line\", got ", zorvane_base::debug_str(kind)));
  }
  // A motion is kept with the cell and written into its project, where a
  // number that is not finite has no form that reads back.
  const auto finite = [](std::string_view what, std::span<const double> values) {
    for (double x : values)
      if (!std::isfinite(x)) raise_value(cat(what, " must hold finite numbers, got ", zorvane_base::fmt_num(x)));
  };
  if (cone) {
    finite("orientation_cone", cone->axis_local);
    finite("orientation_cone", cone->axis_world);
    // The single angle is viewed as a one-element span so the same check covers it.
    finite("orientation_cone", std::span<const double>(&cone->angle, 1));
  }
  if (box) {
    finite("position_box", box->min);
    finite("position_box", box->max);
  }
  // The cone, when given, is stored before the box, so the constraints keep that order.
  if (cone) segment.constraints.push_back(Constraint{*cone});
  if (box) segment.constraints.push_back(Constraint{*box});
  // A segment without a goal stores the robot's joints as they stand now, fixed at this call, not
  // when the motion is later planned.
  segment.goal = goal ? std::move(*goal) : answer(self.hub->joint_positions_for(index));
  finite("goal", segment.goal);
  answer(zorvane_session::add_segment_for(*self.hub, index, motion, group, std::move(segment)));
  return nb::none();
}

constexpr Callable kRemoveSegment{"Scene.remove_segment", "(motion, index)",
                                  "Removes the segment at `index`; the later ones move up."};
nb::object remove_segment(Scene& self, Args& a) {
  const std::string motion = a.text("motion");
  // index is read as an unsigned whole number, so a negative index is refused while the arguments
  // are read.
  const std::uint64_t index = a.unsigned_whole("index");
  answer(zorvane_session::remove_segment(*self.hub, motion, static_cast<std::size_t>(index)));
  return nb::none();
}

constexpr Callable kClearMotion{"Scene.clear_motion", "(motion)",
                                "Removes every segment; the motion stays, empty."};
// The motion itself is kept with no segments, unlike remove_motion, which deletes it.
nb::object clear_motion(Scene& self, Args& a) {
  const std::string motion = a.text("motion");
  answer(zorvane_session::clear_motion(*self.hub, motion));
  return nb::none();
}

constexpr Callable kRemoveMotion{"Scene.remove_motion", "(motion)", "Removes the named motion."};
nb::object remove_motion(Scene& self, Args& a) {
  const std::string motion = a.text("motion");
  answer(zorvane_session::remove_motion(*self.hub, motion));
  return nb::none();
}

constexpr Callable kMotionSegments{
    "Scene.motion_segments", "(name)",
    "The named motion's segments as `(kind, goal)`; [] for a name no motion has."};
// Any kind other than CartesianLine is reported as "joint"; a name with no motion returns an empty
// list, because the hub's answer is used without answer.
nb::object motion_segments(Scene& self, Args& a) {
  const std::string name = a.text("name");
  nb::list out;
  for (const auto& [kind, goal] : self.hub->motion_segments(name))
    out.append(nb::make_tuple(nb::str(kind == SegmentKind::CartesianLine ? "cartesian_line" : "joint"),
                              float_list(goal)));
  return out;
}

// Getter for the motion_names property; it returns the hub's motion names as a Python list of
// text.
nb::object get_motion_names(const Scene& s) { return text_list(s.hub->motion_names()); }

}  // namespace
}  // namespace scene_planning_file

// Same registration pattern as the physics calls, plus motion_names, added as a property with a
// getter only.
void add_scene_planning_methods(SceneClass& c) {
  using namespace scene_planning_file;
  c.method<kPlan, plan>()
      .method<kPlanToPose, plan_to_pose>()
      .method<kPlanMotion, plan_motion>()
      .method<kAddSegment, add_segment>()
      .method<kRemoveSegment, remove_segment>()
      .method<kClearMotion, clear_motion>()
      .method<kRemoveMotion, remove_motion>()
      .method<kMotionSegments, motion_segments>()
      .property<get_motion_names>("motion_names", "The scene's named motions, in scene order.");
}

}  // namespace _core
