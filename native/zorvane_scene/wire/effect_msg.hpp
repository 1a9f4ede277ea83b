#pragma once
// Presentation records: the weld-flash binding (a boolean signal switching
// a visual effect at a robot's TCP: an arc flash, a cut trace, a spray
// cone, a spun link) and the toolpath overlays sent to the studio (world
// polylines of the feed and rapid moves with the marks a check left).
// Nothing here affects simulation. Metres.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/json/record.hpp"
#include "zorvane_scene/records/seq/effect.hpp"
#include "zorvane_scene/wire/wire_error.hpp"

namespace zorvane_scene::wire {

enum class FlashKindMsg : std::uint8_t { Flash, Trace, Spray, Spin };

struct FlashMsg {
  std::string name;
  std::string signal;
  std::string robot;
  FlashKindMsg kind = FlashKindMsg::Flash;  // missing reads as flash; always written
  std::optional<std::string> spin_link;      // written as null when absent
  std::optional<std::array<double, 2>> cone;  // length, base radius (m); left out when absent
  bool operator==(const FlashMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// One mark a check left on a toolpath: a world position and the check's
// word for it ("unreachable", "collision").
struct PathMarkMsg {
  std::array<double, 3> position{0, 0, 0};
  std::string kind;
  bool operator==(const PathMarkMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

using PolylineMsg = std::vector<std::array<double, 3>>;

// Written only.
struct ToolpathOverlayMsg {
  std::string name;
  std::vector<PolylineMsg> feed;
  std::vector<PolylineMsg> rapid;
  std::vector<PathMarkMsg> marks;  // left out when empty
  bool operator==(const ToolpathOverlayMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// Model to record: every field copied unchanged.
FlashMsg flash_msg(const seq::WeldFlash& flash);
// Record to model: every field copied; a cone whose length or radius is
// negative or not finite is refused, naming the binding.
zorvane_base::Result<seq::WeldFlash, WireError> flash_from_msg(const FlashMsg& msg);

}  // namespace zorvane_scene::wire

template <>
struct zorvane_base::json::Traits<zorvane_scene::wire::FlashKindMsg> {
  static const EnumDesc& desc();
};
