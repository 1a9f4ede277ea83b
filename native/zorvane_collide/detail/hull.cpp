/*
 * Builds a convex hull from a point cloud with Bullet's hull computer, then maps each output
 * vertex back to the exact input point it came from. It keeps the computer's grid copy beside it
 * for orientation. Each face's edge ring is walked into a vertex loop and turned outward using its
 * Newell normal against the grid centroid. The volume is then taken over the exact vertices, and
 * is_solid uses it to reject flat hulls.
 */
#include "zorvane_collide/detail/hull.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>
#include <LinearMath/btConvexHullComputer.h>

namespace zorvane_collide::detail {

std::optional<Hull> compute_hull(std::span<const Eigen::Vector3d> points) {
  if (points.empty()) return std::nullopt;
  for (const auto& p : points)
    if (!p.allFinite()) return std::nullopt;
  // The computer reads doubles at a byte stride of sizeof(Vector3d), which is only valid if the
  // points are tightly packed; the last two arguments ask for no shrinking.
  static_assert(sizeof(Eigen::Vector3d) == 3 * sizeof(double));
  btConvexHullComputer computer;
  computer.compute(points.front().data(), static_cast<int>(sizeof(Eigen::Vector3d)), static_cast<int>(points.size()),
                   0.0, 0.0);
  Hull hull;
  const int nv = computer.vertices.size();
  if (nv == 0) return std::nullopt;
  // The computer works on quantised coordinates; take the original points
  // back so hull vertices are exact input values.
  hull.vertices.reserve(static_cast<std::size_t>(nv));
  for (int i = 0; i < nv; ++i) {
    const int src = computer.original_vertex_index[i];
    // An index outside the input discards the whole hull rather than reading past the span.
    if (src < 0 || static_cast<std::size_t>(src) >= points.size()) return std::nullopt;
    hull.vertices.push_back(points[static_cast<std::size_t>(src)]);
    const btVector3& g = computer.vertices[i];
    hull.grid_vertices.emplace_back(g.x(), g.y(), g.z());
  }
  Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
  for (const auto& v : hull.grid_vertices) centroid += v;
  centroid /= static_cast<double>(nv);
  for (int f = 0; f < computer.faces.size(); ++f) {
    const btConvexHullComputer::Edge* start = &computer.edges[computer.faces[f]];
    const btConvexHullComputer::Edge* e = start;
    std::vector<std::uint32_t> loop;
    do {
      loop.push_back(static_cast<std::uint32_t>(e->getTargetVertex()));
      e = e->getNextEdgeOfFace();
    } while (e != start && loop.size() <= static_cast<std::size_t>(nv));
    if (loop.size() < 3) continue;
    // Orient outwards by the face's Newell normal against the centroid.
    Eigen::Vector3d n = Eigen::Vector3d::Zero();
    for (std::size_t k = 0; k < loop.size(); ++k) {
      const auto& a = hull.grid_vertices[loop[k]];
      const auto& b = hull.grid_vertices[loop[(k + 1) % loop.size()]];
      // Newell's sum over the loop's edges gives a normal scaled by twice the face area, which
      // stays robust for loops that are not exactly planar.
      n += Eigen::Vector3d((a.y() - b.y()) * (a.z() + b.z()), (a.z() - b.z()) * (a.x() + b.x()),
                           (a.x() - b.x()) * (a.y() + b.y()));
    }
    // The hull is convex, so its centroid is inside, and a normal pointing toward it means the
    // loop runs clockwise seen from outside.
    if (n.dot(hull.grid_vertices[loop[0]] - centroid) < 0) std::reverse(loop.begin(), loop.end());
    hull.faces.push_back(std::move(loop));
  }
  hull.volume = enclosed_volume(hull.vertices, hull.faces);
  return hull;
}

double enclosed_volume(std::span<const Eigen::Vector3d> vertices, std::span<const std::vector<std::uint32_t>> faces) {
  // Returns 0 for an empty input, which avoids dividing by zero.
  if (vertices.empty()) return 0;
  Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
  for (const auto& v : vertices) centroid += v;
  centroid /= static_cast<double>(vertices.size());
  double volume = 0;
  for (const auto& loop : faces)
    for (std::size_t k = 1; k + 1 < loop.size(); ++k) {
      const Eigen::Vector3d a = vertices[loop[0]] - centroid;
      const Eigen::Vector3d b = vertices[loop[k]] - centroid;
      const Eigen::Vector3d c = vertices[loop[k + 1]] - centroid;
      // The absolute value makes the result independent of loop orientation.
      volume += std::abs(a.dot(b.cross(c))) / 6.0;
    }
  return volume;
}

int hull_computer_version() { return btGetVersion(); }

bool is_solid(const Hull& hull) {
  if (hull.vertices.size() < 4 || hull.faces.size() < 4) return false;
  Eigen::Vector3d lo = hull.vertices[0], hi = hull.vertices[0];
  for (const auto& v : hull.vertices) {
    lo = lo.cwiseMin(v);
    hi = hi.cwiseMax(v);
  }
  const double extent = (hi - lo).maxCoeff();
  // For an extent of 0.1 m, the threshold is 1e-12 · 1e-3 = 1e-15 m³. A zero extent, meaning all
  // points coincide, always fails.
  return extent > 0 && hull.volume > 1e-12 * extent * extent * extent;
}

}  // namespace zorvane_collide::detail
