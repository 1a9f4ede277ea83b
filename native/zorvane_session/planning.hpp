#pragma once
// The session's planning operations: a joint-space plan for one robot (or
// one of its planning groups) from its current joints to a goal, timed;
// the planning of a named motion; and the edits of named motions. Planning
// works on a snapshot taken under the scene lock and runs without it; the
// edits make their change inside one hold of the lock and send `motions`
// after releasing it. The sending variants tell the studios the outcome in
// both cases, whether or not one listens (the host drops what nobody
// hears). Refusals come back as their texts, for the caller to word.
//
// Units: radians (metres for prismatic joints), seconds, milliseconds for
// planning times.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_plan/planner.hpp"
#include "zorvane_scene/records/motion/named_motion.hpp"
#include "zorvane_scene/wire/timeline_msg.hpp"
#include "zorvane_session/robot_choice.hpp"
#include "zorvane_session/session_host.hpp"
#include "zorvane_traj/joint_trajectory.hpp"

namespace zorvane_scene {
class Scene;
}

namespace zorvane_session {

// A joint plan: the timed trajectory, the planner's path (start, via points
// and goal, full joint vectors) and the time of the search and the timing.
struct JointPlan {
  zorvane_traj::JointTrajectory trajectory;
  std::vector<std::vector<double>> path;
  double planning_ms = 0;
};

// A planned named motion with the robot it belongs to, read from the
// snapshot it was planned on (so its joint names and limits are the ones
// the plan used), and for the sending variant the time from before the
// snapshot to the end of planning.
struct MotionPlan {
  zorvane_scene::motion::PlannedMotion planned;
  RobotIndex robot;
  zorvane_model::RobotModelPtr model;
  double planning_ms = 0;
};

template <class T>
using PlanOutcome = zorvane_base::Result<T, std::string>;

// The link step of the plans a user asks for (Python's Scene.plan,
// plan_to_pose and plan_motion, the studio's plan requests): no point of
// the robot or of what it carries moves more than this between two checked
// configurations of an edge, and the timed trajectory is checked again at
// this step (motion::plan_timed_joint_path), as a bake's moves are. Metres.
inline constexpr double kPlanLinkStep = zorvane_plan::kPlanLinkStep;

// Plans from the robot's current joints in `snapshot` to `goal` (a full
// joint vector; with a group, only the group's joints move, and a goal
// that moves any other is refused naming them) and times the path with the
// robot's limits (motion::traj_limits). Refusals: "expected {} joint
// values, got {}", "goal moves joints outside group `{}` (...): ...",
// "start configuration is invalid ({})" and "goal configuration is invalid
// ({})" naming the joints out of limits or the colliding pairs, "no plan
// found within {} iterations", the timing's texts; an index that names no
// robot of the snapshot, the robot choice's text.
PlanOutcome<JointPlan> plan_to_snapshot(const zorvane_scene::Scene& snapshot, RobotIndex robot,
                                        std::optional<std::size_t> group, std::span<const double> goal,
                                        const zorvane_plan::PlanOptions& options);
// plan_to_snapshot on a fresh snapshot, then `plan_result`: the robot's
// name, and the error, or the trajectory message and the statistics
// (`waypoints` = the path's length).
PlanOutcome<JointPlan> plan_and_emit_for(SessionHost& host, RobotIndex robot, std::optional<std::size_t> group,
                                         std::span<const double> goal, const zorvane_plan::PlanOptions& options);

// Plans the named motion on a snapshot ("unknown motion `{}`", the motion
// errors) with its robot's limits; a segment whose goal moves joints
// outside the motion's group is refused before anything is planned.
PlanOutcome<MotionPlan> plan_motion_snapshot(SessionHost& host, std::string_view motion,
                                             const zorvane_plan::PlanOptions& options);
// The same, then `motion_result`: the motion's robot (the first robot for
// an unknown motion; with no robot at all nothing is sent), the motion's
// name, and the error, or the trajectory message, the segment end times
// and the planning time.
PlanOutcome<MotionPlan> plan_motion_and_emit(SessionHost& host, std::string_view motion,
                                             const zorvane_plan::PlanOptions& options);

// Appends a segment to the motion, creating it for this robot and group
// when missing (an existing motion keeps its own). Refusals: the robot
// choice's texts, "unknown group `{}`", "segment {} goal expects {} joint
// values, got {}". A group's goal is kept whatever its other entries hold:
// they are checked when the motion is planned from where the robot stands.
zorvane_base::Result<void, std::string> add_segment_for(SessionHost& host, const RobotSelect& robot,
                                                        std::string_view motion, std::optional<std::string> group,
                                                        zorvane_scene::motion::Segment segment);
// "unknown motion `{}`", "segment {} is out of range".
zorvane_base::Result<void, std::string> remove_segment(SessionHost& host, std::string_view motion,
                                                       std::size_t index);
// Leaves the motion listed, without segments ("unknown motion `{}`").
zorvane_base::Result<void, std::string> clear_motion(SessionHost& host, std::string_view motion);
zorvane_base::Result<void, std::string> remove_motion(SessionHost& host, std::string_view motion);

// A planned trajectory as the studio receives it: resampled every 1/30 s,
// the robot's link poses at each sample (left out for a robot drawn from
// its USD stage unless a camera or lidar rides it), and the objects it
// carries. The index names a robot of `scene` and every joint vector fits
// it; a sample that does not fit leaves the link poses and carried objects
// out.
zorvane_scene::wire::TrajectoryMsg trajectory_msg_scene(const zorvane_scene::Scene& scene, RobotIndex robot,
                                                        const zorvane_traj::JointTrajectory& trajectory);

}  // namespace zorvane_session
