/*
 * Maps target kinds to and from their words, and splits catalog references written as id@revision.
 */
#include "zorvane_scene/records/part/part.hpp"

#include <array>
#include <cstddef>

namespace zorvane_scene::part {

std::string_view word(PartTargetKind kind) {
  static constexpr std::array<std::string_view, 9> kWords = {"robot",  "obstacle", "group",   "sensor", "device",
                                                              "camera", "lidar",    "io_node", "tool"};
  // The array follows the enum's order, so the cast picks one word per kind.
  return kWords[static_cast<std::size_t>(kind)];
}

std::optional<PartTargetKind> parse_target_kind(std::string_view text) {
  // The scan runs from the first kind up to Tool.
  for (int k = 0; k <= static_cast<int>(PartTargetKind::Tool); ++k) {
    const auto kind = static_cast<PartTargetKind>(k);
    if (word(kind) == text) return kind;
  }
  return std::nullopt;
}

CatalogRef CatalogRef::parse(std::string_view text) {
  const std::size_t at = text.find('@');
  // Splits at the first '@' when text follows it: "a@b@c" gives id "a" and revision "b@c", and
  // "@x" gives an empty id.
  if (at != std::string_view::npos && at + 1 < text.size())
    return CatalogRef{std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
  while (!text.empty() && text.back() == '@') text.remove_suffix(1);
  return CatalogRef{std::string(text), std::nullopt};
}

}  // namespace zorvane_scene::part
