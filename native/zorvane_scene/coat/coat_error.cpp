/*
 * Renders each coating error kind as its one-line message, or as a debug form that names the kind,
 * and checks the two coating records the scene stores. A toolpath error passes through with its
 * own text.
 */
#include "zorvane_scene/coat/coat_error.hpp"

#include <cmath>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/overloaded.hpp"

namespace zorvane_scene::coat {

using detail::Overloaded;
using zorvane_base::cat;

std::string CoatError::message() const {
  using namespace coat_error;
  return std::visit(Overloaded{
                        [](const Toolpath& e) { return e.error.message(); },
                        [](const UnknownApplicator& e) { return cat("unknown applicator `", e.name, "`"); },
                        [](const Invalid& e) { return e.text; },
                    },
                    m_v);
}

std::string CoatError::debug() const {
  using namespace coat_error;
  return std::visit(Overloaded{
                        [](const Toolpath& e) { return cat("Toolpath(", e.error.debug(), ")"); },
                        [](const UnknownApplicator& e) {
                          return cat("UnknownApplicator(", zorvane_base::debug_str(e.name), ")");
                        },
                        [](const Invalid& e) { return cat("Invalid(", zorvane_base::debug_str(e.text), ")"); },
                    },
                    m_v);
}

// The applicator record has no fields to check, so it always passes.
zorvane_base::Result<void, CoatError> validate(const Applicator&) { return {}; }

// The checks stop at the first failure, in order: name, then flow, then lead and lag together. A
// brush with several faults reports only the earliest one.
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
