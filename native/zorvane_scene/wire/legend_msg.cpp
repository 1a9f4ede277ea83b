/*
 * Converts an obstacle's colour legend between the scene's form and its wire record, and describes
 * that record's JSON shape. legend_msg copies title and stops with no checks, while
 * legend_from_msg copies them back but refuses a stop whose colour holds a non-finite component,
 * failing on the first one found.
 */
#include "zorvane_scene/wire/legend_msg.hpp"

#include <cmath>

namespace zorvane_scene::wire {

namespace json = zorvane_base::json;

const json::RecordDesc& LegendStopMsg::json_desc() {
  static const auto d = json::record<LegendStopMsg>("LegendStopMsg", [](auto& r) {
    r.field("color", &LegendStopMsg::color).doc("Linear RGB, like every colour on the wire.");
    r.field("label", &LegendStopMsg::label);
  });
  return d;
}

const json::RecordDesc& LegendMsg::json_desc() {
  static const auto d = json::record<LegendMsg>("LegendMsg", [](auto& r) {
    r.doc("A colour key for an obstacle whose colours mean something.");
    r.field("title", &LegendMsg::title);
    r.field("stops", &LegendMsg::stops).doc("Swatches top to bottom; an empty label is a swatch with no text.");
  });
  return d;
}

LegendMsg legend_msg(const Legend& legend) {
  LegendMsg m;
  m.title = legend.title;
  m.stops.reserve(legend.stops.size());
  for (const LegendStop& s : legend.stops) m.stops.push_back(LegendStopMsg{s.color, s.label});
  return m;
}

zorvane_base::Result<Legend, WireError> legend_from_msg(const LegendMsg& msg) {
  Legend legend;
  legend.title = msg.title;
  legend.stops.reserve(msg.stops.size());
  // One bad component anywhere refuses the whole legend: the stops already copied are dropped with
  // the local, and no partial legend is returned.
  for (const LegendStopMsg& s : msg.stops) {
    for (const float c : s.color)
      if (!std::isfinite(c))
        return std::unexpected(WireError(wire_error::NonFinite{"legend colour", static_cast<double>(c)}));
    legend.stops.push_back(LegendStop{s.color, s.label});
  }
  return legend;
}

}  // namespace zorvane_scene::wire
