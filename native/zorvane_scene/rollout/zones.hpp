#pragma once
// Box zones of the equipment (belt zones, sink and capture zones, trays):
// whether a point lies in one. Units: metres.

#include <cmath>

#include <Eigen/Core>

#include "zorvane_base/pose.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::Pose;

// Whether a point (the translation of `point`) lies in the oriented box zone
// (bounds included; NaN is outside).
bool inside_zone(const Pose& zone, const Eigen::Vector3d& half, const Pose& point);

// inside_zone for one zone asked about many points (a belt or a sink about
// every obstacle, every tick): the same answer for every point, with the
// zone's own work done once. An unturned zone compares the point's offset
// directly; a turned one asks inside_zone.
class ZoneTest {
 public:
  ZoneTest(const Pose& zone, const Eigen::Vector3d& half);
  bool contains(const Pose& point) const {
    if (!m_plain) return inside_zone(m_zone, m_half, point);
    const Eigen::Vector3d d = point.translation - m_zone.translation;
    const bool within = std::abs(d.x()) <= m_half.x() && std::abs(d.y()) <= m_half.y() && std::abs(d.z()) <= m_half.z();
    if (!within) return false;
    // An infinite offset can pass an infinite half here, where the turn
    // inside_zone applies to it gives NaN; within a finite half every
    // offset is finite.
    const bool finite = m_finite_half || (std::isfinite(d.x()) && std::isfinite(d.y()) && std::isfinite(d.z()));
    return finite || inside_zone(m_zone, m_half, point);
  }

 private:
  Pose m_zone;
  Eigen::Vector3d m_half;
  bool m_plain = false;
  bool m_finite_half = false;
};

}  // namespace zorvane_scene::rollout
