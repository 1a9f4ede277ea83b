/*
 * Turns a mounting error into text: message() gives the display sentence and debug() gives the
 * variant name with its payload. Both visit the stored variant m_v through Overloaded, so each
 * alternative needs a branch in both. Alternatives without a payload map to fixed strings. A
 * Declaration carries its checks' text, which message() returns unchanged.
 */
#include "zorvane_scene/records/mounting/mounting_error.hpp"

#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/overloaded.hpp"

namespace zorvane_scene::mounting {

using detail::Overloaded;

std::string MountingError::message() const {
  using namespace mounting_error;
  using zorvane_base::cat;
  return std::visit(
      Overloaded{
          [](const UnknownLink& e) { return cat("unknown link `", e.link, "`"); },
          [](const NotFixed& e) { return cat("mounting frame `", e.link, "` must be fixed to the model root"); },
          [](const InvalidReference&) {
            // InvalidReference carries no detail, so the sentence lists all three requirements
            // together.
            return std::string(
                "invalid carrier mounting reference: expected a pinned identity, frame and finite unit pose");
          },
          [](const NoFlange&) {
            // Points the user to the flange= argument as the way to name a frame when the carrier
            // declares none.
            return std::string("carrier declares no flange frame; supply flange= to record an unverified frame");
          },
          [](const Declaration& e) { return e.text; },
      },
      m_v);
}

std::string MountingError::debug() const {
  using namespace mounting_error;
  using zorvane_base::cat;
  using zorvane_base::debug_str;
  // Link names and declaration text are quoted through debug_str. InvalidReference and NoFlange
  // print only their bare names.
  return std::visit(Overloaded{
                        [](const UnknownLink& e) { return cat("UnknownLink(", debug_str(e.link), ")"); },
                        [](const NotFixed& e) { return cat("NotFixed(", debug_str(e.link), ")"); },
                        [](const InvalidReference&) { return std::string("InvalidReference"); },
                        [](const NoFlange&) { return std::string("NoFlange"); },
                        [](const Declaration& e) { return cat("Declaration(", debug_str(e.text), ")"); },
                    },
                    m_v);
}

}  // namespace zorvane_scene::mounting
