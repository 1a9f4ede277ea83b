#pragma once
// The records of named motions: a motion (its robot and planning group by
// name, its segments), a segment (a joint or straight-line move to a goal
// configuration, with its constraints), the segment kind words and the TCP
// path constraints (an orientation cone or a position box), tagged by
// `type`. The scene holds robot and group as indices; the motion
// conversions are the one place this layer resolves names. Metres,
// radians.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/json/record.hpp"
#include "zorvane_scene/records/motion/named_motion.hpp"
#include "zorvane_scene/scene_robot.hpp"
#include "zorvane_scene/wire/wire_error.hpp"

namespace zorvane_scene::wire {

namespace constraints {
struct OrientationCone {
  std::array<double, 3> axis_local{0, 0, 0};  // TCP frame, any non-zero length
  std::array<double, 3> axis_world{0, 0, 0};  // world frame, any non-zero length
  double angle = 0;                           // half-angle, rad
  bool operator==(const OrientationCone&) const = default;
};
struct PositionBox {
  std::array<double, 3> min{0, 0, 0};  // world, m
  std::array<double, 3> max{0, 0, 0};
  bool operator==(const PositionBox&) const = default;
};
}  // namespace constraints

struct ConstraintMsg : std::variant<constraints::OrientationCone, constraints::PositionBox> {
  using variant::variant;
  using OrientationCone = constraints::OrientationCone;
  using PositionBox = constraints::PositionBox;
  static const zorvane_base::json::UnionDesc& json_desc();
};

enum class SegmentKindMsg : std::uint8_t { Joint, CartesianLine };

struct SegmentMsg {
  SegmentKindMsg kind = SegmentKindMsg::Joint;
  std::vector<double> goal_positions;  // DOF order, any length
  std::vector<ConstraintMsg> constraints;
  bool operator==(const SegmentMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

struct MotionMsg {
  std::string name;
  std::optional<std::string> robot;  // absent: the first robot; written as null
  std::optional<std::string> group;  // left out when absent
  std::vector<SegmentMsg> segments;
  bool operator==(const MotionMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// Constraints and segments, model to record and back: exact copies, every
// number bit for bit, nothing normalised, clamped or checked.
ConstraintMsg constraint_msg(const motion::Constraint& constraint);
motion::Constraint constraint_from_msg(const ConstraintMsg& msg);
SegmentMsg segment_msg(const motion::Segment& segment);
motion::Segment segment_from_msg(const SegmentMsg& msg);

// Model to record against the scene's robots: `robot` absent for robot 0,
// else its instance name; `group` the name of the group at the stored index
// in the robot model's group list, absent when there is none or the index
// is past the list. The motion's robot index names a robot of the list.
MotionMsg motion_msg(std::span<const SceneRobot> robots, const motion::Motion& motion);

// Record to model against the scene's robots: the first robot of that
// instance name ("unknown robot `{}`"), else robot 0; the first group of
// that name in its model's group list ("unknown group `{}`"). A record of
// the first robot in a scene without robots is refused ("the first robot,
// and the scene has none"), so no motion names a robot that is not there.
// Goal lengths and constraints are judged when the motion is planned.
zorvane_base::Result<motion::Motion, WireError> motion_from_msg(std::span<const SceneRobot> robots,
                                                                 const MotionMsg& msg);

}  // namespace zorvane_scene::wire

template <>
struct zorvane_base::json::Traits<zorvane_scene::wire::SegmentKindMsg> {
  static const EnumDesc& desc();
};
