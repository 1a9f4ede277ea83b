#pragma once
// Axis-aligned boxes in a stated frame. Metres. Monogram names: X_WA is the
// pose of frame A in the world W.

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include <Eigen/Core>

#include "zorvane_base/pose.hpp"

namespace zorvane_collide {

struct Aabb {
  // Value type.
  Eigen::Vector3d min = Eigen::Vector3d::Zero();
  Eigen::Vector3d max = Eigen::Vector3d::Zero();

  Aabb merged(const Aabb& o) const { return {min.cwiseMin(o.min), max.cwiseMax(o.max)}; }

  // The box enclosing this box (given in frame A) after moving it by X_WA:
  // centre moved, half extents spread through |R|.
  Aabb transformed(const zorvane_base::Pose& X_WA) const;

  // Boxes that only touch overlap.
  [[gnu::always_inline]] bool overlaps(const Aabb& o) const {
    return min.x() <= o.max.x() && o.min.x() <= max.x() && min.y() <= o.max.y() && o.min.y() <= max.y() &&
           min.z() <= o.max.z() && o.min.z() <= max.z();
  }

  bool is_finite() const { return min.allFinite() && max.allFinite(); }

  // Euclidean length of the per-axis gaps; 0 when the boxes overlap.
  // Inlined wherever called, axis by axis: the tree searches run it for
  // every node. (std::max keeps its first argument on ties and NaN, as
  // Eigen's cwiseMax does.)
  [[gnu::always_inline]] double distance(const Aabb& o) const {
    const double gx = std::max(std::max(min.x() - o.max.x(), o.min.x() - max.x()), 0.0);
    const double gy = std::max(std::max(min.y() - o.max.y(), o.min.y() - max.y()), 0.0);
    const double gz = std::max(std::max(min.z() - o.max.z(), o.min.z() - max.z()), 0.0);
    return std::sqrt(gx * gx + gy * gy + gz * gz);
  }

  bool operator==(const Aabb&) const = default;
};

// A box as its centre and half extents: the form in which a box is moved.
// Callers that move one box many times keep it in this form.
struct CentredBox {
  // Value type.
  Eigen::Vector3d centre = Eigen::Vector3d::Zero();
  Eigen::Vector3d half = Eigen::Vector3d::Zero();

  static CentredBox of(const Aabb& box) { return {0.5 * (box.min + box.max), 0.5 * (box.max - box.min)}; }

  // As Aabb::transformed.
  Aabb transformed(const zorvane_base::Pose& X_WA) const {
    const Eigen::Matrix3d R = X_WA.rotation.toRotationMatrix().cwiseAbs();
    const Eigen::Vector3d c_W = X_WA * centre;
    const Eigen::Vector3d h_W = R * half;
    return {c_W - h_W, c_W + h_W};
  }
};

inline Aabb Aabb::transformed(const zorvane_base::Pose& X_WA) const { return CentredBox::of(*this).transformed(X_WA); }

// The box itself when finite, else the whole space: a box that cannot be
// placed (a pose that is not finite) overlaps every box and lies at
// distance 0 from it, so such a pose never reads as clear.
inline Aabb finite_or_whole(const Aabb& box) {
  if (box.is_finite()) return box;
  constexpr double inf = std::numeric_limits<double>::infinity();
  return {Eigen::Vector3d::Constant(-inf), Eigen::Vector3d::Constant(inf)};
}

// Union of two optional boxes; none only when both are none.
inline std::optional<Aabb> merge(const std::optional<Aabb>& a, const std::optional<Aabb>& b) {
  if (!a) return b;
  if (!b) return a;
  return a->merged(*b);
}

}  // namespace zorvane_collide
