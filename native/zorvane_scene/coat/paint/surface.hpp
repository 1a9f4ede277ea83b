#pragma once
// The target's surface as the film integrator records paint on it: small
// triangles (patches) at a resolution set by the patch size, each with its
// centroid, outward normal, area and flags, a grid of buckets over the
// centroids, and the exact-surface collider rays are cast against.
// Everything is in the target's own frame; its scene pose is not applied.
// Metres.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "zorvane_base/error.hpp"
#include "zorvane_collide/collider.hpp"
#include "zorvane_model/geometry.hpp"
#include "zorvane_scene/records/coat/coat_error.hpp"

namespace zorvane_scene::coat {

// The most patches a target may be cut into.
inline constexpr std::uint64_t kMaxPatches = 2'000'000;
// Mesh subdivision stops before a level that would start from more.
inline constexpr std::size_t kMaxSubdivisionStart = 500'000;

struct Patches {
  std::vector<Eigen::Vector3d> vertices;
  std::vector<std::array<std::uint32_t, 3>> triangles;  // wound outward
  std::vector<Eigen::Vector3d> centroids;
  std::vector<Eigen::Vector3d> normals;  // unit; (0, 0, 1) for a degenerate triangle
  std::vector<double> areas;             // m²
  std::vector<double> film;              // m
  std::vector<bool> addressed;
  std::vector<bool> facing;

  // Keeps `facing` for the patches whose normal lies within `tolerance`
  // (clamped to [0, π]) of the direction, drops it for the others; a
  // direction no longer than 1e-12 changes nothing.
  void select_facing(const Eigen::Vector3d& direction, double tolerance);
};

// The target's exact-surface collider (a mesh one triangle mesh, a
// primitive its own shape), or Mesh with "`{name}`: {collider error}".
zorvane_base::Result<zorvane_collide::ObstacleCollider, CoatError> exact_surface(std::string_view name,
                                                                                 const zorvane_model::Geometry& geometry);

// The target's patches at `patch_size`: BadPatchSize for a size that is
// not finite and positive, Mesh for a mesh that does not load,
// TooManyPatches (counted before anything is allocated) before NoGeometry.
zorvane_base::Result<Patches, CoatError> build_patches(std::string_view name, const zorvane_model::Geometry& geometry,
                                                       double patch_size);

// A uniform grid over the patch centroids, as a compressed cell list.
struct Buckets {
  std::vector<std::uint32_t> starts;  // cells + 1
  std::vector<std::uint32_t> items;   // patch indices grouped by cell, ascending within one
  Eigen::Vector3d origin = Eigen::Vector3d::Zero();
  double cell = 0;
  std::array<std::size_t, 3> counts{1, 1, 1};

  // The cell of a point, each axis clamped into the grid.
  std::array<std::size_t, 3> cell_of(const Eigen::Vector3d& point) const;
  std::size_t index(const std::array<std::size_t, 3>& cell) const {
    return cell[0] + counts[0] * (cell[1] + counts[1] * cell[2]);
  }
};

// Counting sort of the centroids into cubic cells of edge `cell` (finite
// and positive; a cell so small that the grid would pass 2^28 cells is
// widened until it does not).
Buckets build_buckets(const std::vector<Eigen::Vector3d>& centroids, double cell);

}  // namespace zorvane_scene::coat
