// The coupling's plain records: its error texts, the scene snapshot and the
// attachment arena.

#include <algorithm>
#include <limits>

#include "tarvex_cloth/attachment.hpp"
#include "tarvex_cloth/diagnostics.hpp"
#include "tarvex_cloth/scene.hpp"
#include "zorvane_base/error.hpp"
#include "zorvane_base/overload.hpp"
#include "zorvane_base/text.hpp"

namespace tarvex_cloth {

// ---------------------------------------------------------------- errors

namespace diagnostics {

using namespace integration_error;
using zorvane_base::cat;
using zorvane_base::Overload;

// Visits the active alternative. Core passes on the cloth error's own message, and the others put
// a fixed prefix before their fields, so InvalidScene("x") reads "invalid Tarvex scene: x".
std::string IntegrationError::message() const {
  return std::visit(
      Overload{
          [](const Core& e) { return e.error.message(); },
          [](const InvalidScene& e) { return cat("invalid Tarvex scene: ", e.text); },
          [](const InvalidAttachment& e) { return cat("invalid attachment: ", e.text); },
          [](const UnsupportedCollision& e) {
            return cat("unsupported collision ", rigid::debug(e.collider), ": ", e.reason);
          },
          [](const MissingPreviousPose& e) {
            return cat("missing previous kinematic collider pose: ", rigid::debug(e.collider));
          },
          [](const InitialRigidIntersection& e) {
            return cat("initial cloth feature ", tarvex_cloth_core::contact::debug(e.feature),
                       " intersects rigid collider ", rigid::debug(e.collider));
          },
          [](const MotionBudget& e) {
            // Numbers use fmt_num, and the substep count is widened so cat takes it as an unsigned
            // integer.
            return cat("kinematic motion budget exceeded for ", rigid::debug(e.collider), ": ",
                       zorvane_base::fmt_num(e.movement), " > ", zorvane_base::fmt_num(e.allowed), "; at least ",
                       static_cast<unsigned long long>(e.required_substeps), " subdivisions required");
          },
      },
      m_v);
}

// Structural form: text fields go through debug_str and numbers through fmt_num_debug, matching
// the shapes shown in the header.
std::string IntegrationError::debug() const {
  using zorvane_base::debug_str;
  using zorvane_base::fmt_num_debug;
  return std::visit(
      Overload{
          [](const Core& e) { return cat("Core(", e.error.debug(), ")"); },
          [](const InvalidScene& e) { return cat("InvalidScene(", debug_str(e.text), ")"); },
          [](const InvalidAttachment& e) { return cat("InvalidAttachment(", debug_str(e.text), ")"); },
          [](const UnsupportedCollision& e) {
            return cat("UnsupportedCollision { collider: ", rigid::debug(e.collider), ", reason: ",
                       debug_str(e.reason), " }");
          },
          [](const MissingPreviousPose& e) { return cat("MissingPreviousPose(", rigid::debug(e.collider), ")"); },
          [](const InitialRigidIntersection& e) {
            return cat("InitialRigidIntersection { collider: ", rigid::debug(e.collider),
                       ", feature: ", tarvex_cloth_core::contact::debug(e.feature), " }");
          },
          [](const MotionBudget& e) {
            return cat("MotionBudget { collider: ", rigid::debug(e.collider), ", movement: ",
                       fmt_num_debug(e.movement), ", allowed: ", fmt_num_debug(e.allowed),
                       ", required_substeps: ", static_cast<unsigned long long>(e.required_substeps), " }");
          },
      },
      m_v);
}

}  // namespace diagnostics

// ---------------------------------------------------------------- snapshot

namespace scene {

SceneSnapshot SceneSnapshot::capture(std::uint64_t world, std::uint64_t step, const rigid::BodySet& bodies,
                                     const rigid::ColliderSet& colliders) {
  SceneSnapshot s;
  s.capture_into(world, step, bodies, colliders);
  return s;
}

// Clears and refills the lists in place so a reused snapshot keeps their storage. The lookups
// binary-search by handle, so they need for_each to give handles in ascending order.
void SceneSnapshot::capture_into(std::uint64_t world_, std::uint64_t step_, const rigid::BodySet& bodies,
                                 const rigid::ColliderSet& colliders) {
  world = world_;
  step = step_;
  body_poses.clear();
  collider_poses.clear();
  collider_shapes.clear();
  bodies.for_each([&](rigid::BodyHandle h, const rigid::Body& b) { body_poses.emplace_back(h, b.pose); });
  colliders.for_each([&](rigid::ColliderHandle h, const rigid::Collider& c) {
    const rigid::Body* parent = c.parent ? bodies.get(*c.parent) : nullptr;
    // A parented collider's pose is rebuilt from its parent's pose and relative pose. If the
    // parent is not found, the collider's stored pose is used.
    collider_poses.emplace_back(h, parent ? rigid::compose(parent->pose, c.relative) : c.pose);
    // Stores the shape handle itself so RigidMotion::make can later check pointer identity.
    collider_shapes.emplace_back(h, c.shape);
  });
}

namespace {
// Binary search of a list sorted by handle; it returns null when the handle is absent.
template <class H, class V>
const V* find(const std::vector<std::pair<H, V>>& list, const H& h) {
  auto it = std::lower_bound(list.begin(), list.end(), h, [](const auto& e, const H& k) { return e.first < k; });
  return it != list.end() && it->first == h ? &it->second : nullptr;
}
}  // namespace

const rigid::Pose* SceneSnapshot::body_pose(const rigid::BodyHandle& h) const { return find(body_poses, h); }
const rigid::Pose* SceneSnapshot::collider_pose(const rigid::ColliderHandle& h) const {
  return find(collider_poses, h);
}
const rigid::SharedShape* SceneSnapshot::collider_shape(const rigid::ColliderHandle& h) const {
  return find(collider_shapes, h);
}

}  // namespace scene

// ---------------------------------------------------------------- attachments

namespace attachment {

std::atomic<std::uint64_t>& detail::attachment_arena_identities() {
  // Process-wide counter starting at 1, so 0 is never issued as an arena identity.
  static std::atomic<std::uint64_t> next{1};
  return next;
}

// The compare-exchange loop reserves one identity even under concurrent calls, and it throws at
// the maximum instead of wrapping.
Attachments Attachments::make() {
  auto& counter = detail::attachment_arena_identities();
  std::uint64_t id = counter.load();
  do {
    if (id == std::numeric_limits<std::uint64_t>::max()) throw zorvane_base::InternalError("attachment arena exhausted");
  } while (!counter.compare_exchange_weak(id, id + 1));
  Attachments a;
  a.m_identity = id;
  a.m_generations = std::make_shared<std::atomic<std::uint32_t>>(0);
  return a;
}

// Reuses the first empty slot whose generation is not at the maximum, otherwise appends a new
// slot. The generation comes from the arena-wide counter, not from the slot, so no two insertions
// in this arena get the same generation.
AttachmentHandle Attachments::insert(Attachment attachment) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  std::size_t index = m_slots.size();
  for (std::size_t i = 0; i < m_slots.size(); ++i) {
    if (!m_slots[i].attachment && m_slots[i].generation != kMax) {
      index = i;
      break;
    }
  }
  // Indices must fit in the handle's 32-bit field.
  if (index == m_slots.size() && m_slots.size() >= kMax) throw zorvane_base::InternalError("attachment arena full");
  std::uint32_t generation = m_generations->load();
  do {
    if (generation == kMax) throw zorvane_base::InternalError("attachment generation space exhausted");
  } while (!m_generations->compare_exchange_weak(generation, generation + 1));
  if (index == m_slots.size()) m_slots.push_back(Slot{});
  m_slots[index].attachment = std::move(attachment);
  m_slots[index].generation = generation;
  return {m_identity, static_cast<std::uint32_t>(index), generation};
}

// The arena identity, bounds, occupancy and generation must all match, so a handle from another
// arena or from a removed entry yields null.
const Attachment* Attachments::get(const AttachmentHandle& h) const {
  if (h.arena != m_identity || h.index >= m_slots.size()) return nullptr;
  const Slot& s = m_slots[h.index];
  return s.attachment && s.generation == h.generation ? &*s.attachment : nullptr;
}

Attachment* Attachments::get_mut(const AttachmentHandle& h) {
  // Casting away const is sound here because this overload is only reachable through a non-const
  // arena.
  return const_cast<Attachment*>(static_cast<const Attachments*>(this)->get(h));
}

std::optional<Attachment> Attachments::remove(const AttachmentHandle& h) {
  if (!get(h)) return std::nullopt;
  Slot& s = m_slots[h.index];
  std::optional<Attachment> out = std::move(s.attachment);
  s.attachment.reset();
  // Bumps the slot generation so the old handle cannot match it again. A slot at the maximum keeps
  // it, and insert then never reuses that slot.
  if (s.generation != std::numeric_limits<std::uint32_t>::max()) ++s.generation;
  return out;
}

}  // namespace attachment

}  // namespace tarvex_cloth
