#pragma once
// The rigid contact source: the cloth solver's one view of the rigid world
// of a substep. Particle contacts (one particle against a rigid surface,
// with sweeps against still colliders at the prediction stage) for cloths
// without surface contacts; surface contacts (a cloth vertex, edge or face
// against a rigid feature, with continuous motion fractions) for cloths with
// them. The coupling's own errors are kept in last_error and reach the
// solver as ClothError External with their text. Metres, seconds.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tarvex_cloth/convex.hpp"
#include "tarvex_cloth/diagnostics.hpp"
#include "tarvex_cloth/rigid.hpp"
#include "tarvex_cloth/scene.hpp"
#include "tarvex_cloth_core/cloth.hpp"
#include "tarvex_cloth_core/contact_source.hpp"

namespace tarvex_cloth::tarvex_collision {

// Pairs (particle, collider) that never make contact, ascending.
struct Exclusions {
  std::vector<std::pair<std::uint32_t, rigid::ColliderHandle>> pairs;
  bool contains(std::uint32_t particle, rigid::ColliderHandle collider) const;
  // Sorts and removes repeats.
  void normalize();
};

// Merges `incoming` (sorted by ContactKey) into `target`: an incoming
// contact replaces a target contact of the same key; more than `limit`
// contacts fail with ContactBudgetExceeded and leave `target` sorted.
std::expected<void, tarvex_cloth_core::ClothError> merge_sweep_contacts(
    std::vector<tarvex_cloth_core::contact::Contact>& target,
    const std::vector<tarvex_cloth_core::contact::Contact>& incoming,
    std::vector<tarvex_cloth_core::contact::Contact>& buffer, std::uint64_t limit);

namespace surface {
// The sort by SurfaceContactKey (stable) keeping the first of equal keys.
void deduplicate(std::vector<tarvex_cloth_core::contact::SurfaceContact>& list,
                 std::vector<tarvex_cloth_core::contact::SurfaceContact>& scratch);
}  // namespace surface

class TarvexContacts final : public tarvex_cloth_core::contact::ContactSource {
 public:
  struct Setup {
    const scene::RigidSubstep* substep = nullptr;
    const scene::RigidCollisionSettings* settings = nullptr;
    const Exclusions* exclusions = nullptr;
    tarvex_cloth_core::cloth::ClothParameters material;
    std::uint64_t max_contacts = 0;
    std::shared_ptr<const tarvex_cloth_core::mesh::ClothMesh> mesh;  // with surface contacts only
    std::optional<tarvex_cloth_core::cloth::ContactSettings> surface;
  };

  explicit TarvexContacts(Setup setup) { reset(std::move(setup)); }
  // Starts over as a new source for another cloth or substep, keeping the
  // lists' storage and the features of shapes still alive elsewhere (the
  // cache holds the shape itself, so an entry never answers for another).
  void reset(Setup setup);

  bool continuous_rigid() const override;
  std::expected<void, tarvex_cloth_core::ClothError> contacts(
      std::span<const Vec3> previous, std::span<const Vec3> positions, tarvex_cloth_core::solver::QueryPhase stage,
      std::vector<tarvex_cloth_core::contact::Contact>& out, double radius) override;
  std::expected<void, tarvex_cloth_core::ClothError> surface_contacts_with_work(
      std::span<const Vec3> previous, std::span<const Vec3> positions, tarvex_cloth_core::solver::QueryPhase stage,
      std::vector<tarvex_cloth_core::contact::SurfaceContact>& out,
      tarvex_cloth_core::collision::settings::CollisionWork& work) override;
  std::expected<double, tarvex_cloth_core::ClothError> motion_fraction(
      std::span<const Vec3> start, std::span<const Vec3> end, tarvex_cloth_core::solver::QueryPhase flag,
      tarvex_cloth_core::collision::settings::CollisionWork& work) override;
  std::expected<void, tarvex_cloth_core::ClothError> swept_witnesses(
      std::vector<tarvex_cloth_core::contact::SurfaceContact>& out) override;
  std::expected<Vec3, tarvex_cloth_core::ClothError> transport_surface_anchor(
      const tarvex_cloth_core::contact::SurfaceContact& contact, const Vec3& anchor, double dt) override;

  // The shape's features, built once per shape object.
  std::expected<const convex::ConvexFeatures*, diagnostics::IntegrationError> features(rigid::ColliderHandle collider,
                                                                                      const rigid::SharedShape& shape);

  // What the world reads after the cloth's step.
  std::optional<diagnostics::IntegrationError> last_error;
  std::vector<rigid::ColliderHandle> ignored_colliders;  // ascending, each once
  std::uint64_t queries = 0;
  std::uint64_t tests = 0;
  double contact_seconds = 0.0;

  const std::vector<tarvex_cloth_core::contact::SurfaceContact>& swept_contacts() const { return m_swept; }
  const std::vector<tarvex_cloth_core::contact::Contact>& retained_sweeps() const { return m_retained_sweeps; }

 private:
  struct Pair;
  struct Part;
  std::expected<void, diagnostics::IntegrationError> particle_contacts(std::span<const Vec3> previous,
                                                                      std::span<const Vec3> positions,
                                                                      std::uint8_t stage,
                                                                      std::vector<tarvex_cloth_core::contact::Contact>& out,
                                                                      double radius);
  std::expected<void, diagnostics::IntegrationError> surface_contacts(
      std::span<const Vec3> positions, std::uint8_t stage, std::vector<tarvex_cloth_core::contact::SurfaceContact>& out,
      tarvex_cloth_core::collision::settings::CollisionWork& work);
  std::expected<double, diagnostics::IntegrationError> fraction(std::span<const Vec3> start,
                                                                std::span<const Vec3> end, std::uint8_t flag,
                                                                tarvex_cloth_core::collision::settings::CollisionWork& work);
  std::expected<Vec3, diagnostics::IntegrationError> transport(const tarvex_cloth_core::contact::SurfaceContact& contact,
                                                              const Vec3& anchor);
  std::expected<void, diagnostics::IntegrationError> generate(const Pair& pair, const Part& part,
                                                             const std::array<std::uint32_t, 3>& triangle,
                                                             std::uint32_t triangle_index,
                                                             const std::array<Vec3, 3>& positions, double margin,
                                                             std::optional<std::uint8_t> stage, bool stamped,
                                                             std::vector<tarvex_cloth_core::contact::SurfaceContact>& out,
                                                             tarvex_cloth_core::collision::settings::CollisionWork& work);
  std::expected<void, diagnostics::IntegrationError> push_contact(
      const tarvex_cloth_core::contact::SurfaceContact& contact,
      std::vector<tarvex_cloth_core::contact::SurfaceContact>& out,
      tarvex_cloth_core::collision::settings::CollisionWork& work);
  std::expected<void, diagnostics::IntegrationError> finish_list(
      std::vector<tarvex_cloth_core::contact::SurfaceContact>& out,
      tarvex_cloth_core::collision::settings::CollisionWork& work);
  void ignore(rigid::ColliderHandle collider);
  tarvex_cloth_core::ClothError report(diagnostics::IntegrationError error);

  Setup m_setup;
  std::vector<tarvex_cloth_core::contact::Contact> m_retained_sweeps;
  std::vector<tarvex_cloth_core::contact::Contact> m_call_sweeps;
  std::vector<tarvex_cloth_core::contact::Contact> m_merge_buffer;
  std::vector<std::uint32_t> m_stamps;
  std::uint32_t m_stamp = 0;
  std::vector<tarvex_cloth_core::contact::SurfaceContact> m_swept;
  std::vector<tarvex_cloth_core::contact::SurfaceContact> m_sort_scratch;
  std::vector<rigid::ColliderHandle> m_candidates;
  std::vector<std::pair<rigid::SharedShape, std::shared_ptr<const convex::ConvexFeatures>>> m_features;
};

}  // namespace tarvex_cloth::tarvex_collision
