#pragma once
// The value checks the face detail shares, as MountingSpec::validate
// applies them: each fails with one fixed sentence, and `feature` extends
// the face's set of identifiers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "zorvane_model/mounting/detail.hpp"

namespace zorvane_model::mounting::detail {

// Identifiers already used in one uniqueness scope: views of the record's
// own texts, which outlive the check. Open addressing over one flat table,
// so a set emptied with clear() for the next face or clearance keeps its
// room: a declaration of many faces validates without an allocation per
// identifier, in time linear in its size.
class IdSet {
 public:
  // Empties the set, keeping room for about n identifiers.
  void clear(std::size_t n = 0);
  // Adds the identifier; false when it was there already.
  bool insert(std::string_view id);
  bool contains(std::string_view id) const;
  std::size_t size() const { return m_size; }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::string_view id;
    bool used = false;
  };
  std::size_t find(std::string_view id, std::uint64_t hash) const;  // its slot, or the free one it would take
  void grow();

  std::vector<Slot> m_slots;  // a power of two long, at most half used
  std::size_t m_size = 0;
};

// Finite and above zero: a value not finite or below zero is Nonnegative,
// a zero of either sign Positive.
CheckResult positive(double value);

// One hole or locator of a face: a nonblank id, new in the face's `seen`
// set (which it joins), a finite position, then a finite nonnegative
// tolerance when given.
CheckResult feature(std::string_view id, const std::array<double, 2>& position_mm,
                    const std::optional<double>& position_tolerance_mm, IdSet& seen);

}  // namespace zorvane_model::mounting::detail
