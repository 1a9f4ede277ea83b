/*
 * Finds contacts between cloth and the colliders of fixed or kinematic rigid bodies, in two
 * exclusive models chosen by whether the setup carries surface settings: a particle model that
 * tests each particle as a ball, with optional sweeps, and a surface model that pairs each mesh
 * triangle with each convex part of a collider through generate. reset installs the setup and must
 * precede any query; it clears the per-run state, while the convex-feature cache in m_features
 * keeps the shapes still held elsewhere. motion_fraction runs a continuous check over a step,
 * stores the contacts it finds in m_swept and returns how much of the step may be taken;
 * surface_contacts at stage 1 and swept_witnesses hand those stored contacts back out. The outward
 * entry points time themselves into contact_seconds and turn an IntegrationError into an External
 * ClothError carrying its message, keeping the full error in last_error.
 */
#include "tarvex_cloth/contacts.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "tarvex_cloth/motion.hpp"
#include "tarvex_cloth_core/detail/stable_sort.hpp"
#include "tarvex_cloth_core/detail/vec.hpp"
#include "tarvex_cloth_core/geometry.hpp"

namespace tarvex_cloth::tarvex_collision {

using namespace tarvex_cloth_core::detail;
using diagnostics::IntegrationError;
using tarvex_cloth_core::ClothError;
using tarvex_cloth_core::contact::Contact;
using tarvex_cloth_core::contact::ContactKey;
using tarvex_cloth_core::contact::SurfaceContact;
using tarvex_cloth_core::collision::settings::CollisionBudgetKind;
using tarvex_cloth_core::collision::settings::CollisionWork;
namespace cerr = tarvex_cloth_core::error;
namespace feature = tarvex_cloth_core::contact::surface_feature;
namespace geometry = tarvex_cloth_core::collision::geometry;

namespace {
// Machine epsilon, scaled in fraction by the largest coordinate magnitude so that the rounding
// slack grows with the size of the scene.
constexpr double kEps = std::numeric_limits<double>::epsilon();
// Largest gap allowed between the sum of a witness's three barycentric weights and 1 before the
// witness is rejected.
constexpr double kWeightSlack = 1.4210854715202004e-14;  // 2^-46

using Clock = std::chrono::steady_clock;

// Adds the time since `start` to `seconds`; a clock that went back adds 0.
struct Timer {
  // Held by reference, so the accumulator must outlive the timer; because the addition happens in
  // the destructor, every return path of the enclosing function is timed, error returns included.
  double& seconds;
  Clock::time_point start = Clock::now();
  ~Timer() {
    const auto d = Clock::now() - start;
    // A zero or negative duration adds nothing, so a steady clock reading that did not advance
    // leaves the total unchanged.
    if (d.count() > 0) {
      // Whole seconds and the nanosecond remainder are converted separately and summed, e.g. 2.5 s
      // becomes 2 + 500000000 / 1e9.
      const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - s);
      seconds += static_cast<double>(s.count()) + static_cast<double>(ns.count()) / 1e9;
    }
  }
};

// Wraps an integration error into the unexpected branch of the std::expected results used
// throughout.
std::unexpected<IntegrationError> fail(IntegrationError e) { return std::unexpected(std::move(e)); }
// Lifts a core ClothError into an IntegrationError through diagnostics::core before wrapping it.
std::unexpected<IntegrationError> fail_core(ClothError e) { return std::unexpected(diagnostics::core(std::move(e))); }

// Reports which collision budget ran out together with its configured limit.
std::unexpected<IntegrationError> budget(CollisionBudgetKind kind, std::uint64_t limit) {
  return fail_core(cerr::cloth_error::CollisionBudgetExceeded{kind, limit});
}

// Bounds every point of both spans, then widens each side by `widen`; callers with one list pass
// an empty second span. With both spans empty the box keeps its infinite, inverted start values.
rigid::Aabb box_of(std::span<const Vec3> a, std::span<const Vec3> b, double widen) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  rigid::Aabb box{{inf, inf, inf}, {-inf, -inf, -inf}};
  for (auto list : {a, b}) {
    for (const Vec3& p : list) {
      for (int k = 0; k < 3; ++k) {
        box.min[k] = std::min(box.min[k], p[k]);
        box.max[k] = std::max(box.max[k], p[k]);
      }
    }
  }
  for (int k = 0; k < 3; ++k) {
    box.min[k] -= widen;
    box.max[k] += widen;
  }
  return box;
}

// True only when all three vertices are excluded against the collider, so a triangle with even one
// free vertex is still tested.
bool is_excluded_all(const Exclusions& ex, rigid::ColliderHandle c, const std::array<std::uint32_t, 3>& t) {
  return ex.contains(t[0], c) && ex.contains(t[1], c) && ex.contains(t[2], c);
}

// The closest point of a collider's rounded surface to a point: world
// normal out of the surface, world point on it, signed distance.
struct Closest {
  Vec3 normal{};
  Vec3 point{};
  // Signed: negative when the point lies inside the rounded surface.
  double distance = 0.0;
};
}  // namespace

// ---------------------------------------------------------------- helpers

bool Exclusions::contains(std::uint32_t particle, rigid::ColliderHandle collider) const {
  // Binary search over (particle, collider) pairs, so `pairs` must be sorted, as normalize leaves
  // it, before any lookup.
  return std::binary_search(pairs.begin(), pairs.end(), std::pair{particle, collider});
}

void Exclusions::normalize() {
  // Sorting first lets unique drop repeated pairs, which keeps the list sorted and free of
  // duplicates for contains.
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
}

std::expected<void, ClothError> merge_sweep_contacts(std::vector<Contact>& target, const std::vector<Contact>& incoming,
                                                     std::vector<Contact>& buffer, std::uint64_t limit) {
  // Only `target` is sorted here; `incoming` must already be in ContactKey order, since the merge
  // walks both lists once.
  std::sort(target.begin(), target.end(),
            [](const Contact& a, const Contact& b) { return ContactKey::of(a) < ContactKey::of(b); });
  buffer.clear();
  std::size_t t = 0;
  for (const Contact& in : incoming) {
    const ContactKey key = ContactKey::of(in);
    while (t < target.size() && ContactKey::of(target[t]) < key) buffer.push_back(target[t++]);
    // An equal key is skipped, so the incoming contact replaces the old one: target keys {1, 3, 5}
    // merged with incoming {3, 4} give 1, incoming 3, 4, 5.
    if (t < target.size() && ContactKey::of(target[t]) == key) ++t;
    buffer.push_back(in);
  }
  while (t < target.size()) buffer.push_back(target[t++]);
  // Over the limit, `target` keeps its old contents (now sorted) and the error is returned.
  if (buffer.size() > limit) return std::unexpected(ClothError(cerr::cloth_error::ContactBudgetExceeded{limit}));
  // Swapping hands the old target storage back as the buffer for the next merge instead of freeing
  // it.
  std::swap(target, buffer);
  return {};
}

void surface::deduplicate(std::vector<SurfaceContact>& list, std::vector<SurfaceContact>& scratch) {
  // The sort is stable, so among contacts with equal keys the one pushed first stays first.
  tarvex_cloth_core::detail::stable_sort(list, scratch, [](const SurfaceContact& a, const SurfaceContact& b) {
    return tarvex_cloth_core::contact::SurfaceContactKey::lt(a.key(), b.key());
  });
  // unique keeps the first of each run of equal keys, so the earliest pushed duplicate survives;
  // e.g. swept contacts inserted ahead of fresh ones win.
  const auto last = std::unique(list.begin(), list.end(),
                                [](const SurfaceContact& a, const SurfaceContact& b) { return a.key() == b.key(); });
  list.erase(last, list.end());
}

// ---------------------------------------------------------------- source

// One collider as a query sees it.
struct TarvexContacts::Pair {
  // Handle bits of this collider become the object identity of every contact made with it.
  rigid::ColliderHandle handle;
  const rigid::Collider* collider = nullptr;
  // Null for a collider without a parent or whose parent is not found; such a collider is treated
  // as static and gives zero contact velocity.
  const rigid::Body* body = nullptr;  // live parent
  // Both frictions are either the settings override or the mean of the cloth material's friction
  // and the collider's.
  double static_friction = 0.0;
  double kinetic_friction = 0.0;
};

// One convex part of a collider at a pose.
struct TarvexContacts::Part {
  const convex::ConvexFeatures* features = nullptr;
  // Pose used to bring the triangle into the part's local frame while searching for witnesses.
  rigid::Pose witness_pose;  // P
  // Pose used to map the found point and normal back to world space; surface_contacts passes the
  // same pose twice, fraction the pose at impact time and at the end of the motion.
  rigid::Pose place_pose;    // Q
  // Compound part number, empty for a single shape; it is folded into the contact identity in
  // generate.
  std::optional<std::uint32_t> index;
};

void TarvexContacts::reset(Setup setup) {
  // Everything below is per-run state that a new setup must not inherit, including the sweep lists
  // and the stamp counter.
  m_setup = std::move(setup);
  m_retained_sweeps.clear();
  m_call_sweeps.clear();
  m_merge_buffer.clear();
  m_stamps.clear();
  m_stamp = 0;
  m_swept.clear();
  last_error.reset();
  ignored_colliders.clear();
  // Statistics counters restart with each setup.
  queries = 0;
  tests = 0;
  contact_seconds = 0.0;
  // Features of shapes nobody else holds any more can never be asked for.
  std::erase_if(m_features, [](const auto& e) { return e.first.use_count() == 1; });
}

bool TarvexContacts::continuous_rigid() const {
  // Continuous collision needs surface settings, surface contacts switched on and the continuous
  // flag; any missing piece makes motion_fraction allow the full step.
  return m_setup.surface && m_setup.surface->surface_contacts && m_setup.surface->continuous_rigid_collision;
}

ClothError TarvexContacts::report(IntegrationError error) {
  // The message is read before the error is moved into last_error, where the caller can find the
  // full diagnostic.
  ClothError out = cerr::cloth_error::External{error.message()};
  last_error = std::move(error);
  return out;
}

void TarvexContacts::ignore(rigid::ColliderHandle collider) {
  // Insertion at the lower bound keeps ignored_colliders sorted and without duplicates.
  auto it = std::lower_bound(ignored_colliders.begin(), ignored_colliders.end(), collider);
  if (it == ignored_colliders.end() || *it != collider) ignored_colliders.insert(it, collider);
}

std::expected<const convex::ConvexFeatures*, IntegrationError> TarvexContacts::features(
    rigid::ColliderHandle collider, const rigid::SharedShape& shape) {
  // Linear scan of the cache, comparing the shape itself with each stored key.
  for (const auto& [key, value] : m_features) {
    if (key == shape) return value.get();
  }
  // A shape with no convex features available is reported as unsupported for the collider that
  // asked.
  auto built = convex::ConvexFeatures::make(*shape);
  if (!built) return fail(diagnostics::unsupported(collider, "shape outside sphere/box/capsule/convex-hull support"));
  // The features sit behind a shared_ptr, so pointers returned earlier stay valid when m_features
  // grows and reallocates.
  m_features.emplace_back(shape, std::make_shared<const convex::ConvexFeatures>(std::move(*built)));
  return m_features.back().second.get();
}

// ---------------------------------------------------------------- particle model

std::expected<void, ClothError> TarvexContacts::contacts(std::span<const Vec3> previous,
                                                        std::span<const Vec3> positions,
                                                        tarvex_cloth_core::solver::QueryPhase stage,
                                                        std::vector<Contact>& out, double radius) {
  // The particle model yields nothing once surface settings exist; the two models never both add
  // contacts.
  if (m_setup.surface) return {};
  Timer timer{contact_seconds};
  auto r = particle_contacts(previous, positions, static_cast<std::uint8_t>(stage), out, radius);
  // Errors leave this point as ClothError through report, with the detailed error kept in
  // last_error.
  if (!r) return std::unexpected(report(std::move(r.error())));
  return {};
}

std::expected<void, IntegrationError> TarvexContacts::particle_contacts(std::span<const Vec3> previous,
                                                                       std::span<const Vec3> positions,
                                                                       std::uint8_t stage, std::vector<Contact>& out,
                                                                       double radius) {
  const scene::RigidSubstep& rs = *m_setup.substep;
  const scene::RigidCollisionSettings& settings = *m_setup.settings;
  // Sweeps are gathered afresh on every call; only m_retained_sweeps carries them between calls.
  m_call_sweeps.clear();
  // The box spans the motion from previous to current positions plus 1.05 radius, covering
  // touching balls and the prediction band below.
  const rigid::Aabb query = box_of(previous, positions, 1.05 * radius);
  ++queries;
  m_candidates.clear();
  rs.query.colliders_in_box(query, m_candidates);
  // Sorting the broad-phase result makes the contact order independent of the order the query
  // returns colliders in.
  std::sort(m_candidates.begin(), m_candidates.end());
  // Contacts are made up to 5% of the radius before touching: with radius 0.01, a particle counts
  // when its centre is within 0.0105 of the surface.
  const double prediction = 0.05 * radius;
  for (const rigid::ColliderHandle h : m_candidates) {
    const rigid::Collider& c = *rs.query.colliders->get(h);
    // Sensors, disabled colliders and colliders excluded in the settings are skipped and recorded
    // through ignore.
    if (c.sensor || !c.enabled ||
        std::find(settings.excluded_colliders.begin(), settings.excluded_colliders.end(), h) !=
            settings.excluded_colliders.end()) {
      ignore(h);
      continue;
    }
    const rigid::Body* body = c.parent ? rs.query.bodies->get(*c.parent) : nullptr;
    // A dynamic body fails the whole query rather than being skipped.
    if (body && body->type == rigid::BodyType::Dynamic) {
      return fail(diagnostics::unsupported(h, "dynamic body: one-way MVP accepts fixed or kinematic bodies"));
    }
    const bool kinematic = body && rigid::is_kinematic(body->type);
    if (kinematic && c.shape->is_half_space()) {
      return fail(diagnostics::unsupported(h, "kinematic halfspaces are not supported"));
    }
    // supported_shape returns a reason only for shapes it rejects.
    if (auto reason = supported_shape(*c.shape)) return fail(diagnostics::unsupported(h, *reason));
    const double friction =
        settings.friction ? *settings.friction : (m_setup.material.friction + c.friction) / 2.0;

    const rigid::Pose* pose = &c.pose;
    // At stage 0 a kinematic collider is placed at its snapshot pose, which may be missing; that
    // case is handled below.
    if (stage == 0 && kinematic) pose = m_setup.substep->snapshot->collider_pose(h);
    // Sweeps run only at stage 1, when enabled, and only against static colliders (no body or a
    // Fixed body).
    const bool sweep = stage == 1 && settings.particle_sweeps && (!body || body->type == rigid::BodyType::Fixed);
    // Placed after the support checks so unsupported colliders still fail even when there are no
    // particles.
    if (positions.empty()) continue;
    // Invalid friction or a missing pose is fatal only if some particle can actually touch this
    // collider; a collider excluded for every particle is passed over.
    const auto some_particle_free = [&] {
      for (std::uint32_t i = 0; i < positions.size(); ++i) {
        if (!m_setup.exclusions->contains(i, h)) return true;
      }
      return false;
    };
    // Written in negated form so a NaN friction also fails.
    if (!(std::isfinite(friction) && friction >= 0.0)) {
      if (some_particle_free()) return fail_core(cerr::invalid_parameter("collider friction"));
      continue;
    }
    if (!pose) {
      if (some_particle_free()) return fail(diagnostics::missing_pose(h));
      continue;
    }

    // The rounded surface's closest point to x (the collider at `pose`).
    const convex::ConvexFeatures* single = nullptr;
    // A plain convex shape has its features fetched once here; compound parts are fetched inside
    // closest, through the cache, on each call.
    const auto* compound = std::get_if<rigid::shape::Compound>(&c.shape->kind);
    if (!c.shape->is_half_space() && !compound) {
      auto f = features(h, c.shape);
      if (!f) return fail(std::move(f.error()));
      single = *f;
    }
    const auto closest = [&](const Vec3& x) -> std::expected<std::optional<Closest>, IntegrationError> {
      if (c.shape->is_half_space()) {
        // Half-space distance is measured along the rotated normal from the pose origin: normal
        // (0, 1, 0) at the origin and x = (1, 2, 3) give d = 2 and point (1, 0, 3).
        const Vec3 n = rigid::rotate(pose->rotation, std::get<rigid::shape::HalfSpace>(c.shape->kind).normal);
        const double d = dot(n, sub(x, pose->translation));
        return Closest{n, sub(x, mul(n, d)), d};
      }
      std::optional<Closest> best;
      const auto visit = [&](const convex::ConvexFeatures& f, const rigid::Pose& at) {
        // The query is made in the part's local frame; results are rotated and placed back into
        // world space.
        const auto q = f.closest_to_point(rigid::apply_inverse(at, x));
        // Parts with no answer are ignored and ties keep the earlier part, so only a strictly
        // closer part replaces the best.
        if (!q || (best && !(q->distance < best->distance))) return;
        // The surface point is the core point pushed out along the normal by the feature radius,
        // giving the rounded surface.
        best = Closest{rigid::rotate(at.rotation, q->normal),
                       rigid::apply(at, add(q->core_point, mul(q->normal, f.radius))), q->distance};
      };
      if (single) {
        visit(*single, *pose);
      } else {
        for (const auto& [part_pose, part] : compound->parts) {
          auto f = features(h, part);
          if (!f) return fail(std::move(f.error()));
          visit(**f, rigid::compose(*pose, part_pose));
        }
      }
      // Empty when no part answered, in which case the particle gets no proximity contact.
      return best;
    };

    for (std::uint32_t i = 0; i < positions.size(); ++i) {
      // Excluded particle and collider pairs produce neither proximity nor sweep contacts.
      if (m_setup.exclusions->contains(i, h)) continue;
      const Vec3& x = positions[i];
      ++tests;
      std::optional<Contact> candidate;
      auto q = closest(x);
      if (!q) return fail(std::move(q.error()));
      // Gap is surface distance minus ball radius, compared against the prediction band.
      if (*q && (*q)->distance - radius <= prediction) {
        // Contact velocity is the body's velocity at the contact point, zero when there is no
        // body.
        const Vec3 v = body ? body->velocity_at((*q)->point) : Vec3{0.0, 0.0, 0.0};
        candidate = Contact{h.bits(), i, 0, (*q)->normal, (*q)->point, v, friction};
      }
      // Particles without a previous position are not swept.
      if (sweep && i < previous.size()) {
        const Vec3 d = sub(x, previous[i]);
        // Motions with squared length at or below kMinPositive are skipped, which also keeps len
        // away from zero below.
        if (norm2(d) > tarvex_cloth_core::kMinPositive) {
          ++tests;
          // Conservative advancement of the ball along d over [0, 1]: the
          // gap changes by at most |d| per unit of time.
          const double len = norm(d);
          double t = 0.0;
          std::optional<Closest> hit;
          // Each step advances t by gap / |d|; since the gap can shrink by at most |d| per unit
          // time, no surface is skipped. E.g. start 1.0 above a plane, moving 2.0 down, radius
          // 0.1: gap 0.9 gives t = 0.45, where the gap is 0 and a hit is recorded. At most 128
          // steps are taken.
          for (int k = 0; k < 128; ++k) {
            auto at = closest(add(previous[i], mul(d, t)));
            if (!at) return fail(std::move(at.error()));
            if (!*at) break;
            const double gap = (*at)->distance - radius;
            // Hit tolerance grows with the radius, so large balls are not held to an absolute
            // 1e-12.
            if (gap <= 1e-12 * (1.0 + radius)) {
              hit = *at;
              break;
            }
            t += gap / len;
            // Negated so a NaN t also stops the march.
            if (!(t <= 1.0)) break;
          }
          // Only motion heading into the surface counts; the swept contact replaces the proximity
          // candidate, with zero velocity as the collider is static, and is kept for retention.
          if (hit && dot(d, hit->normal) < 0.0) {
            candidate = Contact{h.bits(), i, 0, hit->normal, hit->point, {0.0, 0.0, 0.0}, friction};
            m_call_sweeps.push_back(*candidate);
          }
        }
      }
      if (candidate) {
        // The contact budget is checked before each push, so `out` never exceeds max_contacts
        // here.
        if (out.size() >= m_setup.max_contacts) {
          return fail_core(cerr::cloth_error::ContactBudgetExceeded{m_setup.max_contacts});
        }
        out.push_back(*candidate);
      }
    }
  }
  if (stage == 1) {
    // Sorting gives merge_sweep_contacts the key order it needs for `incoming`.
    std::sort(m_call_sweeps.begin(), m_call_sweeps.end(),
              [](const Contact& a, const Contact& b) { return ContactKey::of(a) < ContactKey::of(b); });
    // Stage 1 sweeps replace retained sweeps with the same key and join the retained list, which
    // persists until reset.
    if (auto r = merge_sweep_contacts(m_retained_sweeps, m_call_sweeps, m_merge_buffer, m_setup.max_contacts); !r) {
      return fail_core(r.error());
    }
  }
  if (!m_retained_sweeps.empty()) {
    // Retained sweeps are merged into every call's output, replacing proximity contacts with the
    // same key, so a sweep hit found at stage 1 keeps constraining later stages.
    if (auto r = merge_sweep_contacts(out, m_retained_sweeps, m_merge_buffer, m_setup.max_contacts); !r) {
      return fail_core(r.error());
    }
  }
  return {};
}

// ---------------------------------------------------------------- surface model

std::expected<void, ClothError> TarvexContacts::surface_contacts_with_work(std::span<const Vec3>,
                                                                          std::span<const Vec3> positions,
                                                                          tarvex_cloth_core::solver::QueryPhase stage,
                                                                          std::vector<SurfaceContact>& out,
                                                                          CollisionWork& work) {
  Timer timer{contact_seconds};
  // The timer starts before this check, so even the early return is timed.
  if (!m_setup.surface) return {};
  auto r = surface_contacts(positions, static_cast<std::uint8_t>(stage), out, work);
  if (!r) return std::unexpected(report(std::move(r.error())));
  return {};
}

std::expected<void, IntegrationError> TarvexContacts::push_contact(const SurfaceContact& contact,
                                                                  std::vector<SurfaceContact>& out,
                                                                  CollisionWork& work) {
  // Each contact is checked against the mesh's vertex count before being stored.
  if (auto v = contact.validate(m_setup.mesh->vertices().size()); !v) return fail_core(v.error());
  const std::uint64_t cap = std::min(m_setup.max_contacts, m_setup.surface->max_retained_contacts);
  // Once the list holds twice the smaller of the two caps, it is deduplicated and budget-checked
  // in place before growing further: with cap 1000, compaction happens at 2000 entries.
  if (out.size() >= 2 * cap) {
    if (auto r = finish_list(out, work); !r) return r;
  }
  out.push_back(contact);
  return {};
}

std::expected<void, IntegrationError> TarvexContacts::finish_list(std::vector<SurfaceContact>& out,
                                                                 CollisionWork& work) {
  // Deduplication uses the member scratch buffer for the stable sort.
  surface::deduplicate(out, m_sort_scratch);
  // The peak is the largest retained count across calls sharing `work`, not just this list's size.
  const std::uint64_t peak = std::max<std::uint64_t>(out.size(), work.retained_contacts);
  if (peak > m_setup.surface->max_retained_contacts) {
    // Over the retained budget, work.retained_contacts is left at its previous value.
    return budget(CollisionBudgetKind::RetainedContacts, m_setup.surface->max_retained_contacts);
  }
  work.retained_contacts = peak;
  // Even within the retained budget, the list must fit the overall contact budget.
  if (out.size() > m_setup.max_contacts) {
    return fail_core(cerr::cloth_error::ContactBudgetExceeded{m_setup.max_contacts});
  }
  return {};
}

std::expected<void, IntegrationError> TarvexContacts::surface_contacts(std::span<const Vec3> positions,
                                                                      std::uint8_t stage,
                                                                      std::vector<SurfaceContact>& out,
                                                                      CollisionWork& work) {
  const scene::RigidSubstep& rs = *m_setup.substep;
  const scene::RigidCollisionSettings& settings = *m_setup.settings;
  const auto& cs = *m_setup.surface;
  const auto& mesh = *m_setup.mesh;
  // Contacts index vertices by position, so the two counts must agree.
  if (mesh.vertices().size() != positions.size()) {
    return fail_core(cerr::invalid_surface_contact("surface vertex count"));
  }
  // Stage 1 starts from the contacts the last motion_fraction call stored; being pushed first,
  // they win over later duplicates in deduplication.
  if (stage == 1) out.insert(out.end(), m_swept.begin(), m_swept.end());
  const double t = cs.thickness;
  // Reach is half the thickness plus the activation margin; clearance is 90% of the half
  // thickness. Thickness 0.01 and margin 0.002 give reach 0.007 and clearance 0.0045.
  const double reach = t / 2.0 + cs.activation_margin;
  const double clearance = 0.45 * t;
  const rigid::Aabb query = box_of(positions, {}, reach);
  ++queries;

  const auto count_candidate = [&]() -> std::expected<void, IntegrationError> {
    // The budget is checked before counting, so candidate_pairs never passes max_candidate_pairs.
    if (work.candidate_pairs >= cs.max_candidate_pairs) {
      return budget(CollisionBudgetKind::CandidatePairs, cs.max_candidate_pairs);
    }
    ++work.candidate_pairs;
    ++tests;
    return {};
  };

  m_candidates.clear();
  // Every collider is listed, not only those in the query box; each is culled against the box
  // after its pose is chosen.
  rs.query.colliders->for_each([&](rigid::ColliderHandle h, const rigid::Collider&) { m_candidates.push_back(h); });
  for (const rigid::ColliderHandle h : m_candidates) {
    const rigid::Collider& c = *rs.query.colliders->get(h);
    // Colliders the query filter rejects are skipped without being recorded as ignored.
    if (!rs.query.filter.test(*rs.query.bodies, h, c)) continue;
    if (c.sensor || !c.enabled ||
        std::find(settings.excluded_colliders.begin(), settings.excluded_colliders.end(), h) !=
            settings.excluded_colliders.end()) {
      ignore(h);
      continue;
    }
    const rigid::Body* body = c.parent ? rs.query.bodies->get(*c.parent) : nullptr;
    const bool kinematic = body && rigid::is_kinematic(body->type);
    const rigid::Pose* pose = &c.pose;
    if (stage == 0 && kinematic) {
      pose = rs.snapshot->collider_pose(h);
      // Unlike the particle model, a missing snapshot pose is fatal here even if every particle is
      // excluded.
      if (!pose) return fail(diagnostics::missing_pose(h));
    }
    // Culling comes before the body and shape checks, so unsupported colliders far from the cloth
    // do not fail the query.
    if (!c.shape->bounds_at(*pose).intersects(query)) continue;
    if (body && body->type == rigid::BodyType::Dynamic) {
      return fail(diagnostics::unsupported(h, "dynamic surface collision requires two-way coupling"));
    }
    if (kinematic && c.shape->is_half_space()) {
      return fail(diagnostics::unsupported(h, "kinematic halfspaces are not supported"));
    }
    if (auto reason = supported_shape(*c.shape)) return fail(diagnostics::unsupported(h, *reason));
    Pair pair{h, &c, body, 0.0, 0.0};
    if (settings.friction) {
      pair.static_friction = pair.kinetic_friction = *settings.friction;
    } else {
      pair.static_friction = (cs.static_friction + c.friction) / 2.0;
      pair.kinetic_friction = (cs.kinetic_friction + c.friction) / 2.0;
    }

    // A half-space gives only vertex contacts, one per free particle within reach.
    if (const auto* hs = std::get_if<rigid::shape::HalfSpace>(&c.shape->kind)) {
      const Vec3 n = rigid::rotate(pose->rotation, hs->normal);
      for (std::uint32_t i = 0; i < positions.size(); ++i) {
        if (m_setup.exclusions->contains(i, h)) continue;
        if (auto r = count_candidate(); !r) return r;
        const double d = dot(n, sub(positions[i], pose->translation));
        // A NaN distance passes this comparison and is caught by the finiteness check that
        // follows.
        if (d > reach) continue;
        if (!std::isfinite(d)) return fail_core(cerr::cloth_error::NonFiniteState{});
        // At stage 0 a vertex more than 1e-9 behind the plane is an initial intersection and fails
        // the query.
        if (stage == 0 && d < -1e-9) {
          return fail(IntegrationError(diagnostics::integration_error::InitialRigidIntersection{h, feature::Vertex{i}}));
        }
        // At stage 3 any vertex still closer than the clearance fails with an unresolved contact.
        if (stage == 3 && d < clearance) return fail_core(cerr::cloth_error::UnresolvedSurfaceContact{});
        SurfaceContact k;
        k.feature_a = feature::Vertex{i};
        k.feature_b = feature::External{h.bits(), 0};
        k.particles = {i, 0, 0, 0};
        k.weights = {1.0, 0.0, 0.0, 0.0};
        k.normal = n;
        // The contact point is the vertex projected onto the plane.
        k.point = sub(positions[i], mul(n, d));
        k.thickness = t / 2.0;
        k.static_friction = pair.static_friction;
        k.kinetic_friction = pair.kinetic_friction;
        if (auto r = push_contact(k, out, work); !r) return r;
      }
      continue;
    }

    const auto part_rule = [&](const rigid::SharedShape& shape, const rigid::Pose& part_pose,
                               std::optional<std::uint32_t> index) -> std::expected<void, IntegrationError> {
      auto f = features(h, shape);
      if (!f) return fail(std::move(f.error()));
      const std::uint32_t before = m_stamp;
      // A fresh stamp per part marks vertices as unvisited, so each vertex shared by several
      // triangles is tested as a corner only once per part.
      ++m_stamp;
      // New entries are filled with the previous stamp, which differs from the current one, so
      // they start unvisited.
      if (m_stamps.size() < positions.size()) m_stamps.resize(positions.size(), before);
      const rigid::Aabb part_box = shape->bounds_at(part_pose);
      // Witness and placement poses are the same here, because no motion is involved.
      const Part part{*f, part_pose, part_pose, index};
      for (std::uint32_t tri = 0; tri < mesh.triangles().size(); ++tri) {
        const auto& v = mesh.triangles()[tri];
        if (is_excluded_all(*m_setup.exclusions, h, v)) continue;
        const std::array<Vec3, 3> x{positions[v[0]], positions[v[1]], positions[v[2]]};
        // The triangle's box, widened by the reach, must meet the part's world bounds.
        if (!box_of(x, {}, reach).intersects(part_box)) continue;
        if (auto r = count_candidate(); !r) return r;
        // Stage checks apply and stamping is on for corner tests.
        if (auto r = generate(pair, part, v, tri, x, reach, stage, true, out, work); !r) return r;
      }
      return {};
    };
    if (const auto* compound = std::get_if<rigid::shape::Compound>(&c.shape->kind)) {
      for (std::uint32_t p = 0; p < compound->parts.size(); ++p) {
        // Each compound part is placed by composing the collider pose with the part's own pose,
        // culled by its own bounds and numbered p.
        const rigid::Pose part_pose = rigid::compose(*pose, compound->parts[p].first);
        if (!compound->parts[p].second->bounds_at(part_pose).intersects(query)) continue;
        if (auto r = part_rule(compound->parts[p].second, part_pose, p); !r) return r;
      }
    } else {
      if (auto r = part_rule(c.shape, *pose, std::nullopt); !r) return r;
    }
  }
  // One final deduplication and budget check covers every contact this call added.
  return finish_list(out, work);
}

std::expected<void, IntegrationError> TarvexContacts::generate(const Pair& pair, const Part& part,
                                                              const std::array<std::uint32_t, 3>& triangle,
                                                              std::uint32_t triangle_index,
                                                              const std::array<Vec3, 3>& positions, double margin,
                                                              std::optional<std::uint8_t> stage, bool stamped,
                                                              std::vector<SurfaceContact>& out, CollisionWork& work) {
  const convex::ConvexFeatures& F = *part.features;
  // The triangle is brought into the part's local frame, where the convex features live.
  const Vec3 a = rigid::apply_inverse(part.witness_pose, positions[0]);
  const Vec3 b = rigid::apply_inverse(part.witness_pose, positions[1]);
  const Vec3 c = rigid::apply_inverse(part.witness_pose, positions[2]);
  // A triangle for which closest_triangle gives no result fails as a degenerate constraint.
  if (!geometry::closest_triangle({0.0, 0.0, 0.0}, a, b, c)) {
    return fail_core(cerr::cloth_error::DegenerateConstraint{});
  }
  // Unit normal used as the search hint; a zero-area triangle makes the inverse infinite and the
  // hint becomes the zero vector.
  Vec3 n_hat = cross(sub(b, a), sub(c, a));
  {
    const double inv = 1.0 / norm(n_hat);
    n_hat = std::isfinite(inv) && inv > 0.0 ? mul(n_hat, inv) : Vec3{0.0, 0.0, 0.0};
  }
  convex::LazyPenetration lazy(F, a, b, c);
  const auto& cs = *m_setup.surface;
  const double clearance = 0.45 * cs.thickness;

  // The witness rule: a witness within the margin becomes a contact.
  const auto make = [&](const std::optional<convex::Witness>& w) -> std::expected<void, IntegrationError> {
    // No witness, or one beyond the margin, adds nothing; a NaN distance also fails the comparison
    // and is dropped.
    if (!w || !(w->distance <= margin)) return {};
    // A triangle repeating a vertex is rejected, since its weights could not name distinct
    // particles.
    if (triangle[0] == triangle[1] || triangle[1] == triangle[2] || triangle[0] == triangle[2]) {
      return fail_core(cerr::invalid_surface_contact("invalid triangle witness"));
    }
    double sum = 0.0;
    for (const double x : w->weights) {
      // Each weight must be finite and within [0, 1], and their sum within kWeightSlack of 1,
      // before renormalising to an exact sum.
      if (!std::isfinite(x) || x < 0.0 || x > 1.0) {
        return fail_core(cerr::invalid_surface_contact("invalid triangle witness"));
      }
      sum += x;
    }
    if (!std::isfinite(sum) || !(std::fabs(sum - 1.0) <= kWeightSlack)) {
      return fail_core(cerr::invalid_surface_contact("invalid triangle witness"));
    }
    const std::array<double, 3> weights{w->weights[0] / sum, w->weights[1] / sum, w->weights[2] / sum};
    const auto sw = geometry::SurfaceWitness::triangle(triangle, triangle_index, weights);
    bool free = false;
    // The contact is kept only if some vertex carrying nonzero weight is not excluded against this
    // collider.
    for (int k = 0; k < 3; ++k) {
      if (sw.weights[k] != 0.0 && !m_setup.exclusions->contains(sw.vertices[k], pair.handle)) free = true;
    }
    if (!free) return {};
    if (!finite(w->normal) || !std::isfinite(w->distance)) return fail_core(cerr::cloth_error::NonFiniteState{});
    // Identity 0 for triangle corners, 2^30 plus the point index for shape points, 2^31 plus the
    // edge index for shape edges.
    std::uint32_t identity = w->kind == 0 ? 0u : w->kind == 1 ? (1u << 30) + w->index : (1u << 31) + w->index;
    if (part.index) {
      // For compound parts the index must stay below 2^20 and the part below 1024, so the part
      // occupies bits 20 to 29: edge 5 of part 3 gives 2^31 + 3·2^20 + 5 = 2150629381.
      if (w->index >= (1u << 20) || *part.index >= 1024) {
        return fail(diagnostics::unsupported(pair.handle,
                                             "compound part or feature index exceeds the contact identity range"));
      }
      identity += *part.index << 20;
    }
    SurfaceContact k;
    k.feature_a = sw.feature;
    k.feature_b = feature::External{pair.handle.bits(), identity};
    k.particles = {sw.vertices[0], sw.vertices[1], sw.vertices[2], 0};
    k.weights = {sw.weights[0], sw.weights[1], sw.weights[2], 0.0};
    // The contact point is the rounded surface point, placed in world space with the placement
    // pose.
    k.point = rigid::apply(part.place_pose, add(w->core_point, mul(w->normal, F.radius)));
    k.normal = rigid::rotate(part.place_pose.rotation, w->normal);
    // Only kinematic bodies give the contact a velocity.
    if (pair.body && rigid::is_kinematic(pair.body->type)) k.velocity = pair.body->velocity_at(k.point);
    // Stage checks run only when a stage is given; fraction passes none.
    if (stage && *stage == 0 && w->distance < -1e-9) {
      return fail(IntegrationError(diagnostics::integration_error::InitialRigidIntersection{pair.handle, sw.feature}));
    }
    if (stage && *stage == 3 && w->distance < clearance) {
      return fail_core(cerr::cloth_error::UnresolvedSurfaceContact{});
    }
    // Each contact carries half the cloth thickness.
    k.thickness = cs.thickness / 2.0;
    k.static_friction = pair.static_friction;
    k.kinetic_friction = pair.kinetic_friction;
    return push_contact(k, out, work);
  };

  const std::array<Vec3, 3> corners{a, b, c};
  for (int i = 0; i < 3; ++i) {
    // Stamping skips a corner already tested against this part by another triangle.
    if (stamped) {
      std::uint32_t& mark = m_stamps[triangle[static_cast<std::size_t>(i)]];
      if (mark == m_stamp) continue;
      mark = m_stamp;
    }
    // One-hot weights tie the witness to the corner's single vertex.
    std::array<double, 3> weights{};
    weights[static_cast<std::size_t>(i)] = 1.0;
    Vec3 hint = n_hat;
    if (auto r = make(F.witness_pair(corners[static_cast<std::size_t>(i)], std::nullopt, weights, 0, 0, hint, lazy)); !r) {
      return r;
    }
  }
  // Shape points and edges are culled against the triangle's local bounds widened by the margin
  // plus the shape's radius.
  const double widen = margin + F.radius;
  rigid::Aabb cull;
  for (int k = 0; k < 3; ++k) {
    cull.min[k] = std::min({a[k], b[k], c[k]}) - widen;
    cull.max[k] = std::max({a[k], b[k], c[k]}) + widen;
  }
  for (std::uint32_t k = 0; k < F.points.size(); ++k) {
    const Vec3& v = F.points[k];
    if (!rigid::Aabb{v, v}.intersects(cull)) continue;
    // Each shape point is paired with its closest point on the triangle, whose weights come with
    // it.
    const auto q = geometry::closest_triangle(v, a, b, c);
    if (!q) continue;
    Vec3 hint = n_hat;
    if (auto r = make(F.witness_pair(q->point, v, q->weights, 1, k, hint, lazy)); !r) return r;
  }
  for (std::uint32_t e = 0; e < F.edges.size(); ++e) {
    const Vec3& p0 = F.points[F.edges[e][0]];
    const Vec3& p1 = F.points[F.edges[e][1]];
    rigid::Aabb box;
    for (int k = 0; k < 3; ++k) {
      box.min[k] = std::min(p0[k], p1[k]);
      box.max[k] = std::max(p0[k], p1[k]);
    }
    if (!box.intersects(cull)) continue;
    const std::array<std::pair<Vec3, Vec3>, 3> sides{{{a, b}, {b, c}, {c, a}}};
    for (int s = 0; s < 3; ++s) {
      // Each triangle side is paired with the shape edge at their closest points.
      const auto cs2 = geometry::closest_segments(sides[static_cast<std::size_t>(s)].first,
                                                  sides[static_cast<std::size_t>(s)].second, p0, p1);
      if (!cs2) continue;
      // The side parameter u sets the weights of the side's two vertices: side 1 (b to c) with u =
      // 0.25 gives {0, 0.75, 0.25}.
      const double u = cs2->s;
      const std::array<double, 3> weights = s == 0   ? std::array<double, 3>{1.0 - u, u, 0.0}
                                            : s == 1 ? std::array<double, 3>{0.0, 1.0 - u, u}
                                                     : std::array<double, 3>{u, 0.0, 1.0 - u};
      Vec3 hint = n_hat;
      if (auto r = make(F.witness_pair(cs2->first, cs2->second, weights, 2, e, hint, lazy)); !r) return r;
    }
    // An edge crossing the triangle gives an extra witness at the crossing point, only when the
    // lazy penetration test reports true.
    if (const auto pc = convex::pierce(a, b, c, p0, p1); pc && lazy.get()) {
      Vec3 hint = n_hat;
      if (auto r = make(F.witness_pair(pc->point, std::nullopt, pc->weights, 2, e, hint, lazy)); !r) return r;
    }
  }
  return {};
}

// ---------------------------------------------------------------- motion fraction

std::expected<double, ClothError> TarvexContacts::motion_fraction(std::span<const Vec3> start,
                                                                 std::span<const Vec3> end,
                                                                 tarvex_cloth_core::solver::QueryPhase flag,
                                                                 CollisionWork& work) {
  Timer timer{contact_seconds};
  // Cleared before the continuous check is even considered, so contacts from an earlier step never
  // leak into this one.
  m_swept.clear();
  // Without continuous collision the whole step is allowed.
  if (!continuous_rigid()) return 1.0;
  auto r = fraction(start, end, static_cast<std::uint8_t>(flag), work);
  if (!r) return std::unexpected(report(std::move(r.error())));
  return *r;
}

std::expected<double, IntegrationError> TarvexContacts::fraction(std::span<const Vec3> S, std::span<const Vec3> E,
                                                                std::uint8_t flag, CollisionWork& work) {
  const scene::RigidSubstep& rs = *m_setup.substep;
  const scene::RigidCollisionSettings& settings = *m_setup.settings;
  const auto& cs = *m_setup.surface;
  const auto& mesh = *m_setup.mesh;
  // Both position lists must match the mesh vertex count.
  if (S.size() != mesh.vertices().size() || E.size() != mesh.vertices().size()) {
    return fail_core(cerr::invalid_surface_contact("invalid external motion positions"));
  }
  double largest = 0.0;
  for (auto list : {S, E}) {
    for (const Vec3& x : list) {
      if (!finite(x)) return fail_core(cerr::invalid_surface_contact("invalid external motion positions"));
      // The largest norm over both lists sets the rounding slack below.
      largest = std::max(largest, norm(x));
    }
  }
  const double t = cs.thickness;
  const double clearance = 0.45 * t;
  // Slack grows with the scene's scale: a largest norm of 1000 gives about 2.8e-11.
  const double slack = 128.0 * kEps * largest;
  const rigid::Aabb motion_box = box_of(S, E, clearance + slack);
  ++queries;
  const tarvex_cloth_core::collision::settings::CollisionBudgets limits{cs.max_candidate_pairs,
                                                                        cs.max_retained_contacts, cs.max_ccd_checks};
  // Fraction of the step that may be taken; each hit lowers it and it never rises.
  double f = 1.0;

  m_candidates.clear();
  rs.query.colliders->for_each([&](rigid::ColliderHandle h, const rigid::Collider&) { m_candidates.push_back(h); });
  for (const rigid::ColliderHandle h : m_candidates) {
    const rigid::Collider& c = *rs.query.colliders->get(h);
    // Filtered-out colliders are skipped here without being recorded as ignored.
    if (!c.enabled || c.sensor ||
        std::find(settings.excluded_colliders.begin(), settings.excluded_colliders.end(), h) !=
            settings.excluded_colliders.end() ||
        !rs.query.filter.test(*rs.query.bodies, h, c)) {
      continue;
    }
    // Motion of the collider over the step for this flag; a failure stops the query.
    auto motion = motion::RigidMotion::make(rs, h, flag);
    if (!motion) return fail(std::move(motion.error()));
    // Half-spaces are unbounded, so they skip the swept-bounds cull.
    if (!c.shape->is_half_space() && !motion->swept_bounds().intersects(motion_box)) continue;
    const rigid::Body* body = c.parent ? rs.query.bodies->get(*c.parent) : nullptr;
    if (body && body->type == rigid::BodyType::Dynamic) {
      return fail(diagnostics::unsupported(h, "continuous dynamic surface collision requires two-way coupling"));
    }
    if (auto reason = supported_shape(*c.shape)) return fail(diagnostics::unsupported(h, *reason));
    Pair pair{h, &c, body, 0.0, 0.0};
    if (settings.friction) {
      pair.static_friction = pair.kinetic_friction = *settings.friction;
    } else {
      pair.static_friction = (cs.static_friction + c.friction) / 2.0;
      pair.kinetic_friction = (cs.kinetic_friction + c.friction) / 2.0;
    }

    if (const auto* hs = std::get_if<rigid::shape::HalfSpace>(&c.shape->kind)) {
      // The plane is taken at the start pose only.
      const Vec3 n = rigid::rotate(motion->start.rotation, hs->normal);
      const Vec3& o = motion->start.translation;
      const auto plane = [&](const Vec3& x) {
        double bound = 0.0;
        // The bound collects the magnitudes that could round the dot product, and subtracting 64
        // eps times it underestimates the distance.
        for (int k = 0; k < 3; ++k) bound += std::fabs(n[k]) * (std::fabs(o[k]) + std::fabs(x[k]));
        return dot(n, sub(x, o)) - 64.0 * kEps * bound;
      };
      for (std::uint32_t i = 0; i < S.size(); ++i) {
        if (m_setup.exclusions->contains(i, h)) continue;
        if (work.candidate_pairs >= cs.max_candidate_pairs) {
          return budget(CollisionBudgetKind::CandidatePairs, cs.max_candidate_pairs);
        }
        ++work.candidate_pairs;
        if (work.ccd_checks >= cs.max_ccd_checks) return budget(CollisionBudgetKind::CcdChecks, cs.max_ccd_checks);
        ++work.ccd_checks;
        ++tests;
        const double ds = plane(S[i]);
        const double de = plane(E[i]);
        // A vertex that starts within the clearance, or has a non-finite distance, cannot be
        // advanced and fails the query.
        if (ds <= clearance || !std::isfinite(ds) || !std::isfinite(de)) {
          return fail_core(cerr::unresolved_ccd("insufficient plane separation or numerical clearance"));
        }
        // A vertex that still ends beyond the clearance needs no contact.
        if (de > clearance) continue;
        SurfaceContact k;
        k.feature_a = feature::Vertex{i};
        k.feature_b = feature::External{h.bits(), 0};
        k.particles = {i, 0, 0, 0};
        k.weights = {1.0, 0.0, 0.0, 0.0};
        k.normal = n;
        k.point = sub(S[i], mul(n, dot(n, sub(S[i], o))));
        k.thickness = t / 2.0;
        k.static_friction = pair.static_friction;
        k.kinetic_friction = pair.kinetic_friction;
        if (auto r = push_contact(k, m_swept, work); !r) return fail(std::move(r.error()));
        // The step stops at 80% of the way to where the vertex reaches the clearance: ds = 0.01,
        // de = -0.01 and clearance 0.0045 give 0.8 × 0.0055 / 0.02 = 0.22.
        f = std::min(f, 0.8 * (ds - clearance) / (ds - de));
      }
      continue;
    }

    const auto part_rule = [&](const rigid::SharedShape& shape, const motion::RigidMotion& pm,
                               std::optional<std::uint32_t> index) -> std::expected<void, IntegrationError> {
      const rigid::Aabb swept = pm.swept_bounds();
      if (!swept.intersects(motion_box)) return {};
      auto feats = features(h, shape);
      if (!feats) return fail(std::move(feats.error()));
      for (std::uint32_t tri = 0; tri < mesh.triangles().size(); ++tri) {
        const auto& v = mesh.triangles()[tri];
        if (is_excluded_all(*m_setup.exclusions, h, v)) continue;
        const std::array<Vec3, 3> a{S[v[0]], S[v[1]], S[v[2]]};
        const std::array<Vec3, 3> b{E[v[0]], E[v[1]], E[v[2]]};
        // The triangle's start and end boxes, widened by clearance plus slack, must meet the
        // part's swept bounds.
        if (!box_of(a, b, clearance + slack).intersects(swept)) continue;
        if (work.candidate_pairs >= cs.max_candidate_pairs) {
          return budget(CollisionBudgetKind::CandidatePairs, cs.max_candidate_pairs);
        }
        ++work.candidate_pairs;
        ++tests;
        const motion::PrimitiveSweep sweep{a, b, clearance, *feats, &pm};
        // advance counts its own checks against the budgets and returns an optional impact time;
        // empty means no impact.
        auto tau = sweep.advance(work, limits);
        if (!tau) return fail_core(std::move(tau.error()));
        if (!*tau) continue;
        const double s = **tau;
        // Witnesses are searched with the part at the impact time s, and placed with its
        // end-of-step pose.
        const Part part{*feats, pm.at(s), pm.at(1.0), index};
        const double sigma = pm.speed_bound(a, b);
        // The margin adds the motion still to come after s, bounded by (1 − s) times the speed
        // bound, to the usual half thickness and activation margin.
        const double margin = t / 2.0 + (1.0 - s) * sigma + cs.activation_margin;
        // No stage checks and no stamping: every corner is tested, at the triangle's positions at
        // time s, into m_swept.
        if (auto r = generate(pair, part, v, tri, sweep.positions(s), margin, std::nullopt, false, m_swept, work);
            !r) {
          return r;
        }
        // The earliest impact time over all parts and triangles bounds the step.
        f = std::min(f, s);
      }
      return {};
    };
    if (const auto* compound = std::get_if<rigid::shape::Compound>(&c.shape->kind)) {
      for (std::uint32_t p = 0; p < compound->parts.size(); ++p) {
        // Each compound part gets its own motion derived from the collider's.
        const motion::RigidMotion pm = motion->part(compound->parts[p].first, *compound->parts[p].second);
        if (auto r = part_rule(compound->parts[p].second, pm, p); !r) return fail(std::move(r.error()));
      }
    } else {
      if (auto r = part_rule(c.shape, *motion, std::nullopt); !r) return fail(std::move(r.error()));
    }
  }
  // Swept contacts go through the same deduplication and budgets as fresh ones.
  if (auto r = finish_list(m_swept, work); !r) return fail(std::move(r.error()));
  // Steps that were shortened are counted, saturating at the largest value.
  if (f < 1.0 && work.limited_sweeps != std::numeric_limits<std::uint64_t>::max()) ++work.limited_sweeps;
  return f;
}

// ---------------------------------------------------------------- anchors

std::expected<void, ClothError> TarvexContacts::swept_witnesses(std::vector<SurfaceContact>& out) {
  // Appends the contacts the last motion_fraction call stored, leaving m_swept unchanged.
  out.insert(out.end(), m_swept.begin(), m_swept.end());
  return {};
}

std::expected<Vec3, ClothError> TarvexContacts::transport_surface_anchor(const SurfaceContact& contact,
                                                                        const Vec3& anchor, double) {
  Timer timer{contact_seconds};
  // Errors are reported the same way as for the queries.
  auto r = transport(contact, anchor);
  if (!r) return std::unexpected(report(std::move(r.error())));
  return *r;
}

std::expected<Vec3, IntegrationError> TarvexContacts::transport(const SurfaceContact& contact, const Vec3& p) {
  // The collider identity is taken from whichever feature of the contact is External.
  const feature::External* ext = std::get_if<feature::External>(&contact.feature_a);
  if (!ext) ext = std::get_if<feature::External>(&contact.feature_b);
  if (!ext) return fail_core(cerr::invalid_surface_contact("missing external anchor identity"));
  const rigid::ColliderHandle h = rigid::ColliderHandle::from_bits(ext->object);
  const scene::RigidSubstep& rs = *m_setup.substep;
  const rigid::Collider* c = rs.query.colliders->get(h);
  // A collider that can no longer be found is reported as a missing pose.
  if (!c) return fail(diagnostics::missing_pose(h));
  const rigid::Body* body = c->parent ? rs.query.bodies->get(*c->parent) : nullptr;
  // Anchors on static colliders do not move.
  if (!body || !rigid::is_kinematic(body->type)) return p;
  const rigid::Pose* prev = rs.snapshot->collider_pose(h);
  if (!prev) return fail(diagnostics::missing_pose(h));
  // Translations are scaled by the sum of the contact weights; with weights summing to 1 this is
  // the plain rigid move from the snapshot pose to the current pose.
  const double F = contact.weights[0] + contact.weights[1] + contact.weights[2] + contact.weights[3];
  // The anchor is expressed in the collider's snapshot frame, then re-placed at its current pose:
  // snapshot translation (0, 0, 0), current (1, 0, 0), no rotation and weight sum 1 shift the
  // anchor by (1, 0, 0).
  const Vec3 local = rigid::rotate(rigid::conj(prev->rotation), sub(p, mul(prev->translation, F)));
  return add(rigid::rotate(c->pose.rotation, local), mul(c->pose.translation, F));
}

}  // namespace tarvex_cloth::tarvex_collision
