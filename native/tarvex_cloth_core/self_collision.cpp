/*
 * Finds the cloth's contacts with itself: vertex–triangle and edge–edge pairs closer than
 * thickness plus activation margin, triangles that already intersect at the start, and the largest
 * fraction of a motion that stays clear by continuous tests. Trees are built once per mesh from
 * its rest shape, and each pass refits them to its bounds. SelfCollision holds the per-step
 * buffers, caches and work counters, and begin runs at the start of every step before its queries.
 * The position-based passes go through a cache of fattened pair lists. The implicit step's queries
 * share root node pairs among worker lanes and merge their outputs in root order.
 */
#include "tarvex_cloth_core/self_collision.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tarvex_cloth_core/ccd.hpp"
#include "tarvex_cloth_core/detail/stable_sort.hpp"
#include "tarvex_cloth_core/detail/vec.hpp"
#include "tarvex_cloth_core/geometry.hpp"
#include "tarvex_cloth_core/mesh.hpp"
#include "tarvex_cloth_core/workers.hpp"
#include "zorvane_base/error.hpp"

namespace tarvex_cloth_core {

// The first call on the mesh or any copy builds the trees. Later calls, on any copy, return the
// same pointer because copies share m_topology_slot.
std::shared_ptr<const collision::self_collision::CollisionTopology> mesh::ClothMesh::collision_topology() const {
  // A defaulted move leaves the source's shared pointer empty, so only a moved-from mesh reaches
  // here without a slot.
  if (!m_topology_slot) throw zorvane_base::InternalError("collision topology of a moved-from mesh");
  TopologySlot& slot = *m_topology_slot;
  // std::call_once blocks concurrent callers until the builder returns. If CollisionTopology::make
  // throws, the flag stays unset and the next caller builds again.
  std::call_once(slot.once, [&] {
    slot.value = std::make_shared<const collision::self_collision::CollisionTopology>(
        collision::self_collision::CollisionTopology::make(*this));
  });
  return slot.value;
}

namespace collision::self_collision {

using namespace tarvex_cloth_core::detail;
using contact::SurfaceContact;
using contact::SurfaceFeature;
using geometry::SurfaceWitness;
namespace sf = contact::surface_feature;
namespace ce = error::cloth_error;

// Helpers of this file; named so the unity build keeps them apart.
namespace self_collision_detail {

// These error builders tag a failure with its budget kind and the limit that was passed, so the
// lambdas below can return them directly.
std::unexpected<ClothError> candidate_budget(std::uint64_t limit) {
  return std::unexpected(ClothError(ce::CollisionBudgetExceeded{settings::CollisionBudgetKind::CandidatePairs, limit}));
}
std::unexpected<ClothError> retained_budget(std::uint64_t limit) {
  return std::unexpected(
      ClothError(ce::CollisionBudgetExceeded{settings::CollisionBudgetKind::RetainedContacts, limit}));
}
std::unexpected<ClothError> degenerate() { return std::unexpected(ClothError(ce::DegenerateConstraint{})); }

// A vertex as a witness carries weight 1 on its own index and zero in the unused slots.
SurfaceWitness vertex_witness(std::uint32_t v) { return SurfaceWitness{sf::Vertex{v}, {1.0, 0.0, 0.0}, {v, 0, 0}}; }

// A parameter u on the edge i → j as the feature that carries it.
SurfaceWitness segment_witness(std::uint32_t i, std::uint32_t j, double u) {
  // A parameter within 1e-6 of an end is reported as that end's vertex, so a contact at a corner
  // gets the vertex feature and not an edge with a vanishing weight.
  if (u <= 1e-6) return vertex_witness(i);
  if (u >= 0.999999) return vertex_witness(j);
  // The edge feature always lists the lower index first, and the weights follow their vertices.
  // For example, i = 7, j = 3 and u = 0.25 give Edge{3, 7} with weights (0.25, 0.75), which is
  // still 0.75·x7 + 0.25·x3.
  if (i < j) return SurfaceWitness{sf::Edge{{i, j}}, {1.0 - u, u, 0.0}, {i, j, 0}};
  return SurfaceWitness{sf::Edge{{j, i}}, {u, 1.0 - u, 0.0}, {j, i, 0}};
}

// The vertex count is read from the feature variant's alternative index plus one. push relies on
// it to know how many weights of a witness to read.
int witness_size(const SurfaceWitness& w) { return static_cast<int>(w.feature.index()) + 1; }

bool shares_vertex(const mesh::Triangle& t, std::uint32_t v) { return t[0] == v || t[1] == v || t[2] == v; }
// Triangles with any common vertex always touch, so the callers skip them before any contact or
// intersection test.
bool triangles_share(const mesh::Triangle& a, const mesh::Triangle& b) {
  return shares_vertex(b, a[0]) || shares_vertex(b, a[1]) || shares_vertex(b, a[2]);
}
bool edges_share(const IndexPair& a, const IndexPair& b) {
  return a[0] == b[0] || a[0] == b[1] || a[1] == b[0] || a[1] == b[1];
}

// The edge of `edge` reduced against the vertex `vertex`: the feature of
// the edge nearest to it at the positions `at` gives.
template <class At>
std::expected<SurfaceWitness, ClothError> feature_contact(std::uint32_t vertex, const SurfaceWitness& edge, At&& at) {
  // closest_segments with both ends of the first segment at the vertex gives the point of the edge
  // nearest to it. segment_witness then snaps its parameter t near an end.
  const Vec3 xv = at(vertex);
  const auto c = geometry::closest_segments(xv, xv, at(edge.vertices[0]), at(edge.vertices[1]));
  if (!c) return degenerate();
  return segment_witness(edge.vertices[0], edge.vertices[1], c->t);
}

// The contact of witnesses a and b at the positions `at` gives, oriented by
// `ref`. Static contacts have a reach and drop a shared particle; swept
// ones have neither and refuse a shared particle.
template <class At, class Ref>
std::expected<std::optional<SurfaceContact>, ClothError> build_contact(SurfaceWitness a, SurfaceWitness b, At&& at,
                                                                       Ref&& ref, const cloth::ContactSettings& s,
                                                                       bool swept) {
  // An edge facing a lone vertex is reduced again against that vertex at the evaluation positions.
  // An edge–edge witness whose far side snapped to a vertex thus gets the edge point nearest to
  // that vertex.
  const bool a_vertex = std::holds_alternative<sf::Vertex>(a.feature);
  const bool b_vertex = std::holds_alternative<sf::Vertex>(b.feature);
  if (std::holds_alternative<sf::Edge>(a.feature) && b_vertex) {
    auto r = feature_contact(b.vertices[0], a, at);
    if (!r) return std::unexpected(r.error());
    a = *r;
  } else if (std::holds_alternative<sf::Edge>(b.feature) && a_vertex) {
    auto r = feature_contact(a.vertices[0], b, at);
    if (!r) return std::unexpected(r.error());
    b = *r;
  }
  std::array<std::uint32_t, 4> particles{};
  std::array<double, 4> weights{};
  int n = 0;
  // push appends one side's nonzero-weighted particles with its sign (+ for a, − for b). It
  // returns false when a particle is already listed, which means the two sides share it. Zero
  // weights are skipped, so an unused slot never counts as shared. The callers pair a vertex with
  // a face or an edge with an edge, so at most four slots are filled.
  const auto push = [&](const SurfaceWitness& w, double sign) {
    for (int k = 0; k < witness_size(w); ++k) {
      if (w.weights[k] == 0.0) continue;
      for (int j = 0; j < n; ++j) {
        if (particles[j] == w.vertices[k]) return false;
      }
      particles[n] = w.vertices[k];
      weights[n] = sign * w.weights[k];
      ++n;
    }
    return true;
  };
  // A shared particle gives no contact for a static query. A swept contact with a shared particle
  // cannot be built and fails.
  if (!push(a, 1.0) || !push(b, -1.0)) {
    if (swept) return std::unexpected(error::invalid_surface_contact("incident swept feature"));
    return std::optional<SurfaceContact>{};
  }
  // Sorted by particle; insertion sort keeps the few entries stable.
  for (int i = 1; i < n; ++i) {
    for (int j = i; j > 0 && particles[j - 1] > particles[j]; --j) {
      std::swap(particles[j - 1], particles[j]);
      std::swap(weights[j - 1], weights[j]);
    }
  }
  // std::variant orders by alternative index first and then by value, so a ≤ b after the swap.
  // Negating every weight keeps d equal to point(a) − point(b) for the swapped pair.
  if (b.feature < a.feature) {
    std::swap(a, b);
    for (int k = 0; k < n; ++k) weights[k] = -weights[k];
  }
  Vec3 d{0.0, 0.0, 0.0}, d_ref{0.0, 0.0, 0.0};
  for (int k = 0; k < n; ++k) {
    d = add(d, mul(at(particles[k]), weights[k]));
  }
  // d is the separation from b's point to a's. Static contacts farther apart than thickness +
  // activation margin are dropped. Swept ones are kept at any distance, since the continuous test
  // already chose their time.
  const double g = norm(d);
  if (!swept && g > s.thickness + s.activation_margin) return std::optional<SurfaceContact>{};
  for (int k = 0; k < n; ++k) d_ref = add(d_ref, mul(ref(particles[k]), weights[k]));
  Vec3 normal;
  // Above a millionth of the thickness, the normal is d's direction. It is flipped when it
  // disagrees with the reference separation, so it keeps pointing the way a lay from b; the small
  // tolerance keeps d's sign when the two are nearly perpendicular. Closer than that, d has no
  // usable direction, and the reference separation alone gives the normal.
  if (g > 1e-6 * s.thickness) {
    normal = div(d, g);
    if (dot(normal, d_ref) < -1e-6 * s.thickness) normal = neg(normal);
  } else {
    const double len = norm(d_ref);
    const double inv = 1.0 / len;
    // A zero reference separation gives an infinite inverse and a NaN one gives NaN; both are
    // refused. In that case the features coincide at both times and no side can be chosen.
    if (!(std::isfinite(inv) && inv > 0.0)) {
      return std::unexpected(error::invalid_surface_contact("ambiguous self-contact orientation"));
    }
    normal = div(d_ref, len);
  }
  SurfaceContact c;
  // Self-contacts have no other body. Thickness and friction are copied from the settings
  // unchanged.
  c.other = std::nullopt;
  c.feature_a = a.feature;
  c.feature_b = b.feature;
  c.particles = particles;
  c.weights = weights;
  c.normal = normal;
  c.thickness = s.thickness;
  c.static_friction = s.static_friction;
  c.kinetic_friction = s.kinetic_friction;
  return std::optional<SurfaceContact>{c};
}

bool contact_key_less(const SurfaceContact& a, const SurfaceContact& b) {
  return contact::SurfaceContactKey::lt(a.key(), b.key());
}

// Stable sort by key, first of each key kept; the merge buffer is the
// caller's, as std::stable_sort would take one from the heap on every call.
void sort_dedup(std::vector<SurfaceContact>& list, std::vector<SurfaceContact>& scratch) {
  detail::stable_sort(list, scratch, contact_key_less);
  auto last = std::unique(list.begin(), list.end(),
                          [](const SurfaceContact& a, const SurfaceContact& b) { return a.key() == b.key(); });
  list.erase(last, list.end());
}

// The comparison is exact. NaN never matches, so positions holding one are never taken as
// unchanged, while −0 and +0 do match.
bool same_positions(std::span<const Vec3> a, std::span<const Vec3> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i][0] == b[i][0] && a[i][1] == b[i][1] && a[i][2] == b[i][2])) return false;
  }
  return true;
}

bool all_finite(std::span<const Vec3> a) {
  for (const Vec3& p : a) {
    if (!finite(p)) return false;
  }
  return true;
}

// Counts `listed` candidates as a hierarchy query listing them one by one
// would: past the limit the counter stops at it and the budget fails.
std::expected<void, ClothError> count_listed(std::uint64_t& counter, std::uint64_t listed, std::uint64_t limit) {
  // With counter 90 and limit 100, listing 10 reaches exactly 100 and passes, while listing 15
  // sets the counter to 100 and fails. Comparing against limit − counter keeps the sum from
  // overflowing.
  if (listed == 0) return {};
  if (counter >= limit || listed > limit - counter) {
    counter = std::max(counter, limit);
    return candidate_budget(limit);
  }
  counter += listed;
  return {};
}

// The x, y and z extents alone: most kept pairs that a pass drops lie apart
// along an axis, so this cheap half of the overlap test answers them.
inline bool axes_overlap(const Bounds& a, const Bounds& b) {
  // values[0..2] are the minima and values[3..5] the maxima of the first group, the layout
  // unite_finite walks. The bitwise & avoids a branch per axis.
  const auto& u = a.values;
  const auto& v = b.values;
  return (u[0] <= v[3]) & (v[0] <= u[3]) & (u[1] <= v[4]) & (v[1] <= u[4]) & (u[2] <= v[5]) & (v[2] <= u[5]);
}

// Every coordinate finite and at most 2¹⁰⁰⁰ in size: the padded sums of a
// point's volume then stay finite.
bool moderate_positions(std::span<const Vec3> a) {
  bool ok = true;
  // NaN fails every comparison, so it makes the result false like an oversized coordinate. The
  // bitwise & keeps the loop free of branches.
  for (const Vec3& p : a) ok &= (std::fabs(p[0]) <= 0x1p1000) & (std::fabs(p[1]) <= 0x1p1000) & (std::fabs(p[2]) <= 0x1p1000);
  return ok;
}

// Bounds::unite for volumes free of NaNs, where its minima and maxima are
// plain ones.
inline Bounds unite_finite(const Bounds& a, const Bounds& b) {
  Bounds out;
  // The 18 values form three groups of six, each three minima followed by three maxima. With a
  // NaN, std::min and std::max would depend on argument order, which moderate positions rule out.
  for (int g = 0; g < 18; g += 6) {
    for (int k = 0; k < 3; ++k) {
      out.values[g + k] = std::min(a.values[g + k], b.values[g + k]);
      out.values[g + 3 + k] = std::max(a.values[g + 3 + k], b.values[g + 3 + k]);
    }
  }
  return out;
}

// Adds `add` to the counter under `limit`; false when it overflows or
// passes the limit.
bool add_under(std::uint64_t& counter, std::uint64_t add, std::uint64_t limit) {
  // The overflow test runs first and leaves the counter unchanged. Past the limit the sum is still
  // kept: counter 8, add 5 and limit 10 leave 13 and return false.
  if (add > std::numeric_limits<std::uint64_t>::max() - counter) return false;
  counter += add;
  return counter <= limit;
}

}  // namespace self_collision_detail

using namespace self_collision_detail;

// The tree shapes come from the positions the mesh holds at make time, and later passes only refit
// bounds into these fixed trees. That is why one topology serves every copy of the mesh. One
// buffer is reused in turn for the triangle, edge and vertex volumes.
CollisionTopology CollisionTopology::make(const mesh::ClothMesh& mesh) {
  const auto& x = mesh.vertices();
  std::vector<Bounds> b;
  b.reserve(mesh.triangles().size());
  for (const auto& t : mesh.triangles()) {
    const Vec3 p[3] = {x[t[0]], x[t[1]], x[t[2]]};
    b.push_back(Bounds::points(p));
  }
  CollisionTopology out{Hierarchy::make(b), {}, {}};
  b.clear();
  for (const auto& e : mesh.edges()) {
    const Vec3 p[2] = {x[e.vertices[0]], x[e.vertices[1]]};
    b.push_back(Bounds::points(p));
  }
  out.edges = Hierarchy::make(b);
  b.clear();
  for (const Vec3& p : x) b.push_back(Bounds::point(p));
  out.vertices = Hierarchy::make(b);
  return out;
}

// Evaluates the pair at the current positions and orients its normal by the reference positions.
std::expected<std::optional<SurfaceContact>, ClothError> contact(const SurfaceWitness& a, const SurfaceWitness& b,
                                                                 std::span<const Vec3> reference,
                                                                 std::span<const Vec3> current,
                                                                 const cloth::ContactSettings& settings) {
  return build_contact(
      a, b, [&](std::uint32_t i) { return current[i]; }, [&](std::uint32_t i) { return reference[i]; }, settings,
      false);
}

// For an edge–edge pair, v holds the two edges' ends; otherwise it holds the vertex, then the
// triangle's three corners. Both witnesses come from positions interpolated to the time tau, and
// the start positions orient the normal.
std::expected<SurfaceContact, ClothError> swept_contact(bool edge_edge, const std::array<std::uint32_t, 4>& v,
                                                        std::uint32_t triangle, std::span<const Vec3> start,
                                                        std::span<const Vec3> end,
                                                        const cloth::ContactSettings& settings, double tau) {
  const auto at = [&](std::uint32_t i) { return lerp(start[i], end[i], tau); };
  const auto ref = [&](std::uint32_t i) { return start[i]; };
  SurfaceWitness a, b;
  if (edge_edge) {
    const auto c = geometry::closest_segments(at(v[0]), at(v[1]), at(v[2]), at(v[3]));
    if (!c) return degenerate();
    a = segment_witness(v[0], v[1], c->s);
    b = segment_witness(v[2], v[3], c->t);
  } else {
    const auto c = geometry::closest_triangle(at(v[0]), at(v[1]), at(v[2]), at(v[3]));
    if (!c) return degenerate();
    a = vertex_witness(v[0]);
    b = SurfaceWitness::triangle({v[1], v[2], v[3]}, triangle, c->weights);
  }
  auto r = build_contact(a, b, at, ref, settings, true);
  if (!r) return std::unexpected(r.error());
  // A swept build has no distance cut-off and fails on a shared particle. It therefore returns
  // either an error or a filled optional, never an empty one.
  return **r;
}

std::expected<void, ClothError> retain_contact(std::vector<SurfaceContact>& list, const SurfaceContact& c,
                                               settings::CollisionWork& work,
                                               const settings::CollisionBudgets& limits) {
  // This form makes a fresh merge buffer per call, which the lane queries use. The serial passes
  // hand in their own buffer instead.
  std::vector<SurfaceContact> scratch;
  return retain_contact(list, c, work, limits, scratch);
}

std::expected<void, ClothError> retain_contact(std::vector<SurfaceContact>& list, const SurfaceContact& c,
                                               settings::CollisionWork& work, const settings::CollisionBudgets& limits,
                                               std::vector<SurfaceContact>& scratch) {
  // Duplicates may pile up until the list holds twice the limit; only then is it sorted and
  // deduplicated. The call fails when more distinct contacts than the limit remain. With limit
  // 100, a 200-entry list with 80 distinct keys shrinks to 80 and carries on, while one with 150
  // fails. The first test keeps 2 × limit from wrapping, so larger limits never check here. The
  // deduplication also reorders the list by key.
  const std::uint64_t limit = limits.retained_contacts;
  if (limit <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) && list.size() >= 2 * limit) {
    sort_dedup(list, scratch);
    work.retained_contacts = std::max<std::uint64_t>(work.retained_contacts, list.size());
    if (work.retained_contacts > limit) return retained_budget(limit);
  }
  list.push_back(c);
  return {};
}

// ---------------------------------------------------------------------------
// The state and its per-step life.

SelfCollision SelfCollision::make(std::shared_ptr<const mesh::ClothMesh> mesh, const cloth::ContactSettings& settings) {
  // The topology comes from the mesh's shared slot, so every collider of the same mesh uses one
  // set of trees.
  SelfCollision s;
  s.m_topology = mesh->collision_topology();
  s.m_mesh = std::move(mesh);
  s.m_settings = settings;
  return s;
}

// Resets everything that belongs to one step. Caches that depend only on the mesh and settings
// survive while both are unchanged.
void SelfCollision::begin(const std::shared_ptr<const mesh::ClothMesh>& mesh, const cloth::ContactSettings& settings) {
  m_validated_this_step = false;
  // The implicit queries' cache and recorded pairs belong to one step.
  m_primitive_cached = false;
  m_pairs_recorded = false;
  m_swept.clear();
  m_work = {};
  m_pairs.refused = false;
  // drop discards what was computed for the old mesh or settings: the cached contacts, the last
  // validated positions and the pair lists.
  const auto drop = [&] {
    m_cached_valid = false;
    m_validated.clear();
    m_pairs.valid = false;
  };
  // Meshes are compared by address, which suffices because a mesh is not changed after make. A
  // different mesh also needs its incidence rebuilt and its own trees.
  if (mesh.get() != m_mesh.get()) {
    drop();
    m_pairs.incidence = false;
    m_topology = mesh->collision_topology();
    m_mesh = mesh;
  } else if (!(settings == m_settings)) {
    drop();
  }
  m_settings = settings;
  // A query's stack never holds more entries than its tree has nodes;
  // sized once, a query that first runs late in a warm run allocates nothing.
  const std::size_t nodes = std::max({m_topology->triangles.nodes().size(), m_topology->edges.nodes().size(),
                                      m_topology->vertices.nodes().size()});
  // The stack gets one slot beyond the largest node count. reserve only grows, so a smaller mesh
  // later keeps the larger buffer.
  if (m_stack.capacity() < nodes + 1) m_stack.reserve(nodes + 1);
}

void SelfCollision::set_workers(std::shared_ptr<implicit::workers::Workers> workers) { m_workers = std::move(workers); }

settings::CollisionBudgets SelfCollision::budgets() const {
  // The limits are listed in CollisionBudgetKind order: candidate pairs, retained contacts, then
  // CCD checks.
  return {m_settings.max_candidate_pairs, m_settings.max_retained_contacts, m_settings.max_ccd_checks};
}

std::uint64_t SelfCollision::scratch_bytes() const {
  // Counts capacities, so the figure is the memory these buffers hold, not what the last step
  // used.
  std::uint64_t n = 0;
  n += (m_validated.capacity() + m_cached_positions.capacity() + m_cached_reference.capacity()) * sizeof(Vec3);
  n += (m_contacts.capacity() + m_swept.capacity() + m_sort_scratch.capacity()) * sizeof(SurfaceContact);
  n += (m_triangle_bounds.capacity() + m_edge_bounds.capacity() + m_triangle_node_bounds.capacity() +
        m_edge_node_bounds.capacity()) *
       sizeof(Bounds);
  n += (m_stack.capacity() + m_candidates.capacity()) * sizeof(std::uint32_t);
  return n;
}

// Static (a == b) or swept bounds of every triangle and edge, then the two
// hierarchy refits, in parallel for big meshes with identical results. The
// position-based passes defer the refits (`defer_nodes`): they query the
// trees only for a box that left the pair cache, and the bounds are still
// checked here so a bad one fails at the same point.
std::expected<void, ClothError> SelfCollision::fit(std::span<const Vec3> a, std::span<const Vec3> b, bool swept,
                                                   bool defer_nodes) {
  const auto& tris = m_mesh->triangles();
  const auto& edges = m_mesh->edges();
  m_triangle_bounds.resize(tris.size());
  m_edge_bounds.resize(edges.size());
  m_point_bounds.resize(a.size());
  // End-point volumes exist only for a sweep; a static fit keeps that list empty.
  m_end_point_bounds.resize(swept ? b.size() : 0);
  // Positions of moderate size give finite, non-inverted volumes, so the
  // unions need no NaN handling (branch-free minima and maxima, the same
  // values) and the trees' bounds check cannot fail.
  const bool moderate = moderate_positions(a) && (!swept || moderate_positions(b));
  // The per-vertex union of both ends is formed only when positions are moderate. Otherwise
  // fill_with unites the two ends per primitive with the NaN-aware Bounds::unite.
  m_swept_point_bounds.resize(swept && moderate ? a.size() : 0);
  // Each vertex's volume once (over both ends when swept); a primitive's is
  // the union of its vertices' (the same values as the volume of its
  // points).
  const auto points = [&](std::size_t v0, std::size_t v1) {
    for (std::size_t i = v0; i < v1; ++i) m_point_bounds[i] = Bounds::point(a[i]);
    if (swept) {
      for (std::size_t i = v0; i < v1; ++i) m_end_point_bounds[i] = Bounds::point(b[i]);
    }
    if (swept && moderate) {
      for (std::size_t i = v0; i < v1; ++i) m_swept_point_bounds[i] = unite_finite(m_point_bounds[i], m_end_point_bounds[i]);
    }
  };
  const auto fill_with = [&](auto unite, std::size_t t0, std::size_t t1, std::size_t e0, std::size_t e1) {
    const auto& pa = m_point_bounds;
    const auto& pb = m_end_point_bounds;
    for (std::size_t i = t0; i < t1; ++i) {
      const auto& t = tris[i];
      Bounds u = unite(unite(pa[t[0]], pa[t[1]]), pa[t[2]]);
      if (swept) u = unite(unite(unite(u, pb[t[0]]), pb[t[1]]), pb[t[2]]);
      m_triangle_bounds[i] = u;
    }
    for (std::size_t i = e0; i < e1; ++i) {
      const auto& e = edges[i].vertices;
      Bounds u = unite(pa[e[0]], pa[e[1]]);
      if (swept) u = unite(unite(u, pb[e[0]]), pb[e[1]]);
      m_edge_bounds[i] = u;
    }
  };
  // Both ends of a sweep already united per vertex.
  const auto fill_swept = [&](std::size_t t0, std::size_t t1, std::size_t e0, std::size_t e1) {
    const auto& p = m_swept_point_bounds;
    for (std::size_t i = t0; i < t1; ++i) {
      const auto& t = tris[i];
      m_triangle_bounds[i] = unite_finite(unite_finite(p[t[0]], p[t[1]]), p[t[2]]);
    }
    for (std::size_t i = e0; i < e1; ++i) {
      const auto& e = edges[i].vertices;
      m_edge_bounds[i] = unite_finite(p[e[0]], p[e[1]]);
    }
  };
  const auto fill = [&](std::size_t t0, std::size_t t1, std::size_t e0, std::size_t e1) {
    if (swept && moderate) {
      fill_swept(t0, t1, e0, e1);
    } else if (moderate) {
      fill_with([](const Bounds& x, const Bounds& y) { return unite_finite(x, y); }, t0, t1, e0, e1);
    } else {
      fill_with([](const Bounds& x, const Bounds& y) { return Bounds::unite(x, y); }, t0, t1, e0, e1);
    }
  };
  // Lanes split each index range into contiguous pieces [l·n/lanes, (l+1)·n/lanes), so n = 10 over
  // 3 lanes gives 0–3, 3–6 and 6–10. Each lane writes only its own indices, so the result matches
  // the serial one.
  const bool parallel = m_workers && m_workers->lanes() >= 2 && tris.size() >= 1024;
  if (!parallel) {
    points(0, a.size());
    fill(0, tris.size(), 0, edges.size());
  } else {
    const std::size_t lanes = m_workers->lanes();
    const std::size_t nv = a.size(), nt = tris.size(), ne = edges.size();
    // Every vertex volume must be written before any primitive reads it, since a primitive's
    // vertices may fall in another lane's piece. Hence there are two separate lane runs.
    auto pointed = m_workers->for_lanes(lanes, [&](std::size_t l) { points(l * nv / lanes, (l + 1) * nv / lanes); });
    if (!pointed) return pointed;
    auto filled = m_workers->for_lanes(
        lanes, [&](std::size_t l) { fill(l * nt / lanes, (l + 1) * nt / lanes, l * ne / lanes, (l + 1) * ne / lanes); });
    if (!filled) return filled;
  }
  if (defer_nodes) {
    // Moderate bounds cannot fail the trees' check. Other bounds are checked now, so a NaN fails
    // at this call whether or not the refit is deferred.
    if (!moderate) {
      if (auto r = m_topology->triangles.check(m_triangle_bounds); !r) return r;
      if (auto r = m_topology->edges.check(m_edge_bounds); !r) return r;
    }
    // ensure_nodes refits before any tree query reads the node bounds.
    m_nodes_stale = true;
    return {};
  }
  m_nodes_stale = false;
  if (!parallel) {
    if (auto r = m_topology->triangles.refit(m_triangle_bounds, m_triangle_node_bounds); !r) return r;
    return m_topology->edges.refit(m_edge_bounds, m_edge_node_bounds);
  }
  // Triangles refit on lane 0 and edges on lane 1. Errors are reported triangles first, the same
  // order as the serial path.
  std::expected<void, ClothError> refits[2];
  auto ran = m_workers->for_lanes(2, [&](std::size_t l) {
    refits[l] = l == 0 ? m_topology->triangles.refit(m_triangle_bounds, m_triangle_node_bounds)
                       : m_topology->edges.refit(m_edge_bounds, m_edge_node_bounds);
  });
  if (!ran) return ran;
  for (auto& r : refits) {
    if (!r) return r;
  }
  return {};
}

std::expected<void, ClothError> SelfCollision::ensure_nodes() {
  // This is a no-op after a non-deferred fit. validate_initial and the candidate queries' tree
  // fallbacks call it before reading node bounds.
  if (!m_nodes_stale) return {};
  if (auto r = m_topology->triangles.refit(m_triangle_bounds, m_triangle_node_bounds); !r) return r;
  if (auto r = m_topology->edges.refit(m_edge_bounds, m_edge_node_bounds); !r) return r;
  m_nodes_stale = false;
  return {};
}

std::expected<void, ClothError> SelfCollision::refit(std::span<const Vec3> positions) {
  // Fits static bounds and refits the nodes at once.
  return fit(positions, positions, false);
}

std::expected<void, ClothError> SelfCollision::validate_serial(std::span<const Vec3> x) {
  const auto& tris = m_mesh->triangles();
  // One walk of the tree against itself meets the same pairs as a query per
  // triangle, at a fraction of the node tests. Only a clean start is taken
  // from it: a meeting pair, a degenerate triangle or the budget is
  // answered by the queries below, in their order.
  {
    const std::uint64_t limit = m_settings.max_candidate_pairs;
    // The walk may use only the room left under the limit, and its count is added only when the
    // walk succeeds.
    const std::uint64_t room = limit > m_work.candidate_pairs ? limit - m_work.candidate_pairs : 0;
    std::uint64_t counted = 0;
    const auto walked = m_topology->triangles.visit_self_pairs(
        0, 0, m_triangle_node_bounds, m_triangle_bounds, m_pair_stack,
        [&](std::uint32_t g, std::uint32_t h) -> std::expected<void, ClothError> {
          // Adjacent pairs count against the budget too, since they are counted before the
          // shared-vertex test.
          if (++counted > room) return candidate_budget(limit);
          if (triangles_share(tris[g], tris[h])) return {};
          const auto hit = geometry::triangles_intersect({x[tris[g][0]], x[tris[g][1]], x[tris[g][2]]},
                                                         {x[tris[h][0]], x[tris[h][1]], x[tris[h][2]]});
          // Any hit or degenerate pair abandons the walk without adding its count. The queries
          // below then recount from the old counter and report the exact error.
          if (!hit || *hit) return degenerate();
          return {};
        });
    if (walked) {
      m_work.candidate_pairs += counted;
      return {};
    }
  }
  for (std::uint32_t g = 0; g < tris.size(); ++g) {
    // As the fallback, one tree query runs per triangle and its candidates are tested in order, so
    // the first intersection reported is the same on every run.
    if (auto r = m_topology->triangles.query(m_triangle_bounds[g], g + 1, m_triangle_bounds, m_triangle_node_bounds,
                                             m_stack, m_candidates, m_work.candidate_pairs,
                                             m_settings.max_candidate_pairs);
        !r) {
      return r;
    }
    for (std::uint32_t h : m_candidates) {
      if (triangles_share(tris[g], tris[h])) continue;
      const auto hit = geometry::triangles_intersect({x[tris[g][0]], x[tris[g][1]], x[tris[g][2]]},
                                                     {x[tris[h][0]], x[tris[h][1]], x[tris[h][2]]});
      if (!hit) return degenerate();
      if (*hit) return std::unexpected(ClothError(ce::InitialSelfIntersection{{g, h}}));
    }
  }
  return {};
}

std::expected<void, ClothError> SelfCollision::validate_lanes(std::span<const Vec3> x) {
  const auto& tris = m_mesh->triangles();
  const Hierarchy& tree = m_topology->triangles;
  // The work items are node pairs of the depth-4 cut: each unordered pair once, each node also
  // paired with itself, kept only where their bounds overlap.
  const std::vector<std::uint32_t> frontier = tree.frontier(4);
  std::vector<IndexPair> items;
  for (std::uint32_t j = 0; j < frontier.size(); ++j) {
    for (std::uint32_t k = j; k < frontier.size(); ++k) {
      if (m_triangle_node_bounds[frontier[j]].overlaps(m_triangle_node_bounds[frontier[k]])) {
        items.push_back({frontier[j], frontier[k]});
      }
    }
  }
  // Meshes with fewer than 1024 vertices run on one lane of the pool.
  const std::size_t lanes = m_mesh->vertex_count() < 1024 ? 1 : m_workers->lanes();
  const settings::CollisionWork start = m_work;
  const std::uint64_t limit = m_settings.max_candidate_pairs;
  struct Out {
    std::expected<void, ClothError> result;
    settings::CollisionWork work;
  };
  auto outs = m_workers->run(lanes, [&](std::size_t lane) {
    // Every lane counts from the same starting counters, so each checks the limit against its own
    // work alone. The sums are checked after the run.
    Out out{{}, start};
    broad_phase::PairStack stack;
    // Lane l takes items l, l + lanes, l + 2·lanes and so on, and stops at its first error.
    for (std::size_t i = lane; i < items.size() && out.result; i += lanes) {
      out.result = tree.visit_self_pairs(items[i][0], items[i][1], m_triangle_node_bounds, m_triangle_bounds, stack,
                                         [&](std::uint32_t g, std::uint32_t h) -> std::expected<void, ClothError> {
                                           if (out.work.candidate_pairs >= limit) return candidate_budget(limit);
                                           ++out.work.candidate_pairs;
                                           if (triangles_share(tris[g], tris[h])) return {};
                                           const auto hit = geometry::triangles_intersect(
                                               {x[tris[g][0]], x[tris[g][1]], x[tris[g][2]]},
                                               {x[tris[h][0]], x[tris[h][1]], x[tris[h][2]]});
                                           if (!hit) return degenerate();
                                           if (*hit) return std::unexpected(ClothError(ce::InitialSelfIntersection{{g, h}}));
                                           return {};
                                         });
    }
    return out;
  });
  if (!outs) return std::unexpected(outs.error());
  for (const Out& o : *outs) {
    // Each lane's own work is added under the limit. A budget failure here takes precedence over
    // any intersection error a lane found.
    if (!add_under(m_work.candidate_pairs, o.work.candidate_pairs - start.candidate_pairs, limit)) {
      return candidate_budget(limit);
    }
  }
  // After the budget, the first lane error in lane order is returned.
  for (const Out& o : *outs) {
    if (!o.result) return o.result;
  }
  return {};
}

std::expected<void, ClothError> SelfCollision::validate_initial(std::span<const Vec3> positions) {
  // Validation reads node bounds, which a deferred fit may have left stale.
  if (auto r = ensure_nodes(); !r) return r;
  const bool serial = !m_workers || m_workers->lanes() < 2 || positions.size() <= 1023;
  auto r = serial ? validate_serial(positions) : validate_lanes(positions);
  if (!r) return r;
  // These positions are remembered so that a later generate at the same positions skips
  // validation, even in a following step.
  m_validated.assign(positions.begin(), positions.end());
  m_validated_this_step = true;
  return {};
}

// ---------------------------------------------------------------------------
// The pair cache of the position-based passes. A substep runs a dozen or
// more passes over positions that move little between them; walking both
// trees for every primitive in every pass costs far more than testing the
// few pairs that can meet.

bool SelfCollision::ready_pairs(std::span<const Vec3> start, std::span<const Vec3> end, bool swept) {
  // Makes the pair cache usable for this pass when it can. The cache is reused while every current
  // box stays inside its fattened one and rebuilt otherwise; false leaves the callers on the
  // trees.
  PairCache& c = m_pairs;
  c.live = false;
  // A refused cache stays refused until begin clears the flag at the next step.
  if (c.refused) return false;
  const auto& tris = m_mesh->triangles();
  const auto& edges = m_mesh->edges();
  const std::size_t nv = m_mesh->vertex_count();
  // A valid cache is live for this pass only while each triangle and edge box of the current fit
  // lies inside its fattened one.
  if (c.valid) {
    bool inside = true;
    for (std::size_t t = 0; t < tris.size() && inside; ++t) inside = c.triangles[t].contains(m_triangle_bounds[t]);
    for (std::size_t e = 0; e < edges.size() && inside; ++e) inside = c.edges[e].contains(m_edge_bounds[e]);
    c.live = inside;
    if (inside) return true;
  }
  c.valid = false;
  // Incidence depends only on the mesh, so it is built once and kept until begin sees another
  // mesh.
  if (!c.incidence) {
    // Incidence: the triangles holding each vertex, and for each edge the
    // later edges that share a vertex with it.
    c.incident_triangles.assign(nv, 0);
    // Counts, per vertex, the triangles holding it, with a repeated corner counted once. The
    // cached lists leave these triangles out, so their count is added back to match what a tree
    // query would also list.
    for (const auto& t : tris) {
      ++c.incident_triangles[t[0]];
      if (t[1] != t[0]) ++c.incident_triangles[t[1]];
      if (t[2] != t[0] && t[2] != t[1]) ++c.incident_triangles[t[2]];
    }
    // Builds a compressed list of the edges at each vertex: counts at index v + 1, a prefix sum,
    // then a fill through cursors kept in m_candidates.
    c.adjacency_start.assign(nv + 1, 0);
    for (const auto& e : edges) {
      ++c.adjacency_start[e.vertices[0] + 1];
      if (e.vertices[1] != e.vertices[0]) ++c.adjacency_start[e.vertices[1] + 1];
    }
    for (std::size_t i = 0; i < nv; ++i) c.adjacency_start[i + 1] += c.adjacency_start[i];
    c.adjacency.resize(c.adjacency_start[nv]);
    m_candidates.assign(c.adjacency_start.begin(), c.adjacency_start.end() - 1);  // fill cursors
    for (std::uint32_t e = 0; e < edges.size(); ++e) {
      const IndexPair v = edges[e].vertices;
      c.adjacency[m_candidates[v[0]]++] = e;
      if (v[1] != v[0]) c.adjacency[m_candidates[v[1]]++] = e;
    }
    c.incident_edges.assign(edges.size(), 0);
    for (std::uint32_t e = 0; e < edges.size(); ++e) {
      const IndexPair v = edges[e].vertices;
      std::uint32_t n = 0;
      // Counts later edges at v[0], plus later edges at v[1] that do not also touch v[0], so an
      // edge sharing both vertices counts once.
      for (std::uint32_t k = c.adjacency_start[v[0]]; k < c.adjacency_start[v[0] + 1]; ++k) n += c.adjacency[k] > e;
      for (std::uint32_t k = c.adjacency_start[v[1]]; k < c.adjacency_start[v[1] + 1]; ++k) {
        const std::uint32_t f = c.adjacency[k];
        n += f > e && edges[f].vertices[0] != v[0] && edges[f].vertices[1] != v[0];
      }
      c.incident_edges[e] = n;
    }
    c.incidence = true;
  }
  // Fattened bounds: a slack of half a contact reach around the primitives,
  // query boxes inflated by the reach on top; the passes' own boxes are
  // inflated by the reach or less. The lists also cover where the pass's
  // motion (from the reference or the sweep's start) leads over two more of
  // the same: the next passes and the next substeps' predictions then stay
  // inside, and a falling or sliding sheet keeps its lists for a while
  // instead of rebuilding them every substep. A wider slack rebuilds less
  // often but filters longer lists in every pass.
  const double reach = m_settings.thickness + m_settings.activation_margin;
  const double slack = 0.5 * reach;
  c.triangles.resize(tris.size());
  c.edges.resize(edges.size());
  c.edge_queries.resize(edges.size());
  c.vertex_queries.resize(nv);
  c.vertex_reach.resize(nv);
  for (std::size_t i = 0; i < nv; ++i) {
    // The reach extends two more moves of the same size past end: with start 0 and end 1 along an
    // axis, it reaches to 3.
    const Vec3 ahead = add(end[i], mul(sub(end[i], start[i]), 2.0));
    const Bounds here = swept ? Bounds::unite(m_point_bounds[i], m_end_point_bounds[i]) : m_point_bounds[i];
    // Each vertex's reach covers the pass's volume, the start or reference point, and the point
    // ahead.
    c.vertex_reach[i] = Bounds::unite(Bounds::unite(here, Bounds::point(start[i])), Bounds::point(ahead));
  }
  const auto& v = c.vertex_reach;
  for (std::size_t t = 0; t < tris.size(); ++t) {
    c.triangles[t] = Bounds::unite(Bounds::unite(v[tris[t][0]], v[tris[t][1]]), v[tris[t][2]]).widened(slack);
  }
  for (std::size_t e = 0; e < edges.size(); ++e) {
    const Bounds b = Bounds::unite(v[edges[e].vertices[0]], v[edges[e].vertices[1]]);
    c.edges[e] = b.widened(slack);
    c.edge_queries[e] = b.widened(reach + slack);
  }
  for (std::size_t i = 0; i < nv; ++i) c.vertex_queries[i] = v[i].widened(reach + slack);
  // A refit failure returns false without refusing the cache, so a later pass tries again.
  if (!m_topology->triangles.refit(c.triangles, c.triangle_nodes) || !m_topology->edges.refit(c.edges, c.edge_nodes) ||
      !m_topology->vertices.refit(c.vertex_queries, c.vertex_query_nodes) ||
      !m_topology->edges.refit(c.edge_queries, c.edge_query_nodes)) {
    return false;
  }
  // Bounded by the mesh and held at that size from the first build, so a
  // warm substep never grows it: a heap folded into many layers walks the
  // trees instead.
  const std::size_t cap = 64 * (nv + edges.size());
  if (c.pairs.capacity() < cap) c.pairs.reserve(cap);
  if (c.found.capacity() < cap) c.found.reserve(cap);
  // One walk of two trees at once lists the overlapping pairs; laid out by
  // their first primitive (a stable counting sort) they are, run by run,
  // what one query per primitive would list, in its order: both walks
  // visit the second tree's leaves left to right.
  const auto walk = [&](const Hierarchy& a, std::span<const Bounds> a_nodes, std::span<const Bounds> a_prims,
                        const Hierarchy& b, std::span<const Bounds> b_nodes, std::span<const Bounds> b_prims,
                        auto keep) {
    // Pairs the keep filter rejects are not stored. The cap check runs before each push, so a full
    // list stops the walk with a budget error, which here only marks failure.
    c.found.clear();
    const auto r = Hierarchy::visit_pairs(a, 0, a_nodes, a_prims, b, 0, b_nodes, b_prims, m_pair_stack,
                                          [&](std::uint32_t i, std::uint32_t j) -> std::expected<void, ClothError> {
                                            if (!keep(i, j)) return {};
                                            if (c.found.size() == cap) return candidate_budget(cap);
                                            c.found.push_back({i, j});
                                            return {};
                                          });
    return r.has_value();
  };
  // Performs a stable counting sort appended after the pairs already stored. Found pairs (2, 5),
  // (0, 7), (2, 1) with count 3 give starts base, base + 1, base + 1, base + 3, so primitive 0
  // lists 7 and primitive 2 lists 5 then 1.
  const auto lay_out = [&](std::size_t count, std::vector<std::uint32_t>& starts) {
    const auto base = static_cast<std::uint32_t>(c.pairs.size());
    starts.assign(count + 1, 0);
    for (const IndexPair& p : c.found) ++starts[p[0] + 1];
    starts[0] = base;
    for (std::size_t i = 0; i < count; ++i) starts[i + 1] += starts[i];
    c.pairs.resize(base + c.found.size());
    m_candidates.assign(starts.begin(), starts.end() - 1);  // fill cursors
    for (const IndexPair& p : c.found) c.pairs[m_candidates[p[0]]++] = p[1];
  };
  c.pairs.clear();
  // Vertex–triangle pairs drop the triangles that hold the vertex.
  if (!walk(m_topology->vertices, c.vertex_query_nodes, c.vertex_queries, m_topology->triangles, c.triangle_nodes,
            c.triangles, [&](std::uint32_t i, std::uint32_t t) { return !shares_vertex(tris[t], i); })) {
    c.refused = true;
    return false;
  }
  lay_out(nv, c.vertex_start);
  // Edge pairs keep only f > e without a shared vertex, so each unordered pair appears once. The
  // total of both lists is held under the cap.
  if (!walk(m_topology->edges, c.edge_query_nodes, c.edge_queries, m_topology->edges, c.edge_nodes, c.edges,
            [&](std::uint32_t e, std::uint32_t f) { return f > e && !edges_share(edges[e].vertices, edges[f].vertices); }) ||
      c.pairs.size() + c.found.size() > cap) {
    c.refused = true;
    return false;
  }
  lay_out(edges.size(), c.edge_start);
  c.valid = true;
  c.live = true;
  return true;
}

std::expected<void, ClothError> SelfCollision::vertex_candidates(std::uint32_t i, const Bounds& box) {
  PairCache& c = m_pairs;
  // The cached list answers only a box inside the fattened query box it was built for. It is then
  // filtered by the current triangle bounds, the per-axis test first.
  if (c.live && c.vertex_queries[i].contains(box)) {
    m_candidates.clear();
    for (std::uint32_t k = c.vertex_start[i]; k < c.vertex_start[i + 1]; ++k) {
      const std::uint32_t t = c.pairs[k];
      if (axes_overlap(m_triangle_bounds[t], box) && m_triangle_bounds[t].overlaps(box)) m_candidates.push_back(t);
    }
    // The count charged is what a tree query would have listed: the kept candidates plus the
    // triangles holding the vertex.
    return count_listed(m_work.candidate_pairs, c.incident_triangles[i] + std::uint64_t{m_candidates.size()},
                        m_settings.max_candidate_pairs);
  }
  // A box that left its fattened one is answered by the tree; the next
  // pass rebuilds the lists.
  if (c.live) c.valid = false;
  // Deferred node bounds are refitted before the tree is walked.
  if (auto r = ensure_nodes(); !r) return r;
  return m_topology->triangles.query(box, 0, m_triangle_bounds, m_triangle_node_bounds, m_stack, m_candidates,
                                     m_work.candidate_pairs, m_settings.max_candidate_pairs);
}

std::expected<void, ClothError> SelfCollision::edge_candidates(std::uint32_t e, const Bounds& box) {
  PairCache& c = m_pairs;
  // Edges follow the same scheme, and their count adds the later edges that share a vertex with e.
  if (c.live && c.edge_queries[e].contains(box)) {
    m_candidates.clear();
    for (std::uint32_t k = c.edge_start[e]; k < c.edge_start[e + 1]; ++k) {
      const std::uint32_t f = c.pairs[k];
      if (axes_overlap(m_edge_bounds[f], box) && m_edge_bounds[f].overlaps(box)) m_candidates.push_back(f);
    }
    return count_listed(m_work.candidate_pairs, c.incident_edges[e] + std::uint64_t{m_candidates.size()},
                        m_settings.max_candidate_pairs);
  }
  if (c.live) c.valid = false;
  if (auto r = ensure_nodes(); !r) return r;
  return m_topology->edges.query(box, e + 1, m_edge_bounds, m_edge_node_bounds, m_stack, m_candidates,
                                 m_work.candidate_pairs, m_settings.max_candidate_pairs);
}

std::expected<void, ClothError> SelfCollision::generate(std::span<const Vec3> reference, std::span<const Vec3> positions,
                                                        std::vector<SurfaceContact>& out, bool include_swept) {
  bool refitted = false;
  // The first generate of a step validates the start unless these positions were validated before.
  // Validation needs the full refit.
  if (!m_validated_this_step) {
    if (same_positions(positions, m_validated)) {
      m_validated_this_step = true;
    } else {
      if (auto r = refit(positions); !r) return r;
      refitted = true;
      if (auto r = validate_initial(positions); !r) return r;
    }
  }
  const std::uint64_t limit = m_settings.max_retained_contacts;
  // The previous contacts are reused when the positions match and, if there were any contacts, the
  // reference matches too, since the reference only orients their normals. The retained counter is
  // still raised and checked as a new query would.
  if (!include_swept && m_cached_valid && same_positions(positions, m_cached_positions) &&
      (m_contacts.empty() || same_positions(reference, m_cached_reference))) {
    m_work.retained_contacts = std::max<std::uint64_t>(m_work.retained_contacts, m_contacts.size());
    if (m_work.retained_contacts > limit) return retained_budget(limit);
    detail::reserve_doubling(out, out.size() + m_contacts.size());
    out.insert(out.end(), m_contacts.begin(), m_contacts.end());
    return {};
  }
  m_cached_valid = false;
  if (!refitted) {
    // Without a validating refit, the node refit is deferred, since the cached pair lists need
    // only the primitive bounds.
    if (auto r = fit(positions, positions, false, true); !r) return r;
  }
  m_contacts.clear();
  // The last sweep's contacts go first, so deduplication keeps them over static contacts with the
  // same key.
  if (include_swept) {
    detail::reserve_doubling(m_contacts, m_swept.size());
    m_contacts.insert(m_contacts.end(), m_swept.begin(), m_swept.end());
  }
  const double reach = m_settings.thickness + m_settings.activation_margin;
  const settings::CollisionBudgets lim = budgets();
  const auto& tris = m_mesh->triangles();
  const auto& edges = m_mesh->edges();
  // Its result is not needed here: a cache it leaves not live sends the candidate calls below to
  // the trees.
  ready_pairs(reference, positions, false);
  for (std::uint32_t i = 0; i < positions.size(); ++i) {
    // A vertex's box is its point widened by the contact reach.
    if (auto r = vertex_candidates(i, m_point_bounds[i].widened(reach)); !r) return r;
    for (std::uint32_t t : m_candidates) {
      const auto& tri = tris[t];
      if (shares_vertex(tri, i)) continue;
      const auto cp = geometry::closest_triangle(positions[i], positions[tri[0]], positions[tri[1]], positions[tri[2]]);
      if (!cp) return degenerate();
      auto c = contact(vertex_witness(i), SurfaceWitness::triangle(tri, t, cp->weights), reference, positions,
                       m_settings);
      if (!c) return std::unexpected(c.error());
      if (*c) {
        if (auto r = retain_contact(m_contacts, **c, m_work, lim, m_sort_scratch); !r) return r;
      }
    }
  }
  for (std::uint32_t e = 0; e < edges.size(); ++e) {
    // Edge boxes are widened by the reach in the same way.
    if (auto r = edge_candidates(e, m_edge_bounds[e].widened(reach)); !r) return r;
    const IndexPair ev = edges[e].vertices;
    for (std::uint32_t f : m_candidates) {
      const IndexPair fv = edges[f].vertices;
      if (edges_share(ev, fv)) continue;
      const auto cs = geometry::closest_segments(positions[ev[0]], positions[ev[1]], positions[fv[0]], positions[fv[1]]);
      if (!cs) return degenerate();
      auto c = contact(segment_witness(ev[0], ev[1], cs->s), segment_witness(fv[0], fv[1], cs->t), reference,
                       positions, m_settings);
      if (!c) return std::unexpected(c.error());
      if (*c) {
        if (auto r = retain_contact(m_contacts, **c, m_work, lim, m_sort_scratch); !r) return r;
      }
    }
  }
  // The retained high-water mark is taken after deduplication.
  sort_dedup(m_contacts, m_sort_scratch);
  m_work.retained_contacts = std::max<std::uint64_t>(m_work.retained_contacts, m_contacts.size());
  if (m_work.retained_contacts > limit) return retained_budget(limit);
  // Results that include swept contacts depend on m_swept, so only static results are cached.
  if (!include_swept) {
    m_cached_positions.assign(positions.begin(), positions.end());
    m_cached_reference.assign(reference.begin(), reference.end());
    m_cached_valid = true;
  }
  detail::reserve_doubling(out, out.size() + m_contacts.size());
  out.insert(out.end(), m_contacts.begin(), m_contacts.end());
  return {};
}

std::expected<bool, ClothError> SelfCollision::prepare_sweep(std::span<const Vec3> start, std::span<const Vec3> end) {
  // Node bounds are refitted at once, since the implicit queries read them directly.
  return prepare(start, end, false);
}

std::expected<bool, ClothError> SelfCollision::prepare(std::span<const Vec3> start, std::span<const Vec3> end,
                                                       bool defer_nodes) {
  m_swept.clear();
  const std::size_t n = m_mesh->vertex_count();
  // The sizes must match the mesh and every coordinate must be finite; otherwise the sweep fails
  // as a non-finite state.
  if (start.size() != n || end.size() != n || !all_finite(start) || !all_finite(end)) {
    return std::unexpected(ClothError(ce::NonFiniteState{}));
  }
  if (n == 0) return false;
  // If every vertex keeps its exact offset from vertex 0, the motion is a pure translation and
  // changes no distance within the cloth. It then needs no sweep and gives fraction 1, as an empty
  // mesh does.
  bool rigid = true;
  for (std::size_t i = 1; i < n && rigid; ++i) {
    const Vec3 a = sub(start[i], start[0]);
    const Vec3 b = sub(end[i], end[0]);
    rigid = a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
  }
  if (rigid) return false;
  if (auto r = fit(start, end, true, defer_nodes); !r) return std::unexpected(r.error());
  return true;
}

std::expected<double, ClothError> SelfCollision::finish_sweep(double fraction) {
  // Sweeps that stopped short are counted, and the deduplication keeps the first contact found for
  // each key.
  if (fraction < 1.0) ++m_work.limited_sweeps;
  sort_dedup(m_swept, m_sort_scratch);
  m_work.retained_contacts = std::max<std::uint64_t>(m_work.retained_contacts, m_swept.size());
  if (m_work.retained_contacts > m_settings.max_retained_contacts) {
    return retained_budget(m_settings.max_retained_contacts);
  }
  return fraction;
}

std::expected<double, ClothError> SelfCollision::motion_fraction(std::span<const Vec3> start,
                                                                 std::span<const Vec3> end) {
  auto prepared = prepare(start, end, true);
  if (!prepared) return std::unexpected(prepared.error());
  if (!*prepared) return 1.0;
  // The continuous tests stop when the gap shrinks to 0.9 × thickness.
  const double gap = 0.9 * m_settings.thickness;
  const settings::CollisionBudgets lim = budgets();
  const auto& tris = m_mesh->triangles();
  const auto& edges = m_mesh->edges();
  double fraction = 1.0;
  const auto take = [&](std::optional<double> tau, bool edge_edge, const std::array<std::uint32_t, 4>& v,
                        std::uint32_t triangle) -> std::expected<void, ClothError> {
    // No time means the pair stays clear. A NaN time is kept out of the fraction and, failing tau
    // < 1, yields no contact. An earlier time both lowers the fraction and adds the contact at
    // that time.
    if (!tau) return {};
    if (!std::isnan(*tau)) fraction = std::min(fraction, *tau);
    if (*tau < 1.0) {
      auto c = swept_contact(edge_edge, v, triangle, start, end, m_settings, *tau);
      if (!c) return std::unexpected(c.error());
      return retain_contact(m_swept, *c, m_work, lim, m_sort_scratch);
    }
    return {};
  };
  // As in generate, a cache left not live sends the candidate calls to the trees.
  ready_pairs(start, end, true);
  for (std::uint32_t i = 0; i < start.size(); ++i) {
    // The box is the vertex's volume over both ends, widened by the gap; the per-vertex union is
    // used when positions were moderate.
    const Bounds box = (m_swept_point_bounds.empty() ? Bounds::unite(m_point_bounds[i], m_end_point_bounds[i])
                                                     : m_swept_point_bounds[i])
                           .widened(gap);
    if (auto r = vertex_candidates(i, box); !r) return std::unexpected(r.error());
    for (std::uint32_t t : m_candidates) {
      const auto& tri = tris[t];
      if (shares_vertex(tri, i)) continue;
      const std::array<std::uint32_t, 4> v{i, tri[0], tri[1], tri[2]};
      // Kind 0 is a vertex against a triangle and kind 1 is two edges, matching how swept_contact
      // reads them. Every check counts against the CCD budget in m_work.
      auto tau = ccd::certify_linear_motion(0, {start[v[0]], start[v[1]], start[v[2]], start[v[3]]},
                                            {end[v[0]], end[v[1]], end[v[2]], end[v[3]]}, m_work, lim, gap);
      if (!tau) return std::unexpected(tau.error());
      if (auto r = take(*tau, false, v, t); !r) return std::unexpected(r.error());
    }
  }
  for (std::uint32_t e = 0; e < edges.size(); ++e) {
    if (auto r = edge_candidates(e, m_edge_bounds[e].widened(gap)); !r) return std::unexpected(r.error());
    const IndexPair ev = edges[e].vertices;
    for (std::uint32_t f : m_candidates) {
      const IndexPair fv = edges[f].vertices;
      if (edges_share(ev, fv)) continue;
      const std::array<std::uint32_t, 4> v{ev[0], ev[1], fv[0], fv[1]};
      auto tau = ccd::certify_linear_motion(1, {start[v[0]], start[v[1]], start[v[2]], start[v[3]]},
                                            {end[v[0]], end[v[1]], end[v[2]], end[v[3]]}, m_work, lim, gap);
      if (!tau) return std::unexpected(tau.error());
      if (auto r = take(*tau, true, v, 0); !r) return std::unexpected(r.error());
    }
  }
  return finish_sweep(fraction);
}

// ---------------------------------------------------------------------------
// The implicit step's primitive queries. Root pairs of the depth-4 cuts are
// dealt to the lanes in turn; each lane records one segment (contacts,
// pairs) per root so the merge can lay the outputs out in root order.

struct SelfCollision::View {
  // View is a read-only snapshot handed to the lanes: references to the topology, mesh and
  // settings, plus spans into this collider's bound buffers. Those buffers must not be resized
  // while lanes run.
  const CollisionTopology& topology;
  const mesh::ClothMesh& mesh;
  const cloth::ContactSettings& settings;
  std::span<const Bounds> triangle_bounds;
  std::span<const Bounds> triangle_node_bounds;
  std::span<const Bounds> edge_bounds;
  // vertex_bounds and the wide edge bounds are the padded volumes that each implicit query writes
  // before it runs.
  std::span<const Bounds> vertex_bounds;
  std::span<const Bounds> vertex_node_bounds;
  std::span<const Bounds> wide_edge_bounds;
  std::span<const Bounds> wide_edge_node_bounds;
};

SelfCollision::View SelfCollision::view() const {
  return View{*m_topology,          *m_mesh,          m_settings,         m_triangle_bounds,
              m_triangle_node_bounds, m_edge_bounds,   m_vertex_bounds,    m_vertex_node_bounds,
              m_wide_edge_bounds,   m_wide_edge_node_bounds};
}

namespace primitive_queries {

// The root pairs of a query: vertex–triangle pairs of the cuts, then
// edge–edge pairs of the edge cut with itself.
struct Roots {
  std::span<const IndexPair> vertex_triangle;
  std::span<const IndexPair> edge_edge;
};

using Lane = QueryLane;

// Appends the contact of the particles and weights when their blended separation d lies within
// reach. The normal is d's direction, without orienting it by any reference.
std::expected<void, ClothError> append_implicit(const cloth::ContactSettings& s, std::span<const Vec3> x,
                                                const std::array<std::uint32_t, 4>& particles,
                                                const std::array<double, 4>& weights, const SurfaceFeature& fa,
                                                const SurfaceFeature& fb, std::vector<SurfaceContact>& out) {
  Vec3 d{0.0, 0.0, 0.0};
  for (int k = 0; k < 4; ++k) d = add(d, mul(x[particles[k]], weights[k]));
  const double len = norm(d);
  // NaN distances and pairs beyond reach add nothing. Touching features (length 0) have no normal
  // and fail.
  if (std::isnan(len) || len > s.thickness + s.activation_margin) return {};
  if (len == 0.0) return std::unexpected(ClothError(ce::UnresolvedSurfaceContact{}));
  // The budget is checked before each append, against the whole list being written.
  if (out.size() >= s.max_retained_contacts) {
    return std::unexpected(ClothError(ce::ContactBudgetExceeded{s.max_retained_contacts}));
  }
  SurfaceContact c;
  c.feature_a = fa;
  c.feature_b = fb;
  c.particles = particles;
  c.weights = weights;
  c.normal = div(d, len);
  c.thickness = s.thickness;
  c.static_friction = s.static_friction;
  c.kinetic_friction = s.kinetic_friction;
  out.push_back(c);
  return {};
}

std::expected<void, ClothError> face_pair(const cloth::ContactSettings& s, const mesh::ClothMesh& mesh,
                                          std::span<const Vec3> x, std::uint32_t v, std::uint32_t t,
                                          std::vector<SurfaceContact>& out) {
  const auto& tri = mesh.triangles()[t];
  const auto cp = geometry::closest_triangle(x[v], x[tri[0]], x[tri[1]], x[tri[2]]);
  if (!cp) return degenerate();
  // The weights are 1 on the vertex and the closest point's barycentric weights negated, so d =
  // x_v − closest point.
  return append_implicit(s, x, {v, tri[0], tri[1], tri[2]}, {1.0, -cp->weights[0], -cp->weights[1], -cp->weights[2]},
                         sf::Vertex{v}, sf::Face{t}, out);
}

std::expected<void, ClothError> edge_pair(const cloth::ContactSettings& s, const mesh::ClothMesh& mesh,
                                          std::span<const Vec3> x, std::uint32_t e, std::uint32_t f,
                                          std::vector<SurfaceContact>& out) {
  IndexPair a = mesh.edges()[e].vertices;
  IndexPair b = mesh.edges()[f].vertices;
  // Each edge is put low index first and the lower edge first, so the same pair gives the same
  // particles and features whichever of e and f comes first.
  if (a[0] > a[1]) std::swap(a[0], a[1]);
  if (b[0] > b[1]) std::swap(b[0], b[1]);
  if (b < a) std::swap(a, b);
  const auto cs = geometry::closest_segments(x[a[0]], x[a[1]], x[b[0]], x[b[1]]);
  if (!cs) return degenerate();
  // d = (1 − s)·a0 + s·a1 − ((1 − t)·b0 + t·b1), where t − 1 stands for −(1 − t).
  return append_implicit(s, x, {a[0], a[1], b[0], b[1]}, {1.0 - cs->s, cs->s, cs->t - 1.0, -cs->t},
                         sf::Edge{{a[0], a[1]}}, sf::Edge{{b[0], b[1]}}, out);
}

// Counts a visited leaf pair against the candidate limit.
std::expected<void, ClothError> count_candidate(settings::CollisionWork& work, std::uint64_t limit) {
  // The check precedes the count, so reaching the limit exactly passes and the next pair fails.
  if (work.candidate_pairs >= limit) return candidate_budget(limit);
  ++work.candidate_pairs;
  return {};
}

void static_pairs(const SelfCollision::View& v, std::span<const Vec3> x, const Roots& roots, std::size_t lane,
                  std::size_t lanes, Lane& out) {
  broad_phase::PairStack& stack = out.stack;
  const std::uint64_t limit = v.settings.max_candidate_pairs;
  const auto& tris = v.mesh.triangles();
  const auto& edges = v.mesh.edges();
  // Lane l takes roots l, l + lanes and so on. After its first error no walk runs, but a segment
  // is still pushed for every root so the merge finds one per root.
  for (std::size_t i = lane; i < roots.vertex_triangle.size(); i += lanes) {
    const std::size_t before = out.contacts.size();
    if (out.result) {
      out.result = Hierarchy::visit_pairs(
          v.topology.vertices, roots.vertex_triangle[i][0], v.vertex_node_bounds, v.vertex_bounds,
          v.topology.triangles, roots.vertex_triangle[i][1], v.triangle_node_bounds, v.triangle_bounds, stack,
          [&](std::uint32_t vert, std::uint32_t t) -> std::expected<void, ClothError> {
            if (auto r = count_candidate(out.work, limit); !r) return r;
            if (shares_vertex(tris[t], vert)) return {};
            return face_pair(v.settings, v.mesh, x, vert, t, out.contacts);
          });
    }
    out.segments.push_back({out.contacts.size() - before, 0});
  }
  for (std::size_t i = lane; i < roots.edge_edge.size(); i += lanes) {
    const std::size_t before = out.contacts.size();
    if (out.result) {
      // Each edge is padded by half the reach, so two padded edges overlap when their volumes lie
      // within one reach.
      out.result = v.topology.edges.visit_self_pairs(
          roots.edge_edge[i][0], roots.edge_edge[i][1], v.wide_edge_node_bounds, v.wide_edge_bounds, stack,
          [&](std::uint32_t e, std::uint32_t f) -> std::expected<void, ClothError> {
            if (auto r = count_candidate(out.work, limit); !r) return r;
            if (edges_share(edges[e].vertices, edges[f].vertices)) return {};
            return edge_pair(v.settings, v.mesh, x, e, f, out.contacts);
          });
    }
    out.segments.push_back({out.contacts.size() - before, 0});
  }
}

void swept_pairs(const SelfCollision::View& v, std::span<const Vec3> from, std::span<const Vec3> to,
                 const Roots& roots, std::size_t lane, std::size_t lanes, Lane& out) {
  broad_phase::PairStack& stack = out.stack;
  const settings::CollisionBudgets lim{v.settings.max_candidate_pairs, v.settings.max_retained_contacts,
                                      v.settings.max_ccd_checks};
  // The continuous tests stop at 0.9 × thickness, as in motion_fraction.
  const double u = 0.9 * v.settings.thickness;
  const auto& tris = v.mesh.triangles();
  const auto& edges = v.mesh.edges();
  const auto certify = [&](std::uint8_t kind, const std::array<std::uint32_t, 4>& p,
                           std::uint32_t triangle) -> std::expected<void, ClothError> {
    auto tau = ccd::certify_linear_motion(kind, {from[p[0]], from[p[1]], from[p[2]], from[p[3]]},
                                          {to[p[0]], to[p[1]], to[p[2]], to[p[3]]}, out.work, lim, u);
    if (!tau) return std::unexpected(tau.error());
    // With no time, the min with 1 leaves the fraction as it was.
    if (!*tau) {
      out.fraction = std::min(out.fraction, 1.0);
      return {};
    }
    const double t = **tau;
    if (!std::isnan(t)) out.fraction = std::min(out.fraction, t);
    if (t < 1.0) {
      auto c = swept_contact(kind == 1, p, triangle, from, to, v.settings, t);
      if (!c) return std::unexpected(c.error());
      // The contact goes to the lane's own list, which is deduplicated at twice the retained limit
      // like the serial passes.
      return retain_contact(out.contacts, *c, out.work, lim);
    }
    return {};
  };
  for (std::size_t i = lane; i < roots.vertex_triangle.size(); i += lanes) {
    const std::size_t before = out.contacts.size(), pairs_before = out.vertex_triangle.size();
    if (out.result) {
      out.result = Hierarchy::visit_pairs(
          v.topology.vertices, roots.vertex_triangle[i][0], v.vertex_node_bounds, v.vertex_bounds,
          v.topology.triangles, roots.vertex_triangle[i][1], v.triangle_node_bounds, v.triangle_bounds, stack,
          [&](std::uint32_t vert, std::uint32_t t) -> std::expected<void, ClothError> {
            if (auto r = count_candidate(out.work, lim.candidate_pairs); !r) return r;
            const auto& tri = tris[t];
            if (shares_vertex(tri, vert)) return {};
            // Every non-adjacent candidate is recorded, met or not, so implicit_swept_primitives
            // can evaluate the same pairs at later positions without walking the trees.
            out.vertex_triangle.push_back({vert, t});
            const Vec3 p[2] = {from[vert], to[vert]};
            // The vertex's sweep, padded by the gap, must reach the triangle's swept volume before
            // the costlier continuous test runs.
            if (!Bounds::points(p).widened(u).overlaps(v.triangle_bounds[t])) return {};
            return certify(0, {vert, tri[0], tri[1], tri[2]}, t);
          });
    }
    out.segments.push_back({out.contacts.size() - before, out.vertex_triangle.size() - pairs_before});
  }
  for (std::size_t i = lane; i < roots.edge_edge.size(); i += lanes) {
    const std::size_t before = out.contacts.size(), pairs_before = out.edge_edge.size();
    if (out.result) {
      out.result = v.topology.edges.visit_self_pairs(
          roots.edge_edge[i][0], roots.edge_edge[i][1], v.wide_edge_node_bounds, v.wide_edge_bounds, stack,
          [&](std::uint32_t e, std::uint32_t f) -> std::expected<void, ClothError> {
            if (auto r = count_candidate(out.work, lim.candidate_pairs); !r) return r;
            const IndexPair ev = edges[e].vertices, fv = edges[f].vertices;
            if (edges_share(ev, fv)) return {};
            out.edge_edge.push_back({e, f});
            // Each edge's swept volume, padded by the gap, must overlap the other's before the
            // continuous test runs.
            if (!v.edge_bounds[e].widened(u).overlaps(v.edge_bounds[f])) return {};
            return certify(1, {ev[0], ev[1], fv[0], fv[1]}, 0);
          });
    }
    out.segments.push_back({out.contacts.size() - before, out.edge_edge.size() - pairs_before});
  }
}

// Root i's entries come from lane i mod n, segment ⌊i / n⌋; vertex–triangle
// roots first, then edge–edge roots. `field` picks the list merged and
// `count` the segment entry that sizes it.
template <class T, class Field>
void interleave(std::span<Lane> lanes, std::size_t vt_roots, std::size_t ee_roots, Field field, int count,
                std::vector<T>& out, std::vector<std::size_t>& cursor, std::vector<std::size_t>& segment) {
  // With n = 3 lanes and 7 roots, lane 0 holds roots 0, 3 and 6 as its segments 0, 1 and 2, and
  // the walk copies their entries into out in root order. segment counts the segments used per
  // lane and cursor the entries consumed.
  const std::size_t n = lanes.size();
  cursor.assign(n, 0);
  segment.assign(n, 0);
  const auto walk = [&](std::size_t roots) {
    for (std::size_t i = 0; i < roots; ++i) {
      Lane& l = lanes[i % n];
      const std::size_t k = l.segments[segment[i % n]++][count];
      const auto& src = field(l);
      out.insert(out.end(), src.begin() + cursor[i % n], src.begin() + cursor[i % n] + k);
      cursor[i % n] += k;
    }
  };
  walk(vt_roots);
  // Edge–edge roots continue the same per-lane segment and cursor counts, since each lane pushed
  // them after its vertex–triangle ones.
  walk(ee_roots);
}

}  // namespace primitive_queries

std::size_t SelfCollision::query_lanes() const {
  // Lanes are used only with a pool and at least 1024 vertices.
  return m_workers && m_mesh->vertex_count() >= 1024 ? m_workers->lanes() : 1;
}

namespace self_collision_detail {

// Runs `f(lane)` on the pool (even for one lane) or in place without one.
template <class F>
std::expected<void, ClothError> run_lanes(const std::shared_ptr<implicit::workers::Workers>& workers,
                                          std::size_t lanes, F&& f) {
  // With a pool, f runs on it even for one lane; without one, it runs inline as lane 0.
  if (workers) return workers->for_lanes(lanes, f);
  f(std::size_t{0});
  return {};
}

// The merged counters of a lane query: candidates and CCD checks summed
// against their limits lane by lane, the retained high-water mark the
// largest, limited sweeps unchanged. Then the first lane error.
std::expected<void, ClothError> merge_work(settings::CollisionWork& work, std::span<const QueryLane> lanes,
                                           const cloth::ContactSettings& s) {
  // Each lane started at start, so its counter minus start is its own work. With start 50 and
  // limit 100, lanes at 80 and 90 add 30 (to 80) then 40 (to 120), which fails. Budget failures
  // come before any lane error, and limited sweeps are left untouched.
  const settings::CollisionWork start = work;
  for (const auto& l : lanes) {
    if (!add_under(work.candidate_pairs, l.work.candidate_pairs - start.candidate_pairs, s.max_candidate_pairs)) {
      return candidate_budget(s.max_candidate_pairs);
    }
  }
  for (const auto& l : lanes) {
    if (!add_under(work.ccd_checks, l.work.ccd_checks - start.ccd_checks, s.max_ccd_checks)) {
      return std::unexpected(
          ClothError(ce::CollisionBudgetExceeded{settings::CollisionBudgetKind::CcdChecks, s.max_ccd_checks}));
    }
  }
  for (const auto& l : lanes) work.retained_contacts = std::max(work.retained_contacts, l.work.retained_contacts);
  if (work.retained_contacts > s.max_retained_contacts) return retained_budget(s.max_retained_contacts);
  for (const auto& l : lanes) {
    if (!l.result) return l.result;
  }
  return {};
}

}  // namespace self_collision_detail

// work starts at the caller's counters, so each lane's budget checks see the work done before the
// query.
void QueryLane::reset(const settings::CollisionWork& start) {
  contacts.clear();
  more.clear();
  vertex_triangle.clear();
  edge_edge.clear();
  segments.clear();
  result = {};
  more_result = {};
  fraction = 1.0;
  work = start;
}

std::span<QueryLane> SelfCollision::query_lanes(std::size_t n, const settings::CollisionWork& start) {
  // Lanes are kept between queries and only grow, so their lists keep their capacity.
  if (m_query_lanes.size() < n) m_query_lanes.resize(n);
  for (std::size_t l = 0; l < n; ++l) m_query_lanes[l].reset(start);
  return std::span<QueryLane>(m_query_lanes.data(), n);
}

void SelfCollision::make_roots() {
  // Frontiers depend only on the trees and are recomputed only for another topology. The root
  // pairs follow the current node bounds on every call.
  if (m_frontier_topology != m_topology) {
    m_frontiers[0] = m_topology->vertices.frontier(4);
    m_frontiers[1] = m_topology->triangles.frontier(4);
    m_frontiers[2] = m_topology->edges.frontier(4);
    m_frontier_topology = m_topology;
  }
  m_root_vertex_triangle.clear();
  m_root_edge_edge.clear();
  for (std::uint32_t a : m_frontiers[0]) {
    for (std::uint32_t b : m_frontiers[1]) {
      if (m_vertex_node_bounds[a].overlaps(m_triangle_node_bounds[b])) m_root_vertex_triangle.push_back({a, b});
    }
  }
  const auto& ef = m_frontiers[2];
  for (std::size_t j = 0; j < ef.size(); ++j) {
    // Each edge frontier node pairs with itself and every later node, so each unordered pair
    // appears once.
    for (std::size_t k = j; k < ef.size(); ++k) {
      if (m_wide_edge_node_bounds[ef[j]].overlaps(m_wide_edge_node_bounds[ef[k]])) {
        m_root_edge_edge.push_back({ef[j], ef[k]});
      }
    }
  }
}

std::expected<void, ClothError> SelfCollision::implicit_primitives(std::span<const Vec3> x,
                                                                   std::vector<SurfaceContact>& out) {
  using namespace primitive_queries;
  m_cached_valid = false;
  const std::uint64_t limit = m_settings.max_retained_contacts;
  // At the same positions, the last result is replayed. It is charged the candidate count it cost
  // and its total is checked against the contact limit, as a new query would be.
  if (m_primitive_cached && same_positions(x, m_primitive_cache.positions)) {
    if (!add_under(m_work.candidate_pairs, m_primitive_cache.candidates, m_settings.max_candidate_pairs)) {
      return candidate_budget(m_settings.max_candidate_pairs);
    }
    if (out.size() + m_primitive_cache.contacts.size() > limit) {
      return std::unexpected(ClothError(ce::ContactBudgetExceeded{limit}));
    }
    out.insert(out.end(), m_primitive_cache.contacts.begin(), m_primitive_cache.contacts.end());
    return {};
  }
  m_primitive_cached = false;
  const std::uint64_t candidates_before = m_work.candidate_pairs;
  // Each new position set gets a full refit; validation of the step's start runs first if it is
  // still pending.
  if (auto r = refit(x); !r) return r;
  if (!m_validated_this_step) {
    if (auto r = validate_initial(x); !r) return r;
  }
  const double reach = m_settings.thickness + m_settings.activation_margin;
  m_vertex_bounds.resize(x.size());
  // Vertex volumes are padded by the full reach, and edge volumes and their nodes by half of it
  // each, so a pair within reach has overlapping volumes.
  for (std::size_t i = 0; i < x.size(); ++i) m_vertex_bounds[i] = Bounds::point(x[i]).widened(reach);
  if (auto r = m_topology->vertices.refit(m_vertex_bounds, m_vertex_node_bounds); !r) return r;
  m_wide_edge_bounds.resize(m_edge_bounds.size());
  for (std::size_t i = 0; i < m_edge_bounds.size(); ++i) m_wide_edge_bounds[i] = m_edge_bounds[i].widened(reach / 2);
  m_wide_edge_node_bounds.resize(m_edge_node_bounds.size());
  for (std::size_t i = 0; i < m_edge_node_bounds.size(); ++i) {
    m_wide_edge_node_bounds[i] = m_edge_node_bounds[i].widened(reach / 2);
  }
  const View v = view();
  make_roots();
  const Roots roots{m_root_vertex_triangle, m_root_edge_edge};
  const std::size_t n = query_lanes();
  // Lanes start from the current counters, and merge_work folds their work back in.
  const std::span<Lane> lanes = query_lanes(n, m_work);
  auto ran = run_lanes(m_workers, n, [&](std::size_t lane) {
    static_pairs(v, x, roots, lane, n, lanes[lane]);
  });
  if (!ran) return std::unexpected(ran.error());
  if (auto r = merge_work(m_work, lanes, m_settings); !r) return r;
  const std::size_t before = out.size();
  interleave<SurfaceContact>(
      lanes, roots.vertex_triangle.size(), roots.edge_edge.size(),
      [](Lane& l) -> const std::vector<SurfaceContact>& { return l.contacts; }, 0, out, m_cursor, m_segment);
  // Fails only when this query added contacts beyond the limit.
  if (out.size() > before && out.size() > limit) return std::unexpected(ClothError(ce::ContactBudgetExceeded{limit}));
  m_primitive_cache.positions.assign(x.begin(), x.end());
  m_primitive_cache.contacts.assign(out.begin() + before, out.end());
  m_primitive_cache.candidates = m_work.candidate_pairs - candidates_before;
  m_primitive_cached = true;
  return {};
}

std::expected<double, ClothError> SelfCollision::implicit_motion_fraction(std::span<const Vec3> from,
                                                                          std::span<const Vec3> to) {
  using namespace primitive_queries;
  // Recorded pairs are cleared first, so a failing or rigid sweep leaves implicit_swept_primitives
  // with nothing to replay.
  m_pairs_recorded = false;
  m_recorded_pairs.vertex_triangle.clear();
  m_recorded_pairs.edge_edge.clear();
  auto prepared = prepare_sweep(from, to);
  if (!prepared) return std::unexpected(prepared.error());
  if (!*prepared) return 1.0;
  // Sweeps are padded by the full reach for vertices and by half of it for edges.
  const double g = m_settings.thickness + m_settings.activation_margin;
  m_vertex_bounds.resize(from.size());
  for (std::size_t i = 0; i < from.size(); ++i) {
    const Vec3 p[2] = {from[i], to[i]};
    m_vertex_bounds[i] = Bounds::points(p).widened(g);
  }
  if (auto r = m_topology->vertices.refit(m_vertex_bounds, m_vertex_node_bounds); !r) return std::unexpected(r.error());
  m_wide_edge_bounds.resize(m_edge_bounds.size());
  for (std::size_t i = 0; i < m_edge_bounds.size(); ++i) m_wide_edge_bounds[i] = m_edge_bounds[i].widened(g / 2);
  m_wide_edge_node_bounds.resize(m_edge_node_bounds.size());
  for (std::size_t i = 0; i < m_edge_node_bounds.size(); ++i) {
    m_wide_edge_node_bounds[i] = m_edge_node_bounds[i].widened(g / 2);
  }
  const View v = view();
  make_roots();
  const Roots roots{m_root_vertex_triangle, m_root_edge_edge};
  const std::size_t n = query_lanes();
  const std::span<Lane> lanes = query_lanes(n, m_work);
  auto ran = run_lanes(m_workers, n, [&](std::size_t lane) {
    swept_pairs(v, from, to, roots, lane, n, lanes[lane]);
  });
  if (!ran) return std::unexpected(ran.error());
  if (auto r = merge_work(m_work, lanes, m_settings); !r) return std::unexpected(r.error());
  const std::size_t vt = roots.vertex_triangle.size(), ee = roots.edge_edge.size();
  m_swept.clear();
  interleave<SurfaceContact>(
      lanes, vt, ee, [](Lane& l) -> const std::vector<SurfaceContact>& { return l.contacts; }, 0, m_swept, m_cursor,
      m_segment);
  // Vertex–triangle roots carry only vertex–triangle pairs, so each list
  // merges over its own roots.
  interleave<IndexPair>(
      lanes, vt, 0, [](Lane& l) -> const std::vector<IndexPair>& { return l.vertex_triangle; }, 1,
      m_recorded_pairs.vertex_triangle, m_cursor, m_segment);
  {
    // Edge–edge segments follow the vertex–triangle ones in each lane.
    std::vector<std::size_t>& cursor = m_cursor;
    std::vector<std::size_t>& segment = m_segment;
    cursor.assign(n, 0);
    segment.assign(n, 0);
    // Lane l holds vt / n roots, plus one when l < vt mod n: 7 roots over 3 lanes give 3, 2 and 2.
    // The lanes' edge–edge segments start at those indices.
    for (std::size_t lane = 0; lane < n && lane < lanes.size(); ++lane) {
      segment[lane] = vt / n + (lane < vt % n ? 1 : 0);
    }
    for (std::size_t i = 0; i < ee; ++i) {
      Lane& l = lanes[i % n];
      const std::size_t k = l.segments[segment[i % n]++][1];
      m_recorded_pairs.edge_edge.insert(m_recorded_pairs.edge_edge.end(), l.edge_edge.begin() + cursor[i % n],
                                        l.edge_edge.begin() + cursor[i % n] + k);
      cursor[i % n] += k;
    }
  }
  // The fraction is the smallest lane fraction, ignoring lanes whose fraction is NaN.
  double fraction = 1.0;
  for (const Lane& l : lanes) {
    if (!std::isnan(l.fraction)) fraction = std::min(fraction, l.fraction);
  }
  auto done = finish_sweep(fraction);
  if (!done) return done;
  // Pairs are marked recorded only after the sweep's budgets pass.
  m_pairs_recorded = true;
  return done;
}

std::expected<bool, ClothError> SelfCollision::implicit_swept_primitives(std::span<const Vec3> x,
                                                                         std::vector<SurfaceContact>& out) {
  using namespace primitive_queries;
  // Without pairs recorded by a completed implicit_motion_fraction, the call returns false and
  // leaves out unchanged.
  if (!m_pairs_recorded) return false;
  const std::size_t before = out.size();
  const auto& vt = m_recorded_pairs.vertex_triangle;
  const auto& ee = m_recorded_pairs.edge_edge;
  const std::size_t n = query_lanes();
  // Above 4095 pairs, the lists are split into contiguous slices per lane. Writing every lane's
  // vertex–triangle contacts, then every lane's edge–edge ones, gives the same order as the serial
  // loop.
  if (n > 1 && vt.size() + ee.size() > 4095) {
    // Each lane's vertex–triangle contacts in `contacts`, its edge–edge
    // ones in `more`.
    const std::span<Lane> parts = query_lanes(n, m_work);
    auto ran = run_lanes(m_workers, n, [&](std::size_t lane) {
      Lane& p = parts[lane];
      // Lanes stop at their first error. Errors are reported in lane order, vertex–triangle
      // results first, after the earlier lanes' contacts are already appended.
      for (std::size_t i = lane * vt.size() / n; i < (lane + 1) * vt.size() / n && p.result; ++i) {
        p.result = face_pair(m_settings, *m_mesh, x, vt[i][0], vt[i][1], p.contacts);
      }
      for (std::size_t i = lane * ee.size() / n; i < (lane + 1) * ee.size() / n && p.more_result; ++i) {
        p.more_result = edge_pair(m_settings, *m_mesh, x, ee[i][0], ee[i][1], p.more);
      }
    });
    if (!ran) return std::unexpected(ran.error());
    for (const Lane& p : parts) {
      if (!p.result) return std::unexpected(p.result.error());
      out.insert(out.end(), p.contacts.begin(), p.contacts.end());
    }
    for (const Lane& p : parts) {
      if (!p.more_result) return std::unexpected(p.more_result.error());
      out.insert(out.end(), p.more.begin(), p.more.end());
    }
  } else {
    for (const IndexPair& p : vt) {
      if (auto r = face_pair(m_settings, *m_mesh, x, p[0], p[1], out); !r) return std::unexpected(r.error());
    }
    for (const IndexPair& p : ee) {
      if (auto r = edge_pair(m_settings, *m_mesh, x, p[0], p[1], out); !r) return std::unexpected(r.error());
    }
  }
  // Each append checked its own list; the total is checked here, and only when pairs were added.
  if (out.size() > before && out.size() > m_settings.max_retained_contacts) {
    return std::unexpected(ClothError(ce::ContactBudgetExceeded{m_settings.max_retained_contacts}));
  }
  return true;
}

}  // namespace collision::self_collision
}  // namespace tarvex_cloth_core
