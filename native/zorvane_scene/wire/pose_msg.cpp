#include "zorvane_scene/wire/pose_msg.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "zorvane_base/text.hpp"

namespace zorvane_scene::wire {

namespace json = zorvane_base::json;

const json::RecordDesc& PoseMsg::json_desc() {
  static const auto d = json::record<PoseMsg>("PoseMsg", [](auto& r) {
    r.doc("Position + quaternion (x, y, z, w), in meters / world frame unless noted.");
    r.field("position", &PoseMsg::position);
    r.field("quaternion", &PoseMsg::quaternion);
  });
  return d;
}

const json::RecordDesc& FrameMsg::json_desc() {
  static const auto d = json::record<FrameMsg>("FrameMsg", [](auto& r) {
    r.doc("A named world-frame pose (mount point / teach reference).");
    r.field("name", &FrameMsg::name);
    r.field("pose", &FrameMsg::pose);
  });
  return d;
}

PoseMsg pose_msg(const zorvane_base::Pose& X) {
  PoseMsg m;
  m.position = X.xyz();
  m.quaternion = X.quat_xyzw();
  return m;
}

namespace {
// Eight ulps of 1: a normalised quaternion's squared length lands within
// three of 1.
constexpr double kUnitTolerance = 8 * std::numeric_limits<double>::epsilon();
}  // namespace

zorvane_base::Pose pose_from_msg(const PoseMsg& msg) {
  const auto& q = msg.quaternion;
  // Summed in this grouping, (x² + z²) + (y² + w²), so every reader of a
  // record computes the same bits.
  const double s = (q[0] * q[0] + q[2] * q[2]) + (q[1] * q[1] + q[3] * q[3]);
  std::array<double, 4> unit{0, 0, 0, 1};
  // A NaN component fails the comparisons and gives the identity too.
  if (std::abs(s - 1.0) <= kUnitTolerance) {
    // Already of unit length to within rounding: kept bit for bit, so a
    // pose written and read back (a saved and loaded cell) is the same
    // pose. Dividing by a root that rounds to 1 would move about a third
    // of such quaternions by an ulp.
    unit = q;
  } else if (s > 1e-18 && std::isfinite(s)) {
    const double n = std::sqrt(s);
    unit = {q[0] / n, q[1] / n, q[2] / n, q[3] / n};
  } else if (s > 1e-18) {
    // The squares passed the largest double: divided by the sum's root the
    // result would be zeros or NaN. Finite components are scaled down by
    // the largest first; an infinite one names no rotation.
    const double m = std::max({std::abs(q[0]), std::abs(q[1]), std::abs(q[2]), std::abs(q[3])});
    if (std::isfinite(m)) {
      const std::array<double, 4> r{q[0] / m, q[1] / m, q[2] / m, q[3] / m};
      const double n = std::sqrt((r[0] * r[0] + r[2] * r[2]) + (r[1] * r[1] + r[3] * r[3]));
      unit = {r[0] / n, r[1] / n, r[2] / n, r[3] / n};
    }
  }
  return zorvane_base::Pose::from_xyz_quat(msg.position, unit);
}

bool names_no_rotation(const std::array<double, 4>& q) {
  // Written so that a NaN component names no rotation either.
  return !(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3] > 1e-18);
}

std::optional<std::string> rotationless_pose(const json::Value& v, const std::string& place) {
  if (v.is_object()) {
    for (const auto& m : v.as_object()) {
      const std::string at = place.empty() ? m.key : zorvane_base::cat(place, ".", m.key);
      if (m.key == "quaternion" && m.value.is_array() && m.value.as_array().size() == 4) {
        std::array<double, 4> q{};
        const auto& c = m.value.as_array();
        for (std::size_t i = 0; i < 4; ++i) q[i] = c[i].is_number() ? c[i].to_double() : 0.0;
        if (names_no_rotation(q)) return place;
        continue;
      }
      if (auto found = rotationless_pose(m.value, at)) return found;
    }
  } else if (v.is_array()) {
    const auto& items = v.as_array();
    for (std::size_t i = 0; i < items.size(); ++i)
      if (auto found = rotationless_pose(items[i], zorvane_base::cat(place, "[", i, "]"))) return found;
  }
  return std::nullopt;
}

}  // namespace zorvane_scene::wire
