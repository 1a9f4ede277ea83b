#pragma once
// Named multi-segment motions: a robot's program in small. Each segment is a
// goal configuration reached by a planned joint-space path or by a straight
// Cartesian line of the tip, optionally under constraints on the tip's world
// pose. Planning reads the scene and never changes it.
//
// Units: metres, radians, seconds. Joint vectors are full vectors of the
// robot (one value per actuated joint, DOF order) even when a motion drives
// one group.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_model/groups.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_plan/planner.hpp"
#include "zorvane_scene/motion/motion_error.hpp"
#include "zorvane_traj/joint_trajectory.hpp"
#include "zorvane_traj/parameterize.hpp"

namespace zorvane_scene {
class Scene;
}

namespace zorvane_scene::motion {

enum class SegmentKind : std::uint8_t { Joint, CartesianLine };

// On the tip link's world pose.
struct Constraint {
  // The tip's axis_local, turned into world axes, within `angle` of axis_world.
  struct OrientationCone {
    std::array<double, 3> axis_local{0, 0, 1};
    std::array<double, 3> axis_world{0, 0, 1};
    double angle = 0;  // rad
  };
  // The tip position inside the world box.
  struct PositionBox {
    std::array<double, 3> min{0, 0, 0};
    std::array<double, 3> max{0, 0, 0};
  };
  using Variant = std::variant<OrientationCone, PositionBox>;
  Variant value = PositionBox{};
};

struct Segment {
  SegmentKind kind = SegmentKind::Joint;
  std::vector<double> goal;  // full joint vector
  std::vector<Constraint> constraints;
};

struct Motion {
  std::string name;
  std::size_t robot = 0;             // index in the scene's robots
  std::optional<std::size_t> group;  // index into the model's group list
  std::vector<Segment> segments;
};

struct PlannedSegment {
  std::optional<double> speed;  // tool speed for script export; empty for named motions
  std::vector<std::vector<double>> waypoints;  // both ends included
  SegmentKind kind = SegmentKind::Joint;
};

struct PlannedMotion {
  zorvane_traj::JointTrajectory trajectory;
  std::vector<double> segment_ends;  // s, trajectory time at which each segment ends
  std::vector<PlannedSegment> segments;
};

// An extra acceptance test for full joint vectors.
using ConfigTest = std::function<bool(std::span<const double>)>;

// Plans every segment from where the previous one ended, times each piece
// and joins them. Callers pass traj_limits of the robot's model.
zorvane_base::Result<PlannedMotion, MotionError> plan_motion(const Scene& scene, const Motion& motion,
                                                             const zorvane_plan::PlanOptions& options,
                                                             const zorvane_traj::Limits& limits);

// A joint path for the robot, or for one group of it in the group's
// subspace; full vectors, start first.
zorvane_base::Result<std::vector<std::vector<double>>, zorvane_plan::PlanError> plan_joint_path(
    const Scene& scene, std::size_t robot, const std::optional<zorvane_model::Group>& group,
    std::span<const double> start, std::span<const double> goal, const ConfigTest& extra,
    const zorvane_plan::PlanOptions& options);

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

// The group the motion drives: its stored index, or the only group.
std::optional<zorvane_model::Group> motion_group(const zorvane_model::RobotModel& model, const Motion& motion);

// Whether the link's world pose at q satisfies every constraint (1e-9 slack).
bool constraints_ok(const Scene& scene, std::size_t robot, std::span<const double> q,
                    std::span<const Constraint> constraints, zorvane_model::LinkIndex link);

// "{} x {}" names of the colliding pairs at q that touch the robot (the
// group's links when a group moves fewer joints than the robot has) or what
// those links carry; allowed contacts are not excused.
std::vector<std::string> collision_names(const Scene& scene, std::size_t robot,
                                         const std::optional<zorvane_model::Group>& group,
                                         std::span<const double> q);

}  // namespace zorvane_scene::motion
