#pragma once
// The collision-geometry facade: immutable shapes shared by reference count,
// their posed boxes, mass properties and ray casts, and the two pair queries
// (intersection test and contact with a prediction distance) on which every
// collision and clearance query of the system rests.
//
// Frames: X_WS is the pose of shape S in the world W; points and directions
// handed to a query are in the frame the query names. Metres, radians.
// Narrow-phase GJK/EPA runs on Bullet (double precision, all margins 0);
// Bullet types stay inside the .cpp files.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_collide/aabb.hpp"
#include "zorvane_collide/collide_error.hpp"
#include "zorvane_collide/mass_properties.hpp"

namespace zorvane_collide {

using zorvane_base::Pose;

class Shape;
using ShapeHandle = std::shared_ptr<const Shape>;

struct RayHit {
  double toi = 0;                                   // in units of the direction's length
  Eigen::Vector3d normal = Eigen::Vector3d::Zero();  // in the frame of the query; zero for a start inside a solid
};

// What a ray that starts inside a shape meets of it. `Solid`: the shape at
// the start (time 0, zero normal), so nothing behind it is seen, as a
// beam sensor inside a part is blocked. `Exit`: the face where the ray
// leaves the shape (its normal facing the ray), as a camera inside a box
// sees its walls; a ray that leaves at its very start meets nothing.
enum class RayStart : std::uint8_t { Solid, Exit };

// One child of a compound: its pose in the compound's frame and its shape.
struct CompoundChild {
  Pose pose;  // X_CS
  ShapeHandle shape;
};

class Shape {
 public:
  enum class Kind : std::uint8_t { Cuboid, Ball, Cylinder, ConvexPolyhedron, TriMesh, Compound };

  // Shapes are immutable and shared through ShapeHandle; never copied.
  Shape(const Shape&) = delete;
  Shape& operator=(const Shape&) = delete;
  ~Shape();

  // ---- Construction -------------------------------------------------------
  static ShapeHandle cuboid(const Eigen::Vector3d& half_extents);
  static ShapeHandle ball(double radius);
  // Axis along the shape's own y axis.
  static ShapeHandle cylinder(double half_height, double radius);
  // The convex hull of the points; none for fewer than four points, points
  // that are all coplanar, or a hull without volume.
  static std::optional<ShapeHandle> convex_hull(std::span<const Eigen::Vector3d> points);
  static ShapeHandle compound(std::vector<CompoundChild> children);
  // Triangles as given (no welding, no cleanup). A vertex that is not
  // finite, an index out of range or no triangle at all is the mesh error
  // "triangle mesh: {}" with the library's description.
  static zorvane_base::Result<ShapeHandle, CollideError> trimesh(std::vector<Eigen::Vector3d> vertices,
                                                                std::vector<std::array<std::uint32_t, 3>> triangles);

  // ---- Accessors ----------------------------------------------------------
  Kind kind() const;
  Eigen::Vector3d half_extents() const;  // Cuboid
  double radius() const;                 // Ball, Cylinder
  double half_height() const;            // Cylinder
  // ConvexPolyhedron: hull vertices; TriMesh: its vertices.
  std::span<const Eigen::Vector3d> points() const;
  // ConvexPolyhedron: vertex loops of its faces, counter-clockwise seen from outside.
  std::span<const std::vector<std::uint32_t>> faces() const;
  std::span<const std::array<std::uint32_t, 3>> triangles() const;  // TriMesh
  std::span<const CompoundChild> children() const;                  // Compound

  // ---- Queries ------------------------------------------------------------
  // The world-aligned box of the shape placed at X_WS.
  Aabb aabb(const Pose& X_WS) const;
  // At the given density (kg/m³), in the shape's own frame.
  MassProperties mass_properties(double density) const;
  // Ray cast in the shape's frame S: a start inside the shape meets it as
  // `start` says (solid by default). A triangle mesh is a surface, the
  // same either way; its normal faces the incoming ray. Hits beyond
  // `max_toi` do not count.
  std::optional<RayHit> cast_local_ray(const Eigen::Vector3d& origin_S, const Eigen::Vector3d& dir_S,
                                       double max_toi, RayStart start = RayStart::Solid) const;

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit Shape(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Ray in world frame against a shape posed at X_WS; normal in world frame.
std::optional<RayHit> cast_ray(const Pose& X_WS, const Shape& shape, const Eigen::Vector3d& origin_W,
                               const Eigen::Vector3d& dir_W, double max_toi, RayStart start = RayStart::Solid);

// Axes a caller keeps between contact queries, one per pair of convex
// pieces (a compound's children are pieces): the axis whose support gap
// last showed the pair apart. At nearby poses the gap along it is nearly
// the pair's distance, and never more (see separation_along), so a pair
// it shows farther apart than the prediction need not be measured. Any
// axis gives a lower bound, so a slot shared by two pairs only weakens it.
class SeparatingAxes {
 public:
  // The slot of the pair of pieces numbered `pieces` under the two shapes
  // queried: a unit axis from the second piece towards the first, zero
  // when none is kept; null when the caller keeps none for it.
  virtual Eigen::Vector3d* slot(std::uint64_t pieces) = 0;

 protected:
  ~SeparatingAxes() = default;
};

// Intersection test of two posed shapes: true when they touch or overlap,
// false when apart, none when this pair of shapes cannot be tested (two
// triangle meshes are tested; nothing is untestable today, the answer is
// kept optional for the callers' rule). With `axes`, convex pieces that
// their kept axis shows clearly apart skip the exact test (the answer is
// the same), and pieces found apart keep the axis that showed it.
std::optional<bool> intersection_test(const Pose& X_W1, const Shape& s1, const Pose& X_W2, const Shape& s2,
                                      SeparatingAxes* axes = nullptr);

// Contact query: the signed distance (negative when penetrating) when the
// shapes are at most `prediction` apart; none when farther apart or when
// the pair cannot be measured (two triangle meshes). With `axes`, convex
// pieces that their kept axis shows farther apart than the prediction are
// not measured (the answer is the same), and pieces measured apart keep
// the axis that showed it.
std::optional<double> contact_distance(const Pose& X_W1, const Shape& s1, const Pose& X_W2, const Shape& s2,
                                       double prediction, SeparatingAxes* axes = nullptr);

// A lower bound of the signed distance between two convex shapes (box,
// ball, cylinder, hull): the gap between their supports along the unit
// axis n_W, pointing from shape 2 towards shape 1. None for a compound or
// a triangle mesh.
std::optional<double> separation_along(const Pose& X_W1, const Shape& s1, const Pose& X_W2, const Shape& s2,
                                       const Eigen::Vector3d& n_W);

}  // namespace zorvane_collide
