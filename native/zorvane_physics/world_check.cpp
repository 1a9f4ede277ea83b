/*
 * Validates a WorldDesc before a backend builds it: gravity first, then each body, each zone and
 * each joint, stopping at the first fault. Every helper returns an empty Check on success or a
 * PhysicsError, and ZV_PHYS_TRY passes that error straight up, so a fault deep inside a compound
 * shape ends the whole walk. Subjects such as "body 1 shape 0" are built as the walk goes down, so
 * the message names the element at fault.
 */
#include "zorvane_physics/world_check.hpp"

#include <cmath>
#include <string>

#include "zorvane_base/text.hpp"

namespace zorvane_physics {

using zorvane_base::cat;
using zorvane_base::unexpected;
using Check = zorvane_base::Result<void, PhysicsError>;

// Returns from the enclosing function with the error of a failed check.
#define ZV_PHYS_TRY(expr)                  \
  do {                                     \
    if (auto r_ = (expr); !r_) return r_; \
  } while (false)

// Fails on NaN and on either infinity, and keeps the bad value in the error for its message.
Check check_finite(std::string_view subject, std::string_view field, double v) {
  if (std::isfinite(v)) return {};
  return unexpected(physics_error::BadNumber{std::string(subject), std::string(field), v, physics_error::Rule::Finite});
}

Check check_not_negative(std::string_view subject, std::string_view field, double v) {
  // isfinite is needed because +inf >= 0 holds; -0.0 passes, since -0.0 >= 0 is true.
  if (std::isfinite(v) && v >= 0) return {};
  return unexpected(
      physics_error::BadNumber{std::string(subject), std::string(field), v, physics_error::Rule::NotNegative});
}

Check check_vector(std::string_view subject, std::string_view field, const Eigen::Vector3d& v) {
  // Components are checked in x, y, z order and the first bad one is reported: gravity (0, 0, NaN)
  // gives NaN under the field "gravity".
  for (int i = 0; i < 3; ++i) ZV_PHYS_TRY(check_finite(subject, field, v[i]));
  return {};
}

Check check_pose(std::string_view subject, std::string_view field, const zorvane_base::Pose& pose) {
  ZV_PHYS_TRY(check_vector(subject, field, pose.translation));
  // Eigen's coeffs() are ordered x, y, z, w. Only a norm of exactly zero is refused; any other
  // length passes here.
  for (int i = 0; i < 4; ++i) ZV_PHYS_TRY(check_finite(subject, field, pose.rotation.coeffs()[i]));
  if (pose.rotation.squaredNorm() == 0) {
    return unexpected(physics_error::ZeroRotation{std::string(subject), std::string(field)});
  }
  return {};
}

Check check_motor(std::string_view subject, const JointMotor& motor) {
  ZV_PHYS_TRY(check_not_negative(subject, "motor stiffness", motor.stiffness));
  ZV_PHYS_TRY(check_not_negative(subject, "motor damping", motor.damping));
  return check_not_negative(subject, "motor max_force", motor.max_force);
}

namespace {

// Sizes of a shape and of every child of a compound, recursively.
Check check_shape(const std::string& subject, const zorvane_collide::Shape& shape) {
  using Kind = zorvane_collide::Shape::Kind;
  switch (shape.kind()) {
    case Kind::Cuboid:
      // Zero sizes pass, and only negative or non-finite values are refused: half extents (0.1,
      // -0.2, 0.1) report -0.2.
      for (int i = 0; i < 3; ++i) ZV_PHYS_TRY(check_not_negative(subject, "half extents", shape.half_extents()[i]));
      return {};
    case Kind::Ball: return check_not_negative(subject, "radius", shape.radius());
    case Kind::Cylinder:
      ZV_PHYS_TRY(check_not_negative(subject, "half height", shape.half_height()));
      return check_not_negative(subject, "radius", shape.radius());
    case Kind::ConvexPolyhedron:
    case Kind::TriMesh:
      // Vertices only have to be finite; their layout is not examined.
      for (const auto& p : shape.points()) ZV_PHYS_TRY(check_vector(subject, "vertex", p));
      return {};
    case Kind::Compound:
      for (const auto& child : shape.children()) {
        // Children report under the parent's subject, and the recursion goes as deep as the
        // compounds nest.
        ZV_PHYS_TRY(check_pose(subject, "child pose", child.pose));
        ZV_PHYS_TRY(check_shape(subject, *child.shape));
      }
      return {};
  }
  return {};
}

Check check_body(std::size_t index, const BodyDesc& body) {
  const std::string subject = cat("body ", static_cast<unsigned long long>(index));
  const BodyProps& p = body.props;
  // mass is optional and is checked only when it is set.
  if (p.mass) ZV_PHYS_TRY(check_not_negative(subject, "mass", *p.mass));
  if (p.inertia) {
    ZV_PHYS_TRY(check_not_negative(subject, "inertia mass", p.inertia->mass));
    ZV_PHYS_TRY(check_vector(subject, "inertia com", p.inertia->com));
    // All nine entries must be finite, but only the diagonal must be non-negative.
    for (int i = 0; i < 9; ++i) ZV_PHYS_TRY(check_finite(subject, "inertia matrix", p.inertia->matrix.data()[i]));
    for (int i = 0; i < 3; ++i) {
      ZV_PHYS_TRY(check_not_negative(subject, "inertia matrix diagonal", p.inertia->matrix(i, i)));
    }
  }
  ZV_PHYS_TRY(check_not_negative(subject, "friction", p.friction));
  ZV_PHYS_TRY(check_not_negative(subject, "restitution", p.restitution));
  ZV_PHYS_TRY(check_not_negative(subject, "linear_damping", p.linear_damping));
  ZV_PHYS_TRY(check_not_negative(subject, "angular_damping", p.angular_damping));
  ZV_PHYS_TRY(check_pose(subject, "pose", body.pose));
  for (std::size_t s = 0; s < body.shapes.size(); ++s) {
    // A null handle is caught before its pose is checked and before check_shape dereferences it.
    if (!body.shapes[s].shape) return unexpected(physics_error::MissingShape{index, s});
    const std::string shape_subject = cat(subject, " shape ", static_cast<unsigned long long>(s));
    ZV_PHYS_TRY(check_pose(shape_subject, "pose", body.shapes[s].X_BS));
    ZV_PHYS_TRY(check_shape(shape_subject, *body.shapes[s].shape));
  }
  return {};
}

Check check_joint(std::size_t index, const JointDesc& joint, std::size_t bodies) {
  const std::string subject = cat("joint ", static_cast<unsigned long long>(index));
  // Indices are checked before the poses and the motor, so a joint on body 5 in a two-body world
  // reports UnknownBody even if its frames are also bad.
  if (joint.body_a.value() >= bodies) {
    return unexpected(physics_error::UnknownBody{index, "body_a", joint.body_a.value(), bodies});
  }
  if (joint.body_b.value() >= bodies) {
    return unexpected(physics_error::UnknownBody{index, "body_b", joint.body_b.value(), bodies});
  }
  ZV_PHYS_TRY(check_pose(subject, "frame_a", joint.frame_a));
  ZV_PHYS_TRY(check_pose(subject, "frame_b", joint.frame_b));
  ZV_PHYS_TRY(check_motor(subject, joint.motor));
  // Fixed joints skip the axis and the limits entirely.
  if (joint.kind == JointKind::Fixed) return {};
  ZV_PHYS_TRY(check_vector(subject, "axis", joint.axis));
  if (joint.axis.squaredNorm() == 0) return unexpected(physics_error::ZeroAxis{index});
  if (joint.limits) {
    // Infinite ends are an open side; only NaN has no meaning.
    const auto [lo, hi] = *joint.limits;
    // check_finite always fails on NaN, so these lines return its Finite error; infinite ends go
    // on as open sides.
    if (std::isnan(lo)) return check_finite(subject, "lower limit", lo);
    if (std::isnan(hi)) return check_finite(subject, "upper limit", hi);
    // Only Prismatic compares the ends: (0.5, -0.5) is refused on a slider but passes on a
    // Revolute joint.
    if (joint.kind == JointKind::Prismatic && lo > hi) {
      return unexpected(physics_error::InvertedLimits{index, lo, hi});
    }
  }
  return {};
}

}  // namespace

Check check_world(const WorldDesc& world) {
  // Gravity is checked first, so its fault is reported ahead of any body, zone or joint fault.
  ZV_PHYS_TRY(check_vector("world", "gravity", world.gravity));
  for (std::size_t i = 0; i < world.bodies.size(); ++i) ZV_PHYS_TRY(check_body(i, world.bodies[i]));
  for (std::size_t i = 0; i < world.zones.size(); ++i) {
    const std::string subject = cat("zone ", static_cast<unsigned long long>(i));
    const SurfaceVelocityZone& z = world.zones[i];
    ZV_PHYS_TRY(check_pose(subject, "pose", z.pose));
    for (int k = 0; k < 3; ++k) ZV_PHYS_TRY(check_not_negative(subject, "half extents", z.half_extents[k]));
    ZV_PHYS_TRY(check_vector(subject, "velocity", z.velocity));
  }
  for (std::size_t i = 0; i < world.joints.size(); ++i) {
    ZV_PHYS_TRY(check_joint(i, world.joints[i], world.bodies.size()));
  }
  return {};
}

#undef ZV_PHYS_TRY

}  // namespace zorvane_physics
