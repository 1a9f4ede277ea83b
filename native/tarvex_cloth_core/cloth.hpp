#pragma once
// Cloths and the generational arena that owns them. A cloth holds its
// particles' state (metres, seconds, kilograms), its shared rest mesh, its
// material block and its optional contact and implicit-solver settings; a
// real change of either setting forgets the stored surface-contact states.

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "tarvex_cloth_core/cloth_error.hpp"
#include "tarvex_cloth_core/cloth_handle.hpp"
#include "tarvex_cloth_core/contact.hpp"
#include "tarvex_cloth_core/mesh.hpp"
#include "tarvex_cloth_core/surface_state.hpp"
#include "tarvex_cloth_core/types.hpp"

namespace tarvex_cloth_core::cloth {

struct ClothParameters {
  double surface_density = 0.0;  // kg/m²
  double stretch_compliance = 0.0;
  double bend_compliance = 0.0;
  double damping = 0.0;  // 1/s
  double friction = 0.0;
  double contact_radius = 0.0;  // m
  double stitch_compliance = 0.0;  // checked by the substep, not here
  friend bool operator==(const ClothParameters&, const ClothParameters&) = default;
};

struct ContactSettings {
  double thickness = 0.0;
  double activation_margin = 0.0;
  double static_friction = 0.0;
  double kinetic_friction = 0.0;
  std::uint64_t max_candidate_pairs = 0;
  std::uint64_t max_retained_contacts = 0;
  std::uint64_t max_ccd_checks = 0;
  bool self_collision = false;
  bool continuous_self_collision = false;
  bool surface_contacts = false;
  bool continuous_rigid_collision = false;
  friend bool operator==(const ContactSettings&, const ContactSettings&) = default;
};

enum class ImplicitStart : std::uint8_t { Current = 0, Predicted = 1 };

struct ImplicitParams {
  double youngs_modulus = 0.0;  // Pa
  double poisson_ratio = 0.0;
  double thickness = 0.0;  // m
  double axis_stiffness = 0.0;
  double cross_stiffness = 0.0;
  double stitch_stiffness = 0.0;
  std::uint64_t newton_iterations = 0;
  std::uint64_t line_search_steps = 0;
  double tolerance = 0.0;  // m/s
  std::uint64_t convergence_window = 0;
  double barrier_stiffness = 0.0;
  double friction_smoothing = 0.0;  // m/s
  bool parallel = false;
  bool approximate_cap = false;
  ImplicitStart start = ImplicitStart::Current;
  friend bool operator==(const ImplicitParams&, const ImplicitParams&) = default;
};

class Cloth {
 public:
  // Value semantics; copies share the immutable mesh.
  Cloth(const Cloth&) = default;
  Cloth(Cloth&&) noexcept = default;
  Cloth& operator=(const Cloth&) = default;
  Cloth& operator=(Cloth&&) noexcept = default;

  // Checks the parameters in order; one particle per mesh vertex, at the
  // rest positions, at rest.
  static std::expected<Cloth, ClothError> make(mesh::ClothMesh mesh, const ClothParameters& parameters);

  std::expected<void, ClothError> set_contact_settings(const std::optional<ContactSettings>& settings);
  std::expected<void, ClothError> set_implicit_solver(const std::optional<ImplicitParams>& params);

  const std::optional<ContactSettings>& contact_settings() const { return m_contact_settings; }
  const std::optional<ImplicitParams>& implicit() const { return m_implicit; }
  const std::shared_ptr<const mesh::ClothMesh>& mesh() const { return m_mesh; }
  const ClothParameters& parameters() const { return m_parameters; }
  const std::vector<double>& masses() const { return m_masses; }
  const std::vector<double>& inverse_masses() const { return m_inverse_masses; }

  // Written by the substep on commit; the owner may overwrite them between
  // substeps (same length).
  std::vector<Vec3> positions;
  std::vector<Vec3> previous_positions;
  std::vector<Vec3> velocities;
  std::vector<Vec3> forces;
  std::vector<contact::SurfaceContactState> surface_states;
  // Pinned particles: hard targets of the substep.
  std::map<std::uint32_t, Vec3> pins;

 private:
  Cloth() = default;

  std::optional<ContactSettings> m_contact_settings;
  std::optional<ImplicitParams> m_implicit;
  std::shared_ptr<const mesh::ClothMesh> m_mesh;
  ClothParameters m_parameters;
  std::vector<double> m_masses;
  std::vector<double> m_inverse_masses;
};

// A generational arena of cloths. Copying it copies every slot and shares
// the generation counter and the identity, so a handle issued by the arena
// or any copy is never issued twice.
class ClothSet {
 public:
  ClothSet(const ClothSet&) = default;
  ClothSet(ClothSet&&) noexcept = default;
  ClothSet& operator=(const ClothSet&) = default;
  ClothSet& operator=(ClothSet&&) noexcept = default;

  // Takes the next process-wide identity (from 1).
  static ClothSet make();

  ClothHandle insert(Cloth cloth);
  std::expected<const Cloth*, ClothError> get(const ClothHandle& handle) const;
  std::expected<Cloth*, ClothError> get_mut(const ClothHandle& handle);
  // The live cloths' handles in slot order.
  std::vector<ClothHandle> handles() const;
  // The same into `out` (cleared first), reusing its storage.
  void handles_into(std::vector<ClothHandle>& out) const;
  std::uint64_t identity() const { return m_identity; }

 private:
  friend struct ClothSetTestAccess;
  ClothSet() = default;

  struct Slot {
    std::optional<Cloth> cloth;
    std::uint32_t generation = 0;
  };
  std::vector<Slot> m_slots;
  std::shared_ptr<std::atomic<std::uint32_t>> m_generations;
  std::uint64_t m_identity = 0;
};

namespace detail {
// The process-wide identity counter of cloth arenas (tests reach its end).
std::atomic<std::uint64_t>& cloth_set_identities();
}  // namespace detail

}  // namespace tarvex_cloth_core::cloth
