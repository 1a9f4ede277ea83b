/*
 * Runs the session's planning on a copy of the scene taken with host.snapshot(), so the scene lock
 * is not held during the search. The sending variants build a plan_result or motion_result message
 * from the outcome through trajectory_msg_scene. That function adds link poses and the tracks of
 * carried objects by running forward kinematics on each joint sample. Motion edits go through
 * motion_edit, which runs the edit in one with_scene hold and sends motions only after a success.
 * as_text reduces a MotionError to its message, so every refusal here is a plain string.
 */
#include "zorvane_session/planning.hpp"

#include <utility>
#include <variant>

#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_scene/motion/motion.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/wire/server_message.hpp"
#include "zorvane_session/emits.hpp"

namespace zorvane_session {

using zorvane_base::Pose;
using zorvane_base::unexpected;
using zorvane_scene::Scene;
using zorvane_scene::motion::MotionError;
namespace wire = zorvane_scene::wire;
namespace motion = zorvane_scene::motion;

namespace {

// The robot's own description, through any catalog package around it.
const zorvane_model::RobotSource& unwrapped(const zorvane_model::RobotSource& source) {
  const zorvane_model::RobotSource* s = &source;
  while (const auto* catalog = std::get_if<zorvane_model::RobotSource::Catalog>(&s->kind)) s = &*catalog->inner;
  return *s;
}

// Whether the studio needs the robot's link poses: it draws a robot loaded
// from a USD stage from that stage, unless a camera or lidar rides it.
bool sends_link_poses(const Scene& scene, RobotIndex robot) {
  const zorvane_scene::SceneRobot& r = scene.robot_at(robot);
  // A robot not loaded from USD always needs link poses. A USD robot needs them only when a sensor
  // is mounted on one of its links.
  if (!std::holds_alternative<zorvane_model::RobotSource::Usd>(unwrapped(r.model->source).kind)) return true;
  const auto rides = [&](const zorvane_scene::seq::Mount& mount) {
    const auto* link = std::get_if<zorvane_scene::seq::Mount::Link>(&mount.value);
    // A link mount names its robot by name, so the match compares it with the scene robot's name.
    return link != nullptr && link->robot == r.name;
  };
  for (const auto& camera : scene.cameras)
    if (rides(camera.mount)) return true;
  for (const auto& lidar : scene.lidars)
    if (rides(lidar.mount)) return true;
  return false;
}

PlanOutcome<MotionPlan> plan_motion_on(const Scene& snapshot, std::string_view name,
                                       const zorvane_plan::PlanOptions& options) {
  const motion::Motion* m = snapshot.motion(name);
  if (m == nullptr) return unexpected(MotionError::unknown_motion(std::string(name)).message());
  // The motion stores its robot, and that robot must still resolve in this snapshot before its
  // model is read.
  const auto index = resolve_robot(snapshot, m->robot);
  if (!index) return unexpected(index.error().message());
  const zorvane_model::RobotModelPtr model = snapshot.robot_at(*index).model;
  // Asked for by a user, the motion starts where the robot stands, so a
  // goal that moves joints its group leaves there is refused, not half met.
  if (auto within = motion::goals_within_group(snapshot, *m); !within) return unexpected(within.error().message());
  auto planned = motion::plan_motion(snapshot, name, options, motion::traj_limits(*model));
  if (!planned) return unexpected(planned.error().message());
  // planning_ms starts at 0 here. Only plan_motion_and_emit overwrites it, so plan_motion_snapshot
  // returns 0.
  return MotionPlan{std::move(*planned), *index, model, 0.0};
}

// The text of a motion edit's refusal, or nothing; `motions` follows a
// success when a studio listens.
template <class Edit>
zorvane_base::Result<void, std::string> motion_edit(SessionHost& host, Edit edit) {
  auto done = host.with_scene([&](Scene& scene) -> zorvane_base::Result<void, std::string> { return edit(scene); });
  // emit_motions runs after with_scene returns, so the message is built outside the hold that made
  // the change.
  if (done) emit_motions(host);
  return done;
}

zorvane_base::Result<void, std::string> as_text(zorvane_base::Result<void, MotionError>&& r) {
  if (!r) return unexpected(r.error().message());
  return {};
}

}  // namespace

wire::TrajectoryMsg trajectory_msg_scene(const Scene& scene, RobotIndex robot,
                                         const zorvane_traj::JointTrajectory& trajectory) {
  wire::TrajectoryMsg msg = wire::trajectory_msg(trajectory);
  const zorvane_scene::SceneRobot& r = scene.robot_at(robot);
  std::vector<const zorvane_scene::Attachment*> carried;
  for (const auto& a : scene.attachments)
    if (a.robot == robot) carried.push_back(&a);
  const bool links = sends_link_poses(scene, robot);
  // When neither link poses nor carried objects are wanted, the joint-only message goes back
  // without running any forward kinematics.
  if (!links && carried.empty()) return msg;

  std::vector<std::vector<wire::PoseMsg>> link_poses;
  std::vector<wire::ObjectTrackMsg> objects;
  // objects[k] lines up with carried[k]. The loop below appends one pose to every track per
  // sample, in that order.
  for (const auto* a : carried) objects.push_back(wire::ObjectTrackMsg{a->obstacle, {}, {}});
  // The kinematics workspace is built once and reused for every sample.
  zorvane_kin::FkData fk(*r.model);
  for (const auto& q : msg.joint_positions) {
    // The planners hand over vectors that fit; a caller's that does not
    // gets the joints alone.
    if (!zorvane_kin::forward_kinematics(*r.model, q, r.base_pose, fk)) return msg;
    if (links) {
      auto& poses = link_poses.emplace_back();
      poses.reserve(fk.X_WL.size());
      for (const Pose& X_WL : fk.X_WL) poses.push_back(wire::pose_msg(X_WL));
    }
    for (std::size_t k = 0; k < carried.size(); ++k) {
      // The carried object's world pose is the world pose of the link it hangs on, composed with
      // the grasp transform.
      const Pose X_WO = fk.X_WL[carried[k]->link.value()] * carried[k]->grasp;
      objects[k].poses.push_back(wire::pose_msg(X_WO));
    }
  }
  if (links) msg.link_poses = std::move(link_poses);
  if (!carried.empty()) msg.object_tracks = std::move(objects);
  return msg;
}

PlanOutcome<JointPlan> plan_to_snapshot(const Scene& snapshot, RobotIndex robot, std::optional<std::size_t> group,
                                        std::span<const double> goal, const zorvane_plan::PlanOptions& options) {
  const auto index = resolve_robot(snapshot, robot);
  if (!index) return unexpected(index.error().message());
  const zorvane_scene::SceneRobot& r = snapshot.robot_at(*index);
  const std::vector<double> start = r.joint_positions;
  // t0 is taken before the search, so planning_ms covers both path planning and timing.
  const double t0 = now_ms();
  auto planned = motion::plan_timed_joint_path_for(snapshot, *index, group, start, goal, options,
                                                   motion::traj_limits(*r.model));
  if (!planned) return unexpected(std::move(planned.error()));
  return JointPlan{std::move(planned->trajectory), std::move(planned->path), now_ms() - t0};
}

PlanOutcome<JointPlan> plan_and_emit_for(SessionHost& host, RobotIndex robot, std::optional<std::size_t> group,
                                         std::span<const double> goal, const zorvane_plan::PlanOptions& options) {
  const Scene snapshot = host.snapshot();
  auto outcome = plan_to_snapshot(snapshot, robot, group, goal, options);
  // An index that names no robot has no name to report under.
  if (!resolve_robot(snapshot, robot)) return outcome;
  wire::PlanResultMessage message;
  message.robot = snapshot.robot_at(robot).name;
  message.ok = outcome.has_value();
  if (outcome) {
    message.trajectory = trajectory_msg_scene(snapshot, robot, outcome->trajectory);
    // waypoints is the length of the planner's path. For example, a start, one via point and a
    // goal give 3.
    message.stats = wire::PlanStatsMsg{outcome->planning_ms, outcome->path.size()};
  } else {
    message.error = outcome.error();
  }
  host.emit(message);
  return outcome;
}

PlanOutcome<MotionPlan> plan_motion_snapshot(SessionHost& host, std::string_view motion,
                                             const zorvane_plan::PlanOptions& options) {
  return plan_motion_on(host.snapshot(), motion, options);
}

PlanOutcome<MotionPlan> plan_motion_and_emit(SessionHost& host, std::string_view motion,
                                             const zorvane_plan::PlanOptions& options) {
  // t0 is read before the snapshot, so the reported time includes copying the scene.
  const double t0 = host.now_ms();
  const Scene snapshot = host.snapshot();
  auto outcome = plan_motion_on(snapshot, motion, options);
  if (outcome) outcome->planning_ms = host.now_ms() - t0;

  // The motion's robot; for an unknown motion the scene's first, and on a
  // scene without robots nobody to report to.
  std::optional<RobotIndex> named;
  if (outcome) {
    named = outcome->robot;
  } else if (const motion::Motion* m = snapshot.motion(motion); m != nullptr && resolve_robot(snapshot, m->robot)) {
    named = m->robot;
  } else if (!snapshot.robots.empty()) {
    named = RobotIndex(0);
  }
  // With nobody to report to, nothing is sent, but the outcome is still returned to the caller.
  if (!named) return outcome;

  wire::MotionResultMessage message;
  message.robot = snapshot.robot_at(*named).name;
  message.ok = outcome.has_value();
  message.motion = std::string(motion);
  if (outcome) {
    message.trajectory = trajectory_msg_scene(snapshot, outcome->robot, outcome->planned.trajectory);
    message.segment_ends = outcome->planned.segment_ends;
    message.planning_time_ms = outcome->planning_ms;
  } else {
    message.error = outcome.error();
  }
  host.emit(message);
  return outcome;
}

zorvane_base::Result<void, std::string> add_segment_for(SessionHost& host, const RobotSelect& robot,
                                                        std::string_view motion, std::optional<std::string> group,
                                                        motion::Segment segment) {
  // Refused before the robot is looked up, as Python refuses it.
  if (motion.empty()) return unexpected(std::string("a motion needs a name"));
  return motion_edit(host, [&](Scene& scene) -> zorvane_base::Result<void, std::string> {
    // The robot is resolved on the live scene inside the same hold as the edit, so it cannot
    // change between the lookup and the append.
    const auto index = resolve_robot(scene, robot);
    if (!index) return unexpected(index.error().message());
    // A refusal from the scene reaches the caller as its message text, through as_text.
    return as_text(scene.add_segment_in_group(*index, group, motion, std::move(segment)));
  });
}

zorvane_base::Result<void, std::string> remove_segment(SessionHost& host, std::string_view motion,
                                                       std::size_t index) {
  return motion_edit(host, [&](Scene& scene) { return as_text(scene.remove_segment(motion, index)); });
}

zorvane_base::Result<void, std::string> clear_motion(SessionHost& host, std::string_view motion) {
  return motion_edit(host, [&](Scene& scene) { return as_text(scene.clear_motion(motion)); });
}

zorvane_base::Result<void, std::string> remove_motion(SessionHost& host, std::string_view motion) {
  return motion_edit(host, [&](Scene& scene) { return as_text(scene.remove_motion(motion)); });
}

}  // namespace zorvane_session
