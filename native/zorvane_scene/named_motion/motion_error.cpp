/*
 * Builds and renders MotionError values. Each named constructor sets the kind and fills only the
 * fields that kind uses; the rest stay 0, empty or nullopt. message and debug switch on the kind
 * and read exactly those fields. PlanningFailed and Timing dereference the plan and trajectory
 * errors, which only planning_failed and timing set. Any new kind must therefore keep its
 * constructor and both switches in step.
 */
#include "zorvane_scene/named_motion/motion_error.hpp"

#include "zorvane_base/text.hpp"

namespace zorvane_scene::motion {

using zorvane_base::cat;
using zorvane_base::debug_str;

// m_text is shared by several kinds: it holds a motion or group name, the colliding pair names, or
// the Cartesian failure reason.
MotionError MotionError::unknown_motion(std::string name) {
  MotionError e(Kind::UnknownMotion);
  e.m_text = std::move(name);
  return e;
}
MotionError MotionError::unknown_group(std::string name) {
  MotionError e(Kind::UnknownGroup);
  e.m_text = std::move(name);
  return e;
}
MotionError MotionError::no_segments(std::string motion) {
  MotionError e(Kind::NoSegments);
  e.m_text = std::move(motion);
  return e;
}
// Only this kind uses m_expected and m_got. For segment 0 expecting 6 values and getting 5,
// message reads "segment 0 goal expects 6 joint values, got 5".
MotionError MotionError::goal_length(std::size_t segment, std::size_t expected, std::size_t got) {
  MotionError e(Kind::GoalLength);
  e.m_segment = segment;
  e.m_expected = expected;
  e.m_got = got;
  return e;
}
MotionError MotionError::segment_out_of_range(std::size_t segment) {
  MotionError e(Kind::SegmentOutOfRange);
  e.m_segment = segment;
  return e;
}
MotionError MotionError::start_violates_constraints(std::size_t segment) {
  MotionError e(Kind::StartViolatesConstraints);
  e.m_segment = segment;
  return e;
}
MotionError MotionError::planning_failed(std::size_t segment, zorvane_plan::PlanError error) {
  MotionError e(Kind::PlanningFailed);
  e.m_segment = segment;
  e.m_plan = error;
  return e;
}
MotionError MotionError::cartesian_failed(std::size_t segment, double percent, std::string reason) {
  MotionError e(Kind::CartesianFailed);
  e.m_segment = segment;
  e.m_percent = percent;
  e.m_text = std::move(reason);
  return e;
}
MotionError MotionError::start_collides(std::size_t segment, std::string names) {
  MotionError e(Kind::StartCollides);
  e.m_segment = segment;
  e.m_text = std::move(names);
  return e;
}
MotionError MotionError::goal_collides(std::size_t segment, std::string names) {
  MotionError e(Kind::GoalCollides);
  e.m_segment = segment;
  e.m_text = std::move(names);
  return e;
}
MotionError MotionError::timing(zorvane_traj::TrajError error) {
  MotionError e(Kind::Timing);
  e.m_traj = error;
  return e;
}

std::string MotionError::message() const {
  switch (m_kind) {
    case Kind::UnknownMotion: return cat("unknown motion `", m_text, "`");
    case Kind::UnknownGroup: return cat("unknown group `", m_text, "`");
    case Kind::NoSegments: return cat("motion `", m_text, "` has no segments");
    case Kind::GoalLength:
      return cat("segment ", m_segment, " goal expects ", m_expected, " joint values, got ", m_got);
    case Kind::SegmentOutOfRange: return cat("segment ", m_segment, " is out of range");
    case Kind::StartViolatesConstraints: return cat("segment ", m_segment, ": start violates its constraints");
    // m_plan is dereferenced without a check. This relies on planning_failed being the only
    // constructor that produces this kind.
    case Kind::PlanningFailed: return cat("segment ", m_segment, ": planning failed: ", m_plan->message());
    case Kind::CartesianFailed:
      // The percent goes through fmt_fixed with 0 as the digit count, while debug prints the raw
      // double instead.
      return cat("segment ", m_segment, ": cartesian line failed at ", zorvane_base::fmt_fixed(m_percent, 0), "%: ",
                 m_text);
    case Kind::StartCollides: return cat("segment ", m_segment, ": start configuration collides: ", m_text);
    case Kind::GoalCollides: return cat("segment ", m_segment, ": goal configuration collides: ", m_text);
    // m_traj is likewise set only by timing, the sole constructor of Kind::Timing.
    case Kind::Timing: return cat("time parameterization failed: ", m_traj->message());
  }
  // This is reached only when m_kind holds a value outside the listed enumerators, and it yields
  // an empty string.
  return {};
}

std::string MotionError::debug() const {
  switch (m_kind) {
    // Text payloads go through debug_str here, while message embeds them as they are.
    case Kind::UnknownMotion: return cat("UnknownMotion(", debug_str(m_text), ")");
    case Kind::UnknownGroup: return cat("UnknownGroup(", debug_str(m_text), ")");
    case Kind::NoSegments: return cat("NoSegments(", debug_str(m_text), ")");
    case Kind::GoalLength:
      return cat("GoalLength { segment: ", m_segment, ", expected: ", m_expected, ", got: ", m_got, " }");
    case Kind::SegmentOutOfRange: return cat("SegmentOutOfRange(", m_segment, ")");
    case Kind::StartViolatesConstraints: return cat("StartViolatesConstraints(", m_segment, ")");
    case Kind::PlanningFailed: return cat("PlanningFailed(", m_segment, ", ", m_plan->debug(), ")");
    case Kind::CartesianFailed:
      return cat("CartesianFailed(", m_segment, ", ", m_percent, ", ", debug_str(m_text), ")");
    case Kind::StartCollides: return cat("StartCollides(", m_segment, ", ", debug_str(m_text), ")");
    case Kind::GoalCollides: return cat("GoalCollides(", m_segment, ", ", debug_str(m_text), ")");
    case Kind::Timing: return cat("Timing(", m_traj->debug(), ")");
  }
  // As in message, this is reached only for an out-of-range kind and returns an empty string.
  return {};
}

}  // namespace zorvane_scene::motion
