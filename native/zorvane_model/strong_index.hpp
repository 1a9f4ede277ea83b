#pragma once
// Distinct index types made from one template: a LinkIndex cannot be passed
// where a JointIndex is expected, yet both index a std::vector directly
// through the implicit conversion to std::size_t.

#include <compare>
#include <cstddef>

namespace zorvane_model {

template <class Tag>
class StrongIndex {
 public:
  constexpr StrongIndex() = default;
  constexpr explicit StrongIndex(std::size_t v) : m_value(v) {}
  constexpr StrongIndex(const StrongIndex&) = default;
  constexpr StrongIndex& operator=(const StrongIndex&) = default;

  constexpr std::size_t value() const { return m_value; }
  constexpr operator std::size_t() const { return m_value; }

  friend constexpr bool operator==(StrongIndex, StrongIndex) = default;
  friend constexpr auto operator<=>(StrongIndex, StrongIndex) = default;

 private:
  std::size_t m_value = 0;
};

using LinkIndex = StrongIndex<struct LinkTag>;
using JointIndex = StrongIndex<struct JointTag>;

}  // namespace zorvane_model
