/*
 * Each error kind is a struct holding only the data its text needs, and ClothError gathers them
 * all through zorvane_base::ErrorSet; shorthand builders cover the text-only kinds raised most
 * often. The template-argument order of ClothError is the order of its alternatives, which
 * message() and debug() visit. Every kind struct defaults ==, which compares its fields in
 * declaration order, so two values of a unit kind always compare equal.
 */
#pragma once
// The cloth solver's one error set, ClothError: nineteen kinds, each a small
// struct. message() is the display text, debug() the derived debug form
// (tuple kinds `Kind(value)`, record kinds `Kind { field: value }`, unit
// kinds the bare name). The arena and lane invariants are not values: they
// throw zorvane_base::InternalError.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "zorvane_base/error_set.hpp"

namespace tarvex_cloth_core {

namespace collision::settings {
// The three work budgets of surface collision, in this order.
enum class CollisionBudgetKind : std::uint8_t { CandidatePairs = 0, RetainedContacts = 1, CcdChecks = 2 };
// The bare name: "CandidatePairs", "RetainedContacts", "CcdChecks".
std::string_view name(CollisionBudgetKind kind);
}  // namespace collision::settings

namespace error {

namespace cloth_error {
// Text kinds own their string, so an error outlives the buffer it was built from.
struct InvalidMesh { std::string text; friend bool operator==(const InvalidMesh&, const InvalidMesh&) = default; };
struct InvalidParameter {
  std::string text;
  friend bool operator==(const InvalidParameter&, const InvalidParameter&) = default;
};
// A unit kind: the rejected handle's fields are not recorded, so message() gives a fixed sentence.
struct InvalidHandle { friend bool operator==(const InvalidHandle&, const InvalidHandle&) = default; };
// Rendered as InvalidParticle(n); SurfaceContact::validate raises it for a nonzero-weight support
// particle at or past the cloth's particle count.
struct InvalidParticle {
  std::uint32_t particle = 0;
  friend bool operator==(const InvalidParticle&, const InvalidParticle&) = default;
};
struct ConflictingTarget {
  std::uint32_t particle = 0;
  friend bool operator==(const ConflictingTarget&, const ConflictingTarget&) = default;
};
struct ConflictingSurfaceTarget {
  std::uint32_t triangle = 0;
  friend bool operator==(const ConflictingSurfaceTarget&, const ConflictingSurfaceTarget&) = default;
};
// limit is the exceeded budget value, echoed in parentheses by message().
struct SurfaceQueryBudgetExceeded {
  std::uint64_t limit = 0;
  friend bool operator==(const SurfaceQueryBudgetExceeded&, const SurfaceQueryBudgetExceeded&) = default;
};
struct DegenerateConstraint {
  friend bool operator==(const DegenerateConstraint&, const DegenerateConstraint&) = default;
};
struct NonFiniteState { friend bool operator==(const NonFiniteState&, const NonFiniteState&) = default; };
struct ImplicitWorkerSpawnFailed {
  std::string text;
  friend bool operator==(const ImplicitWorkerSpawnFailed&, const ImplicitWorkerSpawnFailed&) = default;
};
// phase is free text placed after "during" in the message; iterations is the count reached when
// the solver failed.
struct ImplicitSolverFailed {
  std::string phase;
  std::uint64_t iterations = 0;
  friend bool operator==(const ImplicitSolverFailed&, const ImplicitSolverFailed&) = default;
};
struct ContactBudgetExceeded {
  std::uint64_t limit = 0;
  friend bool operator==(const ContactBudgetExceeded&, const ContactBudgetExceeded&) = default;
};
struct InvalidSurfaceContact {
  std::string text;
  friend bool operator==(const InvalidSurfaceContact&, const InvalidSurfaceContact&) = default;
};
struct InfeasibleSurfaceContact {
  friend bool operator==(const InfeasibleSurfaceContact&, const InfeasibleSurfaceContact&) = default;
};
struct UnresolvedSurfaceContact {
  friend bool operator==(const UnresolvedSurfaceContact&, const UnresolvedSurfaceContact&) = default;
};
struct UnresolvedContinuousCollision {
  std::string text;
  friend bool operator==(const UnresolvedContinuousCollision&, const UnresolvedContinuousCollision&) = default;
};
// The two triangle indices, printed as a bracketed pair in both texts.
struct InitialSelfIntersection {
  std::array<std::uint32_t, 2> triangles{};
  friend bool operator==(const InitialSelfIntersection&, const InitialSelfIntersection&) = default;
};
// Defaults to the first budget kind, CandidatePairs.
struct CollisionBudgetExceeded {
  collision::settings::CollisionBudgetKind kind = collision::settings::CollisionBudgetKind::CandidatePairs;
  std::uint64_t limit = 0;
  friend bool operator==(const CollisionBudgetExceeded&, const CollisionBudgetExceeded&) = default;
};
// Carries outside text verbatim, shown after an external-contact prefix.
struct External { std::string text; friend bool operator==(const External&, const External&) = default; };
}  // namespace cloth_error

// The inherited ErrorSet constructors are what let the shorthands below return a bare kind struct
// as a ClothError.
class ClothError
    : public zorvane_base::ErrorSet<
          cloth_error::InvalidMesh, cloth_error::InvalidParameter, cloth_error::InvalidHandle,
          cloth_error::InvalidParticle, cloth_error::ConflictingTarget, cloth_error::ConflictingSurfaceTarget,
          cloth_error::SurfaceQueryBudgetExceeded, cloth_error::DegenerateConstraint, cloth_error::NonFiniteState,
          cloth_error::ImplicitWorkerSpawnFailed, cloth_error::ImplicitSolverFailed,
          cloth_error::ContactBudgetExceeded, cloth_error::InvalidSurfaceContact,
          cloth_error::InfeasibleSurfaceContact, cloth_error::UnresolvedSurfaceContact,
          cloth_error::UnresolvedContinuousCollision, cloth_error::InitialSelfIntersection,
          cloth_error::CollisionBudgetExceeded, cloth_error::External> {
 public:
  using ErrorSet::ErrorSet;
  // The display text: "invalid cloth mesh: duplicate triangle".
  std::string message() const;
  // The debug form: InvalidMesh("duplicate triangle"), InvalidHandle,
  // CollisionBudgetExceeded { kind: CcdChecks, limit: 5 }.
  std::string debug() const;
};

// Shorthands for the kinds built most often.
inline ClothError invalid_mesh(std::string_view text) { return cloth_error::InvalidMesh{std::string(text)}; }
// Each shorthand copies the view into an owned string, so callers may pass temporaries.
inline ClothError invalid_parameter(std::string_view text) {
  return cloth_error::InvalidParameter{std::string(text)};
}
inline ClothError invalid_surface_contact(std::string_view text) {
  return cloth_error::InvalidSurfaceContact{std::string(text)};
}
// Builds UnresolvedContinuousCollision, whose message puts the continuous-collision notice before
// the text.
inline ClothError unresolved_ccd(std::string_view text) {
  return cloth_error::UnresolvedContinuousCollision{std::string(text)};
}

}  // namespace error

using error::ClothError;

}  // namespace tarvex_cloth_core
