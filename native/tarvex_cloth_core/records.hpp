#pragma once
// The plain records a cloth substep takes and returns: its settings, the
// particle and surface targets, the rigid contact state, the query phase,
// the collision work counters and the step report. Metres, seconds.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "tarvex_cloth_core/cloth_error.hpp"
#include "tarvex_cloth_core/contact.hpp"
#include "tarvex_cloth_core/types.hpp"

namespace tarvex_cloth_core {

namespace collision::settings {
// The work counters of one query, compared with the matching budgets.
struct CollisionWork {
  std::uint64_t candidate_pairs = 0;
  std::uint64_t retained_contacts = 0;  // largest retained list seen
  std::uint64_t ccd_checks = 0;
  std::uint64_t limited_sweeps = 0;  // motion fractions below 1
  friend bool operator==(const CollisionWork&, const CollisionWork&) = default;
};
// One limit per budget kind, in CollisionBudgetKind order.
struct CollisionBudgets {
  std::uint64_t candidate_pairs = 0;
  std::uint64_t retained_contacts = 0;
  std::uint64_t ccd_checks = 0;
};
}  // namespace collision::settings

namespace solver {
struct StepSettings {
  std::uint64_t iterations = 0;    // 1..=1024
  double substep = 0.0;            // longest substep accepted, s
  std::uint64_t max_contacts = 0;  // > 0
  // Whether an implicit step sweeps the straight line from the committed
  // positions to its end state for self-contact and is refused where that
  // line is not free. Its iterations reach the end by a path certified
  // piece by piece, but a track blends two samples along the straight
  // line, which a patch turning far within the step can cut through.
  bool sweep_line = true;
};

// A particle target; compliance 0 (either sign) makes it hard.
struct Target {
  Vec3 position{};
  double compliance = 0.0;
  std::uint32_t particle = 0;
  bool hard() const { return compliance == 0.0; }
};

struct ContactState {
  contact::Contact contact;
  double lambda = 0.0;  // accumulated normal multiplier, never negative
};

// The phase of a contact query.
enum class QueryPhase : std::uint8_t { Start = 0, Prediction = 1, Iteration = 2, Final = 3 };
}  // namespace solver

namespace constraints::target {
struct SurfaceTarget {
  std::array<double, 3> weights{};  // barycentric, in the triangle's vertex order
  std::uint32_t triangle = 0;
  Vec3 position{};
  double compliance = 0.0;
};

struct ResolvedSurfaceTarget {
  std::array<double, 3> weights{};
  std::uint32_t triangle = 0;
  Vec3 position{};
  double compliance = 0.0;
  std::array<std::uint32_t, 3> particles{};

  // Σ weight × x of the three corners.
  Vec3 point(std::span<const Vec3> positions) const;
  // One compliant projection of the point towards the target position over
  // a substep of dt; lambda is the accumulated vector multiplier. All or
  // nothing on error.
  std::expected<void, ClothError> project(std::span<Vec3> positions, std::span<const double> inverse_masses,
                                          Vec3& lambda, double dt) const;
};
}  // namespace constraints::target

namespace diagnostics {
struct ImplicitSummary {
  double energy = 0.0;
  double residual_rms = 0.0;
  double residual_max = 0.0;
  bool capped = false;
  bool converged = false;
};

struct StepReport {
  collision::settings::CollisionWork work;
  double max_stretch = 0.0;
  double stretch_p95 = 0.0;
  double max_bend_error = 0.0;
  double max_target_error = 0.0;
  double max_penetration = 0.0;
  std::uint64_t contact_count = 0;
  std::uint64_t start_corrections = 0;
  std::uint64_t collapsed_triangles = 0;
  std::uint64_t iterations = 0;
  std::uint64_t scratch_bytes = 0;
  std::optional<ImplicitSummary> implicit;
};
}  // namespace diagnostics

}  // namespace tarvex_cloth_core
