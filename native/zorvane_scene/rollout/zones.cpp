#include "zorvane_scene/rollout/zones.hpp"

#include <cmath>

namespace zorvane_scene::rollout {

bool inside_zone(const Pose& zone, const Eigen::Vector3d& half, const Pose& point) {
  const Eigen::Vector3d d = point.translation - zone.translation;
  // Most points a belt or a sink asks about lie far from it. A unit turn
  // keeps lengths (to a few units of rounding), so a point farther from the
  // zone's centre than its corners is outside whatever the turn; the margin
  // is far above the rounding, and NaN falls through to the full test.
  const auto& q = zone.rotation.coeffs();
  const bool unit = std::abs(q.squaredNorm() - 1.0) <= 1e-12;
  if (unit && d.squaredNorm() > half.squaredNorm() * (1.0 + 1e-9)) return false;
  // A zone that is not turned: the turn would give back every finite
  // coordinate bit for bit (up to the sign of a zero).
  const bool turned = !(q.x() == 0 && q.y() == 0 && q.z() == 0 && q.w() == 1);
  const Eigen::Vector3d l = turned || !d.allFinite() ? Eigen::Vector3d(zone.rotation.conjugate() * d) : d;
  // Written as "within" so that a NaN coordinate fails every comparison.
  return std::abs(l.x()) <= half.x() && std::abs(l.y()) <= half.y() && std::abs(l.z()) <= half.z();
}

ZoneTest::ZoneTest(const Pose& zone, const Eigen::Vector3d& half) : m_zone(zone), m_half(half) {
  // Unturned: inside_zone's test of the distance to the corners only ever
  // turns away points its box test turns away too, and it takes finite
  // points as they are.
  const auto& q = zone.rotation.coeffs();
  m_plain = q.x() == 0 && q.y() == 0 && q.z() == 0 && q.w() == 1;
  m_finite_half = half.allFinite();
}

}  // namespace zorvane_scene::rollout
