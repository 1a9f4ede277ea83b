#pragma once
// The shortest decimal of a double: the fewest significant digits that read
// back as the same value, the one nearest to it when several have that
// length, the even last digit on a tie — the digits std::to_chars gives,
// found without its text round trip.

#include <cstdint>

namespace zorvane_base::json::detail {

struct Decimal {
  std::uint64_t digits = 0;  // no trailing zeros
  int exponent = 0;          // the value is digits × 10^exponent
};

// For a positive normal double (finite, not zero, not subnormal); other
// values are the caller's to lay out.
Decimal shortest_decimal(double v);
// The same with the fewest digits that read back as the same float.
Decimal shortest_decimal(float v);

}  // namespace zorvane_base::json::detail
