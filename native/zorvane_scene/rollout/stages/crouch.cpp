// Crouching in a bake: a parked walker lowers its body by a depth and
// pitches it nose-down by a lean while every foot stays where it stands.
// The legs are solved as the scene's crouch query solves them
// (crouch_pose.cpp), so a pose taught on the query's answer is the one the
// bake reaches.

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "zorvane_base/error.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_scene/gait/planted_legs.hpp"
#include "zorvane_scene/rollout/obstacle_contacts.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/rollout_scratch.hpp"
#include "zorvane_scene/rollout/shared_rules.hpp"
#include "zorvane_scene/rollout/stages/actions.hpp"
#include "zorvane_scene/rollout/stages/collisions.hpp"
#include "zorvane_scene/rollout/stages/locomotion.hpp"
#include "zorvane_scene/rollout/stages/program_scan.hpp"
#include "zorvane_scene/scene_query.hpp"
#include "zorvane_scene/scene_query.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::cat;
using zorvane_base::fmt_exp;
using zorvane_base::fmt_fixed;

namespace {

// A crouch's reachability is tested at this many fractions of its way.
constexpr int kCrouchSamples = 16;

}  // namespace


// Every check comes before any mount state is written: a robot without a gait mount, a crouch
// still running, or a vehicle still driving is refused. The legs are then claimed and the crouch
// is planned as new height and pitch rises. The whole path is tested for reach, and only then are
// the rises, the Crouching state, the tracks and the done time committed.
Result<void, SeqError> fire_crouch(const RolloutModel& rollout_model, const ClockState& clock_state,
                                   const PosesState& poses, ProgramsState& programs, RobotsState& robots,
                                   const seq::Action::Crouch& crouch, RobotIndex robot) {
  const double clock = clock_state.now;
  const std::size_t lane = clock_state.lane;
  // Wraps step_failed, so every refusal below names the program step that issued the crouch.
  auto step_error = [&](std::string message) -> Result<void, SeqError> {
    return std::unexpected(step_failed(rollout_model, clock_state, programs, std::move(message)));
  };
  RobotRuntime& rt = robots.runtimes[robot.value()];
  const SceneRobot& sr = rollout_model.cell->robot_at(robot);
  if (!rt.mount || !rt.mount->gait) {
    return step_error(cat("`", sr.name, "` has no gait to crouch on — crouch is for a legged robot mounted with `gait=`"));
  }
  MountRuntime& m = *rt.mount;
  if (const auto* running = std::get_if<CrouchState::Crouching>(&m.crouch.value)) {
    return step_error(cat("`", sr.name, "` is still crouching (until t = ", fmt_fixed(running->end, 2),
                          "s); wait for done before the next crouch"));
  }
  // A walker still taking its settling steps crouches after them.
  double start = clock;
  if (m.plan) {
    // The vehicle profile must be over, with kTimeEps of slack. Settling steps that outlast it
    // only push the start later, to plan->end.
    if (clock < m.plan->profile.end - kTimeEps) {
      return step_error(cat("`", sr.name, "` is walking (its vehicle drives until t = ", fmt_fixed(m.plan->profile.end, 2),
                            "s); crouch after device_done"));
    }
    start = std::max(clock, m.plan->end);
  }
  const gait::ResolvedGait& g = *m.gait;
  const std::vector<DofIndex> legs = g.leg_joints();
  // The leg joints are claimed under the label "crouch". A failed claim is returned unchanged.
  if (auto claimed = claim_joints(rollout_model, clock_state, programs, robots, robot, legs, "crouch"); !claimed) {
    return claimed;
  }
  Program& program = programs.runs[lane];
  // A crouch to the depth and lean already held (within kTimeEps on both) moves nothing. It is
  // done at start, and no profile or crouch state is touched.
  if (std::abs(crouch.depth - m.crouch_depth) <= kTimeEps && std::abs(crouch.lean - m.crouch_lean) <= kTimeEps) {
    program.done_times.push_back(start);
    return {};
  }

  // Peak rates of 0.3 m/s and 0.6 rad/s under the smoothstep easing, never
  // quicker than 0.6 s.
  const double duration = crouch.duration.value_or(std::max({1.5 * std::abs(crouch.depth - m.crouch_depth) / 0.3,
                                                             1.5 * std::abs(crouch.lean - m.crouch_lean) / 0.6, 0.6}));
  // Duration example with no explicit duration: a depth change of 0.12 m gives 1.5·0.12/0.3 = 0.6
  // s, and a lean change of 0.3 rad gives 1.5·0.3/0.6 = 0.75 s. The larger of these and the 0.6 s
  // floor is 0.75 s, so end = start + 0.75.
  const double end = start + duration;
  // Cuts the last rise short at start so the rises do not overlap. It reads the profile's value at
  // start and appends one rise that moves from that value to that value minus `change` over
  // [start, end].
  auto extended = [&](std::vector<gait::BodyRise> list, double change) {
    if (!list.empty() && list.back().t1 > start) list.back().t1 = start;
    const double from = gait::pitch_angle(list, start);
    list.push_back(gait::BodyRise{start, end, from, from - change});
    return list;
  };
  std::vector<gait::BodyRise> height = extended(m.height, crouch.depth - m.crouch_depth);
  std::vector<gait::BodyRise> pitch = extended(m.pitch, crouch.lean - m.crouch_lean);

  // When the crouch waits for settling steps, the feet are where they will stand at start
  // (settled_feet). Otherwise they are the foot links' current world poses.
  const bool waits = start > clock + kTimeEps;
  const zorvane_model::RobotModel& model = *sr.model;
  std::vector<Pose> feet;
  if (waits) {
    feet = settled_feet(rollout_model, robots, poses, robot, start);
  } else {
    const std::vector<Pose> X_WL = link_poses(*rollout_model.cell, poses.world, robot);
    for (const gait::ResolvedLeg& leg : g.legs) feet.push_back(X_WL[leg.foot_link.value()]);
  }

  // Every sixteenth of the way the legs must still reach their feet.
  std::vector<double> q = joints_of(poses, robot);
  // A waiting crouch seeds the leg joints from the plan's rest posture, not the current walking
  // pose.
  if (waits) {
    const std::vector<double> rest = m.plan->rest(g);
    for (DofIndex j : legs) q[j.value()] = rest[j.value()];
  }
  PlantedLegsData data(model, g);
  // Samples run u = 1/16 … 16/16, so the final posture is checked. Each solve is seeded with the
  // previous answer. A failure at i = 4 is reported as 25 % of the way.
  for (int i = 1; i <= kCrouchSamples; ++i) {
    const double u = static_cast<double>(i) / kCrouchSamples;
    const Pose body = m.parked_body_at(poses.world.X_WB[robot.value()], start + u * duration, height, pitch);
    auto solved = solve_planted_legs(model, g, body, feet, q, data);
    if (!solved) {
      return step_error(crouch_shortfall(sr.name, crouch.depth, crouch.lean, g.legs[solved.error().leg].name,
                                     fmt_fixed(100.0 * u, 0), solved.error().answer));
    }
    q.assign(solved->begin(), solved->end());
  }

  // Reached only after all sixteen samples solved, so a refused crouch leaves the height and pitch
  // profiles and the crouch state as they were.
  m.height = std::move(height);
  m.pitch = std::move(pitch);
  CrouchState::Crouching running{start, end, crouch.depth, crouch.lean, std::nullopt};
  // Feet are stored only for an immediate crouch. A waiting one leaves them empty, and
  // advance_crouches and crouch_poses_at fill them from settled_feet at the crouch's start.
  if (!waits) running.feet = std::move(feet);
  m.crouch.value = std::move(running);
  // An empty base track is first given a Hold from time 0 at the body's unloaded pose.
  if (rt.base && rt.base->empty()) rt.base->push_back(TrackSpan{TrackSpan::Hold{0, clock, m.unloaded(poses.world.X_WB[robot.value()])}});
  // An immediate crouch cuts the joint track after now and appends the current joints, so the
  // crouch's ticks follow on from this point.
  if (!waits) {
    rt.truncate_after(clock);
    rt.append_tick(joints_of(poses, robot), clock);
  }
  program.done_times.push_back(end);
  // The move span runs from now, not from a delayed start, to end. It is tagged with the lane's
  // sequence name and program cursor.
  rt.moves.push_back(
      StepSpan{"crouch", clock, end, rollout_model.programs[lane].sequence.name, program.cursor, std::nullopt});
  return {};
}

// Gives the body pose and leg joints at each time for a robot that is crouching, and nullopt
// otherwise. Before the crouch's start, joints are not solved and carry over the previous entry
// (at first, the current joints). A solve that fails also keeps the previous joints. Each solve is
// seeded by the last one, so the order of `times` shapes the seeds.
std::optional<std::vector<std::pair<Pose, std::vector<double>>>> crouch_poses_at(
    const RolloutModel& model, const RobotsState& robots, const PosesState& poses, RobotIndex robot,
    std::span<const double> times) {
  const RobotRuntime& rt = robots.runtimes[robot.value()];
  if (!rt.mount || !rt.mount->gait) return std::nullopt;
  const auto* c = std::get_if<CrouchState::Crouching>(&rt.mount->crouch.value);
  if (c == nullptr) return std::nullopt;
  const MountRuntime& m = *rt.mount;
  const SceneRobot& sr = model.cell->robot_at(robot);
  const Pose& X_WB = poses.world.X_WB[robot.value()];
  const std::vector<Pose> feet = c->feet ? *c->feet : settled_feet(model, robots, poses, robot, c->start);
  PlantedLegsData data(*sr.model, *m.gait);
  std::vector<double> q = joints_of(poses, robot);
  std::vector<std::pair<Pose, std::vector<double>>> out;
  for (double t : times) {
    // While the plan's settling steps still run at t, the body follows the settling profile; after
    // that it follows the parked one.
    const bool walking = m.plan && t < m.plan->end - kTimeEps;
    const Pose body = walking ? m.settling_body_at(X_WB, t) : m.parked_body_at(X_WB, t);
    if (t >= c->start - kTimeEps) {
      if (auto solved = solve_planted_legs(*sr.model, *m.gait, body, feet, q, data)) q.assign(solved->begin(), solved->end());
    }
    out.emplace_back(body, q);
  }
  return out;
}

// Called each tick. For every gait-mounted robot whose crouch has begun, it places the body,
// solves the planted legs, and writes joints, attached items and a track tick. It queues a
// collision check and ends the crouch once its end is reached. A slip returns at once, and robots
// earlier in the loop stay written.
Result<void, SeqError> advance_crouches(const RolloutModel& rollout_model, const ClockState& clock, RobotsState& robots,
                                        PosesState& poses, RolloutScratch& scratch) {
  const double t = clock.now;
  for (std::size_t r = 0; r < robots.runtimes.size(); ++r) {
    RobotRuntime& rt = robots.runtimes[r];
    if (!rt.mount || !rt.mount->gait) continue;
    MountRuntime& m = *rt.mount;
    auto* c = std::get_if<CrouchState::Crouching>(&m.crouch.value);
    if (c == nullptr || t < c->start - kTimeEps) continue;
    const RobotIndex index(r);
    // Feet of a crouch that waited are fixed once, at the first tick it runs.
    if (!c->feet) c->feet = settled_feet(rollout_model, robots, poses, index, c->start);
    const SceneRobot& sr = rollout_model.cell->robot_at(index);
    const zorvane_model::RobotModel& model = *sr.model;
    const gait::ResolvedGait& g = *m.gait;

    const Pose body = m.place_body(poses.world.X_WB[index.value()], t);
    set_robot_base(poses, index, body);
    // The solver data is cached on the mount and rebuilt only when it no longer fits the model and
    // gait.
    if (!m.legs_data || !m.legs_data->fits(model, g)) m.legs_data.emplace(model, g);
    auto solved = solve_planted_legs(model, g, body, *c->feet, joints_of(poses, index), *m.legs_data);
    if (!solved) {
      const PlantedLegFailure& f = solved.error();
      return std::unexpected(SeqError(seq_error::CrouchFootSlips{
          sr.name, g.legs[f.leg].name, c->depth, c->lean, t,
          cat("the leg stops ", fmt_exp(f.answer.pos_error, 1), " m / ", fmt_exp(f.answer.rot_error, 1),
              " rad short after ", f.answer.iters, " iterations")}));
    }
    std::vector<double>& q = write_joints(poses, index);
    std::copy(solved->begin(), solved->end(), q.begin());
    place_attached(*rollout_model.cell, poses);
    rt.append_tick(q, t);
    // Consumed and cleared by check_crouch_collisions.
    scratch.crouch_checks.emplace_back(index, c->depth);

    // At end (within kTimeEps) the crouch's depth and lean become the held values, and the mount
    // returns to Idle.
    if (!(t < c->end - kTimeEps)) {
      m.crouch_depth = c->depth;
      m.crouch_lean = c->lean;
      m.crouch.value = CrouchState::Idle{};
    }
  }
  return {};
}

// Tests each robot queued this tick against the obstacles that count for it and stops at the first
// contact. The queue is cleared on both the error and the success path, so the next tick starts
// empty.
Result<void, SeqError> check_crouch_collisions(const RolloutModel& model, const ClockState& clock,
                                               const RobotsState& robots, const PhysicsState& physics,
                                               const PosesState& poses, SceneQuery& query, RolloutScratch& scratch) {
  std::vector<std::pair<RobotIndex, double>>& crouch_checks = scratch.crouch_checks;
  for (const auto& [robot, depth] : crouch_checks) {
    const SceneRobot& sr = model.cell->robot_at(robot);
    // The floor it stands on, what the engine moves, what rides its body and
    // its vehicle's body are no obstacles to a crouch.
    const auto& m = robots.runtimes[robot.value()].mount;
    // The vehicle's moved obstacles are excluded only when the mount has a device and that device
    // is a vehicle.
    const std::vector<ObstacleIndex>* vehicle_body =
        m && m->device && model.devices[m->device->value()].vehicle() ? &model.device_obstacles[m->device->value()].moved
                                                                       : nullptr;
    auto counts = [&](const Obstacle& o, std::size_t k) {
      const ObstacleIndex other(k);
      if (o.walkable) return false;
      if (engine_moves(physics, other)) return false;
      if (m && std::any_of(m->carried.begin(), m->carried.end(),
                           [&](const MountRuntime::BodyRider& c) { return c.obstacle == other; })) {
        return false;
      }
      return !(vehicle_body && listed(*vehicle_body, other));
    };
    const auto contact = first_obstacle_contact(*model.cell, poses.carried, query.check_against_obstacles(poses.world),
                                                robot.value(), true, counts);
    if (!contact) continue;
    SeqError error(seq_error::CrouchCollides{sr.name, depth, std::string(contact->second), clock.now,
                                             std::string(contact->first)});
    crouch_checks.clear();
    return std::unexpected(std::move(error));
  }
  crouch_checks.clear();
  return {};
}

}  // namespace zorvane_scene::rollout
