/*
 * Turns one model geometry (box, cylinder, sphere or mesh) into a collision part, a shape plus its
 * pose, and checks the sizes first so that bad input comes back as an UnsupportedGeometry error
 * instead of a shape. Meshes go to the mesh loader, and its error is passed on unchanged.
 * shape_to_collision_shape builds on geometry_to_collision_shape by placing the result at the
 * model shape's origin.
 */
#include "zorvane_collide/convert.hpp"

#include <cmath>

#include "zorvane_base/text.hpp"
#include "zorvane_collide/mesh/collision_mesh.hpp"

namespace zorvane_collide::convert {
namespace {

using zorvane_base::cat;

// +90° about x: the library's y-axis cylinder stands along the geometry's z.
Pose cylinder_turn() {
  return Pose::from_xyz_quat({0, 0, 0}, {0.7071067811865475, 0, 0, 0.7071067811865476});
}

// Zero is accepted. NaN fails both tests, and ±inf fails the finiteness test.
bool usable_length(double v) { return std::isfinite(v) && v >= 0; }

}  // namespace

zorvane_base::Result<Part, CollideError> geometry_to_collision_shape(const zorvane_model::Geometry& geometry) {
  using namespace zorvane_model;
  if (const auto* box = std::get_if<Box>(&geometry)) {
    const Eigen::Vector3d& s = box->size;
    // A negative or non-finite size would give a box that never collides.
    if (!usable_length(s.x()) || !usable_length(s.y()) || !usable_length(s.z()))
      return std::unexpected(
          CollideError(collide_error::UnsupportedGeometry{cat("box size (", s.x(), ", ", s.y(), ", ", s.z(), ") is not a size")}));
    // The cuboid takes half extents, so a 0.2 × 0.4 × 1.0 box becomes (0.1, 0.2, 0.5).
    return Part{Pose::identity(), Shape::cuboid(Eigen::Vector3d(s.x() * 0.5, s.y() * 0.5, s.z() * 0.5))};
  }
  if (const auto* cyl = std::get_if<Cylinder>(&geometry)) {
    // signbit rejects -0.0 as well as negative values, so a zero cylinder must be +0.
    if (std::signbit(cyl->radius) || std::signbit(cyl->length) || !std::isfinite(cyl->radius) ||
        !std::isfinite(cyl->length))
      return std::unexpected(CollideError(collide_error::UnsupportedGeometry{
          cat("cylinder radius ", cyl->radius, " and length ", cyl->length, " must be finite and not negative")}));
    // Half the length is the half-height, so length 0.6 with radius 0.05 gives (0.3, 0.05).
    return Part{cylinder_turn(), Shape::cylinder(cyl->length * 0.5, cyl->radius)};
  }
  if (const auto* sphere = std::get_if<Sphere>(&geometry)) {
    if (!usable_length(sphere->radius))
      return std::unexpected(
          CollideError(collide_error::UnsupportedGeometry{cat("sphere radius ", sphere->radius, " is not a length")}));
    return Part{Pose::identity(), Shape::ball(sphere->radius)};
  }
  // This is reached only when none of the three cases above matched, and std::get throws
  // std::bad_variant_access if the geometry is not a Mesh.
  const auto& m = std::get<Mesh>(geometry);
  auto compound = mesh::load_mesh_compound_shared(m.path, m.scale);
  if (!compound) return std::unexpected(compound.error());
  return Part{Pose::identity(), std::move(*compound)};
}

zorvane_base::Result<Part, CollideError> shape_to_collision_shape(const zorvane_model::Shape& shape) {
  auto part = geometry_to_collision_shape(shape.geometry);
  if (!part) return part;
  // Origin first: the part's own pose, such as the cylinder turn, is applied in the geometry
  // frame, then the result is mapped into the link frame.
  part->pose = shape.origin * part->pose;
  return part;
}

}  // namespace zorvane_collide::convert
