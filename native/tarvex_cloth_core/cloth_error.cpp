/*
 * Turns a ClothError into text in two ways: message() gives the sentence for users and debug() a
 * structured form. Each uses std::visit over the error's variant, with one lambda per kind and the
 * budget-kind names shared by both. Because std::visit needs a branch for every alternative,
 * adding a kind in the header fails to compile until both functions gain a branch for it.
 */
#include "tarvex_cloth_core/cloth_error.hpp"

#include <variant>

#include "zorvane_base/overload.hpp"
#include "zorvane_base/text.hpp"

namespace tarvex_cloth_core {

// A value outside the three enumerators, reachable by casting the underlying byte, falls past the
// switch and is named CandidatePairs.
std::string_view collision::settings::name(CollisionBudgetKind kind) {
  switch (kind) {
    case CollisionBudgetKind::CandidatePairs: return "CandidatePairs";
    case CollisionBudgetKind::RetainedContacts: return "RetainedContacts";
    case CollisionBudgetKind::CcdChecks: return "CcdChecks";
  }
  return "CandidatePairs";
}

namespace error {

using zorvane_base::cat;
using zorvane_base::debug_str;
using zorvane_base::Overload;
using namespace cloth_error;

namespace {
// Formats a triangle pair as, for example, [3, 7].
std::string pair_debug(const std::array<std::uint32_t, 2>& p) {
  return cat("[", static_cast<unsigned long long>(p[0]), ", ", static_cast<unsigned long long>(p[1]), "]");
}
// Both 32- and 64-bit counters pass through this one widening, so they print the same way.
std::string num(std::uint64_t v) { return cat(static_cast<unsigned long long>(v)); }
}  // namespace

std::string ClothError::message() const {
  // std::visit needs a single return type, which is why branches that return only a literal wrap
  // it in std::string.
  return std::visit(
      Overload{
          [](const InvalidMesh& e) { return cat("invalid cloth mesh: ", e.text); },
          [](const InvalidParameter& e) { return cat("invalid parameter: ", e.text); },
          [](const InvalidHandle&) { return std::string("invalid or expired cloth handle"); },
          [](const InvalidParticle& e) { return cat("invalid particle index ", num(e.particle)); },
          [](const ConflictingTarget& e) { return cat("conflicting targets on particle ", num(e.particle)); },
          [](const ConflictingSurfaceTarget& e) {
            return cat("surface target on triangle ", num(e.triangle), " could not be satisfied");
          },
          [](const SurfaceQueryBudgetExceeded& e) { return cat("surface query budget exceeded (", num(e.limit), ")"); },
          [](const DegenerateConstraint&) { return std::string("constraint geometry became degenerate"); },
          [](const NonFiniteState&) { return std::string("non-finite simulation state; substep not committed"); },
          [](const ImplicitWorkerSpawnFailed& e) {
            // Spawn failures carry the worker's text, followed by the same not-committed notice as
            // the other solver-state errors.
            return cat("could not start implicit worker: ", e.text, "; substep not committed");
          },
          [](const ImplicitSolverFailed& e) {
            // Phase "line search" and 12 iterations read: implicit solver failed during line
            // search after 12 iterations; substep not committed.
            return cat("implicit solver failed during ", e.phase, " after ", num(e.iterations),
                       " iterations; substep not committed");
          },
          [](const ContactBudgetExceeded& e) { return cat("contact budget exceeded (", num(e.limit), ")"); },
          [](const InvalidSurfaceContact& e) { return cat("invalid surface contact: ", e.text); },
          [](const InfeasibleSurfaceContact&) {
            return std::string("surface contact conflicts with fixed targets or rigid supports");
          },
          [](const UnresolvedSurfaceContact&) {
            return std::string("surface contact did not converge within the separation tolerance");
          },
          [](const UnresolvedContinuousCollision& e) {
            return cat("continuous collision could not certify the proposed motion: ", e.text);
          },
          [](const InitialSelfIntersection& e) {
            // Triangles {3, 7} give: initial self-intersection between triangles [3, 7].
            return cat("initial self-intersection between triangles ", pair_debug(e.triangles));
          },
          [](const CollisionBudgetExceeded& e) {
            // Kind CcdChecks with limit 5 gives: surface collision CcdChecks budget exceeded (5).
            return cat("surface collision ", collision::settings::name(e.kind), " budget exceeded (", num(e.limit),
                       ")");
          },
          [](const External& e) { return cat("external contact error: ", e.text); },
      },
      m_v);
}

std::string ClothError::debug() const {
  // Text fields go through debug_str, which the header's example shows quoted. Numbers and the
  // triangle pair print bare, and unit kinds print only their name.
  return std::visit(
      Overload{
          [](const InvalidMesh& e) { return cat("InvalidMesh(", debug_str(e.text), ")"); },
          [](const InvalidParameter& e) { return cat("InvalidParameter(", debug_str(e.text), ")"); },
          [](const InvalidHandle&) { return std::string("InvalidHandle"); },
          [](const InvalidParticle& e) { return cat("InvalidParticle(", num(e.particle), ")"); },
          [](const ConflictingTarget& e) { return cat("ConflictingTarget(", num(e.particle), ")"); },
          [](const ConflictingSurfaceTarget& e) {
            // Record kinds use the braces form with field names, for example
            // ConflictingSurfaceTarget { triangle: 4 }.
            return cat("ConflictingSurfaceTarget { triangle: ", num(e.triangle), " }");
          },
          [](const SurfaceQueryBudgetExceeded& e) {
            return cat("SurfaceQueryBudgetExceeded { limit: ", num(e.limit), " }");
          },
          [](const DegenerateConstraint&) { return std::string("DegenerateConstraint"); },
          [](const NonFiniteState&) { return std::string("NonFiniteState"); },
          [](const ImplicitWorkerSpawnFailed& e) { return cat("ImplicitWorkerSpawnFailed(", debug_str(e.text), ")"); },
          [](const ImplicitSolverFailed& e) {
            // The phase is quoted while the iteration count stays numeric: ImplicitSolverFailed {
            // phase: "line search", iterations: 12 }.
            return cat("ImplicitSolverFailed { phase: ", debug_str(e.phase), ", iterations: ", num(e.iterations),
                       " }");
          },
          [](const ContactBudgetExceeded& e) { return cat("ContactBudgetExceeded { limit: ", num(e.limit), " }"); },
          [](const InvalidSurfaceContact& e) { return cat("InvalidSurfaceContact(", debug_str(e.text), ")"); },
          [](const InfeasibleSurfaceContact&) { return std::string("InfeasibleSurfaceContact"); },
          [](const UnresolvedSurfaceContact&) { return std::string("UnresolvedSurfaceContact"); },
          [](const UnresolvedContinuousCollision& e) {
            return cat("UnresolvedContinuousCollision(", debug_str(e.text), ")");
          },
          [](const InitialSelfIntersection& e) {
            return cat("InitialSelfIntersection { triangles: ", pair_debug(e.triangles), " }");
          },
          [](const CollisionBudgetExceeded& e) {
            // The kind prints through the same name() that message() uses, so both texts agree on
            // kind names.
            return cat("CollisionBudgetExceeded { kind: ", collision::settings::name(e.kind), ", limit: ",
                       num(e.limit), " }");
          },
          [](const External& e) { return cat("External(", debug_str(e.text), ")"); },
      },
      m_v);
}

}  // namespace error
}  // namespace tarvex_cloth_core
