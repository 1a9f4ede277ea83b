#pragma once
// Attachments pin cloth particles to fixed or kinematic bodies: each point
// drives its particle, through a compliant target, to an anchor fixed in the
// body's frame. They live in a generational arena whose copies share the
// identity and the generation counter, so a generation is never handed out
// twice by an arena and its checkpoints.

#include <atomic>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tarvex_cloth/rigid.hpp"
#include "tarvex_cloth_core/cloth_handle.hpp"

namespace tarvex_cloth::attachment {

struct AttachmentHandle {
  std::uint64_t arena = 0;
  std::uint32_t index = 0;
  std::uint32_t generation = 0;
  friend bool operator==(const AttachmentHandle&, const AttachmentHandle&) = default;
  friend auto operator<=>(const AttachmentHandle&, const AttachmentHandle&) = default;
};

struct AttachmentPoint {
  Vec3 anchor{};  // in the body's frame
  std::uint32_t particle = 0;
  friend bool operator==(const AttachmentPoint&, const AttachmentPoint&) = default;
};

struct Attachment {
  std::vector<AttachmentPoint> points;
  std::vector<rigid::ColliderHandle> excluded_colliders;  // of the same body
  tarvex_cloth_core::cloth::ClothHandle cloth;
  rigid::BodyHandle body;
  double compliance = 0.0;
  friend bool operator==(const Attachment&, const Attachment&) = default;
};
// The request handed to attach has the stored record's five fields.
using AttachmentDesc = Attachment;

enum class ReleaseReason : std::uint8_t { Released = 0, BodyRemoved = 1, BodyDisabled = 2 };

struct AttachmentEvent {
  AttachmentHandle attachment;
  tarvex_cloth_core::cloth::ClothHandle cloth;
  rigid::BodyHandle body;
  ReleaseReason reason = ReleaseReason::Released;
  friend bool operator==(const AttachmentEvent&, const AttachmentEvent&) = default;
};

class Attachments {
 public:
  struct Slot {
    std::optional<Attachment> attachment;
    std::uint32_t generation = 0;
    friend bool operator==(const Slot&, const Slot&) = default;
  };

  // A fresh identity from the process-wide counter (from 1); a used-up
  // counter throws InternalError "attachment arena exhausted".
  static Attachments make();

  // The lowest vacant slot not at the largest generation, else a new one;
  // the generation comes from the shared counter. Throws InternalError
  // "attachment arena full" / "attachment generation space exhausted".
  AttachmentHandle insert(Attachment attachment);
  const Attachment* get(const AttachmentHandle& h) const;
  Attachment* get_mut(const AttachmentHandle& h);
  // Vacates the slot and raises its generation (saturating).
  std::optional<Attachment> remove(const AttachmentHandle& h);

  std::uint64_t identity() const { return m_identity; }
  const std::vector<Slot>& slots() const { return m_slots; }
  AttachmentHandle handle_of(std::uint32_t index) const { return {m_identity, index, m_slots[index].generation}; }

 private:
  friend struct AttachmentsTestAccess;
  Attachments() = default;

  std::vector<Slot> m_slots;
  std::shared_ptr<std::atomic<std::uint32_t>> m_generations;
  std::uint64_t m_identity = 0;
};

namespace detail {
// The process-wide identity counter of attachment arenas (tests reach its end).
std::atomic<std::uint64_t>& attachment_arena_identities();
}  // namespace detail

}  // namespace tarvex_cloth::attachment
