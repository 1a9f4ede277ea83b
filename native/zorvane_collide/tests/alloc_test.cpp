// Confirms that the narrow phase a rollout runs every tick allocates
// nothing once warm: the exact test and the contact query on primitives,
// hull compounds and a triangle mesh.
#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "zorvane_collide/check.hpp"
#include "zorvane_collide/distance.hpp"

namespace {
std::atomic<long> g_allocations{0};
}

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace zorvane_collide;
using Eigen::Vector3d;

TEST(Allocations, NarrowPhaseTicksAllocateNothing) {
  std::vector<Vector3d> cloud;
  for (int i = 0; i < 60; ++i) cloud.emplace_back(std::cos(i * 0.7) * 0.2, std::sin(i * 1.3) * 0.1, std::cos(i * 2.1) * 0.15);
  std::vector<CompoundChild> children;
  for (int k = 0; k < 4; ++k) children.push_back({Pose::from_xyz_quat({0.3 * k, 0, 0}, {0, 0, 0, 1}), *Shape::convex_hull(cloud)});
  const std::vector<Part> link = {{Pose::identity(), Shape::compound(children)}, {Pose::identity(), Shape::ball(0.1)}};
  auto mesh = Shape::trimesh({{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}}, {{0, 1, 2}, {0, 2, 3}});
  const std::vector<Part> obstacle = {{Pose::identity(), Shape::cuboid(Vector3d(0.1, 0.2, 0.3))},
                                      {Pose::from_xyz_quat({0, 0, -0.2}, {0, 0, 0, 1}), *mesh}};
  const auto tick = [&](int i) {
    const Pose X_WL = Pose::from_xyz_rpy({0.05 * (i % 7), 0.01 * i, 0.02}, {0.1 * i, 0.2, 0.05 * i});
    const Pose X_WO = Pose::from_xyz_quat({0.3, 0.0, 0.0}, {0, 0, 0, 1});
    bool hit = parts_intersect_within(X_WL, link, X_WO, obstacle, 0.0);
    hit ^= parts_intersect_within(X_WL, link, X_WO, obstacle, 0.001);
    const auto d = parts_signed_distance(X_WL, link, X_WO, obstacle);
    return hit ^ (d && *d < 0);
  };
  for (int i = 0; i < 10; ++i) tick(i);  // warm-up
  const long before = g_allocations.load();
  int hits = 0;
  for (int i = 0; i < 100; ++i) hits += tick(i);
  EXPECT_EQ(g_allocations.load() - before, 0);
  RecordProperty("hits", hits);
}
