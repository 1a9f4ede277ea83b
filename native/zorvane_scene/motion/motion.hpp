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

// Times a path; with three or more waypoints each consecutive pair on its
// own (at rest at every waypoint), joined in order.
zorvane_base::Result<zorvane_traj::JointTrajectory, zorvane_traj::TrajError> time_joint_path(
    std::span<const std::vector<double>> path, const zorvane_traj::Limits& limits);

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
