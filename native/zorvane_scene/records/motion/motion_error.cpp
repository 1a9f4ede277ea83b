/*
 * Turns a motion error into text: message() gives the display sentence and debug() gives the
 * variant name with its payload. Both visit the stored variant m_v, with one lambda per
 * alternative joined by Overloaded, so adding an alternative to MotionError needs a branch in
 * each. Nested planner and timing errors are rendered by their own message() or debug(). Segment
 * numbers are printed as stored, 0-based, so the first segment reads "segment 0".
 */
#include "zorvane_scene/records/motion/motion_error.hpp"

#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/overloaded.hpp"

namespace zorvane_scene::motion {

using detail::Overloaded;
using zorvane_base::cat;
using zorvane_base::debug_str;

// Also called by the TrajectoryInvalid branch of message(). The time is printed in seconds as
// given.
std::string trajectory_invalid_text(double time, double link_step, std::string_view reason) {
  // link_step arrives in metres and is shown in millimetres; for example, 0.005 becomes 5 in the
  // sentence.
  return cat("planned trajectory is not valid at ", time, " s with its edges checked every ", link_step * 1000.0,
             " mm: ", reason);
}

// Each branch returns a std::string, so every alternative gives the visit the same result type.
std::string MotionError::message() const {
  using namespace motion_error;
  return std::visit(
      Overloaded{
          [](const UnknownMotion& e) { return cat("unknown motion `", e.name, "`"); },
          [](const UnknownGroup& e) { return cat("unknown group `", e.name, "`"); },
          [](const NoSegments& e) { return cat("motion `", e.motion, "` has no segments"); },
          [](const GoalLength& e) {
            // For example, segment 0 with expected 6 and got 5 reads "segment 0 goal expects 6
            // joint values, got 5".
            return cat("segment ", e.segment, " goal expects ", e.expected, " joint values, got ", e.got);
          },
          [](const SegmentOutOfRange& e) { return cat("segment ", e.segment, " is out of range"); },
          [](const StartViolatesConstraints& e) { return cat("segment ", e.segment, ": start violates its constraints"); },
          [](const PlanningFailed& e) { return cat("segment ", e.segment, ": planning failed: ", e.error.message()); },
          [](const CartesianFailed& e) {
            // The percent goes through fmt_fixed with 0 decimals, so the header's example reads
            // "75%". debug() prints the raw double instead.
            return cat("segment ", e.segment, ": cartesian line failed at ", zorvane_base::fmt_fixed(e.percent, 0),
                       "%: ", e.reason);
          },
          [](const StartCollides& e) { return cat("segment ", e.segment, ": start configuration collides: ", e.names); },
          [](const GoalCollides& e) { return cat("segment ", e.segment, ": goal configuration collides: ", e.names); },
          [](const Timing& e) { return cat("time parameterization failed: ", e.error.message()); },
          [](const TrajectoryInvalid& e) {
            // Prefixes the segment to the shared sentence, giving "segment 1: planned trajectory
            // is not valid at ...".
            return cat("segment ", e.segment, ": ", trajectory_invalid_text(e.time, e.link_step, e.reason));
          },
          [](const GoalOutsideGroup& e) { return cat("segment ", e.segment, ": ", e.moves); },
      },
      m_v);
}

// Payload strings go through debug_str while numbers print bare. Nested errors use their own
// debug(), so the whole chain stays in debug form.
std::string MotionError::debug() const {
  using namespace motion_error;
  return std::visit(
      Overloaded{
          [](const UnknownMotion& e) { return cat("UnknownMotion(", debug_str(e.name), ")"); },
          [](const UnknownGroup& e) { return cat("UnknownGroup(", debug_str(e.name), ")"); },
          [](const NoSegments& e) { return cat("NoSegments(", debug_str(e.motion), ")"); },
          [](const GoalLength& e) {
            return cat("GoalLength { segment: ", e.segment, ", expected: ", e.expected, ", got: ", e.got, " }");
          },
          [](const SegmentOutOfRange& e) { return cat("SegmentOutOfRange(", e.segment, ")"); },
          [](const StartViolatesConstraints& e) { return cat("StartViolatesConstraints(", e.segment, ")"); },
          [](const PlanningFailed& e) { return cat("PlanningFailed(", e.segment, ", ", e.error.debug(), ")"); },
          [](const CartesianFailed& e) {
            // Unlike message(), the percent is not rounded here.
            return cat("CartesianFailed(", e.segment, ", ", e.percent, ", ", debug_str(e.reason), ")");
          },
          [](const StartCollides& e) { return cat("StartCollides(", e.segment, ", ", debug_str(e.names), ")"); },
          [](const GoalCollides& e) { return cat("GoalCollides(", e.segment, ", ", debug_str(e.names), ")"); },
          [](const Timing& e) { return cat("Timing(", e.error.debug(), ")"); },
          [](const TrajectoryInvalid& e) {
            // link_step stays in metres here, while message() converts it to millimetres.
            return cat("TrajectoryInvalid(", e.segment, ", ", e.time, ", ", e.link_step, ", ", debug_str(e.reason), ")");
          },
          [](const GoalOutsideGroup& e) { return cat("GoalOutsideGroup(", e.segment, ", ", debug_str(e.moves), ")"); },
      },
      m_v);
}

}  // namespace zorvane_scene::motion
