/*
 * Renders a WireError as text in two ways: message() gives the readable sentence and debug() a
 * form shaped like a constructor call. Each visits the held alternative with one lambda per error
 * kind, gathered by Overloaded. std::visit needs a callable for every alternative, so a new kind
 * added to the set needs a case in both visits, or these calls stop compiling. Each lambda names
 * its return type as std::string, so the lambdas that return string literals still give every case
 * the same return type.
 */
#include "zorvane_scene/wire/wire_error.hpp"

#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/overloaded.hpp"

namespace zorvane_scene::wire {

using zorvane_scene::detail::Overloaded;
using zorvane_base::cat;
using zorvane_base::debug_str;

std::string WireError::message() const {
  using namespace wire_error;
  return std::visit(
      Overloaded{
          [](const Parse& e) -> std::string {
            // For example, the context "invalid sequence JSON" gives "invalid sequence JSON: "
            // followed by the reader's own message. With no context, the reader's message stands
            // alone.
            if (e.context.empty()) return e.error.message();
            return cat(e.context, ": ", e.error.message());
          },
          [](const NotSupported& e) -> std::string { return cat(e.what, " is not supported yet"); },
          [](const BadGeometry& e) -> std::string { return e.text; },
          [](const NonFinite& e) -> std::string { return cat(e.what, " must be finite, got ", e.value); },
          [](const Negative& e) -> std::string {
            // The wording covers both cases because Negative also carries values that are not
            // finite.
            return cat(e.what, " must be finite and not negative, got ", e.value);
          },
          [](const BadPhysics& e) -> std::string { return cat("physics ", e.error.message()); },
          [](const UnresolvedName& e) -> std::string { return cat("unknown robot or link `", e.name, "`"); },
          [](const NoRobot& e) -> std::string {
            // The obstacle is named because this error carries no robot name.
            return cat("attachment of `", e.obstacle, "` names no robot and the scene has none");
          },
          [](const UnknownRobot& e) -> std::string { return cat("unknown robot `", e.name, "`"); },
          [](const UnknownGroup& e) -> std::string { return cat("unknown group `", e.name, "`"); },
          [](const NoFirstRobot&) -> std::string { return "the first robot, and the scene has none"; },
      },
      m_v);
}

std::string WireError::debug() const {
  using namespace wire_error;
  return std::visit(
      Overloaded{
          [](const Parse& e) -> std::string {
            // The text fields go through debug_str, and the nested reader error goes through its
            // own debug(), so the forms nest, as in Parse(context, reader form).
            if (e.context.empty()) return cat("Parse(", e.error.debug(), ")");
            return cat("Parse(", debug_str(e.context), ", ", e.error.debug(), ")");
          },
          [](const NotSupported& e) -> std::string { return cat("NotSupported(", debug_str(e.what), ")"); },
          [](const BadGeometry& e) -> std::string { return cat("BadGeometry(", debug_str(e.text), ")"); },
          [](const NonFinite& e) -> std::string { return cat("NonFinite(", debug_str(e.what), ", ", e.value, ")"); },
          [](const Negative& e) -> std::string { return cat("Negative(", debug_str(e.what), ", ", e.value, ")"); },
          [](const BadPhysics& e) -> std::string { return cat("BadPhysics(", e.error.debug(), ")"); },
          [](const UnresolvedName& e) -> std::string { return cat("UnresolvedName(", debug_str(e.name), ")"); },
          [](const NoRobot& e) -> std::string { return cat("NoRobot(", debug_str(e.obstacle), ")"); },
          [](const UnknownRobot& e) -> std::string { return cat("UnknownRobot(", debug_str(e.name), ")"); },
          [](const UnknownGroup& e) -> std::string { return cat("UnknownGroup(", debug_str(e.name), ")"); },
          [](const NoFirstRobot&) -> std::string { return "NoFirstRobot"; },
      },
      m_v);
}

}  // namespace zorvane_scene::wire
