/*
 * Renders a ProjectError as text in two ways. message() is meant for people and puts a prefix
 * naming the kind of failure in front of the details. debug() gives the kind's name with its
 * payload in parentheses, passing strings through debug_str. Both visit the stored variant with
 * one lambda per alternative and no catch-all, so adding an alternative without handling it in
 * both fails to compile.
 */
#include "zorvane_scene/project/project_error.hpp"

#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/overloaded.hpp"

namespace zorvane_scene::project {

using detail::Overloaded;
using zorvane_base::cat;
using zorvane_base::debug_str;

std::string ProjectError::message() const {
  using namespace project_error;
  return std::visit(
      Overloaded{
          [](const UnsupportedVersion& e) {
            // E.g. version 9 reads "unsupported project version 9 (expected <= " followed by
            // kVersion and ")".
            return cat("unsupported project version ", e.version, " (expected <= ", kVersion, ")");
          },
          [](const Json& e) { return cat("invalid project JSON: ", e.message); },
          [](const EmbeddedRobot& e) { return cat("embedded robot failed to parse: ", e.message); },
          [](const Mismatch& e) { return cat("project does not fit this scene: ", e.message); },
          [](const Scene& e) { return e.message; },
          [](const NotSupported& e) { return cat(e.what, " is not supported yet"); },
          [](const NonFinite& e) { return e.message; },
      },
      m_v);
}

std::string ProjectError::debug() const {
  using namespace project_error;
  return std::visit(
      Overloaded{
          [](const UnsupportedVersion& e) { return cat("UnsupportedVersion(", e.version, ")"); },
          [](const Json& e) { return cat("Json(", debug_str(e.message), ")"); },
          [](const EmbeddedRobot& e) { return cat("EmbeddedRobot(", debug_str(e.message), ")"); },
          [](const Mismatch& e) { return cat("Mismatch(", debug_str(e.message), ")"); },
          [](const Scene& e) { return cat("Scene(", debug_str(e.message), ")"); },
          [](const NotSupported& e) { return cat("NotSupported(", debug_str(e.what), ")"); },
          [](const NonFinite& e) { return cat("NonFinite(", debug_str(e.message), ")"); },
      },
      m_v);
}

}  // namespace zorvane_scene::project
