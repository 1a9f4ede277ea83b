#pragma once
// Signal-driven visual effects bound to a robot (flashes, cut traces, spray
// cones, spins). Metres.

#include <cstdint>
#include <optional>
#include <string>

namespace zorvane_scene::seq {

enum class FlashKind : std::uint8_t { Flash, Trace, Spray, Spin };

struct Cone {
  double length = 0;  // m
  double radius = 0;  // base radius, m
};

// A signal-driven visual effect bound to a robot.
struct WeldFlash {
  std::string name;
  std::string signal;
  std::string robot;
  FlashKind kind = FlashKind::Flash;
  std::optional<std::string> spin_link;
  std::optional<Cone> cone;
};

}  // namespace zorvane_scene::seq
