#pragma once
// Named multi-segment motions as the scene stores them: a robot's program in
// small, each segment a goal configuration with optional constraints on the
// tip's world pose; and the planned form the motion module
// (motion/motion.hpp) gives back.
//
// Units: metres, radians, seconds. Joint vectors are full vectors of the
// robot (one value per actuated joint, DOF order) even when a motion drives
// one group.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zorvane_model/groups.hpp"
#include "zorvane_scene/records/index/scene_index.hpp"
#include "zorvane_traj/joint_trajectory.hpp"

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
  RobotIndex robot;                  // index in the scene's robots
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

// The group the motion drives: its stored index, or the only group.
std::optional<zorvane_model::Group> motion_group(const zorvane_model::RobotModel& model, const Motion& motion);

// A joint outside a group that a whole-robot goal asks to move: its DOF,
// where it stands and the goal's value.
struct OutsideMove {
  zorvane_model::DofIndex dof;
  double at = 0;
  double goal = 0;
};
// How far a goal's entry may lie from where its joint stands and still
// read as that joint's own value (rad, or m): float noise, not a move.
inline constexpr double kOutsideGroupTolerance = 1e-9;
// The joints outside `group` whose goal value differs from where they stand
// at `at` (both full joint vectors of the model), in DOF order: a group's
// plan keeps them where they stand, so such a goal cannot be met. None
// without a group, for a group that drives every joint, or when a vector
// does not fit the model (its length is refused elsewhere). A value that is
// not a number differs from any.
std::vector<OutsideMove> moves_outside_group(const zorvane_model::RobotModel& model,
                                             const std::optional<zorvane_model::Group>& group,
                                             std::span<const double> at, std::span<const double> goal);
// "goal moves joints outside group `{}` (`{}` from {} to {}, ...): a plan of
// the group leaves them where they stand".
std::string outside_group_text(const zorvane_model::RobotModel& model, std::string_view group,
                               std::span<const OutsideMove> moves);

}  // namespace zorvane_scene::motion
