#include "zorvane_scene/records/rollout/routes/routes_error.hpp"

#include <string>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/debug_form.hpp"
#include "zorvane_scene/detail/overloaded.hpp"

namespace zorvane_scene::rollout {

using detail::Overloaded;
using detail::struct_form;
using zorvane_base::cat;
using zorvane_base::debug_str;
using zorvane_base::fmt_fixed;
using zorvane_base::fmt_num_debug;

namespace {

std::string gear_text(seq::Gear gear) { return std::string(seq::gear_name(gear)); }

}  // namespace

std::string RouteError::message() const {
  using namespace route_error;
  return std::visit(
      Overloaded{
          [](const NotLevel& e) {
            return cat("a steered drive rounds its corners on the level, but the route climbs to z = ",
                       fmt_fixed(e.z, 3), " m");
          },
          [](const TurnOnSpot& e) {
            return cat("a steered drive cannot turn on the spot, but the leg to ", e.to, " leaves ",
                       fmt_fixed(e.degrees, 1),
                       "° off the heading it stands at — put the corner on a waypoint after the station");
          },
          [](const AgainstHeading& e) {
            return cat("the leg to ", e.to, " runs against the heading the machine stands at, and allow_reverse is off");
          },
          [](const FacingAway& e) {
            return cat("the station demands ", gear_text(e.gear),
                       " gear, but the machine stands facing the other way and a steered drive cannot turn round in "
                       "place — put a corner before it");
          },
          [](const TurnsBackSameGear& e) {
            return cat("the leg to ", e.to,
                       " turns back on the one before it, and the station demands the same gear — a steered drive "
                       "cannot turn round there");
          },
          [](const GearCannotChange& e) {
            return cat("the station demands ", gear_text(e.gear), " gear, but the gear cannot change at ", e.at, " (",
                       e.no_corner ? "there is no corner to swing back through" : "allow_reverse is off", ")");
          },
          [](const TurnsBack& e) {
            return cat("the leg to ", e.to, " turns back on the one before it, and allow_reverse is off");
          },
          [](const LegTooShort& e) {
            return cat("the leg ", e.from, " → ", e.to, " (", fmt_fixed(e.length, 2),
                       " m) is shorter than the turns at its ends need (", fmt_fixed(e.start, 2), " + ",
                       fmt_fixed(e.end, 2), " m at turn_radius ", fmt_fixed(e.radius, 2),
                       "); move the waypoints apart or lower turn_radius");
          },
      },
      m_v);
}

std::string RouteError::debug() const {
  using namespace route_error;
  return std::visit(
      Overloaded{
          [](const NotLevel& e) { return struct_form("NotLevel", {{"z", fmt_num_debug(e.z)}}); },
          [](const TurnOnSpot& e) {
            return struct_form("TurnOnSpot", {{"to", debug_str(e.to)}, {"degrees", fmt_num_debug(e.degrees)}});
          },
          [](const AgainstHeading& e) { return struct_form("AgainstHeading", {{"to", debug_str(e.to)}}); },
          [](const FacingAway& e) { return struct_form("FacingAway", {{"gear", gear_text(e.gear)}}); },
          [](const TurnsBackSameGear& e) { return struct_form("TurnsBackSameGear", {{"to", debug_str(e.to)}}); },
          [](const GearCannotChange& e) {
            return struct_form("GearCannotChange", {{"gear", gear_text(e.gear)},
                                                    {"at", debug_str(e.at)},
                                                    {"no_corner", e.no_corner ? "true" : "false"}});
          },
          [](const TurnsBack& e) { return struct_form("TurnsBack", {{"to", debug_str(e.to)}}); },
          [](const LegTooShort& e) {
            return struct_form("LegTooShort", {{"from", debug_str(e.from)},
                                               {"to", debug_str(e.to)},
                                               {"length", fmt_num_debug(e.length)},
                                               {"start", fmt_num_debug(e.start)},
                                               {"end", fmt_num_debug(e.end)},
                                               {"radius", fmt_num_debug(e.radius)}});
          },
      },
      m_v);
}

}  // namespace zorvane_scene::rollout
