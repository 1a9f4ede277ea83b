#pragma once
// The incremental potential of one implicit substep of one cloth, built
// anew every step: inertia about each particle's inertial target, soft
// target springs, stitch springs, the membrane and fibre energy of every
// triangle, the bending energy of every hinge, a logarithmic barrier per
// surface contact and a smoothed friction potential per lagged friction
// record. Pinned and hard-targeted particles are fixed: they count in the
// energy but have no unknowns, gradient entries or blocks. Metres, seconds,
// kilograms, radians.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tarvex_cloth_core/cloth.hpp"
#include "tarvex_cloth_core/cloth_error.hpp"
#include "tarvex_cloth_core/contact.hpp"
#include "tarvex_cloth_core/implicit/primitive.hpp"
#include "tarvex_cloth_core/records.hpp"
#include "tarvex_cloth_core/sparse.hpp"
#include "tarvex_cloth_core/types.hpp"

namespace tarvex_cloth_core::implicit {

namespace workers {
class Workers;
}

struct Triangle {
  bool has_axis = false;
  std::array<double, 2> axis{};  // unit, in the rest frame
  std::array<std::uint64_t, 3> vertices{};
  std::array<std::array<double, 2>, 3> gradients{};  // shape gradients of a, b, c
  double volume = 0.0;                               // rest area × thickness
  double stiffness = 1.0;
};

struct Hinge {
  std::array<std::uint64_t, 4> vertices{};
  double rest_angle = 0.0;
  double stiffness = 0.0;
};

struct Spring {
  std::uint64_t particle = 0;
  Vec3 target{};
  double stiffness = 0.0;
};

struct StitchSpring {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  double rest_length = 0.0;
  double stiffness = 0.0;
};

// Per particle: free (exactly 0 or 1) and the index of its first unknown.
struct FreeParticle {
  double free = 0.0;
  std::uint64_t offset = 0;
};

// A friction record fixed for one step: the contact as found at the
// committed positions, its anchor and its normal force (> 0).
struct Friction {
  contact::SurfaceContact contact;
  Vec3 anchor{};
  double normal_force = 0.0;
};

// One element's result, filled by a lane.
struct ElementResult {
  bool filled = false;
  std::optional<ClothError> error;
  double energy = 0.0;
  std::array<Vec3, 4> gradient{};
};

struct Assembly {
  std::vector<double> gradient;  // one per unknown
  std::vector<sparse::Block> blocks;
  // Scratch of the parallel evaluators.
  std::vector<std::size_t> triangle_offsets;
  std::vector<std::size_t> hinge_offsets;
  std::vector<ElementResult> triangle_results;
  std::vector<ElementResult> hinge_results;
  std::vector<std::optional<std::expected<primitive::Term, ClothError>>> contact_terms;
  std::vector<std::size_t> friction_offsets;
  std::vector<ElementResult> friction_results;
  double energy = 0.0;
};

class Model {
 public:
  Model(const Model&) = default;
  Model(Model&&) noexcept = default;
  Model& operator=(const Model&) = default;
  Model& operator=(Model&&) noexcept = default;

  // `lanes`, when given with the lane count the parameters ask for, is the
  // cloth's kept lane pool; otherwise the model makes its own.
  static std::expected<Model, ClothError> make(const cloth::Cloth& cloth, const Vec3& gravity,
                                               std::span<const solver::Target> targets,
                                               const cloth::ImplicitParams& parameters, double dt,
                                               std::shared_ptr<workers::Workers> lanes = nullptr);
  // The lane count a parameter block asks for: 4 for parallel evaluation.
  static std::size_t lane_count(const cloth::ImplicitParams& parameters) { return parameters.parallel ? 4 : 1; }

  std::expected<Assembly, ClothError> assemble(std::span<const Vec3> positions,
                                               std::span<const contact::SurfaceContact> contacts,
                                               std::span<const Friction> frictions, bool with_hessian) const;
  std::expected<void, ClothError> assemble_into(std::span<const Vec3> positions,
                                                std::span<const contact::SurfaceContact> contacts,
                                                std::span<const Friction> frictions, bool with_hessian,
                                                Assembly& assembly) const;

  // Gives the assembly room for every element and for up to `contacts`
  // contacts and `frictions` friction records, so that iterations within
  // those counts fill storage it already holds.
  void reserve(Assembly& assembly, std::size_t contacts, std::size_t frictions) const;

  const std::vector<Triangle>& triangles() const { return m_triangles; }
  const std::vector<Hinge>& hinges() const { return m_hinges; }
  const std::vector<Spring>& springs() const { return m_springs; }
  const std::vector<StitchSpring>& stitches() const { return m_stitches; }
  const std::vector<FreeParticle>& free_particles() const { return m_free; }
  const std::vector<Vec3>& inertial_targets() const { return m_inertial; }
  const cloth::ImplicitParams& parameters() const { return m_parameters; }
  const cloth::Cloth& cloth() const { return *m_cloth; }
  const std::shared_ptr<workers::Workers>& workers() const { return m_workers; }
  std::size_t unknowns() const { return m_unknowns; }
  double mu() const { return m_mu; }
  double lambda() const { return m_lambda; }
  double dt() const { return m_dt; }
  double barrier_width() const { return m_barrier_width; }
  double kappa() const { return m_kappa; }
  // The implicit step raises the barrier stiffness between iterations.
  void set_kappa(double kappa) { m_kappa = kappa; }

 private:
  Model() = default;

  std::vector<Triangle> m_triangles;
  std::vector<Hinge> m_hinges;
  std::vector<Spring> m_springs;
  std::vector<StitchSpring> m_stitches;
  std::vector<FreeParticle> m_free;
  std::vector<Vec3> m_inertial;
  cloth::ImplicitParams m_parameters;
  const cloth::Cloth* m_cloth = nullptr;
  std::shared_ptr<workers::Workers> m_workers;
  std::size_t m_unknowns = 0;
  double m_mu = 0.0;
  double m_lambda = 0.0;
  double m_axis_stiffness = 0.0;
  double m_cross_stiffness = 0.0;
  double m_dt = 0.0;
  double m_barrier_width = 0.0;
  double m_kappa = 0.0;
};

// Whether a contact is a cloth's contact with itself between exact
// primitives: no other cloth, features (Vertex, Face) or (Edge, Edge).
bool is_primitive(const contact::SurfaceContact& c);

}  // namespace tarvex_cloth_core::implicit
