#pragma once
// Planning named motions (records/named_motion.hpp) on a scene: each
// segment's goal is reached by a planned joint-space path or by a straight
// Cartesian line of the tip, optionally under constraints on the tip's world
// pose. Planning reads the scene and never changes it.
//
// Units: metres, radians, seconds. Joint vectors are full vectors of the
// robot (one value per actuated joint, DOF order) even when a motion drives
// one group.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_model/groups.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_plan/planner.hpp"
#include "zorvane_scene/records/motion/motion_error.hpp"
#include "zorvane_scene/records/motion/named_motion.hpp"
#include "zorvane_traj/joint_trajectory.hpp"
#include "zorvane_traj/parameterize.hpp"

namespace zorvane_kin {
class FkData;
}

namespace zorvane_scene {
class Scene;
class SceneQuery;
}

namespace zorvane_scene::motion {

// An extra acceptance test for full joint vectors.
using ConfigTest = std::function<bool(std::span<const double>)>;

// Plans every segment from where the previous one ended, times each piece
// and joins them. Callers pass traj_limits of the robot's model.
zorvane_base::Result<PlannedMotion, MotionError> plan_motion(const Scene& scene, const Motion& motion,
                                                             const zorvane_plan::PlanOptions& options,
                                                             const zorvane_traj::Limits& limits);
// The scene's named motion of that name, planned; UnknownMotion when the
// scene has none (scene_planning.cpp).
zorvane_base::Result<PlannedMotion, MotionError> plan_motion(const Scene& scene, std::string_view name,
                                                             const zorvane_plan::PlanOptions& options,
                                                             const zorvane_traj::Limits& limits);
// A joint path for the robot, or for the group at that position in its
// model's group list (a position past the list plans for the whole robot);
// full vectors, start first.
zorvane_base::Result<std::vector<std::vector<double>>, zorvane_plan::PlanError> plan_joint_path_for(
    const Scene& scene, RobotIndex robot, std::optional<std::size_t> group, std::span<const double> start,
    std::span<const double> goal, const zorvane_plan::PlanOptions& options);

// A joint path for the robot, or for one group of it in the group's
// subspace; full vectors, start first.
zorvane_base::Result<std::vector<std::vector<double>>, zorvane_plan::PlanError> plan_joint_path(
    const Scene& scene, RobotIndex robot, const std::optional<zorvane_model::Group>& group,
    std::span<const double> start, std::span<const double> goal, const ConfigTest& extra,
    const zorvane_plan::PlanOptions& options);
// The same, its validity tests run through the caller's query (warm: they
// allocate nothing).
zorvane_base::Result<std::vector<std::vector<double>>, zorvane_plan::PlanError> plan_joint_path(
    const Scene& scene, RobotIndex robot, const std::optional<zorvane_model::Group>& group,
    std::span<const double> start, std::span<const double> goal, const ConfigTest& extra,
    const zorvane_plan::PlanOptions& options, SceneQuery& query);

// Per DOF of the robot, the most any point of its collision shapes, or of
// the objects it carries, can move per unit change of that DOF: for a
// revolute or continuous joint the reach of everything it turns (metres per
// radian: the lengths of the joint offsets down the chain, prismatic travel
// included, plus the extent of each link's shapes about its frame, however
// the later joints stand), 1 for a prismatic joint, and the share of each
// mimic joint it drives, scaled by its multiplier. The sum of w_j |dq_j| over
// a straight joint-space edge therefore bounds how far any point travels
// along it: the planner's link weights.
std::vector<double> link_weights(const Scene& scene, RobotIndex robot);

// A configuration of a timed trajectory that failed a validity test, and
// when the trajectory passes through it.
struct InvalidSample {
  double time = 0;         // s
  std::vector<double> q;   // full joint vector
};
// Plays the trajectory at every knot and, between two knots, at steps over
// which no point moves more than `link_step` by `weights` (a bound from the
// playback's fastest joint speeds on that piece), and returns the earliest
// sample `valid` refuses; none when every sample passes. Allocates one
// sample buffer per call (and the answer), nothing per sample.
std::optional<InvalidSample> first_invalid_sample(const zorvane_traj::JointTrajectory& trajectory,
                                                  std::span<const double> weights, double link_step,
                                                  const ConfigTest& valid);

// Why a checked joint path could not be made: the planner's refusal, the
// timing's, or a timed trajectory that kept failing its own check.
struct TrajectoryInvalid {
  InvalidSample sample;
  double link_step = 0;  // m: the finest step the edges and the trajectory were checked at
};
using JointPathError = std::variant<zorvane_plan::PlanError, zorvane_traj::TrajError, TrajectoryInvalid>;

// A joint path and its timed trajectory.
struct TimedJointPath {
  std::vector<std::vector<double>> path;
  zorvane_traj::JointTrajectory trajectory;
};

// Times a path; with three or more waypoints each consecutive pair on its
// own (at rest at every waypoint), joined in order.
zorvane_base::Result<zorvane_traj::JointTrajectory, zorvane_traj::TrajError> time_joint_path(
    std::span<const std::vector<double>> path, const zorvane_traj::Limits& limits);

// How a joint path becomes a trajectory: at rest at every waypoint and
// straight in joint space between them, as time_joint_path does.
using JointPathTiming = zorvane_base::Result<zorvane_traj::JointTrajectory, zorvane_traj::TrajError> (*)(
    std::span<const std::vector<double>> path, const zorvane_traj::Limits& limits);

// plan_joint_path, then `timing` (time_joint_path unless the caller plays
// its paths otherwise). With `options.link_step` positive
// and no weights given, the timed trajectory is checked with the planner's
// own validity test at steps over which no point of the robot or of what it
// carries moves more than link_step (first_invalid_sample with the robot's
// link_weights). The search first checks its edges in joint space alone;
// the trajectory follows the path's straight edges, so its check covers
// every edge at the link step. When it fails, the search runs again
// checking every edge it tries at the link step (by link_weights, the
// group's joints for a group), and then at half, a quarter and an eighth of
// it, each trajectory checked at its step, before TrajectoryInvalid is
// returned with the last step. Without a link step, or with weights of the
// caller's own: the path and its timing as they come.
zorvane_base::Result<TimedJointPath, JointPathError> plan_timed_joint_path(
    const Scene& scene, RobotIndex robot, const std::optional<zorvane_model::Group>& group,
    std::span<const double> start, std::span<const double> goal, const ConfigTest& extra,
    const zorvane_plan::PlanOptions& options, const zorvane_traj::Limits& limits, SceneQuery& query,
    JointPathTiming timing = time_joint_path);
// plan_timed_joint_path for the robot or the group at that position of its
// group list (as plan_joint_path_for), with no extra test; a refusal as
// its text: a goal that moves joints outside the group
// (outside_group_text), the planner's (an invalid start or goal with
// invalid_state_reason), the timing's, or trajectory_invalid_text with the
// refused sample's reason.
zorvane_base::Result<TimedJointPath, std::string> plan_timed_joint_path_for(
    const Scene& scene, RobotIndex robot, std::optional<std::size_t> group, std::span<const double> start,
    std::span<const double> goal, const zorvane_plan::PlanOptions& options, const zorvane_traj::Limits& limits);

// The reason a validity test refused q, in the motion errors' words: the
// colliding pairs ("collision: a x b, ..."), else "constraint violation"
// when `extra` refuses q, else "joint limit violation".
std::string refusal_reason(const Scene& scene, RobotIndex robot, const std::optional<zorvane_model::Group>& group,
                           std::span<const double> q, const ConfigTest& extra, SceneQuery& query);


// The goal as a plan of `group` from `start` reaches it: start with the
// group's joints taken from goal (goal itself without a group, or for one
// that drives every joint).
std::vector<double> as_planned(const std::optional<zorvane_model::Group>& group, std::span<const double> start,
                               std::span<const double> goal);

// Why the planner refused a start or goal q, for "{} configuration is
// invalid ({})": the joints whose values are not finite or lie outside
// their limits, with the value and the limits ("out of limits: `j2` at 5
// outside [-2, 2]"), a joint without stops more turns from `from` (where
// the plan starts) than a plan runs, the colliding pairs ("in collision: a
// x b"), or "outside the segment's constraints" when `extra` refuses q;
// the planner's own words when none of these shows.
std::string invalid_state_reason(const Scene& scene, RobotIndex robot,
                                 const std::optional<zorvane_model::Group>& group, std::span<const double> q,
                                 std::span<const double> from, const ConfigTest& extra, SceneQuery& query);

// Refuses a motion one of whose segments asks joints outside its group to
// move from where the robot stands (GoalOutsideGroup, the first such
// segment): a group's motion leaves them there. The plans a user asks for
// run it first; a bake does not, as other programs may move those joints
// meanwhile. Segments from the first goal of the wrong length on are left
// to plan_motion.
zorvane_base::Result<void, MotionError> goals_within_group(const Scene& scene, const Motion& motion);

// Velocity limit per actuated joint (its limit when > 0, else 1.0) and twice
// that as the acceleration limit.
zorvane_traj::Limits traj_limits(const zorvane_model::RobotModel& model);

// Appends `second` to `first` shifted by first's duration; second's first
// knot is dropped when it coincides (within 1e-9) with first's last.
zorvane_traj::JointTrajectory concatenate(zorvane_traj::JointTrajectory first, zorvane_traj::JointTrajectory second);

// Whether the link's world pose at q satisfies every constraint (1e-9 slack).
bool constraints_ok(const Scene& scene, RobotIndex robot, std::span<const double> q,
                    std::span<const Constraint> constraints, zorvane_model::LinkIndex link);
// The same, posing the robot in the caller's data (built for its model).
bool constraints_ok(const Scene& scene, RobotIndex robot, std::span<const double> q,
                    std::span<const Constraint> constraints, zorvane_model::LinkIndex link, zorvane_kin::FkData& fk);

// "{} x {}" names of the colliding pairs at q that touch the robot (the
// group's links when a group moves fewer joints than the robot has) or what
// those links carry; the scene's allowed contacts are excused, as in the
// validity test, unless `allow_contacts` is false (a strict test).
std::vector<std::string> collision_names(const Scene& scene, RobotIndex robot,
                                         const std::optional<zorvane_model::Group>& group,
                                         std::span<const double> q);
std::vector<std::string> collision_names(const Scene& scene, RobotIndex robot,
                                         const std::optional<zorvane_model::Group>& group, std::span<const double> q,
                                         SceneQuery& query, bool allow_contacts = true);

}  // namespace zorvane_scene::motion
