/*
 * Describes the JSON shape of motion records, segments and the tagged constraint union, and
 * converts each between the motion model and its record. Constraint and segment conversions copy
 * field for field in both directions, with lists mapped in order through map_list. Only the motion
 * conversions consult the scene's robot list. Writing turns the robot and group indices into
 * names, and reading looks those names up again, failing when one matches nothing.
 */
#include "zorvane_scene/wire/motion_msg.hpp"

#include <utility>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/overloaded.hpp"
#include "zorvane_scene/wire/map_list.hpp"

namespace zorvane_scene::wire {

namespace json = zorvane_base::json;
using zorvane_scene::detail::Overloaded;

const json::UnionDesc& ConstraintMsg::json_desc() {
  // The "type" key picks the alternative, "orientation_cone" or "position_box", and each
  // alternative lists its own fields beside the tag.
  static const auto d = json::tagged_union<ConstraintMsg>("ConstraintMsg", "type", [](auto& u) {
    u.doc("A TCP path constraint (see `motion::Constraint`).");
    u.template variant<OrientationCone>("orientation_cone", "OrientationCone", [](auto& r) {
      r.field("axis_local", &OrientationCone::axis_local);
      r.field("axis_world", &OrientationCone::axis_world);
      r.field("angle", &OrientationCone::angle).doc("Half-angle of the cone (rad).");
    });
    u.template variant<PositionBox>("position_box", "PositionBox", [](auto& r) {
      r.field("min", &PositionBox::min);
      r.field("max", &PositionBox::max);
    });
  });
  return d;
}

const json::RecordDesc& SegmentMsg::json_desc() {
  static const auto d = json::record<SegmentMsg>("SegmentMsg", [](auto& r) {
    r.field("kind", &SegmentMsg::kind);
    r.field("goal_positions", &SegmentMsg::goal_positions).doc("Goal configuration in DOF order.");
    r.field("constraints", &SegmentMsg::constraints);
  });
  return d;
}

const json::RecordDesc& MotionMsg::json_desc() {
  static const auto d = json::record<MotionMsg>("MotionMsg", [](auto& r) {
    r.field("name", &MotionMsg::name);
    r.field("robot", &MotionMsg::robot).write_null().doc("Owning robot instance name; `None` means the first robot.");
    r.field("group", &MotionMsg::group)
        .doc(
            "The planning group (an arm of the owner) the motion drives; `None`\n"
            "leaves it to the robot (its sole group, else every joint).");
    r.field("segments", &MotionMsg::segments);
  });
  return d;
}

}  // namespace zorvane_scene::wire

// The segment kind travels as one of two words, "joint" or "cartesian_line", mapped to the enum in
// both directions.
const zorvane_base::json::EnumDesc& zorvane_base::json::Traits<zorvane_scene::wire::SegmentKindMsg>::desc() {
  using zorvane_scene::wire::SegmentKindMsg;
  static const auto d = string_enum<SegmentKindMsg>(
      "SegmentKindMsg", {{"joint", SegmentKindMsg::Joint}, {"cartesian_line", SegmentKindMsg::CartesianLine}});
  return d;
}

namespace zorvane_scene::wire {

ConstraintMsg constraint_msg(const motion::Constraint& constraint) {
  using C = motion::Constraint;
  // Both lambdas return ConstraintMsg, so std::visit sees one result type for the two
  // alternatives.
  return std::visit(Overloaded{
                        [](const C::OrientationCone& c) -> ConstraintMsg {
                          return ConstraintMsg::OrientationCone{c.axis_local, c.axis_world, c.angle};
                        },
                        [](const C::PositionBox& c) -> ConstraintMsg { return ConstraintMsg::PositionBox{c.min, c.max}; },
                    },
                    constraint.value);
}

motion::Constraint constraint_from_msg(const ConstraintMsg& msg) {
  using C = motion::Constraint;
  // The record is cast to its variant base so std::visit treats it as the plain variant, and the
  // chosen alternative is wrapped into a motion::Constraint.
  return C{std::visit(Overloaded{
                          [](const ConstraintMsg::OrientationCone& c) -> C::Variant {
                            return C::OrientationCone{c.axis_local, c.axis_world, c.angle};
                          },
                          [](const ConstraintMsg::PositionBox& c) -> C::Variant { return C::PositionBox{c.min, c.max}; },
                      },
                      static_cast<const ConstraintMsg::variant&>(msg))};
}

SegmentMsg segment_msg(const motion::Segment& segment) {
  // Any kind other than CartesianLine is written as Joint. Goal positions are copied without a
  // length check.
  return SegmentMsg{
      segment.kind == motion::SegmentKind::CartesianLine ? SegmentKindMsg::CartesianLine : SegmentKindMsg::Joint,
      segment.goal, detail::map_list<ConstraintMsg>(segment.constraints, constraint_msg)};
}

motion::Segment segment_from_msg(const SegmentMsg& msg) {
  return motion::Segment{
      msg.kind == SegmentKindMsg::CartesianLine ? motion::SegmentKind::CartesianLine : motion::SegmentKind::Joint,
      msg.goal_positions, detail::map_list<motion::Constraint>(msg.constraints, constraint_from_msg)};
}

MotionMsg motion_msg(std::span<const SceneRobot> robots, const motion::Motion& motion) {
  MotionMsg m;
  m.name = motion.name;
  // The scene keeps every motion's robot in its list; past it is our fault.
  if (motion.robot.value() >= robots.size())
    throw zorvane_base::InternalError(zorvane_base::cat("motion `", motion.name, "` names robot ",
                                                        static_cast<unsigned long long>(motion.robot.value()),
                                                        " of ", static_cast<unsigned long long>(robots.size())));
  // The bound was checked just above: with two robots, index 2 has already thrown, so this access
  // stays in range.
  const SceneRobot& robot = robots[motion.robot.value()];
  // Robot 0 is left unnamed, so reading the record back with a non-empty robot list defaults to
  // index 0 again. Any other index writes that robot's instance name.
  if (motion.robot.value() != 0) m.robot = robot.name;
  if (motion.group) {
    const auto groups = robot.model->groups();
    // A group index past the model's group list is dropped without error, so the written motion
    // leaves the group choice to the robot.
    if (*motion.group < groups.size()) m.group = groups[*motion.group].name;
  }
  m.segments = detail::map_list<SegmentMsg>(motion.segments, segment_msg);
  return m;
}

zorvane_base::Result<motion::Motion, WireError> motion_from_msg(std::span<const SceneRobot> robots,
                                                                 const MotionMsg& msg) {
  // Stays 0 when the record names no robot and the list is not empty.
  std::size_t index = 0;
  if (msg.robot) {
    std::size_t i = 0;
    while (i < robots.size() && robots[i].name != *msg.robot) ++i;
    if (i == robots.size()) return std::unexpected(WireError(wire_error::UnknownRobot{*msg.robot}));
    index = i;
  } else if (robots.empty()) {
    return std::unexpected(WireError(wire_error::NoFirstRobot{}));
  }
  motion::Motion out;
  out.name = msg.name;
  out.robot = RobotIndex(index);
  if (msg.group) {
    // The lookup runs against the resolved robot's own model, so a group name valid on another
    // robot still fails here.
    out.group = robots[index].model->group_index(*msg.group);
    if (!out.group) return std::unexpected(WireError(wire_error::UnknownGroup{*msg.group}));
  }
  // Segment conversion cannot fail, so once the robot and group resolve, the motion is always
  // returned.
  out.segments = detail::map_list<motion::Segment>(msg.segments, segment_from_msg);
  return out;
}

}  // namespace zorvane_scene::wire
