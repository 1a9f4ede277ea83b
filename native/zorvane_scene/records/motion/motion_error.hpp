#pragma once
// The error set of named motions. Each variant is a small struct; segment
// numbers are 0-based positions in the motion. MotionError wraps the
// variant and renders the display text (message) and the debug form
// (debug) out of line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "zorvane_base/error_set.hpp"
#include "zorvane_plan/planner.hpp"
#include "zorvane_traj/parameterize.hpp"

namespace zorvane_scene::motion {

namespace motion_error {
struct UnknownMotion { std::string name; };
struct UnknownGroup { std::string name; };
struct NoSegments { std::string motion; };
struct GoalLength { std::size_t segment = 0; std::size_t expected = 0; std::size_t got = 0; };
struct SegmentOutOfRange { std::size_t segment = 0; };
struct StartViolatesConstraints { std::size_t segment = 0; };
struct PlanningFailed { std::size_t segment = 0; zorvane_plan::PlanError error; };
struct CartesianFailed { std::size_t segment = 0; double percent = 0; std::string reason; };
struct StartCollides { std::size_t segment = 0; std::string names; };
struct GoalCollides { std::size_t segment = 0; std::string names; };
struct Timing { zorvane_traj::TrajError error; };
// The timed trajectory of a joint segment failed its own check at `time`
// (s), its edges checked every `link_step` (m); `reason` as CartesianFailed's.
struct TrajectoryInvalid { std::size_t segment = 0; double time = 0; double link_step = 0; std::string reason; };
// The segment's goal asks joints outside the motion's group to move;
// `moves` is outside_group_text's sentence.
struct GoalOutsideGroup { std::size_t segment = 0; std::string moves; };
}  // namespace motion_error

// "planned trajectory is not valid at {} s with its edges checked every {}
// mm: {}" (seconds, the step in millimetres, the reason): a timed joint
// trajectory that failed its own check.
std::string trajectory_invalid_text(double time, double link_step, std::string_view reason);

class MotionError : public zorvane_base::ErrorSet<
    motion_error::UnknownMotion, motion_error::UnknownGroup, motion_error::NoSegments, motion_error::GoalLength,
    motion_error::SegmentOutOfRange, motion_error::StartViolatesConstraints, motion_error::PlanningFailed,
    motion_error::CartesianFailed, motion_error::StartCollides, motion_error::GoalCollides, motion_error::Timing,
    motion_error::TrajectoryInvalid, motion_error::GoalOutsideGroup> {
 public:
  using ErrorSet::ErrorSet;

  static MotionError unknown_motion(std::string name) { return motion_error::UnknownMotion{std::move(name)}; }
  static MotionError unknown_group(std::string name) { return motion_error::UnknownGroup{std::move(name)}; }
  static MotionError no_segments(std::string motion) { return motion_error::NoSegments{std::move(motion)}; }
  static MotionError goal_length(std::size_t segment, std::size_t expected, std::size_t got) {
    return motion_error::GoalLength{segment, expected, got};
  }
  static MotionError segment_out_of_range(std::size_t segment) { return motion_error::SegmentOutOfRange{segment}; }
  static MotionError start_violates_constraints(std::size_t segment) {
    return motion_error::StartViolatesConstraints{segment};
  }
  static MotionError planning_failed(std::size_t segment, zorvane_plan::PlanError error) {
    return motion_error::PlanningFailed{segment, std::move(error)};
  }
  static MotionError cartesian_failed(std::size_t segment, double percent, std::string reason) {
    return motion_error::CartesianFailed{segment, percent, std::move(reason)};
  }
  static MotionError start_collides(std::size_t segment, std::string names) {
    return motion_error::StartCollides{segment, std::move(names)};
  }
  static MotionError goal_collides(std::size_t segment, std::string names) {
    return motion_error::GoalCollides{segment, std::move(names)};
  }
  static MotionError timing(zorvane_traj::TrajError error) { return motion_error::Timing{std::move(error)}; }
  static MotionError trajectory_invalid(std::size_t segment, double time, double link_step, std::string reason) {
    return motion_error::TrajectoryInvalid{segment, time, link_step, std::move(reason)};
  }
  static MotionError goal_outside_group(std::size_t segment, std::string moves) {
    return motion_error::GoalOutsideGroup{segment, std::move(moves)};
  }

  // The display text, e.g. "segment 1: cartesian line failed at 75%: ...".
  std::string message() const;
  std::string to_string() const { return message(); }
  // The variant name and payload, e.g. GoalLength { segment: 0, expected: 6, got: 5 }.
  std::string debug() const;
};

}  // namespace zorvane_scene::motion
