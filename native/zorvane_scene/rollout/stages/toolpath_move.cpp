// A toolpath started by a step: planned at the clock in the cell as the
// bake has it (what the robots carry in place), joined to a planned
// approach from where the robot stands, written into its baked path, and
// kept as a planned move of linear segments at the feeds, with the feed
// report and the spans its feed moves spent with the process on.

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/motion/motion.hpp"
#include "zorvane_scene/rollout/move_traces.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/shared_rules.hpp"
#include "zorvane_scene/rollout/stages/actions.hpp"
#include "zorvane_scene/rollout/stages/program_scan.hpp"
#include "zorvane_scene/rollout/stages/vehicles.hpp"
#include "zorvane_scene/toolpath/plan/path_timing.hpp"
#include "zorvane_scene/scene_query.hpp"
#include "zorvane_scene/toolpath/plan/planning.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::cat;
using zorvane_base::fmt_fixed;

namespace {

toolpath::ToolpathOptions toolpath_options(const ToolpathSettings& s) {
  toolpath::ToolpathOptions o;
  o.rapid_speed = s.speed;
  if (s.spin == SpinMode::Optimize) o.spin = toolpath::Optimize{s.spin_step, 8};
  o.step_pos = s.linear_step;
  o.step_rot = s.angular_step;
  o.jump_threshold = s.jump;
  o.axis_tolerance = s.tolerance;
  return o;
}

// The spans the feed moves spent cutting, on the bake's clock: every
// sample after the first that lies on a feed move covers the time from
// its predecessor to it. Once one move names a brush, only brushed moves
// spray. Touching spans of one brush are one span; rapids leave gaps.
std::vector<ProcessSpan> process_spans(const toolpath::Toolpath& path, const toolpath::PlannedToolpath& planned,
                                       double start) {
  bool brushed = false;
  for (const toolpath::ToolMove& m : path.moves) brushed = brushed || m.brush.has_value();
  std::vector<ProcessSpan> out;
  for (std::size_t k = 1; k < planned.samples.size(); ++k) {
    const toolpath::ToolMove& move = path.moves[planned.samples[k].move];
    if (!std::holds_alternative<toolpath::Feed>(move.kind)) continue;
    if (brushed && !move.brush) continue;
    const double a = start + planned.sample_times[k - 1], b = start + planned.sample_times[k];
    if (!out.empty() && std::abs(a - out.back().end) <= 1e-9 && out.back().brush == move.brush) {
      out.back().end = b;
    } else {
      out.push_back(ProcessSpan{move.brush, a, b});
    }
  }
  return out;
}

}  // namespace

Result<void, SeqError> fire_toolpath(const RolloutModel& model, const ClockState& clock, const EquipmentState& equipment,
                                     ProgramsState& programs, RobotsState& robots, PosesState& poses,
                                     const seq::Action::StartToolpath& action, RobotIndex robot) {
  const Scene& cell = *model.cell;
  RobotRuntime& rt = robots.runtimes[robot.value()];
  const SceneRobot& sr = cell.robot_at(robot);
  auto step_error = [&](std::string message) -> Result<void, SeqError> {
    return std::unexpected(step_failed(model, clock, programs, std::move(message)));
  };
  if (const std::string* vehicle = travelling_vehicle(model, equipment, rt)) {
    return step_error(cat("toolpath `", action.toolpath, "` cannot start while `", *vehicle,
                          "` is driving: the bake is world-frame, so wait for device_done first"));
  }
  if (rt.mount) {
    if (const auto* c = std::get_if<CrouchState::Crouching>(&rt.mount->crouch.value)) {
      return step_error(cat("toolpath `", action.toolpath, "` cannot start while `", sr.name, "` crouches (until t = ",
                            fmt_fixed(c->end, 2), "s): the bake is world-frame, so wait for done first"));
    }
  }

  // Planned in the cell as it stands: the robot at its joints, what the
  // robots carry where their links hold it.
  place_attached(cell, poses);
  const Scene world = scene_of(cell, poses);
  const std::vector<double>& now = joints_of(poses, robot);
  if (now.size() != sr.model->actuated.size())
    return step_error(cat("expected ", sr.model->actuated.size(), " joint positions, got ", now.size()));
  const zorvane_traj::Limits limits = motion::traj_limits(*sr.model);
  const toolpath::ToolpathOptions options = toolpath_options(model.options.toolpath);
  auto planned = toolpath::plan_scene_toolpath(world, action.toolpath, robot, std::nullopt, options);
  if (!planned) return plan_refused(model, clock, programs, planned.error().message());
  toolpath::PlannedToolpath& p = *planned;
  const toolpath::Toolpath& path = *world.toolpath(action.toolpath);

  // The approach: from where the robot stands to the path's first
  // configuration, planned around the cell.
  std::vector<motion::PlannedSegment> segments;
  zorvane_traj::JointTrajectory trajectory;
  const std::vector<double>& first = p.configurations.front();
  if (toolpath::joint_distance(now, first) > 1e-6) {
    // Timed within the limits as it plays, as the toolpath is: one move,
    // checked as it plays at the planner's link step.
    SceneQuery query(world);
    auto approach = motion::plan_timed_joint_path(world, robot, std::nullopt, now, first, {}, model.options.planner,
                                                  limits, query, toolpath::time_approach);
    if (!approach) {
      auto refused = [&](std::string why) {
        return plan_refused(model, clock, programs, cat("approach to toolpath `", action.toolpath, "`: ", why));
      };
      if (const auto* plan = std::get_if<zorvane_plan::PlanError>(&approach.error())) return refused(plan->message());
      if (const auto* timing = std::get_if<zorvane_traj::TrajError>(&approach.error()))
        return step_error(timing->message());
      const auto& invalid = std::get<motion::TrajectoryInvalid>(approach.error());
      return refused(motion::trajectory_invalid_text(
          invalid.sample.time, invalid.link_step,
          motion::refusal_reason(world, robot, std::nullopt, invalid.sample.q, {}, query)));
    }
    segments.push_back(motion::PlannedSegment{std::nullopt, std::move(approach->path), motion::SegmentKind::Joint});
    trajectory = motion::concatenate(std::move(approach->trajectory), p.trajectory);
  } else {
    trajectory = p.trajectory;
  }
  // One linear segment per pair of consecutive samples, at the feed of the
  // sample it ends on (the settings' speed on rapids).
  const std::size_t lines =
      std::min(p.samples.size(), p.configurations.size()) > 0 ? std::min(p.samples.size(), p.configurations.size()) - 1 : 0;
  for (std::size_t k = 0; k < lines; ++k) {
    const std::optional<double> speed = p.samples[k + 1].feed ? p.samples[k + 1].feed : model.options.toolpath.speed;
    segments.push_back(
        motion::PlannedSegment{speed, {p.configurations[k], p.configurations[k + 1]}, motion::SegmentKind::CartesianLine});
  }

  std::vector<DofIndex> joints;
  joints.reserve(sr.model->actuated.size());
  for (std::size_t j = 0; j < sr.model->actuated.size(); ++j) joints.emplace_back(j);
  if (auto r = claim_joints(model, clock, programs, robots, robot, joints, action.toolpath); !r) return r;

  const double duration = trajectory.duration();
  const double path_start = clock.now + (duration - p.trajectory.duration());
  if (rt.busy()) {
    overlap(rt, clock.now);
  } else {
    for (std::size_t k = 0; k < trajectory.times.size(); ++k) {
      rt.append_waypoint(trajectory.positions[k], trajectory.velocities[k], clock.now + trajectory.times[k]);
    }
  }
  PlannedMove move;
  move.name = action.toolpath;
  move.segments = std::move(segments);
  move.duration = duration;
  // The plan's clock starts where the path does: its slow spans are put on
  // the cycle's clock, after the approach, as the process spans are.
  move.feed = p.feed_report();
  for (toolpath::SlowSpan& span : move.feed->slow_spans) {
    span.start += path_start;
    span.end += path_start;
  }
  move.process = process_spans(path, p, path_start);
  std::optional<ActiveMove> active;
  if (duration > kTimeEps) {
    active = ActiveMove{std::move(joints), action.toolpath, TrajectoryMove{std::move(trajectory), clock.now}};
  }
  leave_traces(model, clock, programs, rt, std::move(move), action.toolpath, std::nullopt, std::move(active));
  return {};
}

}  // namespace zorvane_scene::rollout
