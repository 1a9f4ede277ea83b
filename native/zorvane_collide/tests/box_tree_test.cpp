// Confirms the obstacle tree finds exactly what a test of every box finds:
// the boxes overlapping a query box and the nearest box (lowest index
// among equals, rejected boxes skipped), on random boxes with duplicates,
// missing entries and a box that spans the whole space.
#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "zorvane_base/rng.hpp"
#include "zorvane_collide/detail/box_tree.hpp"

using zorvane_collide::Aabb;
using zorvane_collide::detail::BoxTree;
using Eigen::Vector3d;

namespace {

Aabb box_at(const Vector3d& c, const Vector3d& h) { return {c - h, c + h}; }

}  // namespace

TEST(BoxTree, FindsWhatEveryBoxFinds) {
  zorvane_base::XorShift64Star rng(11);
  const auto u = [&] { return rng.next_f64(); };
  const auto point = [&](double span) { return Vector3d(span * (2 * u() - 1), span * (2 * u() - 1), span * (2 * u() - 1)); };
  for (const bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "with a whole-space box" : "finite boxes");
    std::vector<std::optional<Aabb>> boxes;
    for (int i = 0; i < 400; ++i) {
      if (i % 17 == 5) {
        boxes.emplace_back();  // no parts, no leaf
      } else if (i % 23 == 7) {
        boxes.push_back(boxes[i - 1]);  // the same box twice: ties go to the lower index
      } else {
        boxes.push_back(box_at(point(5), Vector3d(0.02 + 0.3 * u(), 0.02 + 0.3 * u(), 0.02 + 0.3 * u())));
      }
    }
    if (whole) {
      constexpr double inf = std::numeric_limits<double>::infinity();
      boxes[200] = Aabb{Vector3d::Constant(-inf), Vector3d::Constant(inf)};
    }
    const BoxTree tree(boxes);
    std::vector<std::uint32_t> found;
    found.reserve(boxes.size());
    for (int q = 0; q < 200; ++q) {
      SCOPED_TRACE(q);
      const Aabb query = box_at(point(6), Vector3d(0.01 + u(), 0.01 + u(), 0.01 + u()));
      found.clear();
      tree.overlapping(query, found);
      std::sort(found.begin(), found.end());
      std::vector<std::uint32_t> expected;
      for (std::uint32_t k = 0; k < boxes.size(); ++k)
        if (boxes[k] && boxes[k]->overlaps(query)) expected.push_back(k);
      EXPECT_EQ(found, expected);

      // Every third box refused, and a radius that some queries exceed.
      const auto accept = [](std::uint32_t k) { return k % 3 != 1; };
      const double radius = q % 2 ? 100.0 : 0.5;
      std::optional<BoxTree::Nearest> brute;
      for (std::uint32_t k = 0; k < boxes.size(); ++k) {
        if (!boxes[k] || !accept(k)) continue;
        const double d = boxes[k]->distance(query);
        if (d <= radius && (!brute || d < brute->distance)) brute = BoxTree::Nearest{d, k};
      }
      const auto near = tree.nearest(query, radius, accept);
      ASSERT_EQ(near.has_value(), brute.has_value());
      if (near) {
        EXPECT_EQ(near->index, brute->index);
        EXPECT_EQ(near->distance, brute->distance);
      }
    }
  }
  EXPECT_TRUE(BoxTree(std::vector<std::optional<Aabb>>(3)).empty());
}
