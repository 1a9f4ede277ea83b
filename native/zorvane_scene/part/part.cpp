/*
 * Gives each target kind its lower-case word by indexing a fixed table with the enum's value.
 */
#include "zorvane_scene/part/part.hpp"

#include <array>
#include <cstddef>

namespace zorvane_scene::part {

std::string_view word(PartTargetKind kind) {
  static constexpr std::array<std::string_view, 9> kWords = {"robot",  "obstacle", "group",   "sensor", "device",
                                                              "camera", "lidar",    "io_node", "tool"};
  // The table's order must match the enum's declaration order.
  return kWords[static_cast<std::size_t>(kind)];
}

}  // namespace zorvane_scene::part
