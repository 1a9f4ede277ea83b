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
  bool operator==(const CatalogRef&) const = default;

  // The text form: split at the first "@" when something follows it ("a@b@c"
  // is id "a", revision "b@c"); otherwise the whole text less its trailing
  // "@"s, with no revision ("cam-1@" is id "cam-1"). Never fails.
  static CatalogRef parse(std::string_view text);
};

// A free attribute: a summable number or a text.
using PartAttr = std::variant<double, std::string>;

// Which kind of resident a pinning names; kinds have separate name spaces.
enum class PartTargetKind : std::uint8_t { Robot, Obstacle, Group, Sensor, Device, Camera, Lidar, IoNode, Tool };

// "robot", "obstacle", "group", "sensor", "device", "camera", "lidar",
// "io_node", "tool".
std::string_view word(PartTargetKind kind);
// The kind of exactly one of the nine words (byte-exact), else none.
std::optional<PartTargetKind> parse_target_kind(std::string_view text);

// Identity and count of an article; every field but qty may be absent.
struct Part {
  std::optional<CatalogRef> catalog;
  std::optional<std::string> manufacturer;
  std::optional<std::string> model;
  std::optional<std::string> category;
  std::optional<std::string> description;
  std::uint32_t qty = 1;
  std::map<std::string, PartAttr> attributes;  // byte order of the names
  bool operator==(const Part&) const = default;
};

// One authored pinning.
struct PartEntry {
  std::string target;
  PartTargetKind kind = PartTargetKind::Robot;
  Part part;
  bool operator==(const PartEntry&) const = default;
};

}  // namespace zorvane_scene::part
