#pragma once
// Convex hulls of point clouds (Bullet's btConvexHullComputer behind the
// scenes). Hull vertices are the input points themselves, bit for bit.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "zorvane_collide/detail/hull_search.hpp"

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

// What a hull's shape derives from it besides the hull (Shape::from_hull),
// kept with the hull so that a shape made again from it need not derive it
// again; a part that does not fit the hull is derived afresh.
struct KeptHull {
  KeptSearch search;  // the support walk's neighbour lists and starts
};

// The hull of the points, which may be flat (then its volume is 0); none
// for an empty input or non-finite coordinates.
std::optional<Hull> compute_hull(std::span<const Eigen::Vector3d> points);

// The volume enclosed by the face loops over the exact vertices (fan
// tetrahedra about their mean); what compute_hull stores in `volume`.
double enclosed_volume(std::span<const Eigen::Vector3d> vertices, std::span<const std::vector<std::uint32_t>> faces);

// The hull computer's version: hulls kept on disk are keyed by it, since
// another version may place a face or a grid vertex differently.
int hull_computer_version();

// A hull fit to be a solid: at least four vertices and a volume that is not
// negligible against the cube of its extent.
bool is_solid(const Hull& hull);

}  // namespace zorvane_collide::detail
