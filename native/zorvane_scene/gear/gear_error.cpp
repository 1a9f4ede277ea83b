/*
 * Renders both error sets as text: message gives the sentence a user reads, debug a form that
 * names the variant and its fields. Each method visits the held variant with one lambda per
 * alternative, so adding an alternative to a set needs a matching lambda in both of its methods.
 * Strings inside debug forms go through debug_str, while message inserts them bare, between
 * backticks or after a prefix.
 */
#include "zorvane_scene/gear/gear_error.hpp"

#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/overloaded.hpp"

namespace zorvane_scene::gear {

using detail::Overloaded;

// Gait defers to the nested gait error's own message, so its wording comes from the gait set after
// the "gait: " prefix.
std::string GearError::message() const {
  using namespace gear_error;
  using zorvane_base::cat;
  return std::visit(Overloaded{
                        [](const Gait& e) { return cat("gait: ", e.error.message()); },
                        [](const Wheels& e) { return cat("wheels: ", e.detail); },
                        [](const WheelsAtStance& e) { return cat("wheels (at the stance): ", e.detail); },
                        [](const WheelsAsMounted& e) { return cat("wheels (as mounted, to roll): ", e.detail); },
                        [](const WrongDof& e) { return cat("expected ", e.expected, " joint positions, got ", e.got); },
                    },
                    m_v);
}

// Gait nests the inner error's debug form unquoted, giving e.g. Gait(TooFewLegs { count: 1 }).
std::string GearError::debug() const {
  using namespace gear_error;
  using zorvane_base::cat;
  using zorvane_base::debug_str;
  return std::visit(Overloaded{
                        [](const Gait& e) { return cat("Gait(", e.error.debug(), ")"); },
                        [](const Wheels& e) { return cat("Wheels(", debug_str(e.detail), ")"); },
                        [](const WheelsAtStance& e) { return cat("WheelsAtStance(", debug_str(e.detail), ")"); },
                        [](const WheelsAsMounted& e) { return cat("WheelsAsMounted(", debug_str(e.detail), ")"); },
                        [](const WrongDof& e) {
                          // Counts are plain numbers, so they are written as they are rather than
                          // through debug_str.
                          return cat("WrongDof { expected: ", e.expected, ", got: ", e.got, " }");
                        },
                    },
                    m_v);
}


std::string WheelDriveError::message() const {
  using namespace wheel_drive_error;
  using zorvane_base::cat;
  return std::visit(
      detail::Overloaded{
          [](const WrongDof& e) { return cat("expected ", e.expected, " joint positions, got ", e.got); },
          [](const NotAJoint& e) { return cat("wheel joint `", e.joint, "` is not a joint of this robot"); },
          [](const NoDof& e) {
            // The joint exists, but its position is not one of the values in q.
            return cat("wheel joint `", e.joint, "` carries no degree of freedom (fixed, or a mimic follower)");
          },
          [](const BadWheel& e) { return cat("wheel `", e.joint, "`: ", e.complaint); },
          [](const UnknownBaseFrame& e) { return cat("base frame `", e.frame, "` is not a link of this robot"); },
          [](const BaseFrameNotFixed& e) {
            // Names both the moving joint the frame hangs under and the root link it has to be
            // fixed to.
            return cat("base frame `", e.frame, "` hangs under joint `", e.joint, "`; it must be fixed to the root link `",
                       e.root, "`");
          },
          [](const WheelAboveFloor& e) {
            // `above` is in metres and is scaled by 1000 so the sentence reads in millimetres:
            // 0.0123 m becomes 12.3 before formatting.
            return cat("wheel `", e.joint, "` stands ", zorvane_base::fmt_fixed(e.above * 1000.0, 1),
                       " mm above the others' floor; state `base_frame`, or check the radii");
          },
      },
      m_v);
}

std::string WheelDriveError::debug() const {
  using namespace wheel_drive_error;
  using zorvane_base::cat;
  using zorvane_base::debug_str;
  return std::visit(
      detail::Overloaded{
          [](const WrongDof& e) { return cat("WrongDof { expected: ", e.expected, ", got: ", e.got, " }"); },
          [](const NotAJoint& e) { return cat("NotAJoint(", debug_str(e.joint), ")"); },
          [](const NoDof& e) { return cat("NoDof(", debug_str(e.joint), ")"); },
          [](const BadWheel& e) { return cat("BadWheel(", debug_str(e.joint), ", ", debug_str(e.complaint), ")"); },
          [](const UnknownBaseFrame& e) { return cat("UnknownBaseFrame(", debug_str(e.frame), ")"); },
          [](const BaseFrameNotFixed& e) {
            return cat("BaseFrameNotFixed { frame: ", debug_str(e.frame), ", joint: ", debug_str(e.joint),
                       ", root: ", debug_str(e.root), " }");
          },
          [](const WheelAboveFloor& e) {
            // Here `above` stays in unscaled metres, unlike the millimetres of the display text.
            return cat("WheelAboveFloor { joint: ", debug_str(e.joint), ", above: ", e.above, " }");
          },
      },
      m_v);
}

}  // namespace zorvane_scene::gear
