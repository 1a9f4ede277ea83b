#include "zorvane_scene/gait/yaw_seed.hpp"

#include <cmath>
#include <cstddef>
#include <limits>

namespace zorvane_scene::gait {

using zorvane_model::DofIndex;
using zorvane_model::Joint;
using zorvane_model::LinkIndex;
using zorvane_model::RobotModel;

namespace {

// cos 5°: an axis within 5° of the vertical is a yaw axis; two axes within
// 5° of each other are parallel.
constexpr double kCos5 = 0.9961946980917455;
// A target nearer the yaw axis than this gives no direction to face.
constexpr double kOnAxis = 0.005;

// The number of joints between a link and the root.
std::size_t depth(const RobotModel& model, LinkIndex link) {
  std::size_t n = 0;
  for (LinkIndex at = link; model.links[at.value()].parent_joint; ++n) {
    at = model.joints[model.links[at.value()].parent_joint->value()].parent;
  }
  return n;
}

// The turn that brings the unit direction d onto (x, y), in (−π, π].
double turn_onto(const Eigen::Vector2d& d, double x, double y) {
  return std::atan2(y * d.x() - x * d.y(), x * d.x() + y * d.y());
}

}  // namespace

std::optional<double> YawSeed::yaw_for(const Pose& X_WP, const Eigen::Vector3d& p_WT) const {
  const Pose X_WJ = X_WP * origin;
  const Eigen::Vector3d p_JT = X_WJ.inverse() * p_WT;
  if (std::hypot(p_JT.x(), p_JT.y()) < kOnAxis) return std::nullopt;
  // The leg may face the target or turn its back to it (a knee bent the
  // other way reaches the same foothold): of the two, the smaller turn.
  const double a1 = turn_onto(direction, p_JT.x(), p_JT.y()) * axis_sign;
  const double a2 = turn_onto(direction, -p_JT.x(), -p_JT.y()) * axis_sign;
  return stance + (std::abs(a2) < std::abs(a1) ? a2 : a1);
}

std::optional<YawSeed> yaw_seed(const RobotModel& model, std::span<const DofIndex> leg_joints,
                                std::span<const double> stance, std::span<const Pose> X_RL) {
  const auto joint_of = [&](DofIndex dof) -> const Joint& { return model.joints[model.actuated[dof.value()].value()]; };
  // Each joint's axis in the root frame, turned by the stance pose of the
  // link it moves.
  const auto axis_R = [&](DofIndex dof) -> Eigen::Vector3d {
    const Joint& jt = joint_of(dof);
    return X_RL[jt.child.value()].rotation * jt.axis;
  };

  // The yaw joint: the vertical joint nearest the root, the earliest on a tie.
  std::optional<std::size_t> yaw;
  std::size_t yaw_depth = std::numeric_limits<std::size_t>::max();
  for (std::size_t i = 0; i < leg_joints.size(); ++i) {
    if (!(std::abs(axis_R(leg_joints[i]).z()) > kCos5)) continue;
    const std::size_t d = depth(model, joint_of(leg_joints[i]).parent);
    if (d < yaw_depth) {
      yaw = i;
      yaw_depth = d;
    }
  }
  if (!yaw) return std::nullopt;

  // The pitch axis: the horizontal joint with the most leg joints parallel
  // to it (itself included), the first on a tie. A lone horizontal joint
  // says nothing about which way the leg faces.
  const double horizontal = std::sqrt(1.0 - kCos5);
  std::optional<Eigen::Vector3d> pitch;
  std::size_t best = 0;
  for (DofIndex candidate : leg_joints) {
    const Eigen::Vector3d a = axis_R(candidate);
    if (!(std::abs(a.z()) <= horizontal)) continue;
    std::size_t parallel = 0;
    for (DofIndex other : leg_joints) {
      if (std::abs(a.dot(axis_R(other))) > kCos5) ++parallel;
    }
    if (parallel > best) {
      best = parallel;
      pitch = a;
    }
  }
  if (!pitch || best < 2) return std::nullopt;

  // The reference direction in the yaw joint's frame at zero yaw: across
  // the parallel joints' axes, the way a sagittal leg swings its foot.
  const DofIndex yaw_dof = leg_joints[*yaw];
  const Joint& yaw_joint = joint_of(yaw_dof);
  const Pose X_RJ = X_RL[yaw_joint.parent.value()] * yaw_joint.origin;
  const Eigen::Vector3d a_J = X_RJ.rotation.conjugate() * *pitch;
  const Eigen::Vector2d across(-a_J.y(), a_J.x());
  const double length = across.norm();
  if (!(length >= 1e-6)) return std::nullopt;
  if (!yaw_joint.q_index) return std::nullopt;

  YawSeed seed;
  seed.direction = across / length;
  seed.joint = *yaw_joint.q_index;
  seed.link = yaw_joint.parent;
  seed.origin = yaw_joint.origin;
  const double z = yaw_joint.axis.z();
  seed.axis_sign = std::isnan(z) ? z : std::copysign(1.0, z);
  seed.stance = stance[seed.joint.value()];
  return seed;
}

}  // namespace zorvane_scene::gait
