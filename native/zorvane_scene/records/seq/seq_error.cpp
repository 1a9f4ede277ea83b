/*
 * Renders an EquipmentError in two forms by visiting its variant with one lambda per error struct.
 * message() builds the display sentence, with fault_text supplying a wheel's complaint, while
 * debug() builds a struct-like form from debug_str quoting and fault_name's enumerator spelling.
 * Both switches in the anonymous namespace list every WheelFault, so a new enumerator needs a case
 * in each of them.
 */
#include "zorvane_scene/records/seq/seq_error.hpp"

#include <string_view>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/overloaded.hpp"

namespace zorvane_scene::seq {

using zorvane_base::cat;
using zorvane_base::debug_str;
using zorvane_scene::detail::Overloaded;

namespace {

// Gives the sentence that follows "wheel `name`: " in message(); the equipment test compares these
// texts word for word.
std::string_view fault_text(WheelFault fault) {
  switch (fault) {
    case WheelFault::Radius: return "radius must be finite and positive";
    case WheelFault::Axis: return "axis must be non-zero; axis, pivot and lateral_ratio must be finite";
    case WheelFault::NotInBody: return "visual must belong to the vehicle body";
    case WheelFault::UnknownVisual: return "unknown visual obstacle";
    case WheelFault::NotVisualOnly: return "use a disabled, non-dynamic visual; keep collisions separate";
    case WheelFault::NotHorizontal: return "the axle must be horizontal";
  }
  // Reached only for a value outside the enumerators; leaving out a default lets the compiler warn
  // when a case is missing.
  return "";
}

std::string_view fault_name(WheelFault fault) {
  switch (fault) {
    case WheelFault::Radius: return "Radius";
    case WheelFault::Axis: return "Axis";
    case WheelFault::NotInBody: return "NotInBody";
    case WheelFault::UnknownVisual: return "UnknownVisual";
    case WheelFault::NotVisualOnly: return "NotVisualOnly";
    case WheelFault::NotHorizontal: return "NotHorizontal";
  }
  return "";
}

}  // namespace

std::string EquipmentError::message() const {
  using namespace equipment_error;
  return std::visit(Overloaded{
                        [](const BadLocomotionMode& e) {
                          // The raw string keeps the inner quotes literal, and debug_str quotes
                          // and escapes the given text, so the input a"b renders as got "a\"b".
                          return cat(R"(mode must be "auto", "roll" or "walk", got )", debug_str(e.given));
                        },
                        [](const BadWheel& e) { return cat("wheel `", e.object, "`: ", fault_text(e.fault)); },
                    },
                    m_v);
}

std::string EquipmentError::debug() const {
  using namespace equipment_error;
  return std::visit(Overloaded{
                        [](const BadLocomotionMode& e) { return cat("BadLocomotionMode(", debug_str(e.given), ")"); },
                        [](const BadWheel& e) {
                          return cat("BadWheel { object: ", debug_str(e.object), ", fault: ", fault_name(e.fault),
                                     " }");
                        },
                    },
                    m_v);
}

}  // namespace zorvane_scene::seq
