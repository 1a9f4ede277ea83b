// The projection substep's distance constraint and tethers: the distance
// step's closed forms and degenerate cases, tether groups and bounds held
// against a brute-force relaxation of the mesh's edge graph, the averaged
// correction, the cache (kept on a moved target, rebuilt on a reordered
// one, without allocating when kept), and dense bounds too large to
// reserve, refused by their size.

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/alloc_counter.hpp"
#include "zorvane_base/error.hpp"
#include "tarvex_cloth_core/mesh.hpp"
#include "tarvex_cloth_core/records.hpp"
#include "tarvex_cloth_core/tether.hpp"

namespace tarvex_cloth_core::cloth_constraints_test {

using constraints::tether::Tethers;
using solver::Target;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

std::shared_ptr<const mesh::ClothMesh> grid(std::size_t columns, std::size_t rows, double size = 1.0) {
  return std::make_shared<const mesh::ClothMesh>(
      *mesh::GridBuilder{.columns = columns, .rows = rows, .width = size, .length = size}.build());
}

TEST(DistanceProject, ClosedFormsAndDegenerateCases) {
  struct Case {
    const char* name;
    Vec3 a, b;
    double wa, wb, lambda, rest, alpha;
    bool result;
    Vec3 a_after, b_after;
    double lambda_after;
  };
  const Case cases[] = {
      {"stretched, equal masses, stiff: half the excess each", {0, 0, 0}, {2, 0, 0}, 1, 1, 0, 1, 0, true,
       {0.5, 0, 0}, {1.5, 0, 0}, -0.5},
      {"compressed, one end fixed", {0, 0, 0}, {0, 0.5, 0}, 0, 2, 0, 1, 0, true, {0, 0, 0}, {0, 1, 0}, 0.25},
      {"compliance and a warm multiplier", {0, 0, 0}, {3, 0, 0}, 1, 1, 1, 1, 2, true, {1, 0, 0}, {2, 0, 0}, 0.0},
      {"coincident ends: nothing, multiplier kept", {1, 1, 1}, {1, 1, 1}, 1, 1, 0.7, 1, 0, false, {1, 1, 1},
       {1, 1, 1}, 0.7},
      {"non-finite end", {0, 0, 0}, {kInf, 0, 0}, 1, 1, 0, 1, 0, false, {0, 0, 0}, {kInf, 0, 0}, 0.0},
      {"both fixed and stiff: true, nothing moved", {0, 0, 0}, {2, 0, 0}, 0, 0, 0.3, 1, 0, true, {0, 0, 0},
       {2, 0, 0}, 0.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Vec3> x{c.a, c.b};
    const std::vector<double> w{c.wa, c.wb};
    double lambda = c.lambda;
    EXPECT_EQ(constraints::distance::project(x, w, {0, 1}, lambda, c.rest, c.alpha), c.result);
    EXPECT_EQ(x[0], c.a_after);
    EXPECT_EQ(x[1], c.b_after);
    EXPECT_EQ(lambda, c.lambda_after);
  }
}

// Shortest rest paths by relaxing every edge until nothing changes, from a
// set of sources at distance 0: an independent computation of the bounds.
std::vector<double> relaxed(const mesh::ClothMesh& m, const std::vector<std::uint32_t>& sources) {
  std::vector<double> d(m.vertex_count(), kInf);
  for (auto s : sources) d[s] = 0.0;
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& e : m.edges()) {
      for (int k = 0; k < 2; ++k) {
        const auto a = e.vertices[k], b = e.vertices[1 - k];
        if (d[a] + e.rest_length < d[b]) {
          d[b] = d[a] + e.rest_length;
          changed = true;
        }
      }
    }
  }
  return d;
}

TEST(Tethers, GroupsAndBoundsMatchRelaxation) {
  // Two separate corner pairs of a 6 × 5 sheet: two groups; each
  // particle's bound is its shortest rest path to its group, padded by at
  // most a few ulps per edge.
  const auto m = grid(6, 5, 0.5);
  const std::vector<Target> targets{{{0, 0, 0}, 0.0, 0}, {{0, 0, 0}, 0.0, 1},
                                    {{0, 0, 0}, 1e-3, 7},  // soft: no anchor
                                    {{0, 0, 0}, -0.0, 29}, {{0, 0, 0}, 0.0, 28}};
  Tethers t;
  ASSERT_TRUE(t.prepare(m, targets, true));
  ASSERT_TRUE(t.ready());
  EXPECT_EQ(t.anchors(), (std::vector<std::uint32_t>{0, 1, 29, 28}));
  EXPECT_EQ(t.group_offsets(), (std::vector<std::size_t>{0, 2, 4}));
  EXPECT_EQ(t.grouped_anchors(), (std::vector<std::uint32_t>{0, 1, 29, 28}));
  const std::size_t n = m->vertex_count();
  const std::vector<std::vector<std::uint32_t>> groups{{0, 1}, {28, 29}};
  for (std::size_t g = 0; g < 2; ++g) {
    const auto d = relaxed(*m, groups[g]);
    for (std::size_t p = 0; p < n; ++p) {
      SCOPED_TRACE(testing::Message() << "group " << g << " particle " << p);
      EXPECT_GE(t.bounds()[g * n + p], d[p]);
      EXPECT_LE(t.bounds()[g * n + p], d[p] * (1.0 + 1e-14));
      const auto src = t.sources()[g * n + p];
      EXPECT_TRUE(src == groups[g][0] || src == groups[g][1]);
    }
  }
  // A particle equidistant from both anchors of a group takes the smaller.
  EXPECT_EQ(t.sources()[0 * n + 0], 0u);
}

TEST(Tethers, UnreachableParticlesHaveNoTether) {
  // Two triangles sharing no vertex: anchors on the first only.
  auto m = std::make_shared<const mesh::ClothMesh>(*mesh::ClothMesh::make(
      {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 0, 0}, {6, 0, 0}, {5, 1, 0}}, {{0, 1, 2}, {3, 4, 5}}));
  Tethers t;
  ASSERT_TRUE(t.prepare(m, std::vector<Target>{{{0, 0, 0}, 0.0, 0}}, true));
  EXPECT_EQ(t.sources()[4], kNone);
  EXPECT_EQ(t.bounds()[4], kInf);
  std::vector<Vec3> x = m->vertices();
  x[4] = {100, 100, 100};
  const std::vector<double> w{0, 1, 1, 1, 1, 1};
  ASSERT_TRUE(t.project(x, w));
  EXPECT_EQ(x[4], (Vec3{100, 100, 100}));
}

TEST(Tethers, ProjectionAveragesOverEveryTether) {
  // A strip of 3 × 2 vertices, spacing 1: anchors 0 and 2 are not joined
  // by an edge, so they make two groups. Particle 1 at rest is 1 from each.
  const auto m = grid(3, 2, 2.0);
  Tethers t;
  ASSERT_TRUE(t.prepare(m, std::vector<Target>{{{}, 0.0, 0}, {{}, 0.0, 2}}, true));
  ASSERT_EQ(t.group_offsets().size(), 3u);
  std::vector<Vec3> x = m->vertices();
  std::vector<double> w(x.size(), 1.0);
  w[0] = w[2] = 0.0;
  // Moved to sqrt(5) from both anchors, past both bounds of 1:
  // each violated tether pulls onto its sphere, the sum is halved.
  x[1] = {1.0, 2.0, 0.0};
  const Vec3 p = x[1];
  ASSERT_TRUE(t.project(x, w));
  const double b0 = t.bounds()[0 * 6 + 1], b2 = t.bounds()[1 * 6 + 1];
  const double h0 = std::hypot(p[0] - 0.0, p[1]), h2 = std::hypot(p[0] - 2.0, p[1]);
  const double cx = (-(p[0] - 0.0) * (1 - b0 / h0) - (p[0] - 2.0) * (1 - b2 / h2)) / 2;
  const double cy = (-p[1] * (1 - b0 / h0) - p[1] * (1 - b2 / h2)) / 2;
  EXPECT_DOUBLE_EQ(x[1][0], p[0] + cx);
  EXPECT_DOUBLE_EQ(x[1][1], p[1] + cy);
  // A particle within every bound does not move, and a non-finite one
  // stops the projection.
  std::vector<Vec3> rest = m->vertices();
  ASSERT_TRUE(t.project(rest, w));
  EXPECT_EQ(rest, m->vertices());
  rest[4] = {std::nan(""), 0, 0};
  EXPECT_EQ(t.project(rest, w).error(), ClothError(error::cloth_error::NonFiniteState{}));
}

TEST(Tethers, CacheKeyedByMeshAndAnchorList) {
  const auto m = grid(24, 24);
  std::vector<Target> targets{{{0, 0, 0}, 0.0, 0}, {{0, 0, 0}, 0.0, 23}};
  Tethers t;
  ASSERT_TRUE(t.prepare(m, targets, true));
  const auto bounds = t.bounds();
  // Moving a target keeps everything and allocates nothing.
  targets[0].position = {0.3, 0.1, 0.0};
  const long before = zorvane_test::allocations();
  ASSERT_TRUE(t.prepare(m, targets, true));
  EXPECT_EQ(zorvane_test::allocations(), before);
  EXPECT_EQ(t.bounds(), bounds);
  // Reordered hard targets rebuild: the anchor list follows target order.
  std::swap(targets[0], targets[1]);
  ASSERT_TRUE(t.prepare(m, targets, true));
  EXPECT_EQ(t.anchors(), (std::vector<std::uint32_t>{23, 0}));
  // An equal mesh in another object rebuilds too (identity is the key) and
  // gives the same bounds for the same anchors.
  const auto copy = std::make_shared<const mesh::ClothMesh>(*m);
  std::swap(targets[0], targets[1]);
  ASSERT_TRUE(t.prepare(copy, targets, true));
  EXPECT_EQ(t.bounds(), bounds);
  // Disabled, or no hard target: not ready, projection does nothing.
  for (const bool enabled : {false, true}) {
    ASSERT_TRUE(t.prepare(m, enabled ? std::vector<Target>{{{}, 1e-6, 3}} : targets, enabled));
    EXPECT_FALSE(t.ready());
    EXPECT_TRUE(t.anchors().empty());
  }
  EXPECT_GT(t.scratch_bytes(), 24u * 24u * 12u);
}

TEST(Tethers, Refusals) {
  // (A validated mesh keeps every edge below about 1e154, whose square must
  // stay finite, so "attachment path length" cannot be reached from here.)
  Tethers t;
  // 40 000 particles and 10 000 groups (anchors on every other row and
  // column, never joined by an edge) would need 4·10⁸ dense entries: refused
  // by size before any of it is reserved.
  const auto big = grid(200, 200);
  std::vector<Target> targets;
  for (std::uint32_t i = 0; i < 200; i += 2) {
    for (std::uint32_t j = 0; j < 200; j += 2) targets.push_back({{}, 0.0, i * 200 + j});
  }
  zorvane_test::reset_peak_bytes();
  const long long live = zorvane_test::live_bytes();
  auto r = t.prepare(big, targets, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid parameter: attachment bound allocation");
  EXPECT_LT(zorvane_test::peak_bytes() - live, 64ll << 20);
  EXPECT_FALSE(t.ready());
  // An anchor outside the mesh is a broken caller: an internal error, not
  // a write out of range or an abort.
  EXPECT_THROW((void)t.prepare(grid(3, 3), std::vector<Target>{{{}, 0.0, 9}}, true), zorvane_base::InternalError);
}

}  // namespace tarvex_cloth_core::cloth_constraints_test
