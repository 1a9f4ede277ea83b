#pragma once
// Surface contacts: up to four weighted cloth particles held to a point of
// another surface (a rigid collider or another region of the same cloth),
// their key and total order, their validation and the small operations the
// projection and the velocity pass apply to one contact; and the particle
// contacts a contact source reports against rigid bodies. Metres, seconds.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "tarvex_cloth_core/cloth_error.hpp"
#include "tarvex_cloth_core/cloth_handle.hpp"
#include "tarvex_cloth_core/types.hpp"

namespace tarvex_cloth_core::contact {

namespace surface_feature {
struct Vertex {
  std::uint32_t vertex = 0;
  friend auto operator<=>(const Vertex&, const Vertex&) = default;
};
struct Edge {
  std::array<std::uint32_t, 2> vertices{};  // ascending in a valid contact
  friend auto operator<=>(const Edge&, const Edge&) = default;
};
struct Face {
  std::uint32_t triangle = 0;
  friend auto operator<=>(const Face&, const Face&) = default;
};
// A feature of an outside object: for rigid contacts the collider handle
// (slot in the low 32 bits, generation in the high 32 bits).
struct External {
  std::uint64_t object = 0;
  std::uint32_t feature = 0;
  friend auto operator<=>(const External&, const External&) = default;
};
}  // namespace surface_feature

// Kinds in key order: Vertex < Edge < Face < External (the variant's index),
// then by their numbers first to last.
using SurfaceFeature =
    std::variant<surface_feature::Vertex, surface_feature::Edge, surface_feature::Face, surface_feature::External>;

// The debug notation: Vertex(4), Edge([2, 9]), Face(17),
// External { object: 3, feature: 0 }.
std::string debug(const SurfaceFeature& feature);
bool is_external(const SurfaceFeature& feature);

struct SurfaceContactKey {
  std::optional<cloth::ClothHandle> other;  // absent sorts first
  SurfaceFeature feature_a;
  SurfaceFeature feature_b;
  friend bool operator==(const SurfaceContactKey&, const SurfaceContactKey&) = default;
  friend std::strong_ordering operator<=>(const SurfaceContactKey& a, const SurfaceContactKey& b);
  // Whether a sorts strictly before b.
  static bool lt(const SurfaceContactKey& a, const SurfaceContactKey& b) { return (a <=> b) < 0; }
};

struct SurfaceContact {
  std::optional<cloth::ClothHandle> other;
  SurfaceFeature feature_a;
  SurfaceFeature feature_b;
  std::array<std::uint32_t, 4> particles{};
  std::array<double, 4> weights{};  // 0 marks an empty slot
  Vec3 normal{};                    // unit, towards the supports of positive weight
  Vec3 point{};
  Vec3 velocity{};
  double thickness = 0.0;
  double static_friction = 0.0;
  double kinetic_friction = 0.0;

  SurfaceContactKey key() const { return {other, feature_a, feature_b}; }

  // The first violated rule of eight, or nothing.
  std::expected<void, ClothError> validate(std::size_t particle_count) const;
  // normal · (Σ w x - point) - thickness: positive when farther apart than
  // the thickness.
  double gap(std::span<const Vec3> positions) const;
  double inverse_mass(std::span<const double> inverse_masses) const;
  Vec3 relative(std::span<const Vec3> vectors) const;
  void apply(std::span<Vec3> velocities, std::span<const double> inverse_masses, double impulse) const;
  // One-sided projection of a validated contact: moves the supports along
  // the normal and updates lambda (never negative); returns the change of
  // lambda. All or nothing.
  std::expected<double, ClothError> project_validated(std::span<Vec3> positions,
                                                      std::span<const double> inverse_masses, double& lambda) const;
};

// Coulomb friction in velocity form: the tangential velocity relative to
// the surface is reduced by mu × max(normal velocity change, 0), at most to
// zero.
Vec3 friction_velocity(const Vec3& velocity, const Vec3& surface_velocity, const Vec3& normal,
                       double normal_change, double mu);

// A particle contact against a rigid collider, as a contact source reports
// it.
struct Contact {
  std::uint64_t collider = 0;
  std::uint32_t particle = 0;
  std::uint32_t feature = 0;
  Vec3 normal{};
  Vec3 point{};
  Vec3 velocity{};
  double friction = 0.0;
};

// Particle first, then collider, then feature.
struct ContactKey {
  std::uint32_t particle = 0;
  std::uint64_t collider = 0;
  std::uint32_t feature = 0;
  friend auto operator<=>(const ContactKey&, const ContactKey&) = default;
  static ContactKey of(const Contact& c) { return {c.particle, c.collider, c.feature}; }
};

}  // namespace tarvex_cloth_core::contact
