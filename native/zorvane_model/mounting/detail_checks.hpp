#pragma once
// The value checks the face detail shares, as MountingSpec::validate
// applies them: each fails with one fixed sentence, and `feature` extends
// the face's set of identifiers.

#include <array>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "zorvane_model/mounting/detail.hpp"

namespace zorvane_model::mounting::detail {

// Identifiers already used in one uniqueness scope: views of the record's
// own texts, which outlive the check.
using IdSet = std::unordered_set<std::string_view>;

// Finite and above zero: a value not finite or below zero is Nonnegative,
// a zero of either sign Positive.
CheckResult positive(double value);

// One hole or locator of a face: a nonblank id, new in the face's `seen`
// set (which it joins), a finite position, then a finite nonnegative
// tolerance when given.
CheckResult feature(std::string_view id, const std::array<double, 2>& position_mm,
                    const std::optional<double>& position_tolerance_mm, IdSet& seen);

}  // namespace zorvane_model::mounting::detail
