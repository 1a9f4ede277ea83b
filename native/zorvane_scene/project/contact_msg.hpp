#pragma once
// Process-contact exemptions by names: a robot link that may touch an
// obstacle, and a carried object that may meet an obstacle, anywhere or
// only inside a contact window. Metres and radians, world frame. Also the
// named spray applicator, its five keys flat beside its name.

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "zorvane_base/json/record.hpp"
#include "zorvane_scene/records/coat/coat.hpp"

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

// One named spray applicator: `name`, then the applicator's five keys at the
// same level. Read from an object only; other keys are ignored.
struct ApplicatorMsg {
  std::string name;
  double standoff = 0;
  coat::Pattern pattern = coat::Pattern::Round{};
  double flow = 0;
  double transfer_efficiency = 0;
  double max_range = 0;
  bool operator==(const ApplicatorMsg&) const = default;

  static ApplicatorMsg from(std::string name, const coat::Applicator& a) {
    return {std::move(name), a.standoff, a.pattern, a.flow, a.transfer_efficiency, a.max_range};
  }
  coat::Applicator applicator() const { return {standoff, pattern, flow, transfer_efficiency, max_range}; }
  static const zorvane_base::json::RecordDesc& json_desc();
};

}  // namespace zorvane_scene::project
