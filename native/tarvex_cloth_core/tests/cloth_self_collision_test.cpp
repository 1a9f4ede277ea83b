// Self-collision of one cloth: a sheet folded onto itself gives vertex–
// triangle and edge–edge contacts oriented from B to A; a fold pushed
// through itself is certified only part of the way; a crossed fold and the
// budgets fail with their texts; the contact cache and the per-step reset
// behave; the position-based passes answer as every pair tested directly
// while the cloth moves a little or jumps; the implicit primitive queries
// answer the same on 1 and 4 lanes.

#include <algorithm>
#include <cmath>
#include <memory>
#include <variant>

#include <gtest/gtest.h>

#include "tarvex_cloth_core/ccd.hpp"
#include "tarvex_cloth_core/detail/vec.hpp"
#include "tarvex_cloth_core/geometry.hpp"
#include "tarvex_cloth_core/mesh.hpp"
#include "tarvex_cloth_core/self_collision.hpp"
#include "tarvex_cloth_core/workers.hpp"

namespace tarvex_cloth_core::collision::self_collision {
namespace cloth_self_collision_test {

using contact::SurfaceContact;
namespace sf = contact::surface_feature;

// Tests SelfCollision by comparing its answers with helpers that construct meshes, positions and
// brute-force references. sheet and layers build grid meshes, and folded and Layers::at place
// their vertices. settings supplies a single ContactSettings that is shared by the object under
// test and by the references. Each test calls SelfCollision::make and then begin before any query,
// since begin zeroes the work counters. direct_generate and direct_motion repeat the candidate
// counting, contact building and sweep certification over every triangle and edge pair, so the
// tree-based passes can be checked counter for counter and contact for contact.
constexpr double kThickness = 0.004;

// Only the candidate budget varies, and FailuresCarryTheirTexts passes 1 to exceed it. kThickness
// plus the activation margin gives the 0.006 search radius used by direct_generate and the
// distance bound in the folded-sheet test.
cloth::ContactSettings settings(std::uint64_t candidates = 10'000'000) {
  return {.thickness = kThickness,
          .activation_margin = 0.002,
          .static_friction = 0.3,
          .kinetic_friction = 0.2,
          .max_candidate_pairs = candidates,
          .max_retained_contacts = 1'000'000,
          .max_ccd_checks = 10'000'000,
          .self_collision = true,
          .continuous_self_collision = true,
          .surface_contacts = true,
          .continuous_rigid_collision = true};
}

// An n × n sheet, 0.4 m square, in the xy-plane.
std::shared_ptr<const mesh::ClothMesh> sheet(std::size_t n) {
  // folded and its callers index vertex (row r, column c) as r * n + c.
  auto m = mesh::GridBuilder{.columns = n, .rows = n, .width = 0.4, .length = 0.4, .axis_v = {0.0, 1.0, 0.0}}.build();
  // The built mesh is copied into a shared handle to const, which is what make and begin take.
  return std::make_shared<const mesh::ClothMesh>(*m);
}

// The sheet folded along its middle row: the far half lies `gap` above the
// near half, tilted by `tilt` (z grows by tilt per metre along y).
std::vector<Vec3> folded(const mesh::ClothMesh& m, std::size_t n, double gap, double tilt = 0.0, double shift = 0.003) {
  std::vector<Vec3> x = m.vertices();
  const std::size_t mid = n / 2;
  // The fold line is the y of the first vertex in row mid; that row and all rows below it stay in
  // the plane z = 0.
  const double y_mid = x[mid * n][1];
  for (std::size_t r = mid + 1; r < n; ++r) {
    for (std::size_t c = 0; c < n; ++c) {
      Vec3& p = x[r * n + c];
      // Reflects the row about the fold line, so a row 0.05 above the fold lands 0.05 below it,
      // over the near half.
      const double y = 2.0 * y_mid - p[1];
      // The shift in x and y keeps upper vertices from sitting exactly above lower vertices or
      // edges. With tilt -0.5 and gap 0.05, a row 0.1 below the fold reaches z = 0.05 - 0.05 = 0,
      // and rows farther out go below the near half.
      p = {p[0] + shift, y - 0.5 * shift, gap + tilt * (y_mid - y)};
    }
  }
  return x;
}

// Two n × n sheets in one mesh, 0.4 m square; the positions put the second
// `gap` above the first, shifted a little in the plane and tilted.
struct Layers {
  std::shared_ptr<const mesh::ClothMesh> mesh;
  std::vector<Vec3> at(double gap, double tilt) const {
    std::vector<Vec3> x = mesh->vertices();
    // The second half of the vertex list is the copied sheet, so only those vertices are moved.
    for (std::size_t i = x.size() / 2; i < x.size(); ++i) {
      x[i] = {x[i][0] + 0.003, x[i][1] + 0.002, gap + tilt * x[i][1]};
    }
    return x;
  }
};
Layers layers(std::size_t n) {
  const auto one = sheet(n);
  std::vector<Vec3> v = one->vertices();
  std::vector<mesh::Triangle> t = one->triangles();
  const auto nv = static_cast<std::uint32_t>(v.size());
  // Copies every vertex, then reindexes the copied triangles by nv so the second sheet shares no
  // vertex with the first.
  for (std::size_t i = 0; i < nv; ++i) v.push_back(v[i]);
  for (std::size_t i = 0, nt = t.size(); i < nt; ++i) t.push_back({t[i][0] + nv, t[i][1] + nv, t[i][2] + nv});
  auto m = mesh::ClothMesh::make(std::move(v), std::move(t));
  // EXPECT rather than ASSERT, because gtest's ASSERT_* macros only work in functions returning
  // void.
  EXPECT_TRUE(m) << m.error().message();
  return {std::make_shared<const mesh::ClothMesh>(*m)};
}

std::size_t count_kind(const std::vector<SurfaceContact>& cs, bool edge_edge) {
  std::size_t k = 0;
  for (const auto& c : cs) {
    // Only Edge–Edge and Vertex–Face pairs are counted; any other feature combination falls in
    // neither tally.
    const bool ee = std::holds_alternative<sf::Edge>(c.feature_a) && std::holds_alternative<sf::Edge>(c.feature_b);
    const bool vt = std::holds_alternative<sf::Vertex>(c.feature_a) && std::holds_alternative<sf::Face>(c.feature_b);
    // A bool adds 0 or 1.
    k += edge_edge ? ee : vt;
  }
  return k;
}

// Σ w x of the support: the vector from B's witness to A's.
Vec3 witness_vector(const SurfaceContact& c, std::span<const Vec3> x) {
  Vec3 d{0.0, 0.0, 0.0};
  for (int k = 0; k < 4; ++k) d = detail::add(d, detail::mul(x[c.particles[k]], c.weights[k]));
  return d;
}

TEST(SelfCollisionGenerate, FoldedSheetContactsPointFromBToA) {
  const std::size_t n = 48;
  const auto m = sheet(n);
  // The gap of 0.002 lies inside the thickness, so both contact kinds appear across the whole
  // overlap.
  const auto x = folded(*m, n, 0.5 * kThickness);
  for (bool implicit_path : {false, true}) {
    SCOPED_TRACE(implicit_path ? "implicit primitives" : "generate");
    // A fresh object per path keeps the cache of one path from answering the other.
    auto s = SelfCollision::make(m, settings());
    s.begin(m, settings());
    std::vector<SurfaceContact> out;
    // Reference and current positions are the same array, so the contacts describe a cloth at
    // rest.
    auto r = implicit_path ? s.implicit_primitives(x, out) : s.generate(x, x, out, false);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_GT(count_kind(out, false), 100u);
    EXPECT_GT(count_kind(out, true), 100u);
    for (const auto& c : out) {
      ASSERT_TRUE(c.validate(x.size()));
      const Vec3 d = witness_vector(c, x);
      // A positive projection shows the normal points from B's witness toward A's.
      EXPECT_GT(detail::dot(c.normal, d), 0.0);
      // 0.006 is the thickness plus the activation margin, the largest separation a contact may
      // have.
      EXPECT_LE(detail::norm(d), kThickness + 0.002);
    }
    EXPECT_GT(s.work().candidate_pairs, 0u);
  }
}

TEST(SelfCollisionGenerate, CacheAndReset) {
  const std::size_t n = 12;
  const auto m = sheet(n);
  const auto x = folded(*m, n, 0.5 * kThickness);
  auto s = SelfCollision::make(m, settings());
  s.begin(m, settings());
  std::vector<SurfaceContact> a, b;
  // The first call searches and fills the cache; the second must return the same keys without
  // counting more pairs.
  ASSERT_TRUE(s.generate(x, x, a, false));
  const auto pairs = s.work().candidate_pairs;
  ASSERT_TRUE(s.generate(x, x, b, false));
  EXPECT_EQ(s.work().candidate_pairs, pairs);  // answered from the cache
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].key(), b[i].key());
  // A new step with new friction drops the cache: the search runs again.
  auto changed = settings();
  changed.kinetic_friction = 0.1;
  s.begin(m, changed);
  // begin zeroes the counters, so any count seen next comes from a new search.
  EXPECT_EQ(s.work().candidate_pairs, 0u);
  std::vector<SurfaceContact> c;
  ASSERT_TRUE(s.generate(x, x, c, false));
  // The positions are unchanged, so the repeated search meets exactly as many pairs as the first.
  EXPECT_EQ(s.work().candidate_pairs, pairs);
  // The new friction reaches the contacts, so the cached ones were not reused.
  EXPECT_EQ(c.front().kinetic_friction, 0.1);
}

TEST(SelfCollisionGenerate, FailuresCarryTheirTexts) {
  const std::size_t n = 12;
  const auto m = sheet(n);
  {
    SCOPED_TRACE("crossed fold");
    const auto x = folded(*m, n, 0.05, -0.5);  // the far half dives through the near half
    auto s = SelfCollision::make(m, settings());
    s.begin(m, settings());
    std::vector<SurfaceContact> out;
    auto r = s.generate(x, x, out, false);
    ASSERT_FALSE(r);
    const auto* e = r.error().get_if<error::cloth_error::InitialSelfIntersection>();
    ASSERT_NE(e, nullptr) << r.error().message();
    // The two triangles of the reported intersection come in ascending index order.
    EXPECT_LT(e->triangles[0], e->triangles[1]);
    // rfind at position 0 equal to 0 is a prefix test: only the opening of the text is fixed.
    EXPECT_EQ(r.error().message().rfind("initial self-intersection between triangles [", 0), 0u);
    // On failure nothing is appended to the output.
    EXPECT_TRUE(out.empty());
  }
  {
    SCOPED_TRACE("candidate limit");
    const auto x = folded(*m, n, 0.5 * kThickness);
    // With a budget of 1, the second candidate pair exceeds it; the limit appears in parentheses
    // in the text.
    auto s = SelfCollision::make(m, settings(1));
    s.begin(m, settings(1));
    std::vector<SurfaceContact> out;
    auto r = s.generate(x, x, out, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "surface collision CandidatePairs budget exceeded (1)");
  }
}

TEST(SelfCollisionSweep, FoldPushedThroughItselfIsCertifiedPartway) {
  const std::size_t n = 16;
  const auto m = sheet(n);
  // Far from the fold, the layer gap falls linearly from 0.012 to -0.012 and would reach zero at
  // half the motion; contact must stop it before then.
  const auto from = folded(*m, n, 3.0 * kThickness);
  const auto to = folded(*m, n, -3.0 * kThickness);
  for (bool implicit_path : {false, true}) {
    SCOPED_TRACE(implicit_path ? "implicit" : "serial");
    auto s = SelfCollision::make(m, settings());
    s.begin(m, settings());
    auto f = implicit_path ? s.implicit_motion_fraction(from, to) : s.motion_fraction(from, to);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_LT(*f, 0.5);
    EXPECT_GT(*f, 0.0);
    // limited_sweeps acts as a flag set once per call when the fraction is below 1, as
    // direct_motion also computes it.
    EXPECT_EQ(s.work().limited_sweeps, 1u);
    EXPECT_FALSE(s.swept().empty());
    EXPECT_GT(s.work().ccd_checks, 0u);
    if (implicit_path) {
      EXPECT_TRUE(s.pairs_recorded());
      std::vector<SurfaceContact> out;
      // The implicit sweep recorded its pairs, so replaying them at the start positions answers
      // true.
      auto again = s.implicit_swept_primitives(from, out);
      ASSERT_TRUE(again);
      EXPECT_TRUE(*again);
    }
  }
  // A motion in which every vertex moves by exactly the same displacement
  // (here none) needs no sweep.
  auto s = SelfCollision::make(m, settings());
  s.begin(m, settings());
  // With from equal to to, nothing moves relative to anything else: the full step is allowed, and
  // no pair is recorded or checked.
  auto f = s.implicit_motion_fraction(from, from);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, 1.0);
  EXPECT_FALSE(s.pairs_recorded());
  EXPECT_EQ(s.work().ccd_checks, 0u);
}

// The passes of generate and motion_fraction with every primitive pair
// tested directly, no trees: what they count, find and certify.
struct Direct {
  settings::CollisionWork work;
  std::vector<SurfaceContact> contacts;
  // 1.0 means the whole motion is allowed; each certified time can only lower it.
  double fraction = 1.0;
};

using broad_phase::Bounds;

// A single particle with weight 1 in slot 0; the other slots are unused.
geometry::SurfaceWitness vertex_witness(std::uint32_t v) { return {sf::Vertex{v}, {1.0, 0.0, 0.0}, {v, 0, 0}}; }
geometry::SurfaceWitness segment_witness(std::uint32_t i, std::uint32_t j, double u) {
  // Parameters within 1e-6 of an end collapse to that end's vertex.
  if (u <= 1e-6) return vertex_witness(i);
  if (u >= 0.999999) return vertex_witness(j);
  if (i < j) return {sf::Edge{{i, j}}, {1.0 - u, u, 0.0}, {i, j, 0}};
  // Edges are keyed with ascending indices, so the weights are swapped to match: i = 5, j = 2, u =
  // 0.25 gives Edge{2, 5} with weights {0.25, 0.75}, still putting 0.25 on vertex 2.
  return {sf::Edge{{j, i}}, {u, 1.0 - u, 0.0}, {j, i, 0}};
}
// Used to skip features that share a vertex, whose distance would be zero by construction.
bool shares(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
  for (auto i : a) {
    if (std::find(b.begin(), b.end(), i) != b.end()) return true;
  }
  return false;
}
void sort_unique(std::vector<SurfaceContact>& list) {
  // After a stable sort, unique keeps the earliest-inserted contact of each equal-key run; this
  // matches the order-dependent choice of the passes.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return contact::SurfaceContactKey::lt(a.key(), b.key());
  });
  list.erase(std::unique(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.key() == b.key(); }),
             list.end());
}

// Bounds of every triangle and edge over the positions of `a` and `b`.
std::pair<std::vector<Bounds>, std::vector<Bounds>> direct_bounds(const mesh::ClothMesh& m, std::span<const Vec3> a,
                                                                  std::span<const Vec3> b) {
  std::vector<Bounds> t, e;
  for (const auto& tri : m.triangles()) {
    // The box spans both position sets, so it covers the whole motion; for generate, a and b are
    // the same.
    const std::vector<Vec3> p{a[tri[0]], a[tri[1]], a[tri[2]], b[tri[0]], b[tri[1]], b[tri[2]]};
    t.push_back(Bounds::points(p));
  }
  for (const auto& edge : m.edges()) {
    const auto& v = edge.vertices;
    const std::vector<Vec3> p{a[v[0]], a[v[1]], b[v[0]], b[v[1]]};
    e.push_back(Bounds::points(p));
  }
  return {t, e};
}

// generate at x (reference `ref`), after the validation of x.
Direct direct_generate(const mesh::ClothMesh& m, std::span<const Vec3> ref, std::span<const Vec3> x) {
  const auto s = settings();
  const auto [tb, eb] = direct_bounds(m, x, x);
  const auto& tris = m.triangles();
  const auto& edges = m.edges();
  Direct d;
  for (std::size_t g = 0; g < tris.size(); ++g) {
    // Each unordered triangle pair is counted once, unwidened; these are the candidates counted
    // when x is validated, before contact search.
    for (std::size_t h = g + 1; h < tris.size(); ++h) d.work.candidate_pairs += tb[h].overlaps(tb[g]);
  }
  // 0.004 + 0.002 = 0.006.
  const double r = s.thickness + s.activation_margin;
  for (std::uint32_t i = 0; i < x.size(); ++i) {
    // The vertex box is widened by the radius and tested against unwidened triangle boxes.
    const Bounds q = Bounds::point(x[i]).widened(r);
    for (std::uint32_t t = 0; t < tris.size(); ++t) {
      if (!tb[t].overlaps(q)) continue;
      // The count is taken before the shared-vertex skip, so adjacent pairs are counted but never
      // tested.
      ++d.work.candidate_pairs;
      const std::uint32_t one[1] = {i};
      if (shares(one, tris[t])) continue;
      const auto cp = geometry::closest_triangle(x[i], x[tris[t][0]], x[tris[t][1]], x[tris[t][2]]);
      const auto c = contact(vertex_witness(i), geometry::SurfaceWitness::triangle(tris[t], t, cp->weights), ref, x, s);
      // An empty inner value means the pair is beyond contact range.
      if (*c) d.contacts.push_back(**c);
    }
  }
  for (std::uint32_t e = 0; e < edges.size(); ++e) {
    const Bounds q = eb[e].widened(r);
    const auto ev = edges[e].vertices;
    // f starts above e, so each unordered edge pair is visited once.
    for (std::uint32_t f = e + 1; f < edges.size(); ++f) {
      if (!eb[f].overlaps(q)) continue;
      ++d.work.candidate_pairs;
      const auto fv = edges[f].vertices;
      if (shares(ev, fv)) continue;
      const auto cs = geometry::closest_segments(x[ev[0]], x[ev[1]], x[fv[0]], x[fv[1]]);
      const auto c = contact(segment_witness(ev[0], ev[1], cs->s), segment_witness(fv[0], fv[1], cs->t), ref, x, s);
      if (*c) d.contacts.push_back(**c);
    }
  }
  sort_unique(d.contacts);
  // The retained count is taken after deduplication.
  d.work.retained_contacts = d.contacts.size();
  return d;
}

Direct direct_motion(const mesh::ClothMesh& m, std::span<const Vec3> from, std::span<const Vec3> to) {
  const auto s = settings();
  // Budgets are given in the order candidates, retained contacts, CCD checks.
  const settings::CollisionBudgets lim{s.max_candidate_pairs, s.max_retained_contacts, s.max_ccd_checks};
  const auto [tb, eb] = direct_bounds(m, from, to);
  const auto& tris = m.triangles();
  const auto& edges = m.edges();
  // Sweeps certify against 0.0036 rather than the full thickness.
  const double gap = 0.9 * s.thickness;
  Direct d;
  const auto certify = [&](bool ee, const std::array<std::uint32_t, 4>& v, std::uint32_t t) {
    // The first argument selects edge–edge (1) or vertex–triangle (0). Checks are counted into
    // d.work, and the call fails once a budget is exceeded.
    const auto tau = ccd::certify_linear_motion(ee ? 1 : 0, {from[v[0]], from[v[1]], from[v[2]], from[v[3]]},
                                                {to[v[0]], to[v[1]], to[v[2]], to[v[3]]}, d.work, lim, gap);
    ASSERT_TRUE(tau);
    // An empty result means the four particles never come within the gap during the motion.
    if (!*tau) return;
    // A NaN time changes nothing: it is excluded here, and the comparison on the next line is
    // false for it.
    if (!std::isnan(**tau)) d.fraction = std::min(d.fraction, **tau);
    // A time below 1 cuts the motion, so a contact is built at that time.
    if (**tau < 1.0) d.contacts.push_back(*swept_contact(ee, v, t, from, to, s, **tau));
  };
  for (std::uint32_t i = 0; i < from.size(); ++i) {
    const std::vector<Vec3> p{from[i], to[i]};
    // The box covers the vertex's whole path, widened by the gap, and is tested against the
    // unwidened motion boxes of the triangles.
    const Bounds q = Bounds::points(p).widened(gap);
    for (std::uint32_t t = 0; t < tris.size(); ++t) {
      if (!tb[t].overlaps(q)) continue;
      ++d.work.candidate_pairs;
      const std::uint32_t one[1] = {i};
      if (!shares(one, tris[t])) certify(false, {i, tris[t][0], tris[t][1], tris[t][2]}, t);
    }
  }
  for (std::uint32_t e = 0; e < edges.size(); ++e) {
    const Bounds q = eb[e].widened(gap);
    const auto ev = edges[e].vertices;
    for (std::uint32_t f = e + 1; f < edges.size(); ++f) {
      if (!eb[f].overlaps(q)) continue;
      ++d.work.candidate_pairs;
      const auto fv = edges[f].vertices;
      if (!shares(ev, fv)) certify(true, {ev[0], ev[1], fv[0], fv[1]}, 0);
    }
  }
  sort_unique(d.contacts);
  d.work.retained_contacts = d.contacts.size();
  // The bool converts to a count of 0 or 1.
  d.work.limited_sweeps = d.fraction < 1.0;
  return d;
}

void expect_same(const std::vector<SurfaceContact>& a, const std::vector<SurfaceContact>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a[i].key(), b[i].key());
    // Exact equality, not a tolerance: the passes and the references must use the same arithmetic.
    EXPECT_EQ(a[i].weights, b[i].weights);
    EXPECT_EQ(a[i].normal, b[i].normal);
  }
}

TEST(SelfCollisionPasses, AnswerAsEveryPairTestedDirectly) {
  // A fold closing in small steps (the passes reuse what they found), then
  // sliding by a few cells at once (they must look again).
  const std::size_t n = 16;
  const auto m = sheet(n);
  std::vector<std::vector<Vec3>> path;
  // Seven positions close the gap from 0.012 to 0.006 in steps of 0.001, adding 0.01 of tilt per
  // step; the last position drops the gap to 0.0052 and slides by 0.07.
  for (int k = 0; k <= 6; ++k) path.push_back(folded(*m, n, (3.0 - 0.25 * k) * kThickness, 0.01 * k));
  path.push_back(folded(*m, n, 1.3 * kThickness, 0.0, 0.07));
  // A single object serves every step, so whatever it keeps between queries carries over.
  auto s = SelfCollision::make(m, settings());
  for (std::size_t k = 1; k < path.size(); ++k) {
    SCOPED_TRACE(k);
    // begin before each query, so the counters start from zero like those of a new Direct.
    s.begin(m, settings());
    const auto f = s.motion_fraction(path[k - 1], path[k]);
    ASSERT_TRUE(f) << f.error().message();
    const Direct swept = direct_motion(*m, path[k - 1], path[k]);
    EXPECT_EQ(*f, swept.fraction);
    EXPECT_EQ(s.work(), swept.work);
    expect_same(s.swept(), swept.contacts);
    s.begin(m, settings());
    std::vector<SurfaceContact> out;
    ASSERT_TRUE(s.generate(path[k - 1], path[k], out, false));
    // ref is the previous position and x the current one, matching the arguments of generate on
    // the line above.
    const Direct found = direct_generate(*m, path[k - 1], path[k]);
    EXPECT_EQ(s.work(), found.work);
    expect_same(out, found.contacts);
  }
}

TEST(SelfCollisionLanes, OneAndFourLanesAgree) {
  const Layers two = layers(32);
  const auto& m = two.mesh;
  // A gap of 0.0048 lies within the contact radius; the end positions put the second layer 0.008
  // below the first, so the sweep must be cut.
  const auto x = two.at(1.2 * kThickness, 0.001);
  const auto to = two.at(-2.0 * kThickness, 0.003);
  struct Answer {
    std::vector<SurfaceContact> contacts, swept, replay;
    SweptPairs pairs;
    double fraction = 0.0;
    settings::CollisionWork work;
  };
  const auto run = [&](std::size_t lanes) {
    auto s = SelfCollision::make(m, settings());
    s.begin(m, settings());
    // The lane count is the only thing that differs between the two runs.
    s.set_workers(implicit::workers::Workers::make(lanes));
    Answer a;
    EXPECT_TRUE(s.implicit_primitives(x, a.contacts));
    auto f = s.implicit_motion_fraction(x, to);
    EXPECT_TRUE(f) << f.error().message();
    // -1 marks a failed query, so a failure on one side also shows as a mismatch.
    a.fraction = f ? *f : -1.0;
    a.swept = s.swept();
    a.pairs = s.recorded_pairs();
    EXPECT_TRUE(s.implicit_swept_primitives(to, a.replay));
    a.work = s.work();
    return a;
  };
  const Answer one = run(1), four = run(4);
  EXPECT_GT(one.contacts.size(), 1000u);
  // The pair lists must hold at least 4096 entries.
  EXPECT_GT(one.pairs.vertex_triangle.size() + one.pairs.edge_edge.size(), 4095u);
  EXPECT_EQ(one.fraction, four.fraction);
  EXPECT_EQ(one.work, four.work);
  EXPECT_EQ(one.pairs.vertex_triangle, four.pairs.vertex_triangle);
  EXPECT_EQ(one.pairs.edge_edge, four.pairs.edge_edge);
  // Pointers to members let a single loop compare all three contact lists.
  for (auto list : {&Answer::contacts, &Answer::swept, &Answer::replay}) {
    ASSERT_EQ((one.*list).size(), (four.*list).size());
    for (std::size_t i = 0; i < (one.*list).size(); ++i) {
      const auto& a = (one.*list)[i];
      const auto& b = (four.*list)[i];
      ASSERT_EQ(a.key(), b.key());
      EXPECT_EQ(a.weights, b.weights);
      EXPECT_EQ(a.normal, b.normal);
    }
  }
}

TEST(SelfCollisionRetain, CompactsAtTwiceTheLimit) {
  // A list may grow to just under twice the limit; at twice it is sorted
  // and deduplicated by key, and only then held to the limit.
  const auto contact_of = [](std::uint32_t v) {
    SurfaceContact c;
    c.feature_a = sf::Vertex{v};
    c.feature_b = sf::Face{0};
    return c;
  };
  // A retained limit of 1 makes twice the limit 2.
  const settings::CollisionBudgets limits{100, 1, 100};
  {
    SCOPED_TRACE("one key repeated");
    std::vector<SurfaceContact> list;
    settings::CollisionWork work;
    for (int k = 0; k < 5; ++k) ASSERT_TRUE(retain_contact(list, contact_of(7), work, limits));
    // Five copies of one key compact back to a single entry, so the list never exceeds two.
    EXPECT_LE(list.size(), 2u);
    // retained_contacts reports the size after deduplication.
    EXPECT_EQ(work.retained_contacts, 1u);
  }
  {
    SCOPED_TRACE("two keys");
    std::vector<SurfaceContact> list;
    settings::CollisionWork work;
    ASSERT_TRUE(retain_contact(list, contact_of(7), work, limits));
    ASSERT_TRUE(retain_contact(list, contact_of(3), work, limits));  // under twice the limit: no check yet
    // Two distinct keys survive deduplication, which is above the limit of 1, so the third call
    // fails.
    auto r = retain_contact(list, contact_of(5), work, limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "surface collision RetainedContacts budget exceeded (1)");
  }
}

TEST(SelfCollisionImplicit, SweptQueryWithoutRecordedPairsAnswersFalse) {
  const auto m = sheet(8);
  auto s = SelfCollision::make(m, settings());
  s.begin(m, settings());
  std::vector<SurfaceContact> out;
  // No sweep has run on this object, so no pairs are recorded: the answer is false and nothing is
  // appended.
  auto r = s.implicit_swept_primitives(m->vertices(), out);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(out.empty());
  // The static query is answered from its cache when asked again at the
  // same positions: the candidate count grows by the cached count.
  ASSERT_TRUE(s.implicit_primitives(m->vertices(), out));
  const auto first = s.work().candidate_pairs;
  ASSERT_TRUE(s.implicit_primitives(m->vertices(), out));
  // Unlike generate in CacheAndReset, the cached answer adds its count again instead of leaving
  // the total unchanged.
  EXPECT_EQ(s.work().candidate_pairs, 2 * first);
}

}  // namespace cloth_self_collision_test
}  // namespace tarvex_cloth_core::collision::self_collision
