// The 18-direction volumes and their tree: padding, overlap and NaN rules;
// the shape of small trees, the split axis and the deterministic ties; the
// frontier, the query with its first index and budget, refit refusals; and
// the pair walks against every pair tested directly on random meshes.

#include <cmath>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "tarvex_cloth_core/broad_phase.hpp"

namespace tarvex_cloth_core::collision::broad_phase {
namespace cloth_broad_phase_test {

// The volume of an axis-aligned box, from its eight corners.
Bounds box(const Vec3& lo, const Vec3& hi) {
  std::vector<Vec3> corners;
  for (int k = 0; k < 8; ++k) corners.push_back({k & 1 ? hi[0] : lo[0], k & 2 ? hi[1] : lo[1], k & 4 ? hi[2] : lo[2]});
  return Bounds::points(corners);
}

TEST(BoundsVolume, PointsOverlapAndNaN) {
  const Bounds p = Bounds::point({1, 2, 3});
  EXPECT_EQ(p.lo(0), 1.0);
  EXPECT_EQ(p.hi(2), 3.0);
  EXPECT_LT(p.lo(3), 3.0);  // x + y padded by (1 + 2) · 2⁻⁵⁰
  EXPECT_GT(p.hi(3), 3.0);
  EXPECT_EQ(p.hi(3) - 3.0, 3.0 * 0x1p-50);
  EXPECT_LT(p.lo(8), 2.0);  // z − x
  EXPECT_GT(p.hi(8), 2.0);
  const Bounds a = box({0, 0, 0}, {1, 1, 1});
  const Bounds touching = box({1, 0, 0}, {2, 1, 1});
  EXPECT_TRUE(a.overlaps(touching));
  EXPECT_FALSE(a.overlaps(box({1.5, 0, 0}, {2, 1, 1})));
  // Inside the boxes' axis overlap but apart along x + y: the diagonal prunes it.
  const Bounds corner = Bounds::points(std::vector<Vec3>{{1.9, 1.9, 0}, {1.0, 1.95, 0}, {1.95, 1.0, 0}});
  const Bounds other = Bounds::points(std::vector<Vec3>{{0, 0, 0}, {1.2, 0, 0}, {0, 1.2, 0}});
  EXPECT_FALSE(corner.overlaps(other));
  Bounds nan = a;
  nan.values[5] = std::nan("");
  EXPECT_FALSE(nan.overlaps(a));
  EXPECT_FALSE(a.overlaps(nan));
  EXPECT_FALSE(Bounds::empty().overlaps(a));
  const Bounds w = a.widened(0.5);
  EXPECT_EQ(w.lo(0), -0.5);
  EXPECT_EQ(w.hi(3), a.hi(3) + 0.5 * 1.4142135623730951 * 1.0000000000000009);
}

std::vector<Bounds> boxes(const std::vector<Vec3>& centres, double r = 0.1) {
  std::vector<Bounds> out;
  for (const Vec3& c : centres) out.push_back(box({c[0] - r, c[1] - r, c[2] - r}, {c[0] + r, c[1] + r, c[2] + r}));
  return out;
}

TEST(HierarchyBuild, ShapesAxesAndTies) {
  for (std::size_t n = 1; n <= 4; ++n) {
    const auto h = Hierarchy::make(boxes(std::vector<Vec3>(n, Vec3{0, 0, 0})));
    ASSERT_EQ(h.nodes().size(), 1u);
    EXPECT_FALSE(h.nodes()[0].children);
  }
  EXPECT_TRUE(Hierarchy::make({}).nodes().empty());
  // Five equal centres: ties by index, a leaf of 2 then a leaf of 3.
  auto h = Hierarchy::make(boxes(std::vector<Vec3>(5, Vec3{1, 1, 1})));
  ASSERT_EQ(h.nodes().size(), 3u);
  EXPECT_EQ(h.nodes()[1].end - h.nodes()[1].start, 2u);
  EXPECT_EQ(h.nodes()[2].end - h.nodes()[2].start, 3u);
  EXPECT_EQ(h.indices(), (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
  // A cube splits along x: the two smallest x go left.
  h = Hierarchy::make(boxes({{4, 0, 0}, {0, 4, 4}, {3, 2, 1}, {1, 1, 3}, {2, 3, 2}}));
  EXPECT_EQ(std::vector<std::uint32_t>(h.indices().begin(), h.indices().begin() + 2), (std::vector<std::uint32_t>{1, 3}));
  // Equal y and z extents larger than x split along y.
  h = Hierarchy::make(boxes({{0, 4, 0}, {0.5, 0, 4}, {1, 3, 1}, {0, 1, 3}, {0, 2, 2}}));
  EXPECT_EQ(std::vector<std::uint32_t>(h.indices().begin(), h.indices().begin() + 2), (std::vector<std::uint32_t>{1, 3}));
}

std::vector<Vec3> random_points(std::mt19937_64& rng, std::size_t n, double size) {
  std::uniform_real_distribution<double> u(0.0, size);
  std::vector<Vec3> out(n);
  for (Vec3& p : out) p = {u(rng), u(rng), u(rng)};
  return out;
}

TEST(HierarchyWalks, FrontierQueryAndRefit) {
  std::mt19937_64 rng(3);
  const auto prims = boxes(random_points(rng, 100, 1.0), 0.05);
  const auto h = Hierarchy::make(prims);
  EXPECT_EQ(h.frontier(0), (std::vector<std::uint32_t>{0}));
  std::vector<std::uint32_t> leaves;
  for (std::uint32_t k = 0; k < h.nodes().size(); ++k) {
    if (!h.nodes()[k].children) leaves.push_back(k);
  }
  EXPECT_EQ(h.frontier(64), leaves);  // pre-order lists leaves left to right
  EXPECT_LE(h.frontier(4).size(), 16u);
  std::vector<Bounds> nodes;
  ASSERT_TRUE(h.refit(prims, nodes));
  std::vector<std::uint32_t> stack, out;
  std::uint64_t counter = 0;
  const Bounds q = box({0.2, 0.2, 0.2}, {0.7, 0.7, 0.7});
  ASSERT_TRUE(h.query(q, 30, prims, nodes, stack, out, counter, 1000));
  std::set<std::uint32_t> expect;
  for (std::uint32_t i = 30; i < prims.size(); ++i) {
    if (prims[i].overlaps(q)) expect.insert(i);
  }
  EXPECT_EQ(std::set<std::uint32_t>(out.begin(), out.end()), expect);
  EXPECT_EQ(out.size(), expect.size());
  EXPECT_EQ(counter, expect.size());
  ASSERT_GT(expect.size(), 2u);
  counter = 0;
  const auto over = h.query(q, 0, prims, nodes, stack, out, counter, 2);
  EXPECT_EQ(over.error().message(), "surface collision CandidatePairs budget exceeded (2)");
  EXPECT_EQ(out.size(), 2u);
  // Refit refusals leave the node list alone.
  auto bad = prims;
  bad[7] = Bounds::empty();
  const auto before = nodes;
  EXPECT_EQ(h.refit(bad, nodes).error().message(), "invalid surface contact: invalid hierarchy bounds");
  bad = prims;
  bad[7].values[0] = INFINITY;
  EXPECT_FALSE(h.refit(bad, nodes));
  bad = prims;
  std::swap(bad[7].values[0], bad[7].values[3]);  // inverted x
  EXPECT_FALSE(h.refit(bad, nodes));
  EXPECT_FALSE(h.refit(std::span(prims).first(99), nodes));
  EXPECT_EQ(nodes, before);
}

using PairSet = std::set<std::pair<std::uint32_t, std::uint32_t>>;

// Both walks find exactly the overlapping pairs that testing every pair
// finds, each once, on random soups of boxes, from the root and from the
// depth-4 frontier.
TEST(HierarchyWalks, PairsEqualAllPairs) {
  std::mt19937_64 rng(17);
  for (int round = 0; round < 5; ++round) {
    const auto a = boxes(random_points(rng, 150 + 40 * round, 1.0), 0.04);
    const auto b = boxes(random_points(rng, 90, 1.0), 0.05);
    const auto ha = Hierarchy::make(a), hb = Hierarchy::make(b);
    std::vector<Bounds> na, nb;
    ASSERT_TRUE(ha.refit(a, na));
    ASSERT_TRUE(hb.refit(b, nb));
    PairStack stack;
    PairSet cross, self;
    std::size_t visits = 0;
    ASSERT_TRUE(Hierarchy::visit_pairs(ha, 0, na, a, hb, 0, nb, b, stack, [&](std::uint32_t i, std::uint32_t j) {
      cross.insert({i, j});
      ++visits;
      return std::expected<void, ClothError>{};
    }));
    PairSet expect_cross, expect_self;
    for (std::uint32_t i = 0; i < a.size(); ++i) {
      for (std::uint32_t j = 0; j < b.size(); ++j) {
        if (a[i].overlaps(b[j])) expect_cross.insert({i, j});
      }
      for (std::uint32_t j = i + 1; j < a.size(); ++j) {
        if (a[i].overlaps(a[j])) expect_self.insert({i, j});
      }
    }
    EXPECT_EQ(cross, expect_cross);
    EXPECT_EQ(visits, expect_cross.size());
    // Self pairs from the frontier: every subtree with itself and each later one.
    const auto front = ha.frontier(4);
    std::size_t self_visits = 0;
    for (std::size_t x = 0; x < front.size(); ++x) {
      for (std::size_t y = x; y < front.size(); ++y) {
        ASSERT_TRUE(ha.visit_self_pairs(front[x], front[y], na, a, stack, [&](std::uint32_t i, std::uint32_t j) {
          EXPECT_LT(i, j);
          self.insert({i, j});
          ++self_visits;
          return std::expected<void, ClothError>{};
        }));
      }
    }
    EXPECT_EQ(self, expect_self);
    EXPECT_EQ(self_visits, expect_self.size());
  }
  // A single leaf of three: each pair at most once, never a primitive with itself.
  const auto three = boxes({{0, 0, 0}, {0.05, 0, 0}, {0.1, 0, 0}});
  const auto h = Hierarchy::make(three);
  std::vector<Bounds> n;
  ASSERT_TRUE(h.refit(three, n));
  PairStack stack;
  PairSet seen;
  ASSERT_TRUE(h.visit_self_pairs(0, 0, n, three, stack, [&](std::uint32_t i, std::uint32_t j) {
    EXPECT_TRUE(seen.insert({i, j}).second);
    return std::expected<void, ClothError>{};
  }));
  EXPECT_EQ(seen, (PairSet{{0, 1}, {0, 2}, {1, 2}}));
  // A visitor error ends the walk.
  int calls = 0;
  const auto r = h.visit_self_pairs(0, 0, n, three, stack, [&](std::uint32_t, std::uint32_t) {
    ++calls;
    return std::expected<void, ClothError>(std::unexpected(ClothError(error::cloth_error::DegenerateConstraint{})));
  });
  EXPECT_FALSE(r);
  EXPECT_EQ(calls, 1);
}

}  // namespace cloth_broad_phase_test
}  // namespace tarvex_cloth_core::collision::broad_phase
