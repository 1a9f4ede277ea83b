/*
 * Advances the cloth world by one substep against a rigid world that has already stepped, and
 * manages attachments of cloth particles to rigid bodies. step_substep_into checks the substep
 * against the world's identity, step counter and settings. perform_step then works on copies of
 * the cloth set and attachment arena and swaps them in only after every cloth has been solved. A
 * failure inside perform_step marks the world failed until restore loads a checkpoint, and
 * checkpoint refuses to run while the world is failed. The attachment calls edit the committed
 * arena directly and clear the affected cloth's stored surface contacts.
 */
#include "tarvex_cloth/world.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "tarvex_cloth_core/detail/vec.hpp"
#include "zorvane_base/error.hpp"

namespace tarvex_cloth::world {

using namespace tarvex_cloth_core::detail;
using attachment::AttachmentEvent;
using attachment::AttachmentHandle;
using attachment::ReleaseReason;
using diagnostics::IntegrationError;
using tarvex_cloth_core::cloth::ClothHandle;
namespace cerr = tarvex_cloth_core::error;

namespace {
using Clock = std::chrono::steady_clock;

// Splits the elapsed time into whole seconds and leftover nanoseconds before converting to double.
// For example, 1.25 s becomes 1 + 250000000 / 1e9. A zero or negative count returns 0.
double seconds_since(Clock::time_point start) {
  const auto d = Clock::now() - start;
  if (d.count() <= 0) return 0.0;
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - s);
  return static_cast<double>(s.count()) + static_cast<double>(ns.count()) / 1e9;
}

std::unexpected<IntegrationError> fail(IntegrationError e) { return std::unexpected(std::move(e)); }

// True when the cloth has no contact settings, or has surface contacts or continuous rigid
// collision switched off.
bool lacks_continuous_rigid(const tarvex_cloth_core::cloth::Cloth& c) {
  const auto& cs = c.contact_settings();
  return !cs || !cs->surface_contacts || !cs->continuous_rigid_collision;
}

// Writes the body pointer (null when the handle is not in the set) and reports whether it was
// found.
bool holds_or_is(const rigid::BodySet& bodies, rigid::BodyHandle h, const rigid::Body** out) {
  *out = bodies.get(h);
  return *out != nullptr;
}

// Each excluded collider is live, has a parent, and that parent is `body`.
bool belongs_to(const std::vector<rigid::ColliderHandle>& excluded, const rigid::ColliderSet& colliders,
                rigid::BodyHandle body) {
  // An empty list passes.
  for (const rigid::ColliderHandle& h : excluded) {
    const rigid::Collider* c = colliders.get(h);
    if (!c || !c->parent || *c->parent != body) return false;
  }
  return true;
}
}  // namespace

// One counter is shared by every world in the process. It starts at 1, so make never hands out 0.
std::atomic<std::uint64_t>& detail::world_identities() {
  static std::atomic<std::uint64_t> next{1};
  return next;
}

TarvexClothWorld TarvexClothWorld::make() {
  auto& counter = detail::world_identities();
  std::uint64_t id = counter.load();
  // On a failed exchange, compare_exchange_weak reloads id, so concurrent calls each get a
  // distinct value. The max check runs again on each retry, which means the counter never wraps.
  do {
    if (id == std::numeric_limits<std::uint64_t>::max()) throw zorvane_base::InternalError("world identity exhausted");
  } while (!counter.compare_exchange_weak(id, id + 1));
  TarvexClothWorld w(tarvex_cloth_core::cloth::ClothSet::make(), attachment::Attachments::make());
  w.m_identity = id;
  return w;
}

std::expected<diagnostics::WorldStepReport, IntegrationError> TarvexClothWorld::step_substep(
    const scene::RigidSubstep& substep, double duration) {
  diagnostics::WorldStepReport report;
  // Fills a fresh report. Callers that want to reuse a report call step_substep_into directly.
  if (auto r = step_substep_into(substep, duration, report); !r) return std::unexpected(std::move(r.error()));
  return report;
}

std::expected<void, IntegrationError> TarvexClothWorld::step_substep_into(const scene::RigidSubstep& substep,
                                                                          double duration,
                                                                          diagnostics::WorldStepReport& report) {
  // A missing snapshot throws instead of returning an error, and the world is not marked failed.
  if (!substep.snapshot) throw zorvane_base::InternalError("rigid substep without a snapshot");
  // m_failed is set only when perform_step fails. Until restore clears it, every substep is
  // refused.
  if (m_failed) return fail(diagnostics::invalid_scene("previous substep failed; restore both worlds from a checkpoint"));
  if (substep.snapshot->world != m_identity) return fail(diagnostics::invalid_scene("world identity mismatch"));
  // m_step grows by one after each successful substep, so a snapshot captured at step n is
  // accepted exactly once. A replayed or skipped substep is rejected.
  if (substep.snapshot->step != m_step) {
    return fail(diagnostics::invalid_scene("substep must be consumed exactly once, in order"));
  }
  // The duration must match the substep's duration exactly, not just approximately.
  if (duration != substep.duration || !finite(substep.gravity)) {
    return fail(diagnostics::invalid_scene("duration or gravity mismatch"));
  }
  if (step_settings.iterations < 1 || step_settings.iterations > 1024) {
    return fail(diagnostics::core(cerr::invalid_parameter("iterations must be in 1..=1024")));
  }
  // The inverse square is computed before the checks and then tested for finiteness. For example,
  // a duration of 1e-200 squares to 0, its inverse is infinite, and it is rejected. The negated
  // comparisons also reject NaN.
  const double inverse_square = 1.0 / (duration * duration);
  if (!(duration <= step_settings.substep_duration) || !(duration > 0.0) || !std::isfinite(duration) ||
      !(std::isfinite(step_settings.substep_duration) && step_settings.substep_duration > 0.0) ||
      !std::isfinite(inverse_square)) {
    return fail(diagnostics::core(cerr::invalid_parameter("substep duration")));
  }
  if (step_settings.max_contacts == 0) return fail(diagnostics::core(cerr::invalid_parameter("max_contacts")));
  if ((settings.friction && !(std::isfinite(*settings.friction) && *settings.friction >= 0.0)) ||
      !(std::isfinite(settings.motion_budget) && settings.motion_budget > 0.0)) {
    return fail(diagnostics::core(cerr::invalid_parameter("collision settings")));
  }
  // Rejected here because the increment after a successful step would wrap the counter.
  if (m_step == std::numeric_limits<std::uint64_t>::max()) {
    return fail(diagnostics::invalid_scene("step counter exhausted"));
  }
  const Clock::time_point start = Clock::now();
  // None of the checks above change state, so only a failure inside perform_step marks the world
  // failed.
  if (auto r = perform_step(substep, duration, report); !r) {
    m_failed = true;
    return r;
  }
  // wall_seconds covers only perform_step, and the counter moves only on success.
  ++m_step;
  report.wall_seconds = seconds_since(start);
  return {};
}

std::expected<void, IntegrationError> TarvexClothWorld::perform_step(const scene::RigidSubstep& substep,
                                                                     double duration,
                                                                     diagnostics::WorldStepReport& report) {
  const scene::SceneSnapshot& snapshot = *substep.snapshot;
  const rigid::BodySet& bodies = *substep.query.bodies;
  const rigid::ColliderSet& colliders = *substep.query.colliders;
  // The report is reset because step_substep_into callers may pass in one that was used before.
  report.cloths.clear();
  report.ignored_colliders.clear();
  report.rigid_queries = 0;
  report.rigid_tests = 0;
  report.solve_seconds = 0.0;
  report.contact_seconds = 0.0;
  report.wall_seconds = 0.0;

  // 1. Kinematic motion budget, when some cloth cannot sweep rigid motion.
  cloths.handles_into(m_handles);
  bool scan = false;
  double smallest_radius = std::numeric_limits<double>::infinity();
  for (const ClothHandle& h : m_handles) {
    const auto* c = *cloths.get(h);
    scan = scan || lacks_continuous_rigid(*c);
    // With no cloths, scan stays false and no colliders are checked.
    smallest_radius = std::min(smallest_radius, c->parameters().contact_radius);
  }
  if (scan) {
    // For example, a motion_budget of 0.5 and a smallest radius of 0.002 allow 0.001 of movement.
    const double allowed = settings.motion_budget * smallest_radius;
    std::optional<IntegrationError> error;
    colliders.for_each([&](rigid::ColliderHandle h, const rigid::Collider& c) {
      // Skips disabled, sensor, excluded, filtered-out and parentless colliders. Once an error is
      // set, every later collider is skipped, because for_each cannot stop early.
      if (error || !c.enabled || c.sensor ||
          std::find(settings.excluded_colliders.begin(), settings.excluded_colliders.end(), h) !=
              settings.excluded_colliders.end() ||
          !substep.query.filter.test(bodies, h, c) || !c.parent) {
        return;
      }
      const rigid::Body* body = bodies.get(*c.parent);
      if (!body || !rigid::is_kinematic(body->type)) return;
      const rigid::Pose* before = snapshot.collider_pose(h);
      if (!before) {
        error = diagnostics::missing_pose(h);
        return;
      }
      // q is the rotation over the substep. With fabs on w, 2·atan2(|xyz|, |w|) takes the shorter
      // way round. For example, a quarter turn about y gives q ≈ (0, 0.7071, 0, 0.7071), which
      // yields π/2. The larger of this and duration times angular speed is used.
      const rigid::Quat q = rigid::quat_mul(c.pose.rotation, rigid::conj(before->rotation));
      const double angle = std::max(2.0 * std::atan2(norm(Vec3{q[0], q[1], q[2]}), std::fabs(q[3])),
                                    substep.duration * norm(body->angular_velocity));
      const double distance = norm(sub(c.pose.translation, before->translation));
      // Colliders that did not move are skipped before the halfspace check, so a kinematic
      // halfspace only fails once it moves.
      if (angle == 0.0 && distance == 0.0) return;
      if (c.shape->is_half_space()) {
        error = diagnostics::unsupported(h, "kinematic halfspaces are not supported");
        return;
      }
      // far is the corner of the local bounds farthest from the origin on each axis, and the lever
      // adds the collider's offset from its body. For example, a distance of 0.01, an angle of 0.1
      // and a lever of 0.5 give 0.06. With 0.001 allowed, that requires 60.
      const rigid::Aabb b = c.shape->local_bounds();
      Vec3 far;
      for (int k = 0; k < 3; ++k) far[k] = std::max(std::fabs(b.min[k]), std::fabs(b.max[k]));
      const double lever = norm(far) + norm(c.relative.translation);
      const double movement = distance + angle * lever;
      if (!std::isfinite(movement) || movement > allowed) {
        const double need = std::ceil(movement / allowed);
        // The constant is 2^64. A need at or above it, or an infinite one, saturates to the
        // largest uint64_t.
        const std::uint64_t required = !(need < 18446744073709551616.0)
                                           ? std::numeric_limits<std::uint64_t>::max()
                                           : static_cast<std::uint64_t>(std::max(need, 0.0));
        error = IntegrationError(diagnostics::integration_error::MotionBudget{h, movement, allowed, required});
      }
    });
    if (error) return fail(std::move(*error));
  }

  // 2. Attachment upkeep on a copy of the arena.
  if (m_work_attachments) {
    *m_work_attachments = attachments;
  } else {
    // Upkeep works on a copy and leaves the committed arena alone until step 7, so a failure keeps
    // the committed attachments. The buffer's storage is reused across steps.
    m_work_attachments.emplace(attachments);
  }
  attachment::Attachments& work_attachments = *m_work_attachments;
  m_work_events.clear();
  for (std::uint32_t i = 0; i < work_attachments.slots().size(); ++i) {
    const auto& slot = work_attachments.slots()[i];
    if (!slot.attachment) continue;
    const AttachmentHandle handle = work_attachments.handle_of(i);
    const rigid::Body* body = bodies.get(slot.attachment->body);
    std::optional<ReleaseReason> reason;
    // A removed or disabled body releases its attachment and queues an event. A body that became
    // dynamic fails the whole substep instead.
    if (!body) {
      reason = ReleaseReason::BodyRemoved;
    } else if (!body->enabled) {
      reason = ReleaseReason::BodyDisabled;
    } else if (body->type == rigid::BodyType::Dynamic) {
      return fail(diagnostics::invalid_attachment("attached body changed to dynamic"));
    }
    if (reason) {
      const AttachmentEvent event{handle, slot.attachment->cloth, slot.attachment->body, *reason};
      work_attachments.remove(handle);
      m_work_events.push_back(event);
    }
  }

  // 3. The cloth set copy.
  if (m_work_cloths) {
    *m_work_cloths = cloths;
  } else {
    // The cloths are solved in this copy. The committed set changes only if every cloth succeeds.
    m_work_cloths.emplace(cloths);
  }
  tarvex_cloth_core::cloth::ClothSet& work_cloths = *m_work_cloths;

  // 4. Stored surface contacts are forgotten when the settings or a
  // collider of the last committed substep changed.
  bool forget = committed_settings && *committed_settings != settings;
  // Only colliders in the previous snapshot are checked. A collider that is now missing, posed
  // differently, or given a different shape object (compared by pointer) forgets the contacts of
  // every cloth.
  if (!forget && previous) {
    for (std::size_t i = 0; i < previous->collider_poses.size() && !forget; ++i) {
      const auto& [h, pose] = previous->collider_poses[i];
      const rigid::Pose* now = snapshot.collider_pose(h);
      const rigid::SharedShape* before_shape = previous->collider_shape(h);
      const rigid::SharedShape* now_shape = snapshot.collider_shape(h);
      forget = !now || !(*now == pose) || !before_shape || !now_shape || before_shape->get() != now_shape->get();
    }
  }
  if (forget) {
    // This clears the work copy, so on failure the committed contact states remain.
    for (const ClothHandle& h : m_handles) (*work_cloths.get_mut(h))->surface_states.clear();
  }

  // 5. Cloths that lost an attachment start their surface contacts over.
  for (const AttachmentEvent& e : m_work_events) {
    auto c = work_cloths.get_mut(e.cloth);
    // An event for a cloth that is no longer in the set fails the step.
    if (!c) return fail(diagnostics::core(c.error()));
    (*c)->surface_states.clear();
  }

  // 6. Each cloth against the rigid world.
  const tarvex_cloth_core::solver::StepSettings solver_settings{step_settings.iterations,
                                                                 step_settings.substep_duration,
                                                                 step_settings.max_contacts, step_settings.sweep_line};
  for (const ClothHandle& h : m_handles) {
    auto got = work_cloths.get_mut(h);
    if (!got) return fail(diagnostics::core(got.error()));
    tarvex_cloth_core::cloth::Cloth& cloth = **got;
    // These buffers are reused: they are emptied for each cloth and then filled from that cloth's
    // attachments.
    m_targets.clear();
    m_exclusions.pairs.clear();
    for (const auto& slot : work_attachments.slots()) {
      if (!slot.attachment || slot.attachment->cloth != h) continue;
      const attachment::Attachment& a = *slot.attachment;
      // The body must have a pose in the snapshot from before the step. The target itself uses the
      // body's pose after the rigid step.
      if (!snapshot.body_pose(a.body)) return fail(diagnostics::invalid_attachment("missing previous body pose"));
      // Upkeep released every attachment whose body is gone.
      const rigid::Body* body = bodies.get(a.body);
      if (!body) throw zorvane_base::InternalError("attached body missing after upkeep");
      const rigid::Pose& pose = body->pose;
      for (const attachment::AttachmentPoint& p : a.points) {
        m_targets.push_back({rigid::apply(pose, p.anchor), a.compliance, p.particle});
        for (const rigid::ColliderHandle& c : a.excluded_colliders) m_exclusions.pairs.emplace_back(p.particle, c);
      }
    }
    // Normalized once, after the pairs from every attachment of this cloth have been collected.
    m_exclusions.normalize();
    const auto& cs = cloth.contact_settings();
    // A cloth without surface contacts gets neither its mesh nor contact settings in the setup.
    const bool surface = cs && cs->surface_contacts;
    tarvex_collision::TarvexContacts::Setup setup{&substep,
                                                  &settings,
                                                  &m_exclusions,
                                                  cloth.parameters(),
                                                  step_settings.max_contacts,
                                                  surface ? cloth.mesh() : nullptr,
                                                  surface ? cs : std::nullopt};
    // A single contact source is created once and reset for each cloth and step.
    if (m_source) {
      m_source->reset(std::move(setup));
    } else {
      m_source = std::make_unique<tarvex_collision::TarvexContacts>(std::move(setup));
    }
    tarvex_collision::TarvexContacts& source = *m_source;
    const Clock::time_point solve_start = Clock::now();
    auto stepped = solver.step_with_surface_targets(cloth, substep.gravity, solver_settings, m_targets, {}, duration,
                                                    source);
    const double solve_time = seconds_since(solve_start);
    if (!stepped) {
      // An error recorded by the contact source takes precedence over the solver's own error.
      if (source.last_error) return fail(std::move(*source.last_error));
      return fail(diagnostics::core(std::move(stepped.error())));
    }
    report.cloths.emplace_back(h, std::move(*stepped));
    for (const rigid::ColliderHandle& c : source.ignored_colliders) {
      // Binary insertion keeps ignored_colliders sorted and free of duplicates across all cloths.
      auto it = std::lower_bound(report.ignored_colliders.begin(), report.ignored_colliders.end(), c);
      if (it == report.ignored_colliders.end() || *it != c) report.ignored_colliders.insert(it, c);
    }
    report.rigid_queries += source.queries;
    report.rigid_tests += source.tests;
    report.contact_seconds += source.contact_seconds;
    // Solve time excludes contact-query time and is clamped at 0 so it never goes negative.
    report.solve_seconds += std::max(solve_time - source.contact_seconds, 0.0);
  }

  // 7. Commit.
  std::swap(cloths, work_cloths);
  std::swap(attachments, work_attachments);
  events.insert(events.end(), m_work_events.begin(), m_work_events.end());
  // Surface contacts in any single cloth keep the snapshot for the next step's forget check.
  bool surfaces = false;
  for (const ClothHandle& h : m_handles) {
    const auto& cs = (*cloths.get(h))->contact_settings();
    surfaces = surfaces || (cs && cs->surface_contacts);
  }
  if (surfaces) {
    // Reuse the storage of the snapshot this one replaces.
    if (previous) m_spare_snapshot = std::move(previous);
    if (!m_spare_snapshot) m_spare_snapshot.emplace();
    m_spare_snapshot->capture_into(m_identity, m_step, bodies, colliders);
    previous = std::move(m_spare_snapshot);
    m_spare_snapshot.reset();
    committed_settings = settings;
  } else {
    // With no surface contacts anywhere, both are dropped, and the next step's forget check does
    // nothing.
    previous.reset();
    committed_settings.reset();
  }
  // This is the step just consumed; step_substep_into increments m_step afterwards.
  report.step = m_step;
  return {};
}

// Copies the committed state, including the previous snapshot, step counter and both settings. The
// failed flag and work buffers are not included.
std::expected<ClothCheckpoint, IntegrationError> TarvexClothWorld::checkpoint() const {
  if (m_failed) return fail(diagnostics::invalid_scene("cannot checkpoint a failed step"));
  return ClothCheckpoint{previous, settings, committed_settings, cloths, attachments, events,
                         m_identity, m_step, step_settings};
}

// Does the same as checkpoint but assigns into an existing checkpoint, so the caller can reuse its
// storage.
std::expected<void, IntegrationError> TarvexClothWorld::checkpoint_into(ClothCheckpoint& out) const {
  if (m_failed) return fail(diagnostics::invalid_scene("cannot checkpoint a failed step"));
  out.previous = previous;
  out.settings = settings;
  out.committed_settings = committed_settings;
  out.cloths = cloths;
  out.attachments = attachments;
  out.events = events;
  out.identity = m_identity;
  out.step = m_step;
  out.step_settings = step_settings;
  return {};
}

std::expected<void, IntegrationError> TarvexClothWorld::restore(const ClothCheckpoint& c) {
  // Both the world's identity and the attachment arena's identity must match.
  if (c.identity != m_identity || c.attachments.identity() != attachments.identity()) {
    return fail(diagnostics::invalid_scene("checkpoint belongs to another cloth world"));
  }
  cloths = c.cloths;
  attachments = c.attachments;
  events = c.events;
  previous = c.previous;
  committed_settings = c.committed_settings;
  m_step = c.step;
  step_settings = c.step_settings;
  settings = c.settings;
  // Only the cloth side is restored. The owner must put the rigid world back separately.
  m_failed = false;
  return {};
}

// ---------------------------------------------------------------- attachments

std::expected<AttachmentHandle, IntegrationError> TarvexClothWorld::attach(attachment::AttachmentDesc desc,
                                                                           const rigid::BodySet& bodies,
                                                                           const rigid::ColliderSet& colliders) {
  auto cloth = cloths.get_mut(desc.cloth);
  if (!cloth) return fail(diagnostics::core(cloth.error()));
  const rigid::Body* body = nullptr;
  // A failed lookup leaves body null and returns before it is read.
  if (!holds_or_is(bodies, desc.body, &body)) return fail(diagnostics::invalid_attachment("body handle"));
  if (body->type == rigid::BodyType::Dynamic || !body->enabled) {
    return fail(diagnostics::invalid_attachment("body must be enabled and fixed or kinematic"));
  }
  if (desc.points.empty() || !(std::isfinite(desc.compliance) && desc.compliance >= 0.0)) {
    return fail(diagnostics::invalid_attachment("points or compliance"));
  }
  // A particle conflicts if it is pinned, appears earlier in this description, or is already
  // attached to this cloth by another attachment. For example, the particles {3, 3} fail on the
  // second 3.
  const std::size_t count = (*cloth)->positions.size();
  for (std::size_t i = 0; i < desc.points.size(); ++i) {
    const attachment::AttachmentPoint& p = desc.points[i];
    if (p.particle >= count) return fail(diagnostics::core(cerr::cloth_error::InvalidParticle{p.particle}));
    if (!finite(p.anchor)) return fail(diagnostics::invalid_attachment("non-finite anchor"));
    bool conflict = (*cloth)->pins.contains(p.particle);
    for (std::size_t j = 0; j < i && !conflict; ++j) conflict = desc.points[j].particle == p.particle;
    for (const auto& slot : attachments.slots()) {
      if (conflict) break;
      if (!slot.attachment || slot.attachment->cloth != desc.cloth) continue;
      for (const auto& q : slot.attachment->points) conflict = conflict || q.particle == p.particle;
    }
    if (conflict) return fail(diagnostics::core(cerr::cloth_error::ConflictingTarget{p.particle}));
  }
  // Every excluded collider must be a live child of the attached body; an empty list passes.
  if (!belongs_to(desc.excluded_colliders, colliders, desc.body)) {
    return fail(diagnostics::invalid_attachment("excluded collider must belong to attached body"));
  }
  (*cloth)->surface_states.clear();
  return attachments.insert(std::move(desc));
}

std::expected<void, IntegrationError> TarvexClothWorld::transfer_attachment(
    const AttachmentHandle& handle, rigid::BodyHandle new_body, std::vector<rigid::ColliderHandle> excluded,
    const rigid::BodySet& bodies, const rigid::ColliderSet& colliders) {
  attachment::Attachment* a = attachments.get_mut(handle);
  if (!a) return fail(diagnostics::invalid_attachment("stale, foreign or surface attachment handle"));
  auto cloth = cloths.get_mut(a->cloth);
  if (!cloth) return fail(diagnostics::core(cloth.error()));
  const rigid::Body* body = nullptr;
  if (!holds_or_is(bodies, new_body, &body)) return fail(diagnostics::invalid_attachment("body handle"));
  if (body->type == rigid::BodyType::Dynamic || !body->enabled) {
    return fail(diagnostics::invalid_attachment("body must be enabled and fixed or kinematic"));
  }
  if (!belongs_to(excluded, colliders, new_body)) {
    return fail(diagnostics::invalid_attachment("excluded collider must belong to attached body"));
  }
  for (attachment::AttachmentPoint& p : a->points) {
    // Each point is re-anchored at its particle's current position in the new body's frame, so the
    // transfer does not pull the cloth at the moment it happens.
    p.anchor = rigid::apply_inverse(body->pose, (*cloth)->positions[p.particle]);
  }
  a->body = new_body;
  a->excluded_colliders = std::move(excluded);
  (*cloth)->surface_states.clear();
  return {};
}

std::expected<void, IntegrationError> TarvexClothWorld::release_with_reason(const AttachmentHandle& handle,
                                                                            ReleaseReason reason) {
  const attachment::Attachment* a = attachments.get(handle);
  if (!a) return fail(diagnostics::invalid_attachment("stale or foreign handle"));
  const AttachmentEvent event{handle, a->cloth, a->body, reason};
  attachments.remove(handle);
  // The event is queued even when its cloth is no longer in the set; then there are just no
  // contacts to clear.
  if (auto cloth = cloths.get_mut(event.cloth)) (*cloth)->surface_states.clear();
  events.push_back(event);
  return {};
}

std::expected<void, IntegrationError> TarvexClothWorld::set_compliance(const AttachmentHandle& handle,
                                                                       double compliance) {
  // Checked before the handle lookup. A compliance change leaves the stored surface contacts in
  // place.
  if (!(std::isfinite(compliance) && compliance >= 0.0)) return fail(diagnostics::invalid_attachment("compliance"));
  attachment::Attachment* a = attachments.get_mut(handle);
  if (!a) return fail(diagnostics::invalid_attachment("stale, foreign or surface attachment handle"));
  a->compliance = compliance;
  return {};
}

}  // namespace tarvex_cloth::world
