#pragma once
// The error set of the equipment records' own checks: a locomotion mode
// read from text, and a vehicle wheel checked against its vehicle. Each
// variant is a small struct; EquipmentError renders the display text
// (message) and the debug form (debug) out of line.

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "zorvane_base/error_set.hpp"

namespace zorvane_scene::seq {

// What is wrong with a vehicle wheel, in the order the check looks.
enum class WheelFault : std::uint8_t {
  Radius,         // "radius must be finite and positive"
  Axis,           // "axis must be non-zero; axis, pivot and lateral_ratio must be finite"
  NotInBody,      // "visual must belong to the vehicle body"
  UnknownVisual,  // "unknown visual obstacle"
  NotVisualOnly,  // "use a disabled, non-dynamic visual; keep collisions separate"
  NotHorizontal,  // "the axle must be horizontal"
};

namespace equipment_error {
// "mode must be \"auto\", \"roll\" or \"walk\", got {given, quoted}"
struct BadLocomotionMode {
  std::string given;
  friend bool operator==(const BadLocomotionMode&, const BadLocomotionMode&) = default;
};
// "wheel `{object}`: {fault}"
struct BadWheel {
  std::string object;
  WheelFault fault = WheelFault::Radius;
  friend bool operator==(const BadWheel&, const BadWheel&) = default;
};
}  // namespace equipment_error

class EquipmentError : public zorvane_base::ErrorSet<equipment_error::BadLocomotionMode, equipment_error::BadWheel> {
 public:
  using ErrorSet::ErrorSet;

  // The display text, e.g. "wheel `w_fl`: the axle must be horizontal".
  std::string message() const;
  // The debug form, e.g. BadWheel { object: "w_fl", fault: NotHorizontal }.
  std::string debug() const;
};

}  // namespace zorvane_scene::seq
