#pragma once
// Part pinnings: what one resident of the cell is as a purchasable article,
// keyed by (target name, target kind). The scene keeps them in its `parts`
// list (part_targets.hpp resolves their targets); the bill of materials
// reads them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zorvane_scene::part {

// A reference to a package of the model catalog.
struct CatalogRef {
  std::string id;
  std::optional<std::string> revision;
};

// A free attribute: a summable number or a text.
using PartAttr = std::variant<double, std::string>;

// Which kind of resident a pinning names; kinds have separate name spaces.
enum class PartTargetKind : std::uint8_t { Robot, Obstacle, Group, Sensor, Device, Camera, Lidar, IoNode, Tool };

// "robot", "obstacle", "group", "sensor", "device", "camera", "lidar",
// "io_node", "tool".
std::string_view word(PartTargetKind kind);

// Identity and count of an article; every field but qty may be absent.
struct Part {
  std::optional<CatalogRef> catalog;
  std::optional<std::string> manufacturer;
  std::optional<std::string> model;
  std::optional<std::string> category;
  std::optional<std::string> description;
  std::uint32_t qty = 1;
  std::map<std::string, PartAttr> attributes;  // byte order of the names
};

// One authored pinning.
struct PartEntry {
  std::string target;
  PartTargetKind kind = PartTargetKind::Robot;
  Part part;
};

}  // namespace zorvane_scene::part
