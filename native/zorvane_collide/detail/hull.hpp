#pragma once
// Convex hulls of point clouds (Bullet's btConvexHullComputer behind the
// scenes). Hull vertices are the input points themselves, bit for bit.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace zorvane_collide::detail {

struct Hull {
  std::vector<Eigen::Vector3d> vertices;           // a subset of the input points
  // The same vertices on the computer's grid (1e-4 of the extent). Their
  // hull is exactly convex, so face normals are taken from them: the exact
  // corners of a narrow face may not define its normal well.
  std::vector<Eigen::Vector3d> grid_vertices;
  std::vector<std::vector<std::uint32_t>> faces;  // vertex loops, counter-clockwise seen from outside
  double volume = 0;                               // m³; 0 for a flat or degenerate hull
};

// The hull of the points, which may be flat (then its volume is 0); none
// for an empty input or non-finite coordinates.
std::optional<Hull> compute_hull(std::span<const Eigen::Vector3d> points);

// A hull fit to be a solid: at least four vertices and a volume that is not
// negligible against the cube of its extent.
bool is_solid(const Hull& hull);

}  // namespace zorvane_collide::detail
