#pragma once
// The error set of named motions. Segment numbers are 0-based positions in
// the motion.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "zorvane_plan/planner.hpp"
#include "zorvane_traj/parameterize.hpp"

namespace zorvane_scene::motion {

class MotionError {
 public:
  enum class Kind : std::uint8_t {
    UnknownMotion,             // name
    UnknownGroup,              // name
    NoSegments,                // motion name
    GoalLength,                // segment, expected, got
    SegmentOutOfRange,         // segment
    StartViolatesConstraints,  // segment
    PlanningFailed,            // segment, PlanError
    CartesianFailed,           // segment, percent, reason
    StartCollides,             // segment, pair names
    GoalCollides,              // segment, pair names
    Timing,                    // TrajError
  };

  static MotionError unknown_motion(std::string name);
  static MotionError unknown_group(std::string name);
  static MotionError no_segments(std::string motion);
  static MotionError goal_length(std::size_t segment, std::size_t expected, std::size_t got);
  static MotionError segment_out_of_range(std::size_t segment);
  static MotionError start_violates_constraints(std::size_t segment);
  static MotionError planning_failed(std::size_t segment, zorvane_plan::PlanError error);
  static MotionError cartesian_failed(std::size_t segment, double percent, std::string reason);
  static MotionError start_collides(std::size_t segment, std::string names);
  static MotionError goal_collides(std::size_t segment, std::string names);
  static MotionError timing(zorvane_traj::TrajError error);

  Kind kind() const { return m_kind; }
  // The name, the pair names or the Cartesian reason, by kind.
  const std::string& text() const { return m_text; }
  std::size_t segment() const { return m_segment; }
  std::size_t expected() const { return m_expected; }
  std::size_t got() const { return m_got; }
  double percent() const { return m_percent; }
  const std::optional<zorvane_plan::PlanError>& plan_error() const { return m_plan; }
  const std::optional<zorvane_traj::TrajError>& traj_error() const { return m_traj; }

  // The display text, e.g. "segment 1: cartesian line failed at 75%: ...".
  std::string message() const;
  std::string to_string() const { return message(); }
  // The variant name and payload, e.g. GoalLength { segment: 0, expected: 6, got: 5 }.
  std::string debug() const;

 private:
  explicit MotionError(Kind kind) : m_kind(kind) {}

  Kind m_kind;
  std::string m_text;
  std::size_t m_segment = 0;
  std::size_t m_expected = 0;
  std::size_t m_got = 0;
  double m_percent = 0;
  std::optional<zorvane_plan::PlanError> m_plan;
  std::optional<zorvane_traj::TrajError> m_traj;
};

}  // namespace zorvane_scene::motion
