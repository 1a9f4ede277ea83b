#pragma once
// Plain value types shared by the cloth core: positions are three doubles in
// metres (x, y, z); every vertex, triangle and slot index is 32-bit.
// Arrays rather than Eigen vectors keep the public headers light.

#include <array>
#include <cstdint>

namespace tarvex_cloth_core {

using Vec3 = std::array<double, 3>;

// The smallest positive normal double: "positive" lengths and areas are
// compared with it.
inline constexpr double kMinPositive = 2.2250738585072014e-308;

}  // namespace tarvex_cloth_core
