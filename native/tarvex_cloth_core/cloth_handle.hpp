#pragma once
// The name of one cloth in a ClothSet: the set's identity, the slot index
// and the slot's generation. Handles order by set, then index, then
// generation (the surface-contact key order relies on it).

#include <compare>
#include <cstdint>

namespace tarvex_cloth_core::cloth {

struct ClothHandle {
  std::uint64_t set = 0;
  std::uint32_t index = 0;
  std::uint32_t generation = 0;
  friend bool operator==(const ClothHandle&, const ClothHandle&) = default;
  friend auto operator<=>(const ClothHandle&, const ClothHandle&) = default;
};

}  // namespace tarvex_cloth_core::cloth
