#pragma once
// The per-cloth solver state the cloth world keeps between substeps: the
// working lists of a substep (cleared and refilled, never shrunk, so a
// steady substep allocates nothing), the tethers, the self-collision state
// and the implicit step's Newton system; and the one substep entry,
// step_with_surface_targets, with the stages it is built from. Metres,
// seconds, kilograms.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "tarvex_cloth_core/cloth.hpp"
#include "tarvex_cloth_core/contact.hpp"
#include "tarvex_cloth_core/records.hpp"
#include "tarvex_cloth_core/self_collision.hpp"
#include "tarvex_cloth_core/sparse.hpp"
#include "tarvex_cloth_core/tether.hpp"
#include "tarvex_cloth_core/types.hpp"

namespace tarvex_cloth_core::contact {
class ContactSource;
}

namespace tarvex_cloth_core::solver {

// What a surface-contact projection pass does: the full pass with partners
// and friction, or only the push-out of penetrating contacts after a
// shortened motion.
enum class SurfacePass : std::uint8_t { Full = 0, PenetrationOnly = 1 };

struct Solver {
  // Every list empty, no settings copy, an empty Newton system.
  static Solver make() { return Solver{}; }

  // One substep of dt seconds of one cloth: implicit cloths go to the
  // implicit step, the others are stepped by position projection here. The
  // cloth changes only when the report is returned.
  std::expected<diagnostics::StepReport, ClothError> step_with_surface_targets(
      cloth::Cloth& cloth, const Vec3& gravity, const StepSettings& settings, std::span<const Target> targets,
      std::span<const constraints::target::SurfaceTarget> surface_targets, double dt,
      contact::ContactSource& source);

  // Contact gathering: rigid, surface and self contacts of `positions`
  // for the motion from `start` (start_positions when absent), sorted by
  // key, validated and held to the budgets.
  std::expected<void, ClothError> query(contact::ContactSource& source, std::optional<std::span<const Vec3>> start,
                                        QueryPhase phase, std::uint64_t max_contacts, double radius);
  // Pushes particles out of the rigid contacts with multipliers kept by key
  // over the substep.
  std::expected<void, ClothError> project_contacts(std::uint64_t max_contacts, bool skip_separated, double radius);

  // Certified motion: remember the positions, certify the straight motion
  // from them, shrink it until certified.
  void capture_motion();
  std::expected<double, ClothError> motion_fraction(contact::ContactSource& source, QueryPhase phase);
  std::expected<double, ClothError> accept_motion(contact::ContactSource& source, QueryPhase phase);
  std::expected<void, ClothError> solve_prediction_contacts(contact::ContactSource& source, std::uint64_t rounds,
                                                            std::uint64_t max_contacts, const mesh::ClothMesh& mesh,
                                                            double radius, double dt);

  // Surface contacts: merge with the kept states and project; the
  // friction-free push-out of the start; the multipliers and friction of a
  // shortened motion scaled by the same fraction.
  std::expected<void, ClothError> project_surface_contacts(contact::ContactSource& source,
                                                           std::uint64_t max_contacts, const mesh::ClothMesh& mesh,
                                                           SurfacePass pass, double dt);
  std::expected<bool, ClothError> stabilize_surface_contacts(diagnostics::StepReport& report);
  std::expected<void, ClothError> scale_contact_motion(double fraction);

  // A continuous mode: continuous self-collision in the settings copy, or
  // the contact source's continuous-rigid flag.
  bool continuous() const;
  // Bytes held by every list (capacity × element size), the self-collision's
  // and the tethers' included.
  std::uint64_t scratch_bytes() const;

  // Working state of one substep.
  std::vector<Vec3> start_positions;
  std::vector<Vec3> positions;
  std::vector<Vec3> predicted;
  std::vector<Vec3> velocities;
  std::vector<double> inverse_masses;
  std::vector<double> stretch_lambda;
  std::vector<double> stitch_lambda;
  std::vector<double> bend_lambda;
  std::vector<Vec3> target_lambda;
  std::vector<Vec3> surface_target_lambda;
  constraints::tether::Tethers tethers;
  std::vector<contact::Contact> contacts;
  std::vector<ContactState> contact_states;
  std::vector<ContactState> saved_contact_states;
  std::vector<contact::SurfaceContact> surface_contacts;
  std::vector<contact::SurfaceContactState> surface_states;
  std::vector<contact::SurfaceContactState> previous_surface_states;
  std::vector<contact::SurfaceContactState> saved_surface_states;
  std::vector<std::size_t> projected_states;
  std::vector<std::size_t> particle_partner;
  std::vector<double> stabilize_lambdas;
  std::vector<double> strains;
  implicit::sparse::SparseSystem implicit_workspace;
  std::vector<Vec3> motion_start;
  std::vector<Vec3> prediction_backup;
  std::array<std::vector<double>, 3> saved_scalar_lambdas;  // stretch, stitch, bend
  std::array<std::vector<Vec3>, 2> saved_vector_lambdas;    // targets, surface targets
  std::optional<collision::self_collision::SelfCollision> self_collision;
  std::optional<cloth::ContactSettings> settings;
  std::uint64_t peak_surface_contacts = 0;
  collision::settings::CollisionWork work;
  bool continuous_rigid = false;

  // Scratch of the substep's own checks and sorts.
  std::vector<Target> merged_targets;  // pins, then the caller's, by particle
  std::vector<constraints::target::ResolvedSurfaceTarget> resolved_surface_targets;
  std::vector<std::uint8_t> claimed;  // per particle
  std::vector<double> strain_order;
  std::vector<contact::Contact> contact_sort;
  std::vector<contact::SurfaceContact> surface_contact_sort;
  std::vector<Target> target_sort;
};

}  // namespace tarvex_cloth_core::solver
