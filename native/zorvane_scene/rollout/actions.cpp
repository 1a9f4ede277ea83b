// Step actions: a program changes the world only when it enters a step.
// `fire` hands each entry action to its family, at the rollout's clock; the
// first failing action ends the step entry. Here: the dispatch, the joint
// claims every timed move checks, the group labels of move spans, the Set
// action and the joint ramp.

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/overloaded.hpp"
#include "zorvane_scene/motion/motion.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/seq/program_validation.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::cat;
using zorvane_base::fmt_fixed;
using zorvane_scene::detail::Overloaded;

// Builds the StepFailed error for the current lane from its program's cursor and step name; with
// no programs loaded it reports cursor 0 and the step name "physics", so errors raised outside any
// program still carry a location.
Result<void, SeqError> Rollout::step_error(std::string message) const {
  const std::size_t cursor = programs.empty() ? 0 : programs[lane].cursor;
  std::string name = programs.empty() ? std::string("physics") : step_name_in(lane, cursor);
  return std::unexpected(SeqError(seq_error::StepFailed{cursor, std::move(name), std::move(message)}));
}

// Only StartRamp, Set, Device and Crouch reach a handler; every other family returns a step error
// at once, so the first such action in a step's entry list ends that entry.
Result<void, SeqError> Rollout::fire(const seq::Action& action) {
  using A = seq::Action;
  // The families that have not joined the engine yet refuse loudly: a bake
  // that skipped them would bake a cycle that never happened.
  return std::visit(Overloaded{
                        [&](const A::StartMotion&) { return step_error("motions are not supported yet in a bake"); },
                        [&](const A::StartRamp& a) { return fire_ramp(a); },
                        [&](const A::Policy&) { return step_error("policies are not supported yet in a bake"); },
                        [&](const A::Attach&) { return step_error("grasping is not supported yet in a bake"); },
                        [&](const A::Track&) { return step_error("tracking is not supported yet in a bake"); },
                        [&](const A::Untrack&) { return step_error("tracking is not supported yet in a bake"); },
                        [&](const A::Detach&) { return step_error("grasping is not supported yet in a bake"); },
                        [&](const A::Set& a) -> Result<void, SeqError> {
                          // A signal that is not one of the rollout's lanes is an error here, not
                          // a silent no-op; a known lane is written at the rollout's current
                          // clock.
                          const auto i = lane_index(a.signal);
                          if (!i) return step_error(cat("unknown signal `", a.signal, "`"));
                          set_lane(*i, a.value, clock);
                          return {};
                        },
                        [&](const A::Device& a) { return fire_device(a); },
                        [&](const A::StartToolpath&) {
                          return step_error("toolpaths are not supported yet in a bake");
                        },
                        [&](const A::Crouch& a) { return fire_crouch(a); },
                    },
                    action.value);
}

// Passes the optional robot name on as a string_view and rewraps any resolution error through
// step_error, so it is reported with the current step's cursor and name.
Result<RobotIndex, SeqError> Rollout::action_robot(const std::optional<std::string>& robot) const {
  auto r = seq::resolve_seq_robot(scene, robot ? std::optional<std::string_view>(*robot) : std::nullopt);
  if (!r) return std::unexpected(step_error(r.error().message()).error());
  return *r;
}

// Refuses the first conflict found, in a fixed order: wheel joints of the mount, then leg joints
// while a crouch is running, then each active move in the order of rt.active. The joint named is
// the first requested one the holder has; for example, requested {3, 5} against a move holding {5,
// 3} reports joint 3.
Result<void, SeqError> Rollout::claim_joints(RobotIndex robot, std::span<const DofIndex> joints,
                                             std::string_view label) const {
  const RobotRuntime& rt = robots[robot.value()];
  const SceneRobot& sr = scene.robot_at(robot);
  auto joint_name = [&](DofIndex d) -> const std::string& {
    // A DofIndex indexes the model's actuated list, which gives the joint index whose name is
    // shown.
    return sr.model->joints[sr.model->actuated[d.value()].value()].name;
  };
  // The first requested joint (in the order given) that `held` holds.
  auto first_held = [&](std::span<const DofIndex> held) -> std::optional<DofIndex> {
    for (DofIndex j : joints) {
      if (std::find(held.begin(), held.end(), j) != held.end()) return j;
    }
    return std::nullopt;
  };
  // Wheel joints are refused whether or not the wheels are currently active.
  if (rt.mount && rt.mount->wheels) {
    if (auto j = first_held(rt.mount->wheels->joints)) {
      return step_error(cat("`", label, "` cannot start: joint `", joint_name(*j), "` of `", sr.name,
                            "` is a wheel of its mount — it turns by what `", rt.mount->wheels->vehicle,
                            "` drives; leave it out (a motion names a group without the wheels)"));
    }
  }
  if (rt.mount && rt.mount->gait) {
    // The legs are only refused while the crouch is in its Crouching state, whose end time goes
    // into the message.
    if (const auto* c = std::get_if<CrouchState::Crouching>(&rt.mount->crouch.value)) {
      if (auto j = first_held(rt.mount->gait->leg_joints())) {
        return step_error(cat("`", label, "` cannot start: joint `", joint_name(*j), "` of `", sr.name,
                              "` is a leg, driven by a crouch until t = ", fmt_fixed(c->end, 2),
                              "s; wait for it first (done, or robot_done)"));
      }
    }
  }
  for (const ActiveMove& m : rt.active) {
    const auto j = first_held(m.joints);
    if (!j) continue;
    // A DriveMove gets its own message without an end time; every other move kind dereferences
    // end_time(), so those kinds must have one.
    if (std::holds_alternative<DriveMove>(m.kind)) {
      return step_error(cat("`", label, "` cannot start: joint `", joint_name(*j), "` of `", sr.name,
                            "` is driven externally by `", m.label,
                            "`; wait for it to finish (done) or undrive it first"));
    }
    return step_error(cat("`", label, "` cannot start: joint `", joint_name(*j), "` of `", sr.name,
                          "` is driven by `", m.label, "` until t = ", fmt_fixed(*m.end_time(), 2),
                          "s; wait for it first (done, or robot_done with group=)"));
  }
  return {};
}

std::optional<std::string> Rollout::move_group_label(const Scene& scene, RobotIndex robot,
                                                     const motion::Motion& motion) {
  const zorvane_model::RobotModel& model = *scene.robot_at(robot).model;
  // A robot with fewer than two groups gets no label; otherwise the label is the name of the group
  // motion_group finds, if any.
  if (model.groups().size() < 2) return std::nullopt;
  if (auto g = motion::motion_group(model, motion)) return g->name;
  return std::nullopt;
}

std::optional<std::string> Rollout::joints_group_label(const Scene& scene, RobotIndex robot,
                                                       std::span<const DofIndex> joints) {
  const auto& groups = scene.robot_at(robot).model->groups();
  if (groups.size() < 2) return std::nullopt;
  // Returns the first group, in model order, that contains every requested joint. An empty joint
  // list matches the first group, because all_of over nothing is true.
  for (const zorvane_model::Group& g : groups) {
    const bool all = std::all_of(joints.begin(), joints.end(), [&](DofIndex j) {
      return std::find(g.joints.begin(), g.joints.end(), j) != g.joints.end();
    });
    if (all) return g.name;
  }
  return std::nullopt;
}

Result<void, SeqError> Rollout::fire_ramp(const seq::Action::StartRamp& ramp) {
  auto robot = action_robot(ramp.robot);
  if (!robot) return std::unexpected(std::move(robot.error()));
  const SceneRobot& sr = scene.robot_at(*robot);
  const zorvane_model::RobotModel& model = *sr.model;

  std::vector<DofIndex> joints;
  // Joints are collected in the order of ramp.targets, so joints[k] and ramp.targets[k] refer to
  // the same entry further down. A name that is not a joint, or a joint without a DOF, ends the
  // step.
  for (const auto& [name, value] : ramp.targets) {
    const auto j = model.joint_index(name);
    if (!j) return step_error(cat("unknown joint `", name, "`"));
    const auto& dof = model.joints[j->value()].q_index;
    if (!dof) return step_error(cat("joint `", name, "` is not actuated"));
    joints.push_back(*dof);
  }
  if (auto r = claim_joints(*robot, joints, "ramp"); !r) return r;
  const std::optional<std::string> group = joints_group_label(scene, *robot, joints);

  RobotRuntime& rt = robots[robot->value()];
  // Read before anything on the runtime changes; it selects between the two ways of recording the
  // ramp below.
  const bool busy = rt.busy();
  // A crouch cannot be running here (crouching refuses to start until the
  // crouch actions join the engine), nor can a gait own joints (vehicles do
  // not drive yet): the ramp's line is checked with the body where it stands.
  std::vector<double> target = rt.commanded;
  // DOFs the ramp does not name keep their commanded values, so the ramp moves only the named
  // joints.
  for (std::size_t k = 0; k < joints.size(); ++k) target[joints[k].value()] = ramp.targets[k].second;

  if (ramp.check) {
    double dist2 = 0;
    for (std::size_t k = 0; k < target.size(); ++k) {
      dist2 += (target[k] - rt.commanded[k]) * (target[k] - rt.commanded[k]);
    }
    const double resolution = options.planner.resolution;
    // The straight line is sampled at m + 1 evenly spaced points, ends included, with m =
    // ceil(length / resolution) and at least 1. For example, a length of 0.25 with a resolution of
    // 0.1 gives m = 3, so u = 0, 1/3, 2/3, 1. A zero-length ramp gives m = 1 and tests the same
    // point twice.
    const std::size_t m = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(std::sqrt(dist2) / resolution)));
    std::vector<double> q(target.size());
    for (std::size_t i = 0; i <= m; ++i) {
      const double u = static_cast<double>(i) / static_cast<double>(m);
      for (std::size_t k = 0; k < q.size(); ++k) q[k] = rt.commanded[k] + u * (target[k] - rt.commanded[k]);
      if (scene.is_state_valid_for(*robot, q)) continue;
      // At the first invalid sample, the colliding names are reported; an empty list is taken to
      // mean a limit was broken. The fraction of the way is shown as a whole percentage.
      const std::vector<std::string> names = motion::collision_names(scene, *robot, std::nullopt, q);
      return step_error(cat("the ramp meets the cell ", fmt_fixed(100.0 * u, 0), "% of the way: ",
                            names.empty() ? std::string("a joint limit") : zorvane_base::join(names, ", ")));
    }
  }

  const double end = clock + ramp.duration;
  const Program& p = programs[lane];
  // When the robot is busy, its trajectory after the clock is cut and the robot is marked driven.
  // Otherwise a waypoint with zero velocities is appended at the ramp's end, except while the
  // wheels are active or a crouch is under way.
  if (busy) {
    rt.truncate_after(clock);
    rt.driven = true;
  } else {
    const bool wheels_active = rt.mount && rt.mount->wheels && rt.mount->wheels->active;
    const bool crouching = rt.mount && !rt.mount->crouch.idle();
    if (!wheels_active && !crouching) rt.append_waypoint(target, std::vector<double>(target.size(), 0.0), end);
  }
  PlannedMove planned;
  planned.sequence = p.sequence.name;
  planned.step = p.cursor;
  // The plan records one joint segment from the commanded vector to the target for this program's
  // sequence and step.
  planned.segments.push_back(motion::PlannedSegment{std::nullopt, {rt.commanded, target}, motion::SegmentKind::Joint});
  planned.duration = ramp.duration;
  rt.planned.push_back(std::move(planned));
  // The ramp's end time is added to the lane program's done_times, and the robot's move spans get
  // a "ramp" span carrying the group label found above.
  programs[lane].done_times.push_back(end);
  rt.moves.push_back(StepSpan{"ramp", clock, end, p.sequence.name, p.cursor, group});
  // `target` and `joints` are moved here, so every earlier use of them must stay above these
  // lines. The ActiveMove makes later claim_joints calls see these joints as held by "ramp".
  RampMove blend{rt.commanded, std::move(target), clock, ramp.duration};
  rt.active.push_back(ActiveMove{std::move(joints), "ramp", std::move(blend)});
  return {};
}

}  // namespace zorvane_scene::rollout
