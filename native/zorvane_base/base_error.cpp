/*
 * Renders FileError's texts by visiting the stored variant. path() reads the field that every kind
 * has, reason() words each kind, message() joins the two, and debug() prints a struct-like form.
 */
#include "zorvane_base/base_error.hpp"

#include "zorvane_base/file.hpp"
#include "zorvane_base/overload.hpp"
#include "zorvane_base/text.hpp"

namespace zorvane_base {

const std::string& FileError::path() const {
  // All three kinds have a `path` member, so one generic lambda serves. It returns a reference
  // into the stored variant, which is valid only while the error lives.
  return std::visit([](const auto& e) -> const std::string& { return e.path; }, m_v);
}

std::string FileError::reason() const {
  using namespace file_error;
  return std::visit(Overload{
                        [](const Os& e) { return os_error_text(e.code); },
                        [](const NotRegularFile&) { return std::string("not a regular file"); },
                        [](const TooLarge& e) {
                          // With a limit of 1073741824 this gives "larger than 1073741824 bytes".
                          return cat("larger than ", static_cast<unsigned long long>(e.limit), " bytes");
                        },
                    },
                    m_v);
}

std::string FileError::message() const { return cat("failed to read `", path(), "`: ", reason()); }

std::string FileError::debug() const {
  using namespace file_error;
  return std::visit(
      Overload{
          [](const Os& e) { return cat("Os { path: ", debug_str(e.path), ", code: ", e.code, " }"); },
          [](const NotRegularFile& e) { return cat("NotRegularFile(", debug_str(e.path), ")"); },
          [](const TooLarge& e) {
            // For example: TooLarge { path: "a", limit: 5 }.
            return cat("TooLarge { path: ", debug_str(e.path), ", limit: ", static_cast<unsigned long long>(e.limit),
                       " }");
          },
      },
      m_v);
}

}  // namespace zorvane_base
