/*
 * Keeps a registry of ropes that live as soft bodies in an engine world and guards a two-phase
 * step protocol around the engine step. insert builds a rope and inserts its soft body. It then
 * stamps what the world reported: edges, cluster proxies, collider meshes, pins and the structure
 * counter. validate later compares the live soft body against those stamps and rejects non-finite
 * state. prepare_attachments resolves and checks a whole batch of pin, target, unpin, attach and
 * detach commands before changing anything, then applies them and marks the step pending. inspect
 * must follow with the same step number. It clears the pending mark, advances the expected step
 * and revalidates every rope. Errors record the phase, an optional rope handle, the kind, and how
 * many commands were already applied.
 */
#include "tarvex_rope/set.hpp"

#include <atomic>
#include <cmath>
#include <limits>
#include <set>

#include "zorvane_base/text.hpp"

namespace tarvex_rope {

using zorvane_base::cat;
using zorvane_base::debug_str;
using zorvane_base::fmt_num_debug;
namespace E = set_error;

// ---- diagnostic forms --------------------------------------------------------------------

std::string debug(const WorldId& id) { return cat("WorldId(", id.value, ")"); }
std::string debug(const RopeSetId& id) { return cat("RopeSetId(", id.value, ")"); }
// Renders the handle as a struct-like text with the owning set's id nested inside.
std::string debug(const RopeHandle& h) {
  return cat("RopeHandle { set: ", debug(h.set), ", slot: ", h.slot, ", generation: ", h.generation, " }");
}
std::string debug(const AttachmentHandle& h) {
  return cat("AttachmentHandle { set: ", debug(h.set), ", slot: ", h.slot, ", generation: ", h.generation, " }");
}

// The empty string is reached only for a value outside the three enumerators.
std::string_view phase_name(RegistryPhase p) {
  switch (p) {
    case RegistryPhase::Access: return "Access";
    case RegistryPhase::Prepare: return "Prepare";
    case RegistryPhase::Inspect: return "Inspect";
  }
  return "";
}

// Turns each error alternative into a single debug line, nesting the debug forms of handles, names
// and wrapped errors. Any alternative not matched explicitly falls to the last branch and is
// printed as ApplyFailed with its text field.
std::string kind_text(const RopeSetErrorKind& kind) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, E::WorldMismatch>)
          return cat("WorldMismatch { expected: ", debug(v.expected), ", actual: ", debug(v.actual), " }");
        else if constexpr (std::is_same_v<T, E::ForeignSet>)
          return cat("ForeignSet { expected: ", debug(v.expected), ", actual: ", debug(v.actual), " }");
        else if constexpr (std::is_same_v<T, E::StaleRopeHandle>) return "StaleRopeHandle";
        else if constexpr (std::is_same_v<T, E::StaleAttachmentHandle>) return "StaleAttachmentHandle";
        else if constexpr (std::is_same_v<T, E::DuplicateRopeName>) return cat("DuplicateRopeName(", debug_str(v.name), ")");
        else if constexpr (std::is_same_v<T, E::Definition>) return cat("Definition(", v.error.debug(), ")");
        else if constexpr (std::is_same_v<T, E::Location>) return cat("Location(", v.error.debug(), ")");
        else if constexpr (std::is_same_v<T, E::InvalidTarget>) return cat("InvalidTarget(", debug_str(v.text), ")");
        else if constexpr (std::is_same_v<T, E::MissingSoftBody>) return cat("MissingSoftBody(", engine::debug(v.handle), ")");
        else if constexpr (std::is_same_v<T, E::MissingProxy>) return cat("MissingProxy(", engine::debug(v.handle), ")");
        else if constexpr (std::is_same_v<T, E::MissingCollider>) return cat("MissingCollider(", engine::debug(v.handle), ")");
        else if constexpr (std::is_same_v<T, E::MissingRigidBody>) return cat("MissingRigidBody(", engine::debug(v.handle), ")");
        else if constexpr (std::is_same_v<T, E::TopologyChanged>) return cat("TopologyChanged(", debug_str(v.text), ")");
        else if constexpr (std::is_same_v<T, E::ConstraintChanged>) return cat("ConstraintChanged(", debug_str(v.text), ")");
        else if constexpr (std::is_same_v<T, E::InvalidParticle>)
          return cat("InvalidParticle { particle: ", v.particle, ", count: ", v.count, " }");
        else if constexpr (std::is_same_v<T, E::AlreadyConstrained>) return cat("AlreadyConstrained { particle: ", v.particle, " }");
        else if constexpr (std::is_same_v<T, E::NotPinned>) return cat("NotPinned { particle: ", v.particle, " }");
        else if constexpr (std::is_same_v<T, E::ConflictingCommands>) return cat("ConflictingCommands { particle: ", v.particle, " }");
        else if constexpr (std::is_same_v<T, E::UnsupportedAttachmentBody>)
          return cat("UnsupportedAttachmentBody(", engine::debug(v.handle), ")");
        else if constexpr (std::is_same_v<T, E::InvalidTimestep>) return "InvalidTimestep";
        else if constexpr (std::is_same_v<T, E::TimestepMismatch>)
          return cat("TimestepMismatch { requested_s: ", fmt_num_debug(v.requested_s), ", world_s: ", fmt_num_debug(v.world_s), " }");
        else if constexpr (std::is_same_v<T, E::WrongStep>)
          return cat("WrongStep { expected: ", v.expected, ", actual: ", v.actual, " }");
        else if constexpr (std::is_same_v<T, E::StepAlreadyPrepared>) return cat("StepAlreadyPrepared { step: ", v.step, " }");
        else if constexpr (std::is_same_v<T, E::StepNotPrepared>) return "StepNotPrepared";
        else if constexpr (std::is_same_v<T, E::RegistryBusy>) return cat("RegistryBusy { step: ", v.step, " }");
        else if constexpr (std::is_same_v<T, E::NonFiniteState>) return cat("NonFiniteState(", debug_str(v.text), ")");
        else if constexpr (std::is_same_v<T, E::WorldQuarantined>) return "WorldQuarantined";
        else if constexpr (std::is_same_v<T, E::IdExhausted>) return "IdExhausted";
        else return cat("ApplyFailed(", debug_str(v.text), ")");
      },
      kind);
}

// Example: an Inspect error with no rope, kind StepNotPrepared and zero applied commands reads
// "rope registry Inspect, None: StepNotPrepared (0 commands applied)".
std::string RopeSetError::message() const {
  return cat("rope registry ", phase_name(phase), ", ", rope ? cat("Some(", debug(*rope), ")") : std::string("None"),
             ": ", kind_text(kind), " (", applied_commands, " commands applied)");
}

// ---- helpers ---------------------------------------------------------------------------------

namespace {

bool fin(double v) { return std::isfinite(v); }
bool fin3(const Vec3& v) { return fin(v[0]) && fin(v[1]) && fin(v[2]); }
double norm2(const Vec3& v) { return v[0] * v[0] + v[1] * v[1] + v[2] * v[2]; }
Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// Starts at 1, so no set is ever given id 0; shared by every RopeSet in the process.
std::atomic<std::uint64_t> g_next_set_id{1};

// Flattens the colliders of every cluster in cluster order. Comparisons with == against a stored
// stamp list therefore also detect reordering, not just changed contents.
std::vector<MeshStamp> stamps_of(const engine::SoftBody& soft) {
  std::vector<MeshStamp> out;
  for (const auto& c : soft.clusters())
    for (const auto& col : c.colliders)
      out.push_back({col.triangles, col.indices, c.proxy, col.collider, col.collider.has_value()});
  return out;
}

// Only bodies driven by kinematic position targets carry a next pose that the engine will move to.
// Other bodies pass trivially. For kinematic ones, the next rotation, the next translation and the
// anchor mapped through the next pose must all be finite.
bool finite_attachment_target(const engine::BodyState& b, const Vec3& anchor) {
  if (!b.kinematic_position_based) return true;
  for (double c : b.next.rotation)
    if (!fin(c)) return false;
  if (!fin3(b.next.translation)) return false;
  return fin3(b.next.apply(anchor));
}

}  // namespace

// The squared-norm test catches points whose components are finite but whose squares overflow. For
// example, {1e200, 0, 0} squares to 1e400, which becomes infinity, so the point is rejected.
zorvane_base::Result<Vec3, RopeSetErrorKind> checked_target(const Vec3& p) {
  if (!fin3(p) || !fin(norm2(p)))
    return std::unexpected(RopeSetErrorKind(E::InvalidTarget{"world point is non-finite or overflows native arithmetic"}));
  return p;
}

// ---- registry ------------------------------------------------------------------------------------

SetResult<RopeSet> RopeSet::make(WorldId world) {
  // compare_exchange_weak reloads id on failure, including spurious failure. Concurrent callers
  // therefore each claim a distinct value. The maximum is never handed out, so the counter cannot
  // wrap back to used ids.
  std::uint64_t id = g_next_set_id.load();
  for (;;) {
    if (id == std::numeric_limits<std::uint64_t>::max())
      return std::unexpected(RopeSetError{RegistryPhase::Access, std::nullopt, E::IdExhausted{}, 0});
    if (g_next_set_id.compare_exchange_weak(id, id + 1)) break;
  }
  return RopeSet(RopeSetId{id}, world);
}

// Checks one rope entry against the live world in a fixed order. First come existence and
// ownership of the soft body, its proxies and their colliders, then structure and pins. Next come
// registry attachments and their bodies, then the native attachment list, then finiteness of
// particles and impulses, and finally world quarantine. The first failure is returned, tagged with
// phase and handle; on success the soft body pointer is returned for the caller's use.
SetResult<const engine::SoftBody*> RopeSet::validate(RopeHandle h, const RopeEntry& entry, const engine::World& world,
                                                     RegistryPhase phase) const {
  const auto fail = [&](RopeSetErrorKind k) { return std::unexpected(error(phase, h, std::move(k))); };
  const engine::SoftBody* soft = world.soft_body(entry.soft_body);
  if (!soft) return fail(E::MissingSoftBody{entry.soft_body});
  for (const auto& proxy : entry.proxies) {
    const auto body = world.body(proxy);
    if (!body) return fail(E::MissingProxy{proxy});
    // A proxy must still be owned by this rope's soft body. Each collider on it must match a
    // stamped mesh entry for that proxy, so colliders added from outside are rejected.
    if (!body->owner || !(*body->owner == entry.soft_body)) return fail(E::TopologyChanged{"proxy ownership changed"});
    for (const auto& c : body->colliders) {
      const bool managed = std::any_of(entry.mesh_stamps.begin(), entry.mesh_stamps.end(), [&](const MeshStamp& s) {
        return s.proxy == proxy && s.collider && *s.collider == c;
      });
      if (!managed) return fail(E::TopologyChanged{"unmanaged collider attached to proxy"});
    }
  }
  for (const auto& s : entry.mesh_stamps) {
    if (!s.collider) continue;
    const auto parent = world.collider_parent(*s.collider);
    if (!parent) return fail(E::MissingCollider{*s.collider});
    // The outer optional being empty means the collider no longer exists. An empty inner value, or
    // a different parent, means it was moved off its stamped proxy.
    if (!*parent || !(**parent == s.proxy)) return fail(E::TopologyChanged{"collider parent changed"});
  }
  {
    // Structure counter, pending structure change flag, particle count and edge count must all
    // match before edges are compared position by position. Proxies and mesh stamps are compared
    // only if everything else matched.
    bool same = soft->structure_counter() == entry.structure_version && !soft->structure_changed() &&
                soft->particle_count() == entry.particle_count && soft->edges().size() == entry.edge_stamps.size();
    for (std::size_t k = 0; same && k < entry.edge_stamps.size(); ++k) {
      const auto& e = soft->edges()[k];
      same = EdgeStamp{e.a, e.b, e.flag} == entry.edge_stamps[k];
    }
    if (same) {
      std::vector<engine::BodyHandle> proxies;
      for (const auto& c : soft->clusters()) proxies.push_back(c.proxy);
      same = proxies == entry.proxies && stamps_of(*soft) == entry.mesh_stamps;
    }
    if (!same) return fail(E::TopologyChanged{"particle/edge/mesh topology or version changed"});
  }
  // After the structure check, particle_count equals the live count and entry.pinned was sized to
  // it at insert, so both indexings stay in range.
  for (std::size_t i = 0; i < entry.particle_count; ++i)
    if (soft->particle(i).pinned != entry.pinned[i]) return fail(E::ConstraintChanged{"pin state changed outside registry"});
  for (const auto& ah : entry.attachments) {
    if (!(ah.set == id_)) return fail(E::ForeignSet{id_, ah.set});
    const AttachmentEntry* a = attachments_.get(ah.slot, ah.generation);
    if (!a) return fail(E::StaleAttachmentHandle{});
    const auto body = world.body(a->body);
    if (!body) return fail(E::MissingRigidBody{a->body});
    bool ok = fin3(body->pose.translation) && fin3(body->linear_velocity) && fin3(body->angular_velocity) &&
              fin3(body->pose.apply(a->local_anchor)) && finite_attachment_target(*body, a->local_anchor);
    if (!ok) return fail(E::NonFiniteState{"attachment body pose/velocity"});
  }
  const auto& native = soft->attachments();
  // The earlier attachment loop already returned on any stale handle, so each lookup below yields
  // a live entry. The native list must mirror the registry list in the same order, particle, body
  // and anchor.
  if (native.size() != entry.attachments.size())
    return fail(E::ConstraintChanged{"attachment count changed outside registry"});
  for (std::size_t k = 0; k < native.size(); ++k) {
    const AttachmentEntry* a = attachments_.get(entry.attachments[k].slot, entry.attachments[k].generation);
    if (native[k].particle != a->particle || !(native[k].body == a->body) || native[k].local_anchor != a->local_anchor)
      return fail(E::ConstraintChanged{"attachment identity/order/anchor changed outside registry"});
  }
  for (std::size_t i = 0; i < soft->particle_count(); ++i) {
    const auto p = soft->particle(i);
    if (!fin3(p.position) || !fin3(p.velocity) || (p.kinematic_target && !fin3(*p.kinematic_target)))
      return fail(E::NonFiniteState{"particle or native impulse"});
  }
  for (const auto& e : soft->edges())
    if (!fin(e.impulse)) return fail(E::NonFiniteState{"particle or native impulse"});
  for (const auto& a : native)
    if (!fin3(a.impulse)) return fail(E::NonFiniteState{"particle or native impulse"});
  // Quarantine is checked last, so a rope-specific fault is reported in preference to quarantine.
  if (world.quarantined()) return fail(E::WorldQuarantined{});
  return soft;
}

// Validates live slots in slot order and stops at the first error. Quarantine is checked again
// here so a registry with no ropes still reports it.
zorvane_base::Result<void, RopeSetError> RopeSet::validate_all(const engine::World& world, RegistryPhase phase) const {
  const auto& slots = ropes_.slots();
  for (std::uint32_t i = 0; i < slots.size(); ++i) {
    if (!slots[i].value) continue;
    const RopeHandle h{id_, i, slots[i].generation};
    if (auto v = validate(h, *slots[i].value, world, phase); !v) return std::unexpected(std::move(v.error()));
  }
  if (world.quarantined()) return std::unexpected(error(phase, std::nullopt, E::WorldQuarantined{}));
  return {};
}

// Rejects a different world, a handle from another set and a stale slot generation, in that order,
// before the full validate. Returns the entry together with the soft body it checked.
SetResult<std::pair<const RopeEntry*, const engine::SoftBody*>> RopeSet::checked(WorldId world_id,
                                                                                 const engine::World& world,
                                                                                 RopeHandle h,
                                                                                 RegistryPhase phase) const {
  if (!(world_id == world_)) return std::unexpected(error(phase, std::nullopt, E::WorldMismatch{world_, world_id}));
  if (!(h.set == id_)) return std::unexpected(error(phase, h, E::ForeignSet{id_, h.set}));
  const RopeEntry* entry = ropes_.get(h.slot, h.generation);
  if (!entry) return std::unexpected(error(phase, h, E::StaleRopeHandle{}));
  auto soft = validate(h, *entry, world, phase);
  if (!soft) return std::unexpected(std::move(soft.error()));
  return std::pair{entry, *soft};
}

// All rejections happen before build_rope and before the world is touched, so a refused insert
// leaves both world and registry unchanged.
SetResult<RopeHandle> RopeSet::insert(WorldId world_id, engine::World& world, const RopeSpec& spec) {
  const auto fail = [&](RopeSetErrorKind k) {
    return std::unexpected(error(RegistryPhase::Access, std::nullopt, std::move(k)));
  };
  if (!(world_id == world_)) return fail(E::WorldMismatch{world_, world_id});
  // Inserts are refused while a prepared step awaits inspect.
  if (pending_) return fail(E::RegistryBusy{pending_->step});
  if (names_.contains(spec.name)) return fail(E::DuplicateRopeName{spec.name});
  // The arena is full only when no freed slot exists and the slot count has reached kMaxSlots;
  // this check is what makes the later slot insert infallible.
  if (ropes_.free_count() == 0 && ropes_.slot_count() >= Arena<RopeEntry>::kMaxSlots) return fail(E::IdExhausted{});
  auto built = build_rope(spec);
  if (!built) return fail(E::Definition{std::move(built.error())});
  const auto soft_handle = world.insert_soft_body(built->desc);
  const engine::SoftBody* soft = world.soft_body(soft_handle);
  // Having just inserted the soft body, a missing body here breaks an internal invariant, so it
  // throws rather than returning an error.
  if (!soft) throw zorvane_base::InternalError("rope registry: the world lost the soft body it just inserted");
  RopeEntry entry;
  entry.name = spec.name;
  for (const auto& e : soft->edges()) entry.edge_stamps.push_back({e.a, e.b, e.flag});
  for (const auto& c : soft->clusters()) entry.proxies.push_back(c.proxy);
  entry.mesh_stamps = stamps_of(*soft);
  // Every particle starts unpinned; pins are only changed through prepare_attachments, and
  // validate treats any other change as ConstraintChanged.
  entry.pinned.assign(soft->particle_count(), false);
  entry.definition = RopeDefinition{std::move(built->spec), std::move(built->sampled)};
  entry.soft_body = soft_handle;
  entry.particle_count = soft->particle_count();
  entry.structure_version = soft->structure_counter();
  const auto slot = ropes_.insert(std::move(entry));
  if (!slot) throw zorvane_base::InternalError("rope registry: no rope slot after the capacity check");
  const RopeHandle h{id_, slot->first, slot->second};
  // Registers the name so a later insert with the same name fails as DuplicateRopeName.
  names_.emplace(spec.name, h);
  return h;
}

SetResult<RopeView> RopeSet::get(WorldId world_id, const engine::World& world, RopeHandle h) const {
  auto c = checked(world_id, world, h, RegistryPhase::Access);
  if (!c) return std::unexpected(std::move(c.error()));
  const RopeEntry& e = *c->first;
  // An entry without a definition is refused here, not in checked().
  if (!e.definition) return std::unexpected(error(RegistryPhase::Access, h, E::InvalidTarget{"not a rope definition"}));
  return RopeView{&e.definition->spec, &e.definition->sampled, c->second, h, e.soft_body};
}

// The view carries prepared_step only while a step is pending, plus the next step number the
// registry expects.
SetResult<CenterlineView> RopeSet::centerline(WorldId world_id, const engine::World& world, RopeHandle h) const {
  auto c = checked(world_id, world, h, RegistryPhase::Access);
  if (!c) return std::unexpected(std::move(c.error()));
  const RopeEntry& e = *c->first;
  if (!e.definition) return std::unexpected(error(RegistryPhase::Access, h, E::InvalidTarget{"not a rope definition"}));
  CenterlineView v;
  if (pending_) v.prepared_step = pending_->step;
  v.spec = &e.definition->spec;
  v.sampled = &e.definition->sampled;
  v.soft = c->second;
  v.rope = h;
  v.soft_body = e.soft_body;
  v.world = &world;
  v.next_step = next_step_;
  return v;
}

// The first three failures carry no rope handle. The owning rope is then fully validated, so a
// stale rope or an outside topology change also fails the attachment lookup.
SetResult<AttachmentView> RopeSet::get_attachment(WorldId world_id, const engine::World& world,
                                                  AttachmentHandle h) const {
  if (!(world_id == world_))
    return std::unexpected(error(RegistryPhase::Access, std::nullopt, E::WorldMismatch{world_, world_id}));
  if (!(h.set == id_)) return std::unexpected(error(RegistryPhase::Access, std::nullopt, E::ForeignSet{id_, h.set}));
  const AttachmentEntry* a = attachments_.get(h.slot, h.generation);
  if (!a) return std::unexpected(error(RegistryPhase::Access, std::nullopt, E::StaleAttachmentHandle{}));
  auto c = checked(world_id, world, a->rope, RegistryPhase::Access);
  if (!c) return std::unexpected(std::move(c.error()));
  return AttachmentView{h, a->rope, a->body, a->local_anchor, a->particle};
}

// ---- step commands -----------------------------------------------------------------------------------

namespace {
enum class Op : std::uint8_t { PinAt, KinematicTarget, Unpin, AttachToBody, Detach };
// A command reduced to an operation on one particle. Detach entries get their rope and particle
// filled in only during the check pass.
struct Resolved {
  Op op;
  std::uint32_t particle = 0;
  RopeHandle rope;
  Vec3 target{0, 0, 0};
  engine::BodyHandle body;
  AttachmentHandle attachment;
};
// Simulated per-particle state for the check pass. claimed marks a pin or attach in this batch and
// released an unpin or detach. pinned and attached hold the state after the commands so far, and
// target holds the one position target allowed per particle.
struct KeyState {
  bool claimed = false, released = false, pinned = false, attached = false;
  std::optional<Vec3> target;
};
using Key = std::tuple<std::uint64_t, std::uint32_t, std::uint64_t, std::uint32_t>;  // set, slot, generation, particle
// Including the generation keeps a reused slot from sharing state with an earlier rope in the same
// batch.
Key key_of(const RopeHandle& r, std::uint32_t particle) { return {r.set.value, r.slot, r.generation, particle}; }
}  // namespace

// Runs five stages: resolve locations, check step preconditions, simulate every command without
// mutation, check attachment capacity, then apply. All rejections before the apply stage leave
// world and registry unchanged. A Detach failing during apply returns with the count of commands
// already applied. On success the step becomes pending until inspect.
SetResult<AttachmentPreparation> RopeSet::prepare_attachments(WorldId world_id, engine::World& world,
                                                              std::uint64_t step,
                                                              const std::vector<AttachmentCommand>& commands,
                                                              double dt_s) {
  constexpr auto P = RegistryPhase::Prepare;
  AttachmentPreparation out;
  std::vector<Resolved> resolved;
  resolved.reserve(commands.size());
  // 1. Resolve every located command.
  for (std::size_t ci = 0; ci < commands.size(); ++ci) {
    const auto& cmd = commands[ci];
    // Detach names an attachment, not a rope location, so it skips resolution here and records no
    // located entry.
    if (const auto* d = std::get_if<command::Detach>(&cmd)) {
      Resolved r{Op::Detach};
      r.attachment = d->attachment;
      resolved.push_back(r);
      continue;
    }
    RopeHandle rope;
    const RopeLocation* loc = nullptr;
    Resolved r{};
    std::visit(
        [&](const auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (!std::is_same_v<T, command::Detach>) {
            rope = c.rope;
            loc = &c.location;
          }
          if constexpr (std::is_same_v<T, command::PinAt>) { r.op = Op::PinAt; r.target = c.target; }
          if constexpr (std::is_same_v<T, command::KinematicTarget>) { r.op = Op::KinematicTarget; r.target = c.target; }
          if constexpr (std::is_same_v<T, command::Unpin>) r.op = Op::Unpin;
          if constexpr (std::is_same_v<T, command::AttachToBody>) { r.op = Op::AttachToBody; r.body = c.body; }
        },
        cmd);
    // Each located command's rope is fully validated before its location is resolved against the
    // sampled definition.
    auto c = checked(world_id, world, rope, P);
    if (!c) return std::unexpected(std::move(c.error()));
    if (!c->first->definition) return std::unexpected(error(P, rope, E::InvalidTarget{"not a rope definition"}));
    auto where = c->first->definition->sampled.resolve_location(*loc);
    if (!where) return std::unexpected(error(P, rope, E::Location{std::move(where.error())}));
    r.particle = where->particle;
    r.rope = rope;
    resolved.push_back(r);
    out.located.push_back({*where, ci, rope});
  }
  // 2. Preconditions.
  if (!(world_id == world_)) return std::unexpected(error(P, std::nullopt, E::WorldMismatch{world_, world_id}));
  if (pending_) return std::unexpected(error(P, std::nullopt, E::StepAlreadyPrepared{pending_->step}));
  if (step != next_step_) return std::unexpected(error(P, std::nullopt, E::WrongStep{next_step_, step}));
  // The maximum step is refused so that inspect's step + 1 cannot wrap.
  if (step == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(error(P, std::nullopt, E::IdExhausted{}));
  // The timestep must be finite, positive and have a finite reciprocal. For example, 1e-320 is
  // positive, but 1 / 1e-320 is about 1e320, which overflows to infinity and is rejected.
  if (!fin(dt_s) || !(dt_s > 0) || !fin(1.0 / dt_s)) return std::unexpected(error(P, std::nullopt, E::InvalidTimestep{}));
  // Compared by exact equality with the world's own timestep.
  if (world.timestep() != dt_s)
    return std::unexpected(error(P, std::nullopt, E::TimestepMismatch{dt_s, world.timestep()}));
  if (auto ok = validate_all(world, P); !ok) return std::unexpected(std::move(ok.error()));

  // 3. Check pass: neither the engine nor the registry changes.
  std::map<Key, KeyState> state;
  std::size_t new_attachments = 0;
  for (auto& r : resolved) {
    if (r.op == Op::Detach) {
      if (!(r.attachment.set == id_)) return std::unexpected(error(P, std::nullopt, E::ForeignSet{id_, r.attachment.set}));
      const AttachmentEntry* a = attachments_.get(r.attachment.slot, r.attachment.generation);
      if (!a) return std::unexpected(error(P, std::nullopt, E::StaleAttachmentHandle{}));
      r.rope = a->rope;
      r.particle = a->particle;
    }
    const auto fail = [&](RopeSetErrorKind k) { return std::unexpected(error(P, r.rope, std::move(k))); };
    if (!(r.rope.set == id_)) return fail(E::ForeignSet{id_, r.rope.set});
    const RopeEntry* entry = ropes_.get(r.rope.slot, r.rope.generation);
    if (!entry) return fail(E::StaleRopeHandle{});
    if (r.particle >= entry->particle_count) return fail(E::InvalidParticle{r.particle, entry->particle_count});
    const Key key = key_of(r.rope, r.particle);
    // The first command touching a particle seeds its state from the registry's pins and live
    // attachments. Later commands on that particle then see the effects of earlier ones in the
    // batch.
    auto [it, fresh] = state.try_emplace(key);
    KeyState& ks = it->second;
    if (fresh) {
      ks.pinned = entry->pinned[r.particle];
      for (const auto& ah : entry->attachments)
        if (const AttachmentEntry* a = attachments_.get(ah.slot, ah.generation); a && a->particle == r.particle)
          ks.attached = true;
    }
    // Conflict rules: at most one pin or attach per particle, and a release may not follow any
    // claim, release or target. For example, PinAt then AttachToBody on one particle fails on
    // claimed, and Unpin after KinematicTarget fails on target.
    switch (r.op) {
      case Op::PinAt:
      case Op::AttachToBody:
        if (ks.claimed) return fail(E::ConflictingCommands{r.particle});
        ks.claimed = true;
        break;
      case Op::Unpin:
      case Op::Detach:
        if (ks.claimed || ks.released || ks.target) return fail(E::ConflictingCommands{r.particle});
        ks.released = true;
        break;
      case Op::KinematicTarget: break;
    }
    // Constraint rules against simulated state. Pin or attach needs a free particle, while target
    // or unpin needs a pinned one. So Unpin followed by KinematicTarget in one batch fails as
    // NotPinned.
    switch (r.op) {
      case Op::PinAt:
      case Op::AttachToBody:
        if (ks.pinned || ks.attached) return fail(E::AlreadyConstrained{r.particle});
        if (r.op == Op::PinAt) ks.pinned = true;
        break;
      case Op::KinematicTarget:
      case Op::Unpin:
        if (!ks.pinned) return fail(E::NotPinned{r.particle});
        if (r.op == Op::Unpin) ks.pinned = false;
        break;
      case Op::Detach: ks.attached = false; break;
    }
    const engine::SoftBody* soft = world.soft_body(entry->soft_body);
    if (r.op == Op::PinAt || r.op == Op::KinematicTarget) {
      // One target per particle per batch, so PinAt followed by KinematicTarget on the same
      // particle is a conflict.
      if (ks.target) return fail(E::ConflictingCommands{r.particle});
      auto t = checked_target(r.target);
      if (!t) return fail(std::move(t.error()));
      // The target's squared distance to every particle of the rope, and to other targets already
      // set on the same rope in this batch, must stay finite.
      for (std::size_t i = 0; i < soft->particle_count(); ++i)
        if (!fin(norm2(sub(r.target, soft->particle(i).position))))
          return fail(E::InvalidTarget{"target distance overflow"});
      for (const auto& [k, other] : state)
        if (std::get<0>(k) == r.rope.set.value && std::get<1>(k) == r.rope.slot && std::get<2>(k) == r.rope.generation &&
            std::get<3>(k) != r.particle && other.target && !fin(norm2(sub(r.target, *other.target))))
          return fail(E::InvalidTarget{"target distance overflow"});
      // The implied velocity (target minus current position) / dt must be finite. For example, a
      // displacement of 1e300 with dt 1e-10 gives 1e310, which overflows and is rejected.
      if (r.op == Op::KinematicTarget) {
        const Vec3 v = sub(r.target, soft->particle(r.particle).position);
        const Vec3 vel{v[0] / dt_s, v[1] / dt_s, v[2] / dt_s};
        if (!fin3(vel) || !fin(norm2(vel))) return fail(E::InvalidTarget{"target velocity overflow"});
      }
      ks.target = r.target;
    }
    if (r.op == Op::AttachToBody) {
      const auto body = world.body(r.body);
      if (!body) return fail(E::MissingRigidBody{r.body});
      // Bodies that have an owner are refused as attachment targets.
      if (body->owner) return fail(E::UnsupportedAttachmentBody{r.body});
      // The anchor is the particle's current position expressed in the body's local frame.
      const Vec3 anchor = body->pose.inverse_apply(soft->particle(r.particle).position);
      if (!fin3(anchor) || !fin3(body->pose.translation) || !fin3(body->linear_velocity) ||
          !fin3(body->angular_velocity) || !finite_attachment_target(*body, anchor))
        return fail(E::NonFiniteState{"attachment body/anchor"});
      ks.attached = true;
      ++new_attachments;
    }
  }
  // 4. Capacity.
  if (new_attachments > attachments_.free_count() &&
      attachments_.slot_count() + (new_attachments - attachments_.free_count()) > Arena<AttachmentEntry>::kMaxSlots)
    return std::unexpected(error(P, std::nullopt, E::IdExhausted{}));
  // 5. Apply pass.
  std::uint64_t applied = 0;
  // Applies in command order, the same order the check pass simulated, so the checked state
  // matches what is applied.
  for (std::size_t ci = 0; ci < resolved.size(); ++ci) {
    const auto& r = resolved[ci];
    RopeEntry* entry = ropes_.get(r.rope.slot, r.rope.generation);
    engine::SoftBody* soft = world.soft_body(entry->soft_body);
    switch (r.op) {
      case Op::PinAt:
        // The position is set before the pin so the particle is held at the target.
        soft->set_position(r.particle, r.target);
        soft->set_pinned(r.particle, true);
        entry->pinned[r.particle] = true;
        break;
      case Op::KinematicTarget: soft->set_kinematic_target(r.particle, r.target); break;
      case Op::Unpin:
        soft->set_pinned(r.particle, false);
        entry->pinned[r.particle] = false;
        break;
      case Op::AttachToBody: {
        if (!soft->attach(r.particle, r.body))
          throw zorvane_base::InternalError("rope registry: the engine refused a checked attachment");
        // The anchor is read from the engine's newly appended native attachment. Appending the
        // handle keeps registry order equal to native order, which validate requires.
        const auto& native = soft->attachments().back();
        const auto slot = attachments_.insert({r.rope, r.body, native.local_anchor, r.particle});
        if (!slot) throw zorvane_base::InternalError("rope registry: no attachment slot after the capacity check");
        const AttachmentHandle ah{id_, slot->first, slot->second};
        entry->attachments.push_back(ah);
        out.created.push_back({ci, ah, r.rope, r.body, native.local_anchor, r.particle});
        break;
      }
      case Op::Detach: {
        // The engine detaches by particle. Then the registry entry and the rope's handle are
        // removed, in step with the native list.
        if (!soft->detach(r.particle))
          return std::unexpected(error(P, r.rope, E::ApplyFailed{"native attachment disappeared"}, applied));
        attachments_.remove(r.attachment.slot, r.attachment.generation);
        std::erase(entry->attachments, r.attachment);
        break;
      }
    }
    ++applied;
  }
  // Marks the step pending with its applied count. This blocks insert and further prepares until
  // inspect consumes it.
  pending_ = PendingStep{step, dt_s, applied};
  out.step = step;
  out.dt_s = dt_s;
  out.applied_commands = applied;
  return out;
}

// The pending mark is cleared and next_step_ advanced before any world check. Even a failed
// inspection therefore ends the step and lets the next one be prepared. Errors carry the step's
// applied command count.
SetResult<StepInspection> RopeSet::inspect(WorldId world_id, const engine::World& world, std::uint64_t step) {
  constexpr auto I = RegistryPhase::Inspect;
  if (!(world_id == world_)) return std::unexpected(error(I, std::nullopt, E::WorldMismatch{world_, world_id}));
  if (!pending_) return std::unexpected(error(I, std::nullopt, E::StepNotPrepared{}));
  if (step != pending_->step) return std::unexpected(error(I, std::nullopt, E::WrongStep{pending_->step, step}));
  const PendingStep p = *pending_;
  pending_.reset();
  next_step_ = step + 1;
  if (world.timestep() != p.dt_s)
    return std::unexpected(error(I, std::nullopt, E::TimestepMismatch{p.dt_s, world.timestep()}, p.applied_commands));
  StepInspection out{{}, step, p.dt_s, p.applied_commands};
  const auto& slots = ropes_.slots();
  for (std::uint32_t i = 0; i < slots.size(); ++i) {
    if (!slots[i].value) continue;
    const RopeHandle h{id_, i, slots[i].generation};
    const RopeEntry& e = *slots[i].value;
    if (auto v = validate(h, e, world, I); !v) {
      auto err = std::move(v.error());
      err.applied_commands = p.applied_commands;
      return std::unexpected(std::move(err));
    }
    // Records, for each live rope in slot order, its handle, soft body, particle count, attachment
    // count and structure version.
    out.observations.push_back({h, e.soft_body, e.particle_count, e.attachments.size(), e.structure_version});
  }
  if (world.quarantined())
    return std::unexpected(error(I, std::nullopt, E::WorldQuarantined{}, p.applied_commands));
  return out;
}

}  // namespace tarvex_rope
