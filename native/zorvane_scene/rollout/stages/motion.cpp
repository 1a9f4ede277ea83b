// The actions that move a robot along a path settled when their step is
// entered: a named motion planned around the cell, a joint ramp, and a
// toolpath (toolpath_move.cpp). Each is planned or built at the clock in the world as it stands
// then, recorded as the robot's active move (which the world advance plays
// tick by tick), written into its baked path, and kept as a planned move for
// the controller lowering.

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/gait/gait_plan.hpp"
#include "zorvane_scene/motion/motion.hpp"
#include "zorvane_scene/rollout/move_traces.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/rollout_scratch.hpp"
#include "zorvane_scene/rollout/shared_rules.hpp"
#include "zorvane_scene/rollout/stages/actions.hpp"
#include "zorvane_scene/rollout/stages/locomotion.hpp"
#include "zorvane_scene/rollout/stages/program_scan.hpp"
#include "zorvane_scene/rollout/stages/vehicles.hpp"
#include "zorvane_scene/scene_query.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::cat;
using zorvane_base::fmt_fixed;

// The traces a timed move leaves once its path is in the robot's baked
// path (or the robot is sampled tick by tick): the planned move, the end
// the step's Done waits for, the robot's span, and the active move itself
// unless there is nothing to play.
void leave_traces(const RolloutModel& model, const ClockState& clock, ProgramsState& programs, RobotRuntime& rt,
                  PlannedMove planned, std::string span_name, std::optional<std::string> group,
                  std::optional<ActiveMove> move) {
  Program& p = programs.runs[clock.lane];
  const std::string& sequence = model.programs[clock.lane].sequence.name;
  const double end = clock.now + planned.duration;
  planned.sequence = sequence;
  planned.step = p.cursor;
  rt.planned.push_back(std::move(planned));
  p.done_times.push_back(end);
  rt.moves.push_back(StepSpan{std::move(span_name), clock.now, end, sequence, p.cursor, std::move(group)});
  if (move) rt.active.push_back(std::move(*move));
}

// A PlanningFailed naming the current step of the program being scanned
// (step 0 "physics" without programs).
Result<void, SeqError> plan_refused(const RolloutModel& model, const ClockState& clock, const ProgramsState& programs,
                                    std::string message) {
  const std::size_t cursor = programs.runs.empty() ? 0 : programs.runs[clock.lane].cursor;
  std::string name =
      programs.runs.empty() ? std::string("physics") : step_name_in(model, programs, clock.lane, cursor);
  return std::unexpected(SeqError(seq_error::PlanningFailed{cursor, std::move(name), std::move(message)}));
}

// A robot already moving keeps its waypoints up to the clock and is sampled
// tick by tick from now on, so that overlapping moves show in its path.
void overlap(RobotRuntime& rt, double clock) {
  rt.truncate_after(clock);
  rt.driven = true;
}

const gait::GaitPlan* gait_plan_of(const RobotRuntime& rt) {
  return rt.mount && rt.mount->plan ? &*rt.mount->plan : nullptr;
}

void gait_owned_at(const RobotRuntime& rt, double t, std::vector<DofIndex>& out) {
  out.clear();
  const gait::GaitPlan* plan = gait_plan_of(rt);
  if (plan == nullptr || !rt.mount || !rt.mount->gait) return;
  plan->owned_at(*rt.mount->gait, t, out);
}

const std::string* travelling_vehicle(const RolloutModel& model, const EquipmentState& equipment,
                                      const RobotRuntime& rt) {
  if (!rt.mount || !rt.mount->device) return nullptr;
  const std::size_t d = rt.mount->device->value();
  const auto* v = std::get_if<DeviceRuntime::Vehicle>(&equipment.devices[d].value);
  return v == nullptr || v->legs.empty() ? nullptr : &model.devices[d].name;
}

Result<void, SeqError> fire_motion(const RolloutModel& model, const ClockState& clock, const EquipmentState& equipment,
                                   ProgramsState& programs, RobotsState& robots, PosesState& poses,
                                   const ResolvedAction::Motion& resolved) {
  const Scene& cell = *model.cell;
  const motion::Motion& motion = cell.motions[resolved.motion.value()];
  const RobotIndex robot = resolved.robot;
  RobotRuntime& rt = robots.runtimes[robot.value()];
  const SceneRobot& sr = cell.robot_at(robot);
  auto step_error = [&](std::string message) -> Result<void, SeqError> {
    return std::unexpected(step_failed(model, clock, programs, std::move(message)));
  };

  // Plans are world-frame: a robot carried along a route, or a walker whose
  // body sinks, would leave its plan behind.
  if (const std::string* vehicle = travelling_vehicle(model, equipment, rt)) {
    return step_error(cat("motion `", motion.name, "` cannot start while `", *vehicle,
                          "` is driving: plans are baked in world coordinates, so wait for device_done first (a ramp "
                          "may run while travelling)"));
  }
  if (rt.mount) {
    if (const auto* c = std::get_if<CrouchState::Crouching>(&rt.mount->crouch.value)) {
      return step_error(cat("motion `", motion.name, "` cannot start while `", sr.name, "` crouches (until t = ",
                            fmt_fixed(c->end, 2),
                            "s): plans are baked in world coordinates, so wait for done first (a ramp may run "
                            "meanwhile)"));
    }
  }

  // The planner plans around what the robots carry where their links hold it.
  place_attached(cell, poses);
  const zorvane_traj::Limits limits = motion::traj_limits(*sr.model);

  // The planner plans in the cell as it stands. What the robot holds in a
  // physics grasp is carried by no link of the bake; the plan must carry it
  // around the cell all the same.
  Scene world = scene_of(cell, poses);
  std::vector<std::string> in_hand;
  auto put_down = [&] {
    for (const std::string& object : in_hand) (void)world.detach_obstacle(object);
    // Detaching placed what the robots carry, and these where they were let go.
    if (in_hand.empty()) return;
    auto keep = [&](ObstacleIndex o) { poses.world.X_WO[o.value()] = world.obstacles[o.value()].pose; };
    for (const PosesState::Carried& c : poses.carried) keep(c.obstacle);
    for (const std::string& object : in_hand) keep(*world.obstacle_index(object));
  };
  for (const GraspHold& hold : robots.grasps) {
    if (hold.robot != robot || !std::isnan(hold.end)) continue;
    AttachOptions attach{hold.group, sr.model->links[hold.link.value()].name, hold.touch_links};
    if (auto r = world.attach_obstacle_in_group(robot, hold.object, attach); !r) {
      put_down();
      return step_error(cat("`", hold.object, "` in hand for the plan: ", r.error().message()));
    }
    in_hand.push_back(hold.object);
  }
  auto plan = motion::plan_motion(world, motion, model.options.planner, limits);
  put_down();
  if (!plan) return plan_refused(model, clock, programs, plan.error().message());

  // Claimed only now: a motion that would both fail to plan and conflict
  // reports the planning failure.
  if (auto r = claim_joints(model, clock, programs, robots, robot, resolved.joints, motion.name); !r) return r;
  std::vector<DofIndex> joints = resolved.joints;
  std::optional<std::string> group = resolved.group;

  zorvane_traj::JointTrajectory& trajectory = plan->trajectory;
  if (rt.busy()) {
    overlap(rt, clock.now);
  } else {
    for (std::size_t k = 0; k < trajectory.times.size(); ++k) {
      rt.append_waypoint(trajectory.positions[k], trajectory.velocities[k], clock.now + trajectory.times[k]);
    }
  }
  PlannedMove planned;
  planned.name = motion.name;
  planned.segments = std::move(plan->segments);
  planned.duration = trajectory.duration();
  std::optional<ActiveMove> move;
  if (planned.duration > kTimeEps) {
    move = ActiveMove{std::move(joints), motion.name, TrajectoryMove{std::move(trajectory), clock.now}};
  }
  leave_traces(model, clock, programs, rt, std::move(planned), motion.name, std::move(group), std::move(move));
  return {};
}

Result<void, SeqError> fire_ramp(const RolloutModel& model, const ClockState& clock, ProgramsState& programs,
                                 RobotsState& robots, PosesState& poses, WarmQuery& warm, std::vector<DofIndex>& owned,
                                 const seq::Action::StartRamp& ramp, const ResolvedAction::Ramp& resolved) {
  const RobotIndex robot = resolved.robot;
  const double t = clock.now;
  auto step_error = [&](std::string message) -> Result<void, SeqError> {
    return std::unexpected(step_failed(model, clock, programs, std::move(message)));
  };
  auto query = [&]() -> SceneQuery& { return warm_query(model, poses, warm); };
  if (auto r = claim_joints(model, clock, programs, robots, robot, resolved.joints, "ramp"); !r) return r;
  std::vector<DofIndex> joints = resolved.joints;
  std::optional<std::string> group = resolved.group;

  RobotRuntime& rt = robots.runtimes[robot.value()];
  const bool busy = rt.busy();
  const bool crouching = rt.mount && !rt.mount->crouch.idle();
  const gait::GaitPlan* walk = gait_plan_of(rt);

  std::vector<double> target = rt.commanded;
  for (std::size_t k = 0; k < joints.size(); ++k) target[joints[k].value()] = ramp.targets[k].second;
  if (walk != nullptr) {
    gait_owned_at(rt, t, owned);
    for (std::size_t k = 0; k < joints.size(); ++k) {
      if (std::find(owned.begin(), owned.end(), joints[k]) == owned.end()) continue;
      return step_error(cat("joint `", ramp.targets[k].first, "` is driven by the gait while `", rt.mount->vehicle,
                            "` walks; ramp it after device_done"));
    }
  }

  if (ramp.check) {
    double dist2 = 0;
    for (std::size_t k = 0; k < target.size(); ++k) {
      dist2 += (target[k] - rt.commanded[k]) * (target[k] - rt.commanded[k]);
    }
    const double dq = std::sqrt(dist2);
    const double resolution = model.options.planner.resolution;
    auto at_least_one = [](double n) { return n >= 1.0 ? static_cast<std::size_t>(n) : std::size_t{1}; };
    // A body that moves under the ramp (a crouch sinking, a walk settling)
    // is tested at least once per tick as well as per resolution.
    auto moving_body_intervals = [&] {
      return at_least_one(std::max(std::ceil(1.5 * dq / resolution), std::ceil(ramp.duration / model.options.dt)));
    };
    std::optional<std::vector<std::pair<Pose, std::vector<double>>>> crouch;
    if (crouching) {
      const std::size_t n = moving_body_intervals();
      std::vector<double> times(n + 1);
      for (std::size_t i = 0; i <= n; ++i) {
        times[i] = t + ramp.duration * static_cast<double>(i) / static_cast<double>(n);
      }
      crouch = crouch_poses_at(model, robots, poses, robot, times);
    }
    // The walk's window over, its body still settles onto its rest.
    const double window_end = walk == nullptr || walk->windows.empty() ? (walk ? walk->end : 0.0)
                                                                        : walk->windows.back().second;
    const bool settling = walk != nullptr && !crouch && t >= window_end - kTimeEps;
    std::size_t m = at_least_one(std::ceil(dq / resolution));
    if (crouch) {
      m = crouch->size() > 1 ? crouch->size() - 1 : 1;
    } else if (settling) {
      m = moving_body_intervals();
    }
    const Pose X_WB = poses.world.X_WB[robot.value()];
    std::vector<double> q(target.size());
    std::optional<std::string> met;
    for (std::size_t i = 0; i <= m && !met; ++i) {
      double u = static_cast<double>(i) / static_cast<double>(m);
      if (crouch || settling) {
        set_robot_base(poses, robot,
                       crouch ? (*crouch)[std::min(i, crouch->size() - 1)].first
                              : rt.mount->settling_body_at(X_WB, t + ramp.duration * u));
        u = u * u * (3.0 - 2.0 * u);  // the ramp's own timing
      }
      for (std::size_t k = 0; k < q.size(); ++k) q[k] = rt.commanded[k] + u * (target[k] - rt.commanded[k]);
      if (crouch) {
        const std::vector<double>& legs = (*crouch)[std::min(i, crouch->size() - 1)].second;
        for (DofIndex j : rt.mount->gait->leg_joints()) q[j.value()] = legs[j.value()];
      }
      if (query().is_state_valid_for(poses.world, robot, q)) continue;
      const std::vector<std::string> names =
          motion::collision_names(scene_of(*model.cell, poses), robot, std::nullopt, q, query());
      met = cat(fmt_fixed(100.0 * u, 0), "% of the way: ",
                names.empty() ? std::string("a joint limit") : zorvane_base::join(names, ", "));
    }
    set_robot_base(poses, robot, X_WB);
    if (met) return step_error(cat("the ramp meets the cell ", *met));
  }

  const double end = t + ramp.duration;
  if (busy) {
    overlap(rt, t);
  } else {
    // Locomotion records a walking, rolling or crouching robot's path itself.
    const bool wheels_active = rt.mount && rt.mount->wheels && rt.mount->wheels->active;
    if (walk == nullptr && !wheels_active && !crouching) {
      // A ramp leaves from rest and arrives at rest (smoothstep).
      rt.append_rest(rt.commanded, t);
      rt.append_rest(target, end);
    }
  }
  PlannedMove planned;
  // One joint move from the commanded vector to the target, as a controller
  // program replays it.
  planned.segments.push_back(motion::PlannedSegment{std::nullopt, {rt.commanded, target}, motion::SegmentKind::Joint});
  planned.duration = ramp.duration;
  ActiveMove move{std::move(joints), "ramp", RampMove{rt.commanded, std::move(target), t, ramp.duration}};
  leave_traces(model, clock, programs, rt, std::move(planned), "ramp", std::move(group), std::move(move));
  return {};
}

}  // namespace zorvane_scene::rollout
