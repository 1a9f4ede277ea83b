#pragma once
// Process-contact exemptions by names: a robot link that may touch an
// obstacle, and a carried object that may meet an obstacle, anywhere or
// only inside a contact window. Metres and radians, world frame.

#include <array>
#include <optional>
#include <string>

#include "zorvane_base/json/record.hpp"

namespace zorvane_scene::project {

struct AllowedContactMsg {
  std::string robot;  // instance name
  std::string link;
  std::string obstacle;
  bool operator==(const AllowedContactMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// The line through `point` along `axis` (any length above zero), the
// distance `radius` from it the carried object's origin must keep within,
// and the angle `angle` its own +Z may lean from the axis.
struct ContactWindowMsg {
  std::array<double, 3> point{0, 0, 0};
  std::array<double, 3> axis{0, 0, 0};
  double radius = 0;
  double angle = 0;
  bool operator==(const ContactWindowMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

struct AllowedObjectContactMsg {
  std::string object;    // the carried obstacle
  std::string obstacle;  // what it may meet
  std::optional<ContactWindowMsg> window;  // absent: anywhere
  bool operator==(const AllowedObjectContactMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

}  // namespace zorvane_scene::project
