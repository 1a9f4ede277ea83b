// Grasp and tracking actions: Attach grasps an obstacle with a link of a
// robot, Detach releases it where it stands, Track latches an arm onto a
// moving part and Untrack releases the latch. All four act at the clock of
// the scan that entered their step; the world advance then carries grasped
// objects (the carried list of the world poses) and servoes latched arms
// (tracking.cpp).
//
// A grasp takes one of two forms. In a physics bake a dynamic robot that
// grasps a physics-dynamic object records a hold, which the physics tick
// enforces; every other grasp is carried by its link in the world poses,
// and the object's track records that it rides the link.

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "zorvane_base/error.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/stages/actions.hpp"
#include "zorvane_scene/rollout/stages/equipment.hpp"
#include "zorvane_scene/rollout/stages/physics.hpp"
#include "zorvane_scene/rollout/stages/program_scan.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::cat;

namespace {

// The value a joint holds for the world: the engine's servo target for a
// dynamic robot, the kinematic position otherwise.
double held_value(const RobotRuntime& rt, std::span<const double> q, std::size_t j) {
  return rt.dynamic ? rt.servo_target[j] : q[j];
}

}  // namespace

Result<void, SeqError> fire_attach(const RolloutModel& model, const ClockState& clock_state,
                                   const ProgramsState& programs, RobotsState& robots, PhysicsState& physics,
                                   RecordingState& recording, PosesState& poses, zorvane_physics::PhysicsBackend* engine,
                                   const seq::Action::Attach& attach, const ResolvedAction::Attach& resolved) {
  const double clock = clock_state.now;
  auto step_error = [&](std::string message) -> Result<void, SeqError> {
    return std::unexpected(step_failed(model, clock_state, programs, std::move(message)));
  };
  const RobotIndex robot = resolved.robot;
  const RobotRuntime& rt = robots.runtimes[robot.value()];
  // What the robots carry stands where their links hold it before the grasp
  // is taken.
  place_attached(*model.cell, poses);

  const bool dynamic_object = resolved.object && engine_moves(physics, *resolved.object);
  if (physics.world && rt.dynamic && dynamic_object) {
    // A physics hold: the engine keeps the object in the gripper; nothing
    // is carried in the poses and the object's track gets no span.
    if (!resolved.hold) return step_error(resolved.hold.error());
    const auto [link, o] = *resolved.hold;
    const Pose X_WL = link_pose(*model.cell, poses.world, robot, link);
    robots.grasps.push_back(GraspHold{attach.object, attach.group, attach.touch_links, robot, link,
                                      X_WL.inverse() * poses.world.X_WO[o.value()], clock,
                                      std::numeric_limits<double>::quiet_NaN()});
    freeze_tracks_on(model, robots, robot, o, link);
    return {};
  }

  // The refusals in the order the cell's attach gives them.
  const auto o = resolved.object;
  if (!o) return step_error(SceneError::unknown_obstacle(attach.object).message());
  if (carried_of(poses, *o)) {
    return step_error(SceneError::make<scene_error::AlreadyAttached>(attach.object).message());
  }
  if (!resolved.carry) return step_error(resolved.carry.error());
  const Pose X_WO = poses.world.X_WO[o->value()];
  attach_object(*model.cell, poses, robot, *o, *resolved.carry);
  // attach_object appended the grasp it made.
  const PosesState::Carried a = poses.carried.back();
  ObjectTrack& track = obstacle_track(model, recording, a.obstacle, X_WO, clock);
  if (!track.spans.empty()) track.spans.back().extend_to(clock);
  track.spans.push_back(TrackSpan{TrackSpan::OnLink{clock, clock, a.robot, a.link, a.grasp}});
  freeze_tracks_on(model, robots, robot, *o, a.link);
  // In a physics bake the object's bodies now ride with the carrier.
  physics_attach(robots, poses, physics, engine, o);
  return {};
}

Result<void, SeqError> fire_detach(const RolloutModel& model, const ClockState& clock_state,
                                   const ProgramsState& programs, RobotsState& robots, PhysicsState& physics,
                                   RecordingState& recording, PosesState& poses, zorvane_physics::PhysicsBackend* engine,
                                   const seq::Action::Detach& detach, const ResolvedAction::Detach& resolved) {
  const double clock = clock_state.now;
  auto step_error = [&](std::string message) -> Result<void, SeqError> {
    return std::unexpected(step_failed(model, clock_state, programs, std::move(message)));
  };
  // A physics hold is released by closing it: the first open one wins.
  for (GraspHold& hold : robots.grasps) {
    if (hold.object == detach.object && std::isnan(hold.end)) {
      hold.end = clock;
      return {};
    }
  }
  const auto o = resolved.object;
  const PosesState::Carried* a = o ? carried_of(poses, *o) : nullptr;
  if (!a) return step_error(cat("`", detach.object, "` is not attached"));
  place_attached(*model.cell, poses);
  detach_object(*model.cell, poses, *o);
  const Pose X_WO = poses.world.X_WO[o->value()];
  ObjectTrack& track = obstacle_track(model, recording, *o, X_WO, clock);
  if (!track.spans.empty()) track.spans.back().extend_to(clock);
  track.spans.push_back(TrackSpan{TrackSpan::Hold{clock, clock, X_WO}});
  // In a physics bake the engine takes the released object back.
  physics_detach(model, poses, physics, engine, o);
  return {};
}

void latch_track(const ClockState& clock, const PosesState& poses, RobotsState& robots,
                 const ResolvedAction::Track& track) {
  const std::vector<DofIndex>& joints = track.joints;
  const RobotIndex robot = track.robot;
  const ObstacleIndex o = track.object;
  RobotRuntime& rt = robots.runtimes[robot.value()];
  // The arm's command starts where the arm stands, so the first pass moves
  // it only by what the part moves.
  for (DofIndex d : joints) {
    const std::size_t j = d.value();
    rt.commanded[j] = held_value(rt, joints_of(poses, robot), j);
    rt.previous_command[j] = rt.commanded[j];
  }
  std::optional<std::size_t> arm;
  if (track.arm) arm = track.arm->value();
  rt.latches.push_back(TrackLatch{arm, o, joints, track.servoed, poses.world.X_WO[o.value()],
                                  Pose::identity(), clock.lane, false});
}

Result<void, SeqError> fire_untrack(const RolloutModel& model, const ClockState& clock, const ProgramsState& programs,
                                    const PosesState& poses, RobotsState& robots, const seq::Action::Untrack& untrack,
                                    const ResolvedAction::Untrack& resolved) {
  auto step_error = [&](std::string message) -> Result<void, SeqError> {
    return std::unexpected(step_failed(model, clock, programs, std::move(message)));
  };
  RobotRuntime& rt = robots.runtimes[resolved.robot.value()];
  std::size_t which = 0;
  if (!untrack.group) {
    if (rt.latches.empty()) return step_error("untrack without an active track");
    if (rt.latches.size() > 1) return step_error("the robot tracks with several arms; name the group to release");
  } else {
    const std::size_t g = resolved.group->value();
    const auto it =
        std::find_if(rt.latches.begin(), rt.latches.end(), [&](const TrackLatch& l) { return l.group == g; });
    if (it == rt.latches.end()) return step_error(cat("`", *untrack.group, "` has no active track"));
    which = static_cast<std::size_t>(it - rt.latches.begin());
  }
  // The released joints are commanded to stay where tracking left them.
  for (DofIndex d : rt.latches[which].joints) rt.commanded[d.value()] = held_value(rt, joints_of(poses, resolved.robot), d.value());
  rt.latches.erase(rt.latches.begin() + static_cast<std::ptrdiff_t>(which));
  return {};
}

void freeze_tracks_on(const RolloutModel& rollout_model, RobotsState& robots, RobotIndex robot, ObstacleIndex object,
                      LinkIndex link) {
  const zorvane_model::RobotModel& model = *rollout_model.cell->robot_at(robot).model;
  std::vector<DofIndex> moving;
  for (zorvane_model::JointIndex j : model.driving_joints(link)) {
    if (const auto& dof = model.joints[j.value()].q_index) moving.push_back(*dof);
  }
  for (TrackLatch& latch : robots.runtimes[robot.value()].latches) {
    if (latch.object != object) continue;
    const bool moves_link = std::any_of(latch.joints.begin(), latch.joints.end(), [&](DofIndex d) {
      return std::find(moving.begin(), moving.end(), d) != moving.end();
    });
    if (moves_link) latch.fixed = true;
  }
}

}  // namespace zorvane_scene::rollout
