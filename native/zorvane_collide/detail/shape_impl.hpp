#pragma once
// Inside of Shape: the geometry we keep for our own exact boxes, rays and
// mass properties, the triangle-mesh tree, and the Bullet convex shape the
// narrow phase hands to GJK/EPA. Only the collision sources include this.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <BulletCollision/CollisionShapes/btConvexShape.h>

#include "zorvane_collide/detail/hull_search.hpp"
#include "zorvane_collide/shape.hpp"

namespace zorvane_collide::detail {
struct Hull;
struct KeptHull;
}  // namespace zorvane_collide::detail

namespace zorvane_collide {

// An axis-aligned bounding-volume tree over triangles, in the mesh frame.
struct TriangleTree {
  struct Node {
    Aabb box;
    // Leaves: first and count into `order`; inner nodes: children at
    // `first` and `first + 1`, count 0.
    std::uint32_t first = 0;
    std::uint32_t count = 0;
  };
  std::vector<Node> nodes;           // nodes[0] is the root
  std::vector<std::uint32_t> order;  // triangle indices, grouped by leaf
};

// Volume, first moment and second moment (∫ x xᵀ dV) of a solid about a
// reference point, from which its mass properties at any density follow.
struct SolidMoments {
  double volume = 0;
  Eigen::Vector3d first = Eigen::Vector3d::Zero();
  Eigen::Matrix3d second = Eigen::Matrix3d::Zero();
};

// A number no other shape of this process has, even after this one is
// freed and another is made at its address: what per-thread caches of
// placed shapes key on.
inline std::uint64_t next_shape_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

struct Shape::Impl {
  std::uint64_t id = next_shape_id();
  Kind kind = Kind::Cuboid;
  Eigen::Vector3d half_extents = Eigen::Vector3d::Zero();  // Cuboid
  double radius = 0;                                       // Ball, Cylinder
  double half_height = 0;                                  // Cylinder
  std::vector<Eigen::Vector3d> points;                     // ConvexPolyhedron, TriMesh
  std::vector<std::vector<std::uint32_t>> faces;           // ConvexPolyhedron: outward loops
  std::vector<Eigen::Vector4d> planes;                     // ConvexPolyhedron: n·x <= d as (n, d)
  SolidMoments moments;                                    // ConvexPolyhedron: about moments_ref
  Eigen::Vector3d moments_ref = Eigen::Vector3d::Zero();   // ConvexPolyhedron: the mean of its points
  detail::HullSearch search;                               // ConvexPolyhedron: support by edge walk
  std::vector<std::array<std::uint32_t, 3>> triangles;     // TriMesh
  TriangleTree tree;                                       // TriMesh
  std::vector<CompoundChild> children;                     // Compound
  std::vector<Aabb> child_boxes;                           // Compound: each child's box in the compound frame
  std::vector<CentredBox> child_centred;                   // Compound: child_boxes as centres and half extents,
                                                           // found once rather than at every placement
  Aabb local_box;                                          // box in the shape's own frame
  CentredBox local_centred;                                // local_box as centre and half extents
  // Convex kinds: the core handed to GJK/EPA and the margin around it. Only
  // a ball has a margin (its radius around a point core); all others 0.
  std::unique_ptr<btConvexShape> core;
  double margin = 0;

  // The convex polyhedron of a hull computed before (kept on disk, say):
  // the very shape Shape::convex_hull made from it. `kept` is what the
  // shape derived from it then, when that was kept too. None when the hull
  // is not a solid, a face names a vertex it does not have, or a
  // coordinate is not finite. (A member, so that it may make a Shape.)
  static std::optional<ShapeHandle> from_hull(detail::Hull hull, const detail::KeptHull* kept = nullptr);
};

}  // namespace zorvane_collide
