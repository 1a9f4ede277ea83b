// Confirms the obstacle tree finds exactly what a test of every box finds:
// the boxes overlapping a query box, the nearest box (lowest index among
// equals, rejected boxes skipped) and every box closer than a radius, on
// random boxes with duplicates, missing entries and a box that spans the
// whole space.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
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

TEST(BoxTree, BoxDistanceKeepsItsBits) {
  // The distance axis by axis gives the bits of the gap vector's form
  // (min - o.max, o.min - max, 0, each per axis the larger): on random
  // boxes and on boxes that touch at signed zeros, span the whole space or
  // hold a NaN.
  const auto vector_form = [](const Aabb& a, const Aabb& b) {
    const Vector3d gap = (a.min - b.max).cwiseMax(b.min - a.max).cwiseMax(0.0);
    return std::sqrt(gap.x() * gap.x() + gap.y() * gap.y() + gap.z() * gap.z());
  };
  constexpr double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Aabb> boxes = {
      {Vector3d(-0.0, 0.0, -0.0), Vector3d(0.0, 0.0, 0.0)}, {Vector3d(0.0, -0.0, 0.0), Vector3d(-0.0, 1, 2)},
      {Vector3d::Constant(-inf), Vector3d::Constant(inf)}, {Vector3d(nan, 0, 0), Vector3d(1, 1, 1)},
      {Vector3d(0, 0, 0), Vector3d(1, nan, 1)}};
  zorvane_base::XorShift64Star rng(3);
  const auto u = [&] { return 4 * rng.next_f64() - 2; };
  for (int i = 0; i < 60; ++i) {
    const Vector3d c(u(), u(), u());
    boxes.push_back(box_at(c, Vector3d(0.5 + 0.5 * u(), 0.5 + 0.5 * u(), 0.5 + 0.5 * u()).cwiseAbs()));
  }
  for (const Aabb& a : boxes)
    for (const Aabb& b : boxes)
      EXPECT_EQ(std::bit_cast<std::uint64_t>(a.distance(b)), std::bit_cast<std::uint64_t>(vector_form(a, b)));
}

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

      // The nearest box, every third refused, lowest index among equals,
      // within a radius that some queries exceed; the walk tightens its
      // bound as it finds nearer boxes.
      const auto accept = [](std::uint32_t k) { return k % 3 != 1; };
      const double radius = q % 2 ? 100.0 : 0.5;
      std::optional<std::pair<double, std::uint32_t>> brute, near;
      std::vector<std::pair<std::uint32_t, double>> close, close_found;
      for (std::uint32_t k = 0; k < boxes.size(); ++k) {
        if (!boxes[k]) continue;
        const double d = boxes[k]->distance(query);
        if (d < radius) close.emplace_back(k, d);
        if (accept(k) && d <= radius && (!brute || d < brute->first)) brute.emplace(d, k);
      }
      tree.nearest_first(
          query, [&] { return near ? near->first : radius; },
          [&](std::uint32_t k, double d) {
            EXPECT_LE(d, near ? near->first : radius);
            if (accept(k) && (!near || std::pair(d, k) < *near)) near.emplace(d, k);
          });
      EXPECT_EQ(near, brute);
      tree.within(query, radius, [&](std::uint32_t k, double d) { close_found.emplace_back(k, d); });
      std::sort(close_found.begin(), close_found.end());
      EXPECT_EQ(close_found, close);
    }
  }
  EXPECT_TRUE(BoxTree(std::vector<std::optional<Aabb>>(3)).empty());
}
