#pragma once
// The hip-yaw seed of a five-joint sole leg. Such a leg's IK leaves the
// foot's yaw free (five task rows), so it has no reason of its own to turn
// the hip toward the foot; a solve started from the wrong hip yaw can end
// in a twisted but converged leg. Before each solve the hip-yaw entry of
// the seed is set so that the leg faces its foot target.
//
// Monogram names: X_RL is link L in the robot's root frame R (stance, root
// at the identity), X_WP the yaw joint's parent link P in world, X_PJ the
// yaw joint's origin in P. Metres and radians.

#include <optional>
#include <span>

#include <Eigen/Core>

#include "zorvane_base/pose.hpp"
#include "zorvane_model/robot_model.hpp"

namespace zorvane_scene::gait {

using zorvane_base::Pose;

struct YawSeed {
  // Value semantics.
  Eigen::Vector2d direction = Eigen::Vector2d::UnitX();  // unit, (x, y) in the yaw joint's frame
  zorvane_model::DofIndex joint;                         // the hip-yaw joint's DOF
  zorvane_model::LinkIndex link;                         // the link it hangs from (its parent link)
  Pose origin;                                           // X_PJ: the yaw joint's origin in that link
  double axis_sign = 1.0;  // sign of the z of the joint's own axis (NaN when that is NaN)
  double stance = 0.0;     // the yaw joint's value in the gait's stance

  // The yaw joint's value that turns the leg to face p_WT, the foot's world
  // target, given X_WP, the current world pose of `link`; none when the
  // target stands within 5 mm of the yaw axis.
  std::optional<double> yaw_for(const Pose& X_WP, const Eigen::Vector3d& p_WT) const;
};

// The seed of a leg from its joints (DOF indices, in leg order), the
// gait's stance joint vector and the link poses X_RL of that stance; none
// when the leg has no vertical joint, or no pair of parallel horizontal
// joints to tell which way it faces.
std::optional<YawSeed> yaw_seed(const zorvane_model::RobotModel& model,
                                std::span<const zorvane_model::DofIndex> leg_joints, std::span<const double> stance,
                                std::span<const Pose> X_RL);

}  // namespace zorvane_scene::gait
