/*
 * Builds each zone's world-to-zone transform and grown box once, then answers point queries
 * against the active zones in list order.
 */
#include "zorvane_physics_tarvex/conveyor_hooks.hpp"

#include <cmath>

namespace zorvane_physics_tarvex {

ZoneState ZoneState::from(const zorvane_physics::SurfaceVelocityZone& zone) {
  ZoneState s;
  zorvane_base::Pose X_WZ = zone.pose;
  // Normalising first lets a non-unit but non-zero quaternion from the description still invert as
  // a pure rotation.
  X_WZ.rotation.normalize();
  s.X_ZW = X_WZ.inverse();
  // For example, half extents (1, 1, 0.1) become (1.005, 1.005, 0.105).
  s.half_extents = zone.half_extents + Eigen::Vector3d::Constant(kZoneGrowth);
  s.velocity = zone.velocity;
  s.active = zone.active;
  return s;
}

bool ZoneState::contains(const Eigen::Vector3d& p_W) const {
  const Eigen::Vector3d p_Z = X_ZW * p_W;
  return std::abs(p_Z.x()) <= half_extents.x() && std::abs(p_Z.y()) <= half_extents.y() &&
         std::abs(p_Z.z()) <= half_extents.z();
}

bool ConveyorHooks::any_active() const {
  for (const auto& z : zones) {
    if (z.active) return true;
  }
  return false;
}

const ZoneState* ConveyorHooks::carrying_zone(const Eigen::Vector3d& p_W) const {
  for (const auto& z : zones) {
    if (z.active && z.contains(p_W)) return &z;
  }
  return nullptr;
}

}  // namespace zorvane_physics_tarvex
