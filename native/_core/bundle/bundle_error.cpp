/*
 * Renders a bundle error. message gives the bare text of whichever alternative is held, and debug
 * wraps that text, quoted by debug_str, as Refused(...), Io(...) or Archive(...).
 */
#include "_core/bundle/bundle_error.hpp"

#include "zorvane_base/text.hpp"

namespace _core::bundle {

std::string BundleError::message() const {
  return std::visit([](const auto& e) { return e.text; }, m_v);
}

std::string BundleError::debug() const {
  using zorvane_base::cat;
  using zorvane_base::debug_str;
  if (const auto* e = std::get_if<bundle_error::Refused>(&m_v)) return cat("Refused(", debug_str(e->text), ")");
  if (const auto* e = std::get_if<bundle_error::Io>(&m_v)) return cat("Io(", debug_str(e->text), ")");
  return cat("Archive(", debug_str(std::get<bundle_error::Archive>(m_v).text), ")");
}

}  // namespace _core::bundle
