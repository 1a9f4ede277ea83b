// The segment and triangle–triangle kernels against FCL 0.7 on seeded
// random inputs: the closest distance of two segments (away from the
// parallel band, where the closest pair is not unique) and the intersection
// verdict of two triangles.

#include <cmath>
#include <random>

#include <fcl/narrowphase/detail/primitive_shape_algorithm/capsule_capsule.h>
#include <fcl/narrowphase/detail/traversal/collision/intersect.h>
#include <gtest/gtest.h>

#include "tarvex_cloth_core/detail/vec.hpp"
#include "tarvex_cloth_core/geometry.hpp"

namespace tarvex_cloth_core::collision::geometry {
namespace cloth_fcl_compare_test {

fcl::Vector3<double> v(const Vec3& p) { return {p[0], p[1], p[2]}; }

TEST(FclCompare, ClosestSegments) {
  std::mt19937_64 rng(31);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  int compared = 0;
  for (int k = 0; k < 20000; ++k) {
    const Vec3 p0{u(rng), u(rng), u(rng)}, p1{u(rng), u(rng), u(rng)}, q0{u(rng), u(rng), u(rng)},
        q1{u(rng), u(rng), u(rng)};
    const Vec3 d1 = detail::sub(p1, p0), d2 = detail::sub(q1, q0);
    if (detail::norm2(detail::cross(d1, d2)) < 1e-6 * detail::norm2(d1) * detail::norm2(d2)) continue;
    const auto ours = closest_segments(p0, p1, q0, q1);
    ASSERT_TRUE(ours);
    double s = 0, t = 0;
    fcl::Vector3<double> c1, c2;
    const double d2fcl = fcl::detail::closestPtSegmentSegment<double>(v(p0), v(p1), v(q0), v(q1), &s, &t, &c1, &c2);
    const double dist = detail::norm(detail::sub(ours->first, ours->second));
    EXPECT_NEAR(dist, std::sqrt(d2fcl), 1e-12) << k;
    EXPECT_NEAR(ours->s, s, 1e-9) << k;
    EXPECT_NEAR(ours->t, t, 1e-9) << k;
    ++compared;
  }
  EXPECT_GT(compared, 19000);
}

TEST(FclCompare, TrianglesIntersect) {
  std::mt19937_64 rng(37);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  int touching = 0;
  for (int k = 0; k < 20000; ++k) {
    std::array<Vec3, 3> p, q;
    for (auto& x : p) x = {u(rng), u(rng), u(rng)};
    for (auto& x : q) x = {u(rng) + 0.5, u(rng), u(rng)};
    const auto ours = triangles_intersect(p, q);
    ASSERT_TRUE(ours);
    const bool theirs = fcl::detail::Intersect<double>::intersect_Triangle(v(p[0]), v(p[1]), v(p[2]), v(q[0]), v(q[1]), v(q[2]));
    EXPECT_EQ(*ours, theirs) << k;
    touching += *ours;
  }
  EXPECT_GT(touching, 1000);
  EXPECT_LT(touching, 19000);
}

}  // namespace cloth_fcl_compare_test
}  // namespace tarvex_cloth_core::collision::geometry
