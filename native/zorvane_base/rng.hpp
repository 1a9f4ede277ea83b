#pragma once
// xorshift64*: the one random generator of the motion core. Every user seeds
// it from a fixed value, so the same call always draws the same numbers.

#include <cstdint>

namespace zorvane_base {

class XorShift64Star {
 public:
  explicit constexpr XorShift64Star(std::uint64_t seed) : state_(seed) {}

  constexpr std::uint64_t next_u64() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545f4914f6cdd1dULL;  // wraps modulo 2^64
  }

  // Uniform in [0, 1): the top 53 bits of the output scaled by 2^-53.
  constexpr double next_f64() {
    return static_cast<double>(next_u64() >> 11) * (1.0 / 9007199254740992.0);
  }

  constexpr std::uint64_t state() const { return state_; }

 private:
  std::uint64_t state_;
};

}  // namespace zorvane_base
