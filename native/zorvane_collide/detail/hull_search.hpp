#pragma once
// The support point of a convex hull (its vertex farthest along a
// direction) found by walking the hull's edges instead of scanning every
// vertex, with exactly the answer of the scan: the first vertex, in vertex
// order, of largest dot product computed as x·dx + y·dy + z·dz.
//
// The walk runs on the hull computer's grid copy of the vertices, which is
// exactly convex, so a vertex none of whose neighbours is higher is the
// highest. Each exact vertex sits within its own offset (per coordinate) of
// its grid copy, and no offset exceeds `grid_offset`, so an exact vertex
// beating the walk's end v has a grid value within v's offset plus
// `grid_offset` (times |d|₁) of v's; the vertices above that level form a
// connected patch around v (the vertices above any level of a convex
// polytope are connected by its edges), gathered by a flood and compared
// exactly. Rounding in the grid dot products is covered by a margin on the
// same threshold.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <Eigen/Core>

namespace zorvane_collide::detail {

// A vertex on the hull computer's grid, with how far its exact vertex lies
// from it: max over the axes of |exact − grid|. The walk reads both of a
// vertex together, so they sit side by side.
struct GridVertex {
  double x = 0, y = 0, z = 0;
  double offset = 0;
};

struct HullSearch {
  // Value type, built once with its hull.
  std::vector<GridVertex> grid;                // (n) the vertices on the hull computer's grid
  std::vector<std::uint32_t> neighbour_start;  // (n + 1) into `neighbours`
  std::vector<std::uint32_t> neighbours;       // vertices sharing a face edge, per vertex
  double grid_offset = 0;                      // the largest of the grid vertices' offsets
  double rounding = 0;                         // margin for rounding in grid dot products, per unit of |d|₁
  // A starting vertex per cell of a cube map over directions: the grid
  // support of the cell's centre direction.
  static constexpr int kCells = 16;  // per face edge
  std::array<std::uint32_t, 6 * kCells * kCells> start{};

  bool empty() const { return grid.empty(); }
};

// What a search built before keeps besides its hull: its neighbour lists
// (from the face loops) and its table of walk starts (from the climbs).
struct KeptSearch {
  std::span<const std::uint32_t> neighbour_start;
  std::span<const std::uint32_t> neighbours;
  std::span<const std::uint32_t> start;
};

// Builds the search over hull vertices `points` with grid copies `grid` and
// outward face loops; empty when the loops leave a vertex out or name a
// vertex the hull does not have. `kept`, when given, is what a search of
// the same hull kept (read back from a file, say): its lists and table are
// taken as they are when they fit the hull (every list non-empty, in
// order, of other vertices; every start a vertex), else they are built.
HullSearch build_hull_search(std::span<const Eigen::Vector3d> points, std::span<const Eigen::Vector3d> grid,
                             std::span<const std::vector<std::uint32_t>> faces, const KeptSearch* kept = nullptr);

// Index of the support vertex of `points` along `d`, identical to the
// first-maximum scan (which `support_scan` is, and which is used for
// non-finite directions or an empty search).
std::uint32_t support_index(const HullSearch& search, std::span<const Eigen::Vector3d> points,
                            const Eigen::Vector3d& d);
std::uint32_t support_scan(std::span<const Eigen::Vector3d> points, const Eigen::Vector3d& d);

}  // namespace zorvane_collide::detail
