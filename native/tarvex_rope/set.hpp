/*
 * Declares the rope registry: identifier types, a generational slot arena, the error and command
 * types, and the RopeSet class that owns rope and attachment entries. RopeSet keeps its ropes and
 * attachments in two Arena instances and its rope names in a map. Each public call takes the world
 * id and the engine world, so handles from another set or world and stale generations are refused
 * before any entry is read. After that check, the entry's recorded stamps are compared against its
 * soft body. prepare_attachments and inspect must alternate on the same step number, and the world
 * is stepped between them.
 */
#pragma once
// The rope registry: the ropes of one engine world under generational
// handles, the attachments that hold their particles and the pin state of
// every particle. Before every access it checks that nobody changed a soft
// body behind its back; between engine steps it runs the two-phase step
// protocol (prepare a batch of attachment commands, let the caller step
// the world, inspect the result).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tarvex_rope/engine.hpp"
#include "tarvex_rope/model.hpp"

namespace tarvex_rope {

// ---- identifiers ---------------------------------------------------------------------

struct WorldId {
  std::uint64_t value = 0;
  bool operator==(const WorldId&) const = default;
};
struct RopeSetId {
  std::uint64_t value = 0;
  bool operator==(const RopeSetId&) const = default;
};
struct RopeHandle {
  RopeSetId set;
  std::uint32_t slot = 0;
  std::uint64_t generation = 0;
  bool operator==(const RopeHandle&) const = default;
};
struct AttachmentHandle {
  RopeSetId set;
  std::uint32_t slot = 0;
  std::uint64_t generation = 0;
  bool operator==(const AttachmentHandle&) const = default;
};
std::string debug(const WorldId& id);           // "WorldId(6)"
std::string debug(const RopeSetId& id);         // "RopeSetId(1)"
std::string debug(const RopeHandle& h);         // "RopeHandle { set: RopeSetId(1), slot: 0, generation: 1 }"
std::string debug(const AttachmentHandle& h);   // "AttachmentHandle { ... }"

// A generational slot arena; freed slots are reused last in, first out.
template <class T>
class Arena {
 public:
  // A slot whose value is empty is free; its generation starts at 1, so the first handle to any
  // slot carries generation 1.
  struct Slot {
    std::optional<T> value;
    std::uint64_t generation = 1;
  };
  // The largest slot count whose highest index, kMaxSlots - 1, still fits the 32-bit slot field.
  static constexpr std::size_t kMaxSlots = 4294967295u;

  // Takes the most recently freed slot, otherwise appends one, and returns nullopt only when the
  // vector is already at kMaxSlots. The generation returned is the slot's current one, already
  // raised by the last remove. For example, inserting 1 and 2 gives (0,1) and (1,1); removing both
  // pushes 0 and then 1 onto the free list, so the next insert gets (1,2).
  std::optional<std::pair<std::uint32_t, std::uint64_t>> insert(T value) {
    std::uint32_t index;
    if (!free_.empty()) {
      index = free_.back();
      free_.pop_back();
    } else {
      if (slots_.size() >= kMaxSlots) return std::nullopt;
      slots_.emplace_back();
      index = static_cast<std::uint32_t>(slots_.size() - 1);
    }
    slots_[index].value = std::move(value);
    ++live_;
    return std::pair{index, slots_[index].generation};
  }
  // Returns nullopt for an out-of-range slot, a wrong generation, or an empty slot. Raising the
  // generation makes every earlier handle to the slot stale. A slot whose generation has reached
  // UINT64_MAX is not put back on the free list, so it is retired for good and later inserts
  // append new slots.
  std::optional<T> remove(std::uint32_t slot, std::uint64_t generation) {
    if (slot >= slots_.size() || slots_[slot].generation != generation || !slots_[slot].value) return std::nullopt;
    std::optional<T> out = std::move(slots_[slot].value);
    slots_[slot].value.reset();
    --live_;
    if (slots_[slot].generation < UINT64_MAX) {
      ++slots_[slot].generation;
      free_.push_back(slot);
    }
    return out;
  }
  // Refuses the same three cases as remove. The pointer aims into slots_, so an insert that grows
  // the vector invalidates it.
  T* get(std::uint32_t slot, std::uint64_t generation) {
    if (slot >= slots_.size() || slots_[slot].generation != generation || !slots_[slot].value) return nullptr;
    return &*slots_[slot].value;
  }
  // Delegates to the non-const overload, which only reads.
  const T* get(std::uint32_t slot, std::uint64_t generation) const {
    return const_cast<Arena*>(this)->get(slot, generation);
  }
  std::size_t live() const { return live_; }
  std::size_t slot_count() const { return slots_.size(); }
  std::size_t free_count() const { return free_.size(); }
  const std::vector<Slot>& slots() const { return slots_; }
  // For tests: a slot's generation set by hand.
  void set_generation(std::uint32_t slot, std::uint64_t g) { slots_[slot].generation = g; }

 private:
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
  // Counts occupied slots; free slots and retired slots are not counted.
  std::size_t live_ = 0;
};

// ---- errors ----------------------------------------------------------------------------

enum class RegistryPhase : std::uint8_t { Access, Prepare, Inspect };

namespace set_error {
struct WorldMismatch { WorldId expected, actual; };
struct ForeignSet { RopeSetId expected, actual; };
struct StaleRopeHandle {};
struct StaleAttachmentHandle {};
struct DuplicateRopeName { std::string name; };
struct Definition { RopeError error; };
struct Location { RopeError error; };
struct InvalidTarget { std::string text; };
struct MissingSoftBody { engine::SoftBodyHandle handle; };
struct MissingProxy { engine::BodyHandle handle; };
struct MissingCollider { engine::ColliderHandle handle; };
struct MissingRigidBody { engine::BodyHandle handle; };
struct TopologyChanged { std::string text; };
struct ConstraintChanged { std::string text; };
struct InvalidParticle { std::uint32_t particle; std::uint64_t count; };
struct AlreadyConstrained { std::uint32_t particle; };
struct NotPinned { std::uint32_t particle; };
struct ConflictingCommands { std::uint32_t particle; };
struct UnsupportedAttachmentBody { engine::BodyHandle handle; };
struct InvalidTimestep {};
// Raised when dt differs from the world's timestep, even by a single ulp.
struct TimestepMismatch { double requested_s, world_s; };
// expected is the step the registry waits for, and actual is the step the caller passed.
struct WrongStep { std::uint64_t expected, actual; };
struct StepAlreadyPrepared { std::uint64_t step; };
struct StepNotPrepared {};
struct RegistryBusy { std::uint64_t step; };
struct NonFiniteState { std::string text; };
struct WorldQuarantined {};
struct IdExhausted {};
struct ApplyFailed { std::string text; };
}  // namespace set_error

using RopeSetErrorKind =
    std::variant<set_error::WorldMismatch, set_error::ForeignSet, set_error::StaleRopeHandle,
                 set_error::StaleAttachmentHandle, set_error::DuplicateRopeName, set_error::Definition,
                 set_error::Location, set_error::InvalidTarget, set_error::MissingSoftBody, set_error::MissingProxy,
                 set_error::MissingCollider, set_error::MissingRigidBody, set_error::TopologyChanged,
                 set_error::ConstraintChanged, set_error::InvalidParticle, set_error::AlreadyConstrained,
                 set_error::NotPinned, set_error::ConflictingCommands, set_error::UnsupportedAttachmentBody,
                 set_error::InvalidTimestep, set_error::TimestepMismatch, set_error::WrongStep,
                 set_error::StepAlreadyPrepared, set_error::StepNotPrepared, set_error::RegistryBusy,
                 set_error::NonFiniteState, set_error::WorldQuarantined, set_error::IdExhausted,
                 set_error::ApplyFailed>;

std::string_view phase_name(RegistryPhase p);
// Renders a kind in a debug-like form, such as "WrongStep { expected: 0, actual: 1 }" or
// "InvalidTimestep".
std::string kind_text(const RopeSetErrorKind& kind);

// rope is empty when the failure belongs to no single rope, as with a duplicate name on insert.
// applied_commands counts the batch commands already carried out when the failure arose.
struct RopeSetError {
  RegistryPhase phase = RegistryPhase::Access;
  std::optional<RopeHandle> rope;
  RopeSetErrorKind kind;
  std::uint64_t applied_commands = 0;
  // "rope registry {}, {}: {} ({} commands applied)"
  std::string message() const;
};

template <class T>
using SetResult = zorvane_base::Result<T, RopeSetError>;

// ---- commands ----------------------------------------------------------------------------

namespace command {
// PinAt and KinematicTarget move a particle to a world point, which checked_target requires to be
// finite. Unpin needs the particle to be pinned and otherwise gives NotPinned. A pin on a particle
// that already holds an attachment is refused as AlreadyConstrained.
struct PinAt { RopeHandle rope; RopeLocation location; Vec3 target; };
struct KinematicTarget { RopeHandle rope; RopeLocation location; Vec3 target; };
struct Unpin { RopeHandle rope; RopeLocation location; };
struct AttachToBody { RopeHandle rope; RopeLocation location; engine::BodyHandle body; };
// Detach names the attachment by handle, so a handle from an earlier step's CreatedAttachment is
// needed.
struct Detach { AttachmentHandle attachment; };
}  // namespace command
using AttachmentCommand =
    std::variant<command::PinAt, command::KinematicTarget, command::Unpin, command::AttachToBody, command::Detach>;

struct LocatedSample {
  ResolvedLocation location;
  // The index of the command within its batch.
  std::size_t command = 0;
  RopeHandle rope;
};

struct CreatedAttachment {
  std::size_t command = 0;
  AttachmentHandle handle;
  RopeHandle rope;
  engine::BodyHandle body;
  Vec3 local_anchor{0, 0, 0};
  std::uint32_t particle = 0;
};

// Returned by prepare_attachments; created holds one entry per AttachToBody command that
// succeeded.
struct AttachmentPreparation {
  std::vector<CreatedAttachment> created;
  std::uint64_t step = 0;
  double dt_s = 0;
  std::uint64_t applied_commands = 0;
  std::vector<LocatedSample> located;
};

struct RopeStepObservation {
  RopeHandle rope;
  engine::SoftBodyHandle soft_body;
  std::uint64_t particles = 0;
  std::uint64_t attachments = 0;
  std::uint32_t structure_version = 0;
};

struct StepInspection {
  std::vector<RopeStepObservation> observations;
  std::uint64_t step = 0;
  double dt_s = 0;
  std::uint64_t applied_commands = 0;
};

// ---- registry ----------------------------------------------------------------------------

struct MeshStamp {
  // Defaulted equality compares every field, so two stamps differ if any triangle, index, proxy or
  // collider differs.
  std::vector<std::array<std::uint32_t, 3>> triangles;
  std::optional<std::vector<std::uint32_t>> indices;
  engine::BodyHandle proxy;
  std::optional<engine::ColliderHandle> collider;
  bool has_collider = false;
  bool operator==(const MeshStamp&) const = default;
};

struct EdgeStamp {
  std::uint32_t a = 0, b = 0;
  std::uint8_t flag = 0;
  bool operator==(const EdgeStamp&) const = default;
};

struct RopeDefinition {
  RopeSpec spec;
  SampledRope sampled;
};

struct RopeEntry {
  std::string name;
  std::vector<EdgeStamp> edge_stamps;
  std::vector<engine::BodyHandle> proxies;
  std::vector<MeshStamp> mesh_stamps;
  // One flag per particle. If a pin is set on the soft body outside the registry, the next access
  // reports ConstraintChanged until the pin is cleared again.
  std::vector<bool> pinned;
  // The number of handles here must match the soft body's attachment count; a detach done directly
  // on the engine is reported as ConstraintChanged.
  std::vector<AttachmentHandle> attachments;
  std::optional<RopeDefinition> definition;
  engine::SoftBodyHandle soft_body;
  std::size_t particle_count = 0;
  std::uint32_t structure_version = 0;
};

struct AttachmentEntry {
  RopeHandle rope;
  engine::BodyHandle body;
  Vec3 local_anchor{0, 0, 0};
  std::uint32_t particle = 0;
};

struct RopeView {
  // Raw pointers into the arena and the world, valid only while neither one is modified.
  const RopeSpec* spec;
  const SampledRope* sampled;
  const engine::SoftBody* soft;
  RopeHandle rope;
  engine::SoftBodyHandle soft_body;
};

struct AttachmentView {
  AttachmentHandle handle;
  RopeHandle rope;
  engine::BodyHandle body;
  Vec3 local_anchor;
  std::uint32_t particle;
};

// Set by a successful prepare_attachments and read by inspect, which must name the same step.
struct PendingStep {
  std::uint64_t step = 0;
  double dt_s = 0;
  std::uint64_t applied_commands = 0;
};

class CenterlineView;

class RopeSet {
 public:
  // Each call yields a set id one higher than the previous call.
  static SetResult<RopeSet> make(WorldId world);

  // A name already in names_ is refused as DuplicateRopeName, with no rope in the error.
  SetResult<RopeHandle> insert(WorldId world_id, engine::World& world, const RopeSpec& spec);
  SetResult<RopeView> get(WorldId world_id, const engine::World& world, RopeHandle h) const;
  SetResult<AttachmentView> get_attachment(WorldId world_id, const engine::World& world, AttachmentHandle h) const;
  SetResult<CenterlineView> centerline(WorldId world_id, const engine::World& world, RopeHandle h) const;
  // The step must equal next_step and no step may be pending. dt must be positive and finite, and
  // a subnormal such as 5e-324 is refused as InvalidTimestep. dt must also equal the world's
  // timestep. Two commands in one batch that touch the same particle, such as PinAt and Unpin,
  // give ConflictingCommands.
  SetResult<AttachmentPreparation> prepare_attachments(WorldId world_id, engine::World& world, std::uint64_t step,
                                                       const std::vector<AttachmentCommand>& commands, double dt_s);
  // Requires the pending step's number and refuses a quarantined world as WorldQuarantined. After
  // a successful inspect, prepare_attachments accepts the next step.
  SetResult<StepInspection> inspect(WorldId world_id, const engine::World& world, std::uint64_t step);

  RopeSetId id() const { return id_; }
  std::uint64_t next_step() const { return next_step_; }
  const std::optional<PendingStep>& pending() const { return pending_; }
  // For tests of the arena rules.
  Arena<RopeEntry>& ropes() { return ropes_; }
  Arena<AttachmentEntry>& attachments() { return attachments_; }

 private:
  RopeSet(RopeSetId id, WorldId world) : id_(id), world_(world) {}
  RopeSetError error(RegistryPhase phase, std::optional<RopeHandle> rope, RopeSetErrorKind kind,
                     std::uint64_t applied = 0) const {
    return {phase, rope, std::move(kind), applied};
  }
  // Handle checks 1-3 and validation; the entry and its soft body.
  SetResult<std::pair<const RopeEntry*, const engine::SoftBody*>> checked(WorldId world_id, const engine::World& world,
                                                                          RopeHandle h, RegistryPhase phase) const;
  // Compares the entry's stamps, pin flags and attachment count with the live soft body; any
  // difference is reported as TopologyChanged or ConstraintChanged.
  SetResult<const engine::SoftBody*> validate(RopeHandle h, const RopeEntry& entry, const engine::World& world,
                                              RegistryPhase phase) const;
  // Runs validate on every live rope and stops at the first failure.
  zorvane_base::Result<void, RopeSetError> validate_all(const engine::World& world, RegistryPhase phase) const;

  std::optional<PendingStep> pending_;
  Arena<RopeEntry> ropes_;
  Arena<AttachmentEntry> attachments_;
  RopeSetId id_;
  WorldId world_;
  // Maps each rope name to its handle and is used to refuse duplicate names.
  std::map<std::string, RopeHandle> names_;
  // Starts at 0; the step that the next prepare_attachments or inspect must name.
  std::uint64_t next_step_ = 0;
};

// The registry's view of one rope for the recording.
class CenterlineView {
 public:
  std::optional<std::uint64_t> prepared_step;
  const RopeSpec* spec = nullptr;
  const SampledRope* sampled = nullptr;
  const engine::SoftBody* soft = nullptr;
  RopeHandle rope;
  engine::SoftBodyHandle soft_body;
  const engine::World* world = nullptr;
  std::uint64_t next_step = 0;
};

// The point when every component and its squared length are finite.
zorvane_base::Result<Vec3, RopeSetErrorKind> checked_target(const Vec3& p);

}  // namespace tarvex_rope
