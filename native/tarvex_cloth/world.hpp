#pragma once
// The coupled cloth world: cloths stepped one way against a rigid world of
// fixed and kinematic bodies, one transaction per substep. A substep works
// on copies of the cloth set and the attachment arena and swaps them in
// only when every cloth has stepped; a failure marks the world failed until
// the owner restores it from a checkpoint. The world does not own the rigid
// world: the owner steps it and hands over a RigidSubstep. Metres, seconds.

#include <cstdint>
#include <memory>
#include <expected>
#include <optional>
#include <vector>

#include "tarvex_cloth/attachment.hpp"
#include "tarvex_cloth/contacts.hpp"
#include "tarvex_cloth/diagnostics.hpp"
#include "tarvex_cloth/scene.hpp"
#include "tarvex_cloth_core/cloth.hpp"
#include "tarvex_cloth_core/solver.hpp"

namespace tarvex_cloth::world {

struct StepSettings {
  std::uint64_t iterations = 8;
  double substep_duration = 1.0 / 30.0;  // the longest substep accepted, s
  std::uint64_t max_contacts = 1048576;
  // Whether an implicit step is refused where the straight line from its
  // start to its end crosses the cloth itself (see the solver's settings).
  bool sweep_line = true;
  friend bool operator==(const StepSettings&, const StepSettings&) = default;
};

// Everything a restore puts back; the solver and the failed flag are not
// part of it.
struct ClothCheckpoint {
  std::optional<scene::SceneSnapshot> previous;
  scene::RigidCollisionSettings settings;
  std::optional<scene::RigidCollisionSettings> committed_settings;
  tarvex_cloth_core::cloth::ClothSet cloths;
  attachment::Attachments attachments;
  std::vector<attachment::AttachmentEvent> events;
  std::uint64_t identity = 0;
  std::uint64_t step = 0;
  StepSettings step_settings;
};

class TarvexClothWorld {
 public:
  TarvexClothWorld(const TarvexClothWorld&) = delete;
  TarvexClothWorld& operator=(const TarvexClothWorld&) = delete;
  TarvexClothWorld(TarvexClothWorld&&) noexcept = default;
  TarvexClothWorld& operator=(TarvexClothWorld&&) noexcept = default;

  // A fresh identity from the process-wide counter (from 1); a used-up
  // counter throws InternalError "world identity exhausted".
  static TarvexClothWorld make();

  // The one way to advance the world, once per rigid step, after it.
  std::expected<diagnostics::WorldStepReport, diagnostics::IntegrationError> step_substep(
      const scene::RigidSubstep& substep, double duration);
  // The same into a report whose storage is reused, so a warm owner's
  // substep allocates nothing.
  std::expected<void, diagnostics::IntegrationError> step_substep_into(const scene::RigidSubstep& substep,
                                                                       double duration,
                                                                       diagnostics::WorldStepReport& report);
  std::expected<ClothCheckpoint, diagnostics::IntegrationError> checkpoint() const;
  // The same into a checkpoint whose storage is reused (it must be this
  // world's, from an earlier checkpoint).
  std::expected<void, diagnostics::IntegrationError> checkpoint_into(ClothCheckpoint& out) const;
  std::expected<void, diagnostics::IntegrationError> restore(const ClothCheckpoint& checkpoint);

  // Attachment changes between substeps; refusals change nothing.
  std::expected<attachment::AttachmentHandle, diagnostics::IntegrationError> attach(
      attachment::AttachmentDesc desc, const rigid::BodySet& bodies, const rigid::ColliderSet& colliders);
  std::expected<void, diagnostics::IntegrationError> transfer_attachment(
      const attachment::AttachmentHandle& handle, rigid::BodyHandle body,
      std::vector<rigid::ColliderHandle> excluded_colliders, const rigid::BodySet& bodies,
      const rigid::ColliderSet& colliders);
  std::expected<void, diagnostics::IntegrationError> release_with_reason(const attachment::AttachmentHandle& handle,
                                                                         attachment::ReleaseReason reason);
  std::expected<void, diagnostics::IntegrationError> set_compliance(const attachment::AttachmentHandle& handle,
                                                                    double compliance);

  std::uint64_t identity() const { return m_identity; }
  std::uint64_t step() const { return m_step; }
  bool failed() const { return m_failed; }

  std::optional<scene::SceneSnapshot> previous;
  scene::RigidCollisionSettings settings;
  std::optional<scene::RigidCollisionSettings> committed_settings;
  tarvex_cloth_core::cloth::ClothSet cloths;
  tarvex_cloth_core::solver::Solver solver = tarvex_cloth_core::solver::Solver::make();
  attachment::Attachments attachments;
  std::vector<attachment::AttachmentEvent> events;
  StepSettings step_settings;

 private:
  TarvexClothWorld(tarvex_cloth_core::cloth::ClothSet c, attachment::Attachments a)
      : cloths(std::move(c)), attachments(std::move(a)) {}

  std::expected<void, diagnostics::IntegrationError> perform_step(const scene::RigidSubstep& substep,
                                                                  double duration,
                                                                  diagnostics::WorldStepReport& report);

  std::uint64_t m_identity = 0;
  std::uint64_t m_step = 0;
  bool m_failed = false;

  // Scratch of perform_step, kept so a warm substep reuses its storage.
  std::optional<tarvex_cloth_core::cloth::ClothSet> m_work_cloths;
  std::optional<attachment::Attachments> m_work_attachments;
  std::vector<attachment::AttachmentEvent> m_work_events;
  std::vector<tarvex_cloth_core::cloth::ClothHandle> m_handles;
  std::vector<tarvex_cloth_core::solver::Target> m_targets;
  tarvex_collision::Exclusions m_exclusions;
  std::unique_ptr<tarvex_collision::TarvexContacts> m_source;
  std::optional<scene::SceneSnapshot> m_spare_snapshot;
};

namespace detail {
// The process-wide identity counter of cloth worlds (tests reach its end).
std::atomic<std::uint64_t>& world_identities();
}  // namespace detail

}  // namespace tarvex_cloth::world
