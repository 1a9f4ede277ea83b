#pragma once
// Contact of two oriented boxes by the separating-axis theorem over their
// 15 candidate axes (three face normals of each, nine edge cross products):
// the face normals of the boxes' Minkowski difference are among them, so
// the smallest overlap over the axes is exactly the penetration depth (the
// shortest translation that separates them). Units are whatever the caller
// gives (the mounting review: millimetres).

#include <optional>

#include <Eigen/Core>

namespace zorvane_scene::mounting::fit {

struct OrientedBox {
  Eigen::Vector3d center;
  Eigen::Matrix3d axes;  // columns: the box's unit axes
  Eigen::Vector3d half;  // half sizes along the axes
};

// None when the boxes are apart; otherwise the penetration depth, 0 when
// they only touch. Never negative.
std::optional<double> box_penetration(const OrientedBox& a, const OrientedBox& b);

}  // namespace zorvane_scene::mounting::fit
