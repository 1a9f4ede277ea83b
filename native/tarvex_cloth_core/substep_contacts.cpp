// The contact stages of the position-based substep: gathering and the rigid
// contact projection, certified motion and the prediction contact solve,
// and the surface-contact projection with its push-out and motion scaling.

#include <algorithm>
#include <cmath>
#include <limits>

#include "tarvex_cloth_core/contact_source.hpp"
#include "tarvex_cloth_core/detail/stable_sort.hpp"
#include "tarvex_cloth_core/detail/vec.hpp"
#include "tarvex_cloth_core/friction.hpp"
#include "tarvex_cloth_core/solver.hpp"
#include "zorvane_base/error.hpp"

namespace tarvex_cloth_core::solver {

using namespace detail;
using contact::SurfaceContact;
using contact::SurfaceContactState;
namespace ce = error::cloth_error;

namespace {

// Sentinel in particle_partner for a particle that no rigid single-particle contact has claimed.
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// A surface contact counts as rigid when either of its two features is external, which may be the
// first or the second.
bool rigid(const SurfaceContact& c) { return contact::is_external(c.feature_a) || contact::is_external(c.feature_b); }

// The particle a rigid contact holds alone with a positive weight, if any.
std::optional<std::uint32_t> single_particle(const SurfaceContact& c) {
  // Zero weights are skipped. A second nonzero weight ends the search with no particle, and so
  // does any weight that fails "> 0", which covers negative and NaN weights. For example, weights
  // {0, 1, 0, 0} give particles[1], while {0.5, 0.5, 0, 0} or all zeros give no particle.
  std::optional<std::uint32_t> p;
  for (std::size_t k = 0; k < 4; ++k) {
    if (c.weights[k] == 0.0) continue;
    if (p || !(c.weights[k] > 0.0)) return std::nullopt;
    p = c.particles[k];
  }
  return p;
}

// The settings copy asks for self-collision only after the substep made
// one; a solver driven without it is a broken caller, never a user error.
collision::self_collision::SelfCollision& self_of(std::optional<collision::self_collision::SelfCollision>& s) {
  if (!s) throw zorvane_base::InternalError("self-collision missing for its settings");
  return *s;
}

// Key order is what the duplicate checks in query and the key merges in project_contacts and
// scale_contact_motion all depend on.
bool contact_less(const contact::Contact& a, const contact::Contact& b) {
  return contact::ContactKey::of(a) < contact::ContactKey::of(b);
}
bool surface_less(const SurfaceContact& a, const SurfaceContact& b) { return a.key() < b.key(); }

}  // namespace

// ---------------------------------------------------------------------------
// Gathering and rigid contacts

std::expected<void, ClothError> Solver::query(contact::ContactSource& source, std::optional<std::span<const Vec3>> start,
                                              QueryPhase phase, std::uint64_t max_contacts, double radius) {
  // The check runs before the lists are cleared, so a non-finite position leaves the previous
  // contacts untouched.
  for (const Vec3& x : positions) {
    if (!finite(x)) return std::unexpected(ce::NonFiniteState{});
  }
  contacts.clear();
  surface_contacts.clear();
  // Without an explicit start, the query sweeps from start_positions.
  const std::span<const Vec3> from = start ? *start : std::span<const Vec3>(start_positions);
  if (auto r = source.contacts(from, positions, phase, contacts, radius); !r) return r;
  const bool self = settings && settings->self_collision;
  // Work is counted on the self-collision's counters when it is enabled, otherwise on the solver's
  // own.
  collision::settings::CollisionWork& counters = self ? self_of(self_collision).work() : work;
  if (auto r = source.surface_contacts_with_work(from, positions, phase, surface_contacts, counters); !r) return r;
  if (self) {
    // Swept self-collision is asked for only in the prediction phase and only when continuous
    // self-collision is on.
    const bool swept = phase == QueryPhase::Prediction && settings->continuous_self_collision;
    if (auto r = self_of(self_collision).generate(from, positions, surface_contacts, swept); !r) return r;
  }
  // The retained limit is tested before the peak is updated, so a failing query never raises
  // peak_surface_contacts.
  if (settings && surface_contacts.size() > settings->max_retained_contacts) {
    return std::unexpected(ce::CollisionBudgetExceeded{collision::settings::CollisionBudgetKind::RetainedContacts,
                                                       settings->max_retained_contacts});
  }
  peak_surface_contacts = std::max<std::uint64_t>(peak_surface_contacts, surface_contacts.size());
  // The budget covers both lists together. For example, 3 rigid plus 5 surface contacts fail
  // against max_contacts 7.
  if (contacts.size() + surface_contacts.size() > max_contacts) {
    return std::unexpected(ce::ContactBudgetExceeded{max_contacts});
  }
  // After sorting, equal keys sit next to each other, so comparing neighbours finds every
  // duplicate. The sorted order also lets project_contacts walk contacts and contact_states in
  // step.
  detail::stable_sort(contacts, contact_sort, contact_less);
  const std::size_t n = positions.size();
  for (std::size_t i = 0; i < contacts.size(); ++i) {
    const contact::Contact& c = contacts[i];
    // The normal counts as unit length when its squared length is within 0.001 of one. Friction
    // must be finite and non-negative.
    const bool valid = c.particle < n && finite(c.point) && finite(c.normal) &&
                       std::fabs(dot(c.normal, c.normal) - 1.0) <= 0.001 && finite(c.velocity) &&
                       std::isfinite(c.friction) && c.friction >= 0.0;
    if (!valid) return std::unexpected(ce::External{"invalid contact geometry"});
    if (i > 0 && contact::ContactKey::of(contacts[i - 1]) == contact::ContactKey::of(c)) {
      return std::unexpected(ce::External{"duplicate contact key"});
    }
  }
  detail::stable_sort(surface_contacts, surface_contact_sort, surface_less);
  for (std::size_t i = 0; i < surface_contacts.size(); ++i) {
    if (auto r = surface_contacts[i].validate(n); !r) return r;
    if (i > 0 && surface_contacts[i - 1].key() == surface_contacts[i].key()) {
      return std::unexpected(error::invalid_surface_contact("duplicate contact key"));
    }
  }
  return {};
}

// Merges the sorted contacts with contact_states by key into saved_contact_states. Old states
// whose keys are absent are carried over, and the final swap leaves the prior states in
// saved_contact_states for scale_contact_motion.
std::expected<void, ClothError> Solver::project_contacts(std::uint64_t max_contacts, bool skip_separated,
                                                         double radius) {
  saved_contact_states.clear();
  std::size_t prev = 0;
  for (const contact::Contact& c : contacts) {
    const double w = inverse_masses[c.particle];
    // Pinned particles get no projection. An old state with this key is not consumed here, so a
    // later carry-over step copies it unchanged.
    if (w == 0.0) continue;
    const auto key = contact::ContactKey::of(c);
    while (prev < contact_states.size() && contact::ContactKey::of(contact_states[prev].contact) < key) {
      saved_contact_states.push_back(contact_states[prev++]);
    }
    // The budget is checked before each push, against the entries merged so far.
    if (saved_contact_states.size() >= max_contacts) return std::unexpected(ce::ContactBudgetExceeded{max_contacts});
    double old_lambda = 0.0;
    Vec3 old_normal = c.normal;
    if (prev < contact_states.size() && contact::ContactKey::of(contact_states[prev].contact) == key) {
      old_lambda = contact_states[prev].lambda;
      old_normal = contact_states[prev].contact.normal;
      ++prev;
    }
    // The stored load warm-starts the contact only if the normal turned by less than about 26
    // degrees (cosine 0.9); otherwise it starts from zero.
    const double s = dot(c.normal, old_normal) >= 0.9 ? old_lambda : 0.0;
    Vec3& x = positions[c.particle];
    // Signed distance of the particle from the contact plane, less the radius; negative means
    // penetration.
    const double gap = dot(c.normal, sub(x, c.point)) - radius;
    double lambda = s;
    // With skip_separated and a non-negative gap, the particle stays put and its load is kept
    // unchanged.
    if (!(skip_separated && gap >= 0.0)) {
      // The accumulated load is clamped at zero, and the particle moves by w times the change. For
      // example, with w=2, s=0 and gap=-0.1, lambda is 0.05 and x moves 0.1 out. With s=0.3 and
      // gap=0.1, lambda is 0.25 and x moves 0.1 back, ending on the plane.
      lambda = std::max(s - gap / w, 0.0);
      x = add(x, mul(c.normal, w * (lambda - s)));
    }
    saved_contact_states.push_back({c, lambda});
    // On this error contact_states is still the old list, because the swap has not happened yet.
    if (!finite(x)) return std::unexpected(ce::NonFiniteState{});
  }
  while (prev < contact_states.size()) saved_contact_states.push_back(contact_states[prev++]);
  // Carried-over states can push the total past the budget, so the size is checked again after the
  // tail.
  if (saved_contact_states.size() > max_contacts) return std::unexpected(ce::ContactBudgetExceeded{max_contacts});
  std::swap(saved_contact_states, contact_states);
  return {};
}

// ---------------------------------------------------------------------------
// Certified motion

bool Solver::continuous() const { return (settings && settings->continuous_self_collision) || continuous_rigid; }

void Solver::capture_motion() {
  // The snapshot is taken only when some continuous check will compare against it.
  if (continuous()) motion_start.assign(positions.begin(), positions.end());
}

// Returns the smaller of the self-collision and rigid fractions, or 1.0 when neither check is
// enabled.
std::expected<double, ClothError> Solver::motion_fraction(contact::ContactSource& source, QueryPhase phase) {
  double f = 1.0;
  if (settings && settings->continuous_self_collision) {
    const auto g = self_of(self_collision).motion_fraction(motion_start, positions);
    if (!g) return std::unexpected(g.error());
    f = *g;
  }
  if (continuous_rigid) {
    collision::settings::CollisionWork& counters =
        settings && settings->self_collision ? self_of(self_collision).work() : work;
    const auto g = source.motion_fraction(motion_start, positions, phase, counters);
    if (!g) return std::unexpected(g.error());
    // A source result outside [0, 1] or non-finite is rejected before it can scale positions.
    if (!std::isfinite(*g) || *g < 0.0 || *g > 1.0) return std::unexpected(ce::External{"invalid motion fraction"});
    // fmin drops a NaN of the self-collision side.
    f = std::fmin(f, *g);
  }
  return f;
}

namespace {
// Pulls each position toward its start by factor f. For example, start 0, x=4 and f=0.25 give 1.
// Only the shorter length of the two arrays is touched.
void shrink(std::vector<Vec3>& x, const std::vector<Vec3>& start, double f) {
  const std::size_t n = std::min(x.size(), start.size());
  for (std::size_t i = 0; i < n; ++i) x[i] = add(start[i], mul(sub(x[i], start[i]), f));
}
}  // namespace

// Shrinks the motion for up to four rounds until it is fully certified, and returns the product of
// the fractions applied. For example, 0.5 and then 1.0 return 0.5. The fourth shrink is never
// rechecked, so that case ends in an error.
std::expected<double, ClothError> Solver::accept_motion(contact::ContactSource& source, QueryPhase phase) {
  // Without continuous checks, every motion is accepted whole.
  if (!continuous()) return 1.0;
  double p = 1.0;
  for (int round = 0; round < 4; ++round) {
    const auto f = motion_fraction(source, phase);
    if (!f) return std::unexpected(f.error());
    if (*f == 1.0) return p;
    if (*f <= 0.0) return std::unexpected(error::unresolved_ccd("motion batch made no progress"));
    shrink(positions, motion_start, *f);
    p *= *f;
  }
  return std::unexpected(error::unresolved_ccd("rounded endpoint could not be certified"));
}

std::expected<void, ClothError> Solver::solve_prediction_contacts(contact::ContactSource& source, std::uint64_t rounds,
                                                                  std::uint64_t max_contacts,
                                                                  const mesh::ClothMesh& mesh, double radius,
                                                                  double dt) {
  // Without continuous checks, a single query from start_positions and one projection pass finish
  // the solve.
  if (!continuous()) {
    if (auto r = query(source, start_positions, QueryPhase::Prediction, max_contacts, radius); !r) return r;
    if (auto r = project_contacts(max_contacts, false, radius); !r) return r;
    return project_surface_contacts(source, max_contacts, mesh, SurfacePass::Full, dt);
  }
  // best holds the highest fraction certified after projection in any earlier round.
  double best = 0.0;
  for (std::uint64_t round = 0; round < rounds; ++round) {
    // The backup lets the query see the shrunk, certified motion while projection still acts on
    // the full prediction.
    prediction_backup.assign(positions.begin(), positions.end());
    const auto f = motion_fraction(source, QueryPhase::Prediction);
    if (!f) return std::unexpected(f.error());
    if (*f < 1.0) shrink(positions, motion_start, *f);
    // Contacts along the certified part of the motion, projected against
    // the full prediction.
    if (auto r = query(source, std::nullopt, QueryPhase::Prediction, max_contacts, radius); !r) return r;
    // prediction_backup was assigned from positions, so the copy restores every entry.
    std::copy(prediction_backup.begin(), prediction_backup.end(), positions.begin());
    if (auto r = project_contacts(max_contacts, false, radius); !r) return r;
    if (auto r = project_surface_contacts(source, max_contacts, mesh, SurfacePass::Full, dt); !r) return r;
    const auto g = motion_fraction(source, QueryPhase::Prediction);
    if (!g) return std::unexpected(g.error());
    if (*g == 1.0) return {};
    // Rounds continue only while the post-projection fraction beats both the best so far and this
    // round's pre-projection fraction. For example, f=0.4 and g=0.6 continue with best set to 0.6;
    // a later g of 0.55 stops.
    if (!(*g > std::max(best, *f))) break;
    best = *g;
  }
  // Whatever is still uncertified is shrunk here; the accepted fraction itself is discarded.
  if (auto a = accept_motion(source, QueryPhase::Prediction); !a) return std::unexpected(a.error());
  return {};
}

// ---------------------------------------------------------------------------
// Surface contacts

std::expected<void, ClothError> Solver::project_surface_contacts(contact::ContactSource& source,
                                                                 std::uint64_t max_contacts,
                                                                 const mesh::ClothMesh& mesh, SurfacePass pass,
                                                                 double dt) {
  // Phase 1: merge the query's contacts with the kept states by key.
  saved_surface_states.clear();
  // Holds the indices, in the merged list, of this query's contacts in contact order; phase 2
  // walks only these.
  projected_states.clear();
  // Maps each particle to the index of the first rigid single-particle contact holding it.
  particle_partner.assign(positions.size(), kNone);
  // Checked after every push and once more after the carried tail, using the merged length.
  const auto budgets = [&]() -> std::expected<void, ClothError> {
    const std::size_t len = saved_surface_states.size();
    if (settings && len > settings->max_retained_contacts) {
      return std::unexpected(ce::CollisionBudgetExceeded{
          collision::settings::CollisionBudgetKind::RetainedContacts, settings->max_retained_contacts});
    }
    peak_surface_contacts = std::max<std::uint64_t>(peak_surface_contacts, len);
    // Rigid contact states and surface states share one contact budget.
    if (contact_states.size() + len > max_contacts) return std::unexpected(ce::ContactBudgetExceeded{max_contacts});
    return {};
  };
  std::size_t cursor = 0;
  for (const SurfaceContact& c : surface_contacts) {
    const auto key = c.key();
    // Keeps surface_states in key order, since the output is a key-ordered merge of two
    // key-ordered lists.
    while (cursor < surface_states.size() && surface_states[cursor].contact.key() < key) {
      saved_surface_states.push_back(surface_states[cursor++]);
    }
    SurfaceContactState s;
    bool kept = false;
    if (cursor < surface_states.size() && surface_states[cursor].contact.key() == key) {
      s = surface_states[cursor++];
      kept = true;
    } else {
      // The binary search needs previous_surface_states sorted by key. A match is reused only if
      // its friction state is compatible with the new contact.
      const auto it = std::lower_bound(
          previous_surface_states.begin(), previous_surface_states.end(), key,
          [](const SurfaceContactState& st, const contact::SurfaceContactKey& k) { return st.contact.key() < k; });
      if (it != previous_surface_states.end() && it->contact.key() == key &&
          it->friction.compatible(c, start_positions)) {
        s = *it;
      } else {
        s.contact = c;
        // A contact with no usable history starts fresh with zero load.
        s.friction = collision::friction::FrictionState::start(c, start_positions);
        s.lambda = 0.0;
      }
    }
    // Only new or revived states get a material frame and, for rigid contacts with static
    // friction, an anchor transported by dt. Kept states already had this done in an earlier call.
    if (!kept) {
      if (auto r = s.friction.ensure_material_frame(mesh, start_positions); !r) return r;
      if (rigid(c) && c.static_friction > 0.0) {
        SurfaceContact carried = c;
        // The anchor is transported with the friction state's particles and weights, not the new
        // contact's.
        carried.particles = s.friction.contact.particles;
        carried.weights = s.friction.contact.weights;
        const auto anchor = source.transport_surface_anchor(carried, s.friction.reference, dt);
        if (!anchor) return std::unexpected(anchor.error());
        s.friction.reference = *anchor;
      }
      if (!finite(s.friction.reference)) return std::unexpected(ce::NonFiniteState{});
    }
    // A contact whose normal turned keeps its friction but not its load.
    if (dot(s.contact.normal, c.normal) < 0.9) s.lambda = 0.0;
    // The replacement comes after the normal test, which needs the old normal.
    s.contact = c;
    const std::size_t index = saved_surface_states.size();
    projected_states.push_back(index);
    if (rigid(c)) {
      // A partner is recorded only for a movable particle, and only the first claiming contact is
      // kept.
      if (const auto p = single_particle(c); p && inverse_masses[*p] > 0.0 && particle_partner[*p] == kNone) {
        particle_partner[*p] = index;
      }
    }
    saved_surface_states.push_back(s);
    if (auto r = budgets(); !r) return r;
  }
  while (cursor < surface_states.size()) saved_surface_states.push_back(surface_states[cursor++]);
  if (auto r = budgets(); !r) return r;
  // After the swap, saved_surface_states holds the states as they were before this call, which
  // scale_contact_motion blends against.
  std::swap(surface_states, saved_surface_states);

  // Phase 2: project the current contacts in contact order.
  for (const std::size_t index : projected_states) {
    // Phase 2 pushes nothing onto surface_states, so this reference stays valid throughout.
    SurfaceContactState& s = surface_states[index];
    const SurfaceContact& c = s.contact;
    // The penetration-only pass skips non-penetrating contacts, partners and friction.
    if (pass == SurfacePass::PenetrationOnly) {
      if (c.gap(positions) >= 0.0) continue;
      if (auto r = c.project_validated(positions, inverse_masses, s.lambda); !r) return std::unexpected(r.error());
      continue;
    }
    // Slot k holds the rigid contact pinning vertex k's particle, so both loads are solved
    // together.
    std::array<std::optional<collision::normal_block::Partner>, 4> slots;
    bool any = false;
    // Only non-rigid contacts take partners; a rigid contact is always projected on its own.
    if (!rigid(c)) {
      for (std::size_t k = 0; k < 4; ++k) {
        if (c.weights[k] == 0.0) continue;
        const std::size_t p = particle_partner[c.particles[k]];
        if (p == kNone) continue;
        slots[k] = collision::normal_block::Partner{&surface_states[p].contact, surface_states[p].lambda};
        any = true;
      }
    }
    if (!any) {
      if (auto r = c.project_validated(positions, inverse_masses, s.lambda); !r) return std::unexpected(r.error());
    } else {
      // The result holds this contact's load at index 0 and the load of slot k's partner at index
      // k+1.
      const auto out = collision::normal_block::project(c, positions, inverse_masses, s.lambda, slots);
      if (!out) return std::unexpected(out.error());
      s.lambda = (*out)[0];
      for (std::size_t k = 0; k < 4; ++k) {
        if (!slots[k]) continue;
        SurfaceContactState& partner = surface_states[particle_partner[c.particles[k]]];
        partner.lambda = (*out)[k + 1];
        // The partner's friction is limited to its new load at once, since its own projection may
        // already have run.
        if (auto r = partner.friction.limit_load(positions, inverse_masses, partner.lambda); !r) return r;
      }
    }
    // Friction is projected after the normal step so that it uses this step's load.
    if (auto r = s.friction.project(positions, inverse_masses, c.normal, s.lambda); !r) return r;
  }
  return {};
}

// A single pass that pushes penetrating surface contacts out, with loads starting at zero. It
// counts each projected contact in the report and returns whether any was projected.
std::expected<bool, ClothError> Solver::stabilize_surface_contacts(diagnostics::StepReport& report) {
  detail::reserve_doubling(stabilize_lambdas, surface_contacts.size());
  stabilize_lambdas.assign(surface_contacts.size(), 0.0);
  particle_partner.assign(positions.size(), kNone);
  for (std::size_t i = 0; i < surface_contacts.size(); ++i) {
    const SurfaceContact& c = surface_contacts[i];
    if (!rigid(c)) continue;
    if (const auto p = single_particle(c); p && inverse_masses[*p] > 0.0 && particle_partner[*p] == kNone) {
      particle_partner[*p] = i;
    }
  }
  bool changed = false;
  for (std::size_t i = 0; i < surface_contacts.size(); ++i) {
    const SurfaceContact& c = surface_contacts[i];
    // A contact is skipped when it is within -1e-4 times its thickness and still carries no load.
    // For example, thickness 0.01 gives a tolerance of -1e-6. An earlier partner solve can give a
    // contact load, which forces it to be projected.
    if (c.gap(positions) >= -1e-4 * c.thickness && stabilize_lambdas[i] == 0.0) continue;
    std::array<std::optional<collision::normal_block::Partner>, 4> slots;
    bool any = false;
    if (!rigid(c)) {
      for (std::size_t k = 0; k < 4; ++k) {
        if (c.weights[k] == 0.0) continue;
        const std::size_t p = particle_partner[c.particles[k]];
        if (p == kNone) continue;
        slots[k] = collision::normal_block::Partner{&surface_contacts[p], stabilize_lambdas[p]};
        any = true;
      }
    }
    if (!any) {
      if (auto r = c.project_validated(positions, inverse_masses, stabilize_lambdas[i]); !r) {
        return std::unexpected(r.error());
      }
    } else {
      const auto out = collision::normal_block::project(c, positions, inverse_masses, stabilize_lambdas[i], slots);
      if (!out) return std::unexpected(out.error());
      stabilize_lambdas[i] = (*out)[0];
      for (std::size_t k = 0; k < 4; ++k) {
        // Partner loads are written back so each partner's later visit starts from them.
        if (slots[k]) stabilize_lambdas[particle_partner[c.particles[k]]] = (*out)[k + 1];
      }
    }
    ++report.start_corrections;
    changed = true;
  }
  return changed;
}

// Blends each load from the pre-call value toward the current one by f. For example, saved 2,
// current 4 and f=0.25 give 2.5. A state without a saved match, or whose normal turned by more
// than about 26 degrees, blends from zero.
std::expected<void, ClothError> Solver::scale_contact_motion(double f) {
  if (f == 1.0) return {};
  const auto base_of = [f](double saved, double current) { return saved + f * (current - saved); };
  std::size_t j = 0;
  for (ContactState& q : contact_states) {
    const auto key = contact::ContactKey::of(q.contact);
    while (j < saved_contact_states.size() && contact::ContactKey::of(saved_contact_states[j].contact) < key) ++j;
    double base = 0.0;
    if (j < saved_contact_states.size() && contact::ContactKey::of(saved_contact_states[j].contact) == key &&
        dot(saved_contact_states[j].contact.normal, q.contact.normal) >= 0.9) {
      base = saved_contact_states[j].lambda;
    }
    q.lambda = base_of(base, q.lambda);
  }
  j = 0;
  for (SurfaceContactState& q : surface_states) {
    const auto key = q.contact.key();
    while (j < saved_surface_states.size() && saved_surface_states[j].contact.key() < key) ++j;
    const SurfaceContactState* saved =
        j < saved_surface_states.size() && saved_surface_states[j].contact.key() == key ? &saved_surface_states[j]
                                                                                         : nullptr;
    double base = 0.0;
    if (saved && dot(saved->contact.normal, q.contact.normal) >= 0.9) base = saved->lambda;
    q.lambda = base_of(base, q.lambda);
    // Traction blends from zero when there is no saved state.
    const Vec3 from = saved ? saved->friction.traction : Vec3{0.0, 0.0, 0.0};
    q.friction.traction = add(mul(from, 1.0 - f), mul(q.friction.traction, f));
    if (!finite(q.friction.traction)) return std::unexpected(ce::NonFiniteState{});
    // A null pointer is passed when the contact has no saved state.
    const auto applied = q.friction.applied.interpolate(saved ? &saved->friction.applied : nullptr, f);
    if (!applied) return std::unexpected(applied.error());
    q.friction.applied = *applied;
  }
  return {};
}

}  // namespace tarvex_cloth_core::solver
