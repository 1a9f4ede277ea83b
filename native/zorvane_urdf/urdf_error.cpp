/*
 * Renders the texts of a XacroError from its variant. message() builds one line per alternative,
 * detail() returns the cause chain stored in the active alternative, and debug() joins the two.
 */
#include "zorvane_urdf/urdf_error.hpp"

#include "zorvane_base/overload.hpp"
#include "zorvane_base/text.hpp"

namespace zorvane_urdf {

using zorvane_base::cat;
using zorvane_base::Overload;

std::string XacroError::message() const {
  using namespace xacro_error;
  return std::visit(Overload{
                        [](const Resolve& e) { return cat("failed to resolve xacro file `", e.file, "`"); },
                        [](const Read& e) { return cat("failed to read xacro file `", e.file, "`"); },
                        [](const Parse& e) {
                          return e.detail.empty() ? std::string("failed to parse xacro XML")
                                                  : cat("failed to parse xacro XML: ", e.detail);
                        },
                        [](const Process& e) {
                          return cat("while processing xacro file `", e.file, "`", e.where.empty() ? "" : ", ", e.where,
                                     e.cause.empty() ? "" : ": ", e.cause);
                        },
                    },
                    m_v);
}

const std::string& XacroError::detail() const {
  // Each alternative has a `detail` member, so one generic lambda covers all four.
  return std::visit([](const auto& e) -> const std::string& { return e.detail; }, m_v);
}

std::string XacroError::debug() const {
  // A parse error's message carries its detail already.
  if (detail().empty() || is<xacro_error::Parse>()) return message();
  // The message and the cause chain are separated by a single newline.
  return cat(message(), "\n", detail());
}

}  // namespace zorvane_urdf
