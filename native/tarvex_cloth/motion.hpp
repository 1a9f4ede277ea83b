#pragma once
// Where a rigid collider is at every instant of a substep, and how far a
// cloth primitive (up to three particles moving in straight lines) can go
// against it while staying a clearance away. A fixed collider holds one
// pose; a kinematic body turns about its centre of mass at a constant rate
// while that centre moves in a straight line, and the model is checked
// against the body's poses and velocities before it is used. Metres,
// radians, seconds; ε is 2⁻⁵².

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

#include "tarvex_cloth/convex.hpp"
#include "tarvex_cloth/diagnostics.hpp"
#include "tarvex_cloth/rigid.hpp"
#include "tarvex_cloth/scene.hpp"
#include "tarvex_cloth_core/records.hpp"

namespace tarvex_cloth::tarvex_collision::motion {

// The rotation vector of a·b⁻¹ on the shortest arc, zero when the vector
// part is below 1e-8; rotation_error is its length (0 to π).
Vec3 rotation_vector(const rigid::Quat& a, const rigid::Quat& b);
double rotation_error(const rigid::Quat& a, const rigid::Quat& b);

struct RigidMotion {
  rigid::Pose start;
  rigid::Pose end;
  rigid::Quat body_rotation{0.0, 0.0, 0.0, 1.0};
  rigid::Pose shape_in_body;
  Vec3 local_center{};
  Vec3 center_start{};
  Vec3 center_travel{};
  Vec3 rotation{};
  double angle_bound = 0.0;
  double radius = 0.0;
  rigid::Aabb local_bounds;
  bool moving = false;

  // The collider's motion over the substep; the flag byte is the query
  // phase the solver handed on (1 and 3 move, 0 holds at the snapshot pose
  // after the checks, 2 holds at the current pose).
  static std::expected<RigidMotion, diagnostics::IntegrationError> make(const scene::RigidSubstep& substep,
                                                                        rigid::ColliderHandle collider,
                                                                        std::uint8_t flag);
  RigidMotion part(const rigid::Pose& part_pose, const rigid::Shape& part_shape) const;
  rigid::Pose at(double s) const;
  double speed_bound(const std::array<Vec3, 3>& a, const std::array<Vec3, 3>& b) const;
  rigid::Aabb swept_bounds() const;
};

struct PrimitiveSweep {
  std::array<Vec3, 3> start_points{};
  std::array<Vec3, 3> end_points{};
  double clearance = 0.0;
  const convex::ConvexFeatures* features = nullptr;
  const RigidMotion* motion = nullptr;

  std::array<Vec3, 3> positions(double s) const;
  // A unit separating direction in world axes and the separation.
  std::expected<std::pair<Vec3, double>, tarvex_cloth_core::ClothError> closest(const std::array<Vec3, 3>& points,
                                                                                const rigid::Pose& pose) const;
  // Nothing when the primitive stays clear for the whole substep, else a
  // safe fraction in (0, 1].
  std::expected<std::optional<double>, tarvex_cloth_core::ClothError> advance(
      tarvex_cloth_core::collision::settings::CollisionWork& work,
      const tarvex_cloth_core::collision::settings::CollisionBudgets& budgets) const;
};

}  // namespace tarvex_cloth::tarvex_collision::motion
