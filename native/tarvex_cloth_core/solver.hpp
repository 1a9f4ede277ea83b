#pragma once
// The per-cloth solver state the cloth world keeps between substeps: the
// working lists of a substep (cleared and refilled, never shrunk, so a
// steady substep allocates nothing) and the implicit step's Newton system.
// The tether constraints and the self-collision state join it with the
// substeps that use them.

#include <array>
#include <optional>
#include <vector>

#include "tarvex_cloth_core/cloth.hpp"
#include "tarvex_cloth_core/contact.hpp"
#include "tarvex_cloth_core/records.hpp"
#include "tarvex_cloth_core/sparse.hpp"
#include "tarvex_cloth_core/types.hpp"

namespace tarvex_cloth_core::solver {

struct Solver {
  // Every list empty, no settings copy, an empty Newton system.
  static Solver make() { return Solver{}; }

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
  std::optional<cloth::ContactSettings> settings;
  std::uint64_t peak_surface_contacts = 0;
  collision::settings::CollisionWork work;
  bool continuous_rigid = false;
};

}  // namespace tarvex_cloth_core::solver
