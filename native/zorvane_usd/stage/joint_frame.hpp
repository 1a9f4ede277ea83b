#pragma once
// Where a robot read from a stage puts the frame of a link that a physics
// joint moves. The import and the export that writes such a robot's motion
// back onto its own stage agree on it through this one rule.

#include <optional>
#include <string_view>

#include <Eigen/Core>

#include "zorvane_base/pose.hpp"

namespace zorvane_usd {

// A joint's axis from its `physics:axis` token as read with the schema's
// fallback (X where unauthored): "X" and "Y" name theirs, any other token,
// or none, means Z.
inline Eigen::Vector3d joint_axis(std::optional<std::string_view> token) {
  if (token == "X") return Eigen::Vector3d::UnitX();
  return token == "Y" ? Eigen::Vector3d::UnitY() : Eigen::Vector3d::UnitZ();
}

// The frame of the link whose body a joint moves (its body1), in that
// body's frame. The link keeps the body prim's own frame, however the
// joint's frames are turned: a frame or a tool placed at the link sits as
// it sits on the prim. Only a revolute joint whose axis line (through the
// joint's body1 frame `local1`, along `axis` in that frame) misses the
// body's origin moves it, unturned, to the point of that line nearest the
// origin, since a model joint turns its child about the child's origin.
// Prismatic and fixed joints leave the body's frame as it is.
inline zorvane_base::Pose link_frame_in_body(bool revolute, const zorvane_base::Pose& local1,
                                             const Eigen::Vector3d& axis) {
  zorvane_base::Pose out;
  if (revolute) {
    const Eigen::Vector3d u = local1.rotation * axis.normalized();
    out.translation = local1.translation - local1.translation.dot(u) * u;
  }
  return out;
}

}  // namespace zorvane_usd
