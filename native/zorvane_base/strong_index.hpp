#pragma once
// Distinct index types made from one template: a LinkIndex cannot be passed
// where a JointIndex is expected, and no index turns into a plain integer on
// its own. Indexing a list takes the number out with value().

#include <compare>
#include <cstddef>

namespace zorvane_base {

template <class Tag>
class StrongIndex {
 public:
  constexpr StrongIndex() = default;
  constexpr explicit StrongIndex(std::size_t v) : m_value(v) {}
  constexpr StrongIndex(const StrongIndex&) = default;
  constexpr StrongIndex& operator=(const StrongIndex&) = default;

  constexpr std::size_t value() const { return m_value; }

  friend constexpr bool operator==(StrongIndex, StrongIndex) = default;
  friend constexpr auto operator<=>(StrongIndex, StrongIndex) = default;

 private:
  std::size_t m_value = 0;
};

}  // namespace zorvane_base
