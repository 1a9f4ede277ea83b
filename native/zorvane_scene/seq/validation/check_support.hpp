#pragma once
// What the seq module's checks share: a failure from a sentence, and the
// number tests every rule words the same way (positive: finite and above
// zero; not negative: finite and at least zero; NaN and the infinities fail
// both). Internal to the module.

#include <cmath>
#include <expected>
#include <string>
#include <utility>

#include "zorvane_scene/seq/validation/validation_error.hpp"

namespace zorvane_scene::detail {

inline std::unexpected<seq::ValidationError> fail(std::string text) {
  return std::unexpected(seq::ValidationError(seq::validation_error::Fault{std::move(text)}));
}

inline bool positive(double v) { return std::isfinite(v) && v > 0; }
inline bool not_negative(double v) { return std::isfinite(v) && v >= 0; }

}  // namespace zorvane_scene::detail
