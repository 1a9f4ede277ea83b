#pragma once
// Friction of surface contacts (metres): the material frame that carries a
// friction anchor with a cloth triangle, the exact normal block of one
// self-contact with the rigid contacts that hold its supports, and Coulomb
// friction as an anchored tangential displacement: the friction state of a
// contact, the stencil that maps a traction onto the particles it moves and
// the record of the corrections applied so far. Nothing here allocates.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "tarvex_cloth_core/cloth_error.hpp"
#include "tarvex_cloth_core/contact.hpp"
#include "tarvex_cloth_core/types.hpp"

namespace tarvex_cloth_core {

namespace mesh {
class ClothMesh;
}

// Row-major 3 × 3.
using Mat3 = std::array<double, 9>;

namespace collision::friction_frame {

// A right-handed orthonormal basis of one mesh triangle (t1 along its
// first edge, n its normal) with the triangle's vertices in order.
struct MaterialFrame {
  Vec3 t1{};
  Vec3 t2{};
  Vec3 n{};
  std::array<std::uint32_t, 3> triangle{};
  friend bool operator==(const MaterialFrame&, const MaterialFrame&) = default;

  // None for a degenerate or non-finite triangle, or indices outside the
  // positions.
  static std::optional<MaterialFrame> basis(const std::array<std::uint32_t, 3>& triangle,
                                            std::span<const Vec3> positions);
  // The frame over side B's three supports (side A's when B has none) of a
  // cloth–cloth contact with static friction; none otherwise.
  static std::optional<MaterialFrame> from_contact(const contact::SurfaceContact& contact,
                                                   std::span<const Vec3> positions);
  // v re-expressed in the triangle's current orientation (its coordinates in
  // the stored basis applied to the new one); stores the new basis. None
  // (frame unchanged) when the triangle is degenerate.
  std::optional<Vec3> transport(const Vec3& v, std::span<const Vec3> positions);

  struct Gradient {
    std::uint32_t particle = 0;
    Mat3 block{};  // row d: derivative by coordinate d of the corner
  };
  // The derivative, by each corner's coordinates, of the world vector that
  // keeps v's coordinates in the current frame; none when degenerate.
  std::optional<std::array<Gradient, 3>> coordinate_gradients(const Vec3& v, std::span<const Vec3> positions) const;
};

}  // namespace collision::friction_frame

namespace collision::normal_block {

// A partner of one support slot: a rigid contact holding that support
// particle alone, with its accumulated multiplier.
struct Partner {
  const contact::SurfaceContact* contact = nullptr;
  double lambda = 0.0;
};

double gap(const contact::SurfaceContact& contact, std::span<const Vec3> positions);

// The exact solution of the linearised complementarity problem of one
// surface contact and up to four partners: new multipliers (the contact's
// first, then one per slot; empty slots give 0), the supports moved. All or
// nothing.
std::expected<std::array<double, 5>, ClothError> project(const contact::SurfaceContact& contact,
                                                         std::span<Vec3> positions,
                                                         std::span<const double> inverse_masses, double lambda,
                                                         const std::array<std::optional<Partner>, 4>& partners);

}  // namespace collision::normal_block

namespace collision::friction_stencil {

inline constexpr std::uint32_t kCapacity = 7;

// The corrections currently applied, one force per particle; a particle is
// displaced by its inverse mass times its force.
struct Applied {
  std::array<Vec3, kCapacity> forces{};
  std::uint32_t count = 0;
  std::array<std::uint32_t, kCapacity> particles{};
  friend bool operator==(const Applied&, const Applied&) = default;

  // Moves every particle of either record by v·(new − old) and keeps the
  // new record; NonFiniteState (nothing moved) on a non-finite position.
  std::expected<void, ClothError> replace(const Applied& next, std::span<Vec3> positions,
                                          std::span<const double> inverse_masses);
  // x·this + (1 − x)·other, merged by particle.
  std::expected<Applied, ClothError> interpolate(const Applied* other, double x) const;
};

struct Stencil {
  std::array<Mat3, kCapacity> matrices{};
  std::uint32_t count = 0;
  std::array<std::uint32_t, kCapacity> particles{};

  // The contact's supports with weight × I and, with a frame, the frame
  // triangle's corners with the negated coordinate gradients.
  static std::expected<Stencil, ClothError> make(const contact::SurfaceContact& contact,
                                                 const friction_frame::MaterialFrame* frame,
                                                 std::span<const Vec3> positions);
  // Merges by particle; "friction stencil capacity" for an eighth particle.
  std::expected<void, ClothError> add(std::uint32_t particle, const Mat3& matrix);
  Applied forces(const Vec3& w) const;
  struct Metric {
    Mat3 k{};
    Vec3 r{};
  };
  Metric metric(std::span<const double> inverse_masses, const Applied& applied) const;
  // q(v) = Σ_k v_{p_k} |A_k v|².
  double quadratic(const Vec3& v, std::span<const double> inverse_masses) const;
};

struct Traction {
  Vec3 w{};
  bool sliding = false;
};

// The tangential traction of one contact in the stencil's metric: stick
// inside the static cone, otherwise slide on the kinetic cone.
std::expected<Traction, ClothError> traction(const Mat3& k, const Stencil& stencil,
                                             std::span<const double> inverse_masses, const Vec3& target,
                                             const Vec3& normal, double static_limit, double kinetic_limit);

}  // namespace collision::friction_stencil

namespace collision::friction {

// The friction memory of one surface contact across iterations and steps.
struct FrictionState {
  contact::SurfaceContact contact;  // as when friction took hold
  std::optional<friction_frame::MaterialFrame> frame;
  Vec3 reference{};  // the anchor: relative position of the witnesses
  Vec3 traction{};
  friction_stencil::Applied applied;
  bool sliding = false;

  // A fresh state anchored at the contact's relative position.
  static FrictionState start(const contact::SurfaceContact& contact, std::span<const Vec3> positions);

  bool compatible(const contact::SurfaceContact& next, std::span<const Vec3> positions) const;
  std::expected<void, ClothError> ensure_material_frame(const mesh::ClothMesh& mesh, std::span<const Vec3> positions);
  std::expected<void, ClothError> restore_reference(std::span<const Vec3> committed, std::span<const Vec3> start);
  std::expected<void, ClothError> limit_load(std::span<Vec3> positions, std::span<const double> inverse_masses,
                                             double load);
  std::expected<void, ClothError> project(std::span<Vec3> positions, std::span<const double> inverse_masses,
                                          const Vec3& normal, double load);
  std::expected<void, ClothError> finish(const contact::SurfaceContact& current, std::span<const Vec3> positions,
                                         const mesh::ClothMesh& mesh);

 private:
  std::expected<void, ClothError> transport_reference(std::span<const Vec3> positions);
};

}  // namespace collision::friction
}  // namespace tarvex_cloth_core
