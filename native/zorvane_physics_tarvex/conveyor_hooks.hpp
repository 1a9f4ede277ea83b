#pragma once
// Conveyor belt zones as the adapter keeps them: each zone's box with its
// world → zone transform, so a world point is tested with one transform.
// The same list serves the belt wake-up of a step and the contact hook that
// gives contacts on a running belt their surface velocity.
//
// Frames: X_ZW takes world points into the zone frame Z. Metres, m/s.

#include <vector>

#include <Eigen/Core>

#include "zorvane_base/pose.hpp"
#include "zorvane_physics/world.hpp"

namespace zorvane_physics_tarvex {

// How far outside its box a zone still carries: contact points lie on the
// belt's surface, which may sit exactly on the zone's faces.
inline constexpr double kZoneGrowth = 0.005;  // m

struct ZoneState {
  zorvane_base::Pose X_ZW;                                 // inverse of the zone's pose
  Eigen::Vector3d half_extents = Eigen::Vector3d::Zero();  // grown by kZoneGrowth
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();      // world
  bool active = false;

  static ZoneState from(const zorvane_physics::SurfaceVelocityZone& zone);
  // |x|, |y|, |z| of the point in the zone frame each within the half extents.
  bool contains(const Eigen::Vector3d& p_W) const;
};

struct ConveyorHooks {
  std::vector<ZoneState> zones;

  bool any_active() const;
  // The first active zone, in zone order, that contains the world point.
  const ZoneState* carrying_zone(const Eigen::Vector3d& p_W) const;
};

}  // namespace zorvane_physics_tarvex
