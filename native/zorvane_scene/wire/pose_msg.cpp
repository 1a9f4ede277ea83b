#include "zorvane_scene/wire/pose_msg.hpp"

#include <cmath>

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

zorvane_base::Pose pose_from_msg(const PoseMsg& msg) {
  const auto& q = msg.quaternion;
  // Summed in this grouping, (x² + z²) + (y² + w²), so every reader of a
  // record computes the same bits.
  const double s = (q[0] * q[0] + q[2] * q[2]) + (q[1] * q[1] + q[3] * q[3]);
  std::array<double, 4> unit{0, 0, 0, 1};
  // A NaN component fails the comparison and gives the identity too.
  if (s > 1e-18) {
    const double n = std::sqrt(s);
    unit = {q[0] / n, q[1] / n, q[2] / n, q[3] / n};
  }
  return zorvane_base::Pose::from_xyz_quat(msg.position, unit);
}

}  // namespace zorvane_scene::wire
