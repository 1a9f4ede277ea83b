#pragma once
// The error set of route legs: why a vehicle's drive cannot drive a route.
// Only a steered drive refuses (differential, holonomic and aerial drives
// can always turn in place). Each variant is a small struct; RouteError
// renders the display text (message) and the debug form (debug) out of
// line. A point of the route is labelled "here" (where the vehicle stands)
// or "waypoint {index}".

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "zorvane_base/error_set.hpp"
#include "zorvane_scene/records/seq/device.hpp"

namespace zorvane_scene::rollout {

namespace route_error {
// "a steered drive rounds its corners on the level, but the route climbs to
// z = {z:.3} m"
struct NotLevel { double z = 0; };
// "a steered drive cannot turn on the spot, but the leg to {to} leaves
// {degrees:.1}° off the heading it stands at — put the corner on a waypoint
// after the station"
struct TurnOnSpot { std::string to; double degrees = 0; };
// "the leg to {to} runs against the heading the machine stands at, and
// allow_reverse is off"
struct AgainstHeading { std::string to; };
// "the station demands {gear:?} gear, but the machine stands facing the
// other way and a steered drive cannot turn round in place — put a corner
// before it"
struct FacingAway { seq::Gear gear = seq::Gear::Forward; };
// "the leg to {to} turns back on the one before it, and the station demands
// the same gear — a steered drive cannot turn round there"
struct TurnsBackSameGear { std::string to; };
// "the station demands {gear:?} gear, but the gear cannot change at {at}
// ({why})", why being "there is no corner to swing back through" or
// "allow_reverse is off"
struct GearCannotChange { seq::Gear gear = seq::Gear::Forward; std::string at; bool no_corner = false; };
// "the leg to {to} turns back on the one before it, and allow_reverse is off"
struct TurnsBack { std::string to; };
// "the leg {from} → {to} ({length:.2} m) is shorter than the turns at its
// ends need ({start:.2} + {end:.2} m at turn_radius {radius:.2}); move the
// waypoints apart or lower turn_radius"
struct LegTooShort {
  std::string from;
  std::string to;
  double length = 0;
  double start = 0;
  double end = 0;
  double radius = 0;
};
}  // namespace route_error

class RouteError : public zorvane_base::ErrorSet<
    route_error::NotLevel, route_error::TurnOnSpot, route_error::AgainstHeading, route_error::FacingAway,
    route_error::TurnsBackSameGear, route_error::GearCannotChange, route_error::TurnsBack, route_error::LegTooShort> {
 public:
  // Built from any variant struct: RouteError(route_error::TurnsBack{"waypoint 2"}).
  using ErrorSet::ErrorSet;

  // The display text (no trailing period), e.g. "the leg to waypoint 2
  // turns back on the one before it, and allow_reverse is off".
  std::string message() const;
  // The debug form, e.g. TurnsBack { to: "waypoint 2" }.
  std::string debug() const;
};

}  // namespace zorvane_scene::rollout
