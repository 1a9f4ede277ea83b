#include "zorvane_scene/coat/coat_error.hpp"

#include <cmath>

#include "zorvane_base/text.hpp"

namespace zorvane_scene::coat {

using zorvane_base::cat;

std::string CoatError::message() const {
  switch (m_kind) {
    case Kind::UnknownApplicator: return cat("unknown applicator `", m_text, "`");
    case Kind::Toolpath:
    case Kind::Invalid: return m_text;
  }
  return m_text;
}

std::string CoatError::debug() const {
  switch (m_kind) {
    case Kind::Toolpath: return cat("Toolpath(", m_toolpath ? m_toolpath->debug() : m_text, ")");
    case Kind::UnknownApplicator: return cat("UnknownApplicator(", zorvane_base::debug_str(m_text), ")");
    case Kind::Invalid: return cat("Invalid(", zorvane_base::debug_str(m_text), ")");
  }
  return m_text;
}

zorvane_base::Result<void, CoatError> validate(const Applicator&) { return {}; }

zorvane_base::Result<void, CoatError> validate(const Brush& brush) {
  if (brush.name.empty()) return std::unexpected(CoatError::invalid("a brush needs a name"));
  // Written so that a NaN fails.
  if (!(std::isfinite(brush.flow) && brush.flow >= 0)) {
    return std::unexpected(CoatError::invalid(cat("brush `", brush.name, "`: flow must be >= 0, got ", brush.flow)));
  }
  const auto seconds = [](double v) { return std::isfinite(v) && v >= 0; };
  if (!seconds(brush.lead) || !seconds(brush.lag)) {
    return std::unexpected(CoatError::invalid(
        cat("brush `", brush.name, "`: lead and lag are non-negative seconds, got ", brush.lead, " / ", brush.lag)));
  }
  return {};
}

}  // namespace zorvane_scene::coat
