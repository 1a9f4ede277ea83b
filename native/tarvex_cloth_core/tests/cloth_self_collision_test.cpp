// Self-collision of one cloth: a sheet folded onto itself gives vertex–
// triangle and edge–edge contacts oriented from B to A; a fold pushed
// through itself is certified only part of the way; a crossed fold and the
// budgets fail with their texts; the contact cache and the per-step reset
// behave; the implicit primitive queries answer the same on 1 and 4 lanes.

#include <cmath>
#include <memory>
#include <variant>

#include <gtest/gtest.h>

#include "tarvex_cloth_core/detail/vec.hpp"
#include "tarvex_cloth_core/mesh.hpp"
#include "tarvex_cloth_core/self_collision.hpp"
#include "tarvex_cloth_core/workers.hpp"

namespace tarvex_cloth_core::collision::self_collision {
namespace cloth_self_collision_test {

using contact::SurfaceContact;
namespace sf = contact::surface_feature;

constexpr double kThickness = 0.004;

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
  auto m = mesh::GridBuilder{.columns = n, .rows = n, .width = 0.4, .length = 0.4, .axis_v = {0.0, 1.0, 0.0}}.build();
  return std::make_shared<const mesh::ClothMesh>(*m);
}

// The sheet folded along its middle row: the far half lies `gap` above the
// near half, tilted by `tilt` (z grows by tilt per metre along y).
std::vector<Vec3> folded(const mesh::ClothMesh& m, std::size_t n, double gap, double tilt = 0.0, double shift = 0.003) {
  std::vector<Vec3> x = m.vertices();
  const std::size_t mid = n / 2;
  const double y_mid = x[mid * n][1];
  for (std::size_t r = mid + 1; r < n; ++r) {
    for (std::size_t c = 0; c < n; ++c) {
      Vec3& p = x[r * n + c];
      const double y = 2.0 * y_mid - p[1];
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
  for (std::size_t i = 0; i < nv; ++i) v.push_back(v[i]);
  for (std::size_t i = 0, nt = t.size(); i < nt; ++i) t.push_back({t[i][0] + nv, t[i][1] + nv, t[i][2] + nv});
  auto m = mesh::ClothMesh::make(std::move(v), std::move(t));
  EXPECT_TRUE(m) << m.error().message();
  return {std::make_shared<const mesh::ClothMesh>(*m)};
}

std::size_t count_kind(const std::vector<SurfaceContact>& cs, bool edge_edge) {
  std::size_t k = 0;
  for (const auto& c : cs) {
    const bool ee = std::holds_alternative<sf::Edge>(c.feature_a) && std::holds_alternative<sf::Edge>(c.feature_b);
    const bool vt = std::holds_alternative<sf::Vertex>(c.feature_a) && std::holds_alternative<sf::Face>(c.feature_b);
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
  const auto x = folded(*m, n, 0.5 * kThickness);
  for (bool implicit_path : {false, true}) {
    SCOPED_TRACE(implicit_path ? "implicit primitives" : "generate");
    auto s = SelfCollision::make(m, settings());
    s.begin(m, settings());
    std::vector<SurfaceContact> out;
    auto r = implicit_path ? s.implicit_primitives(x, out) : s.generate(x, x, out, false);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_GT(count_kind(out, false), 100u);
    EXPECT_GT(count_kind(out, true), 100u);
    for (const auto& c : out) {
      ASSERT_TRUE(c.validate(x.size()));
      const Vec3 d = witness_vector(c, x);
      EXPECT_GT(detail::dot(c.normal, d), 0.0);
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
  EXPECT_EQ(s.work().candidate_pairs, 0u);
  std::vector<SurfaceContact> c;
  ASSERT_TRUE(s.generate(x, x, c, false));
  EXPECT_EQ(s.work().candidate_pairs, pairs);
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
    EXPECT_LT(e->triangles[0], e->triangles[1]);
    EXPECT_EQ(r.error().message().rfind("initial self-intersection between triangles [", 0), 0u);
    EXPECT_TRUE(out.empty());
  }
  {
    SCOPED_TRACE("candidate limit");
    const auto x = folded(*m, n, 0.5 * kThickness);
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
    EXPECT_EQ(s.work().limited_sweeps, 1u);
    EXPECT_FALSE(s.swept().empty());
    EXPECT_GT(s.work().ccd_checks, 0u);
    if (implicit_path) {
      EXPECT_TRUE(s.pairs_recorded());
      std::vector<SurfaceContact> out;
      auto again = s.implicit_swept_primitives(from, out);
      ASSERT_TRUE(again);
      EXPECT_TRUE(*again);
    }
  }
  // A motion in which every vertex moves by exactly the same displacement
  // (here none) needs no sweep.
  auto s = SelfCollision::make(m, settings());
  s.begin(m, settings());
  auto f = s.implicit_motion_fraction(from, from);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, 1.0);
  EXPECT_FALSE(s.pairs_recorded());
  EXPECT_EQ(s.work().ccd_checks, 0u);
}

TEST(SelfCollisionLanes, OneAndFourLanesAgree) {
  const Layers two = layers(32);
  const auto& m = two.mesh;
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
    s.set_workers(implicit::workers::Workers::make(lanes));
    Answer a;
    EXPECT_TRUE(s.implicit_primitives(x, a.contacts));
    auto f = s.implicit_motion_fraction(x, to);
    EXPECT_TRUE(f) << f.error().message();
    a.fraction = f ? *f : -1.0;
    a.swept = s.swept();
    a.pairs = s.recorded_pairs();
    EXPECT_TRUE(s.implicit_swept_primitives(to, a.replay));
    a.work = s.work();
    return a;
  };
  const Answer one = run(1), four = run(4);
  EXPECT_GT(one.contacts.size(), 1000u);
  EXPECT_GT(one.pairs.vertex_triangle.size() + one.pairs.edge_edge.size(), 4095u);
  EXPECT_EQ(one.fraction, four.fraction);
  EXPECT_EQ(one.work, four.work);
  EXPECT_EQ(one.pairs.vertex_triangle, four.pairs.vertex_triangle);
  EXPECT_EQ(one.pairs.edge_edge, four.pairs.edge_edge);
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
  const settings::CollisionBudgets limits{100, 1, 100};
  {
    SCOPED_TRACE("one key repeated");
    std::vector<SurfaceContact> list;
    settings::CollisionWork work;
    for (int k = 0; k < 5; ++k) ASSERT_TRUE(retain_contact(list, contact_of(7), work, limits));
    EXPECT_LE(list.size(), 2u);
    EXPECT_EQ(work.retained_contacts, 1u);
  }
  {
    SCOPED_TRACE("two keys");
    std::vector<SurfaceContact> list;
    settings::CollisionWork work;
    ASSERT_TRUE(retain_contact(list, contact_of(7), work, limits));
    ASSERT_TRUE(retain_contact(list, contact_of(3), work, limits));  // under twice the limit: no check yet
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
  auto r = s.implicit_swept_primitives(m->vertices(), out);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(out.empty());
  // The static query is answered from its cache when asked again at the
  // same positions: the candidate count grows by the cached count.
  ASSERT_TRUE(s.implicit_primitives(m->vertices(), out));
  const auto first = s.work().candidate_pairs;
  ASSERT_TRUE(s.implicit_primitives(m->vertices(), out));
  EXPECT_EQ(s.work().candidate_pairs, 2 * first);
}

}  // namespace cloth_self_collision_test
}  // namespace tarvex_cloth_core::collision::self_collision
