#pragma once
// The colour legend records of an obstacle: a title and its swatches, each a
// linear RGB colour with a label, top to bottom as the studio shows them.

#include <array>
#include <string>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/json/record.hpp"
#include "zorvane_scene/obstacle.hpp"
#include "zorvane_scene/wire/wire_error.hpp"

namespace zorvane_scene::wire {

struct LegendStopMsg {
  std::array<float, 3> color{0, 0, 0};  // linear RGB, not clamped
  std::string label;                    // may be empty
  bool operator==(const LegendStopMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

struct LegendMsg {
  std::string title;
  std::vector<LegendStopMsg> stops;
  bool operator==(const LegendMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// Scene legend to record: title and stops copied in order.
LegendMsg legend_msg(const Legend& legend);

// Record to scene legend, copied in order. A colour component that is not
// finite is refused, so the scene never holds one that a saved project
// would write as null.
zorvane_base::Result<Legend, WireError> legend_from_msg(const LegendMsg& msg);

}  // namespace zorvane_scene::wire
