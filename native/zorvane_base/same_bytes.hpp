#pragma once
// Equality of two short byte runs (keys, tags, names) in loads of fixed
// size, the last one overlapping the one before, rather than a call to
// memcmp: the lookups that use it compare one short pair at a time, where
// the call and its length dispatch cost more than the comparison.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace zorvane_base {

// Whether the `n` bytes at `a` equal the `n` bytes at `b`.
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  const auto load8 = [](const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  const auto load4 = [](const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  };
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8)
      if (load8(a + i) != load8(b + i)) return false;
    return load8(a + n - 8) == load8(b + n - 8);
  }
  if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

inline bool same_bytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && same_bytes(a.data(), b.data(), a.size());
}

}  // namespace zorvane_base
