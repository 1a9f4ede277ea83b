#pragma once
// Three numbers of a record and the scene's vector, copied both ways bit
// for bit.

#include <array>

#include <Eigen/Core>

namespace zorvane_scene::wire::detail {

inline std::array<double, 3> array3(const Eigen::Vector3d& v) { return {v.x(), v.y(), v.z()}; }
inline Eigen::Vector3d vector3(const std::array<double, 3>& a) { return Eigen::Vector3d(a[0], a[1], a[2]); }

}  // namespace zorvane_scene::wire::detail
