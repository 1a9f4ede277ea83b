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
#include <string>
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

}  // namespace zorvane_scene::motion
