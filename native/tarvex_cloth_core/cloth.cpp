/*
 * Builds cloths from a mesh and a checked material block, giving each vertex a particle whose mass
 * is surface density times the vertex's area, and validates and stores the optional contact and
 * implicit-solver settings. ClothSet keeps cloths in slots: insert fills the first empty slot or
 * appends, and stamps it with a generation drawn from a counter it shares with its copies. Each
 * handle carries the set identity, slot index and generation, and get checks all three before
 * answering.
 */
#include "tarvex_cloth_core/cloth.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "zorvane_base/error.hpp"

namespace tarvex_cloth_core::cloth {

using error::invalid_parameter;

namespace {
bool positive(double x) { return std::isfinite(x) && x > 0.0; }
bool non_negative(double x) { return std::isfinite(x) && x >= 0.0; }
// Caps both the generation counter and the slot count, which keeps slot indices representable in a
// handle's 32-bit index.
constexpr std::uint32_t kMaxGeneration = std::numeric_limits<std::uint32_t>::max();
}  // namespace

// A function-local static, initialised once on first use; starting at 1 means a handle whose set
// is 0 never matches an arena built by make.
std::atomic<std::uint64_t>& detail::cloth_set_identities() {
  static std::atomic<std::uint64_t> next{1};
  return next;
}

std::expected<Cloth, ClothError> Cloth::make(mesh::ClothMesh mesh, const ClothParameters& p) {
  if (!positive(p.surface_density)) return std::unexpected(invalid_parameter("surface_density must be finite and positive"));
  if (!positive(p.contact_radius)) return std::unexpected(invalid_parameter("contact_radius must be finite and positive"));
  if (!non_negative(p.stretch_compliance)) return std::unexpected(invalid_parameter("stretch_compliance"));
  if (!non_negative(p.bend_compliance)) return std::unexpected(invalid_parameter("bend_compliance"));
  if (!non_negative(p.damping)) return std::unexpected(invalid_parameter("damping"));
  if (!non_negative(p.friction)) return std::unexpected(invalid_parameter("friction"));
  const std::size_t n = mesh.vertex_count();
  Cloth c;
  c.m_masses.resize(n);
  c.m_inverse_masses.resize(n);
  // For example, 0.2 kg/m² times 0.01 m² gives 0.002 kg and an inverse of 500. A zero area fails
  // positive, and a tiny positive mass whose reciprocal overflows to infinity is caught by the
  // inverse check.
  for (std::size_t i = 0; i < n; ++i) {
    const double m = p.surface_density * mesh.vertex_areas()[i];
    const double inv = 1.0 / m;
    if (!positive(m) || !std::isfinite(inv)) {
      return std::unexpected(invalid_parameter("particle masses are not representable"));
    }
    c.m_masses[i] = m;
    c.m_inverse_masses[i] = inv;
  }
  // The rest vertices are copied here, before the mesh is moved into shared ownership below;
  // reversing the order would read the mesh after it was moved from.
  c.positions = mesh.vertices();
  c.previous_positions = mesh.vertices();
  c.velocities.assign(n, Vec3{0.0, 0.0, 0.0});
  c.forces.assign(n, Vec3{0.0, 0.0, 0.0});
  c.m_parameters = p;
  c.m_mesh = std::make_shared<const mesh::ClothMesh>(std::move(mesh));
  return c;
}

std::expected<void, ClothError> Cloth::set_contact_settings(const std::optional<ContactSettings>& s) {
  if (!s) {
    if (m_contact_settings) {
      surface_states.clear();
      m_contact_settings.reset();
    }
    return {};
  }
  // Every check runs before any member is touched, so a rejected setting leaves the previous
  // settings and stored states in place.
  if (s->continuous_rigid_collision && !s->surface_contacts) {
    return std::unexpected(invalid_parameter("continuous rigid collision requires surface contacts"));
  }
  if (s->continuous_self_collision && !s->self_collision) {
    return std::unexpected(invalid_parameter("continuous self-collision requires self-collision"));
  }
  // The sum check catches a thickness and margin that are each finite but overflow together.
  // Kinetic friction must be non-negative and static at least kinetic, so static friction can't be
  // negative either.
  if (!positive(s->thickness) || !non_negative(s->activation_margin) ||
      !std::isfinite(s->thickness + s->activation_margin) || !std::isfinite(s->static_friction) ||
      !non_negative(s->kinetic_friction) || !(s->static_friction >= s->kinetic_friction)) {
    return std::unexpected(invalid_parameter("surface thickness, activation margin or friction"));
  }
  if (s->max_candidate_pairs == 0 || s->max_retained_contacts == 0 || s->max_ccd_checks == 0) {
    return std::unexpected(invalid_parameter("surface collision limits must be positive"));
  }
  // Re-applying equal settings keeps the stored surface-contact states; any other accepted value
  // empties them.
  if (m_contact_settings && *m_contact_settings == *s) return {};
  m_contact_settings = *s;
  surface_states.clear();
  return {};
}

std::expected<void, ClothError> Cloth::set_implicit_solver(const std::optional<ImplicitParams>& p) {
  if (!p) {
    if (m_implicit) {
      surface_states.clear();
      m_implicit.reset();
    }
    return {};
  }
  // The cap policy demands the exact baseline profile of 128 iterations, tolerance 0.001 and
  // window 3. It is checked first, so its message wins over the general ones.
  if (p->approximate_cap && !(p->newton_iterations == 128 && p->tolerance == 0.001 && p->convergence_window == 3)) {
    return std::unexpected(invalid_parameter("approximate cap policy requires baseline profile"));
  }
  const auto bad = [] { return std::unexpected(invalid_parameter("implicit solver parameter")); };
  if (!positive(p->youngs_modulus) || !positive(p->thickness) || (!p->approximate_cap && !positive(p->tolerance)) ||
      !positive(p->barrier_stiffness) || !positive(p->friction_smoothing)) {
    return bad();
  }
  if (!non_negative(p->axis_stiffness) || !non_negative(p->cross_stiffness) || !non_negative(p->stitch_stiffness)) {
    return std::unexpected(invalid_parameter("directional stiffness must be finite and non-negative"));
  }
  // Written as a negated range so a NaN ratio fails; both bounds themselves are excluded.
  if (!(p->poisson_ratio < 0.5 && p->poisson_ratio > -1.0)) return bad();
  if (p->newton_iterations < 3 || p->newton_iterations > 1024 || p->line_search_steps < 1 ||
      p->line_search_steps > 128 || p->convergence_window < 1 || p->convergence_window > 8) {
    return bad();
  }
  if (m_implicit && *m_implicit == *p) return {};
  m_implicit = *p;
  surface_states.clear();
  return {};
}

ClothSet ClothSet::make() {
  auto& counter = detail::cloth_set_identities();
  std::uint64_t id = counter.load();
  // On failure, compare_exchange_weak reloads id, so the exhaustion check reruns on the fresh
  // value; the maximum itself is never handed out.
  do {
    if (id == std::numeric_limits<std::uint64_t>::max()) {
      throw zorvane_base::InternalError("cloth arena identity exhausted");
    }
  } while (!counter.compare_exchange_weak(id, id + 1));
  ClothSet set;
  set.m_identity = id;
  set.m_generations = std::make_shared<std::atomic<std::uint32_t>>(0);
  return set;
}

ClothHandle ClothSet::insert(Cloth cloth) {
  std::size_t index = m_slots.size();
  for (std::size_t i = 0; i < m_slots.size(); ++i) {
    if (!m_slots[i].cloth && m_slots[i].generation != kMaxGeneration) {
      index = i;
      break;
    }
  }
  if (index == m_slots.size() && m_slots.size() >= kMaxGeneration) {
    throw zorvane_base::InternalError("cloth arena full");
  }
  // The generation is reserved before m_slots grows, so an exhaustion throw leaves the slots
  // unchanged. A refilled slot gets a new generation, so a handle to its earlier occupant fails
  // get.
  std::uint32_t generation = m_generations->load();
  do {
    if (generation == kMaxGeneration) throw zorvane_base::InternalError("cloth generation space exhausted");
  } while (!m_generations->compare_exchange_weak(generation, generation + 1));
  if (index == m_slots.size()) m_slots.emplace_back();
  m_slots[index].generation = generation;
  m_slots[index].cloth.emplace(std::move(cloth));
  return ClothHandle{m_identity, static_cast<std::uint32_t>(index), generation};
}

std::expected<const Cloth*, ClothError> ClothSet::get(const ClothHandle& h) const {
  if (h.set != m_identity || h.index >= m_slots.size() || !m_slots[h.index].cloth ||
      m_slots[h.index].generation != h.generation) {
    return std::unexpected(error::cloth_error::InvalidHandle{});
  }
  return &*m_slots[h.index].cloth;
}

std::expected<Cloth*, ClothError> ClothSet::get_mut(const ClothHandle& h) {
  // Reuses the const lookup; the cast only restores the constness this non-const member already
  // has.
  auto c = std::as_const(*this).get(h);
  if (!c) return std::unexpected(c.error());
  return const_cast<Cloth*>(*c);
}

std::vector<ClothHandle> ClothSet::handles() const {
  std::vector<ClothHandle> out;
  handles_into(out);
  return out;
}

void ClothSet::handles_into(std::vector<ClothHandle>& out) const {
  out.clear();
  for (std::size_t i = 0; i < m_slots.size(); ++i) {
    if (m_slots[i].cloth) out.push_back({m_identity, static_cast<std::uint32_t>(i), m_slots[i].generation});
  }
}

}  // namespace tarvex_cloth_core::cloth
