// Geometry kernels worked by hand: segment pairs (crossing, parallel,
// degenerate), the regions of the closest triangle point, the tolerant
// triangle test, the witness reduction, and none for every non-finite or
// degenerate input.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tarvex_cloth_core/geometry.hpp"

namespace tarvex_cloth_core::collision::geometry {
namespace cloth_geometry_test {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
namespace sf = contact::surface_feature;

TEST(ClosestSegments, HandCases) {
  // Crossing: the crossing point twice, parameters inside.
  auto c = closest_segments({-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 3, 0});
  ASSERT_TRUE(c);
  // The segments cross at the origin: along the first (length 2) it is 1 from the start, so s =
  // 0.5; along the second (length 4) it is 1 from the start, so t = 0.25.
  EXPECT_EQ(c->s, 0.5);
  EXPECT_EQ(c->t, 0.25);
  EXPECT_EQ(c->first, (Vec3{0, 0, 0}));
  EXPECT_EQ(c->second, (Vec3{0, 0, 0}));
  // Parallel: s = 0 and t from projecting p0, clamped.
  c = closest_segments({0, 1, 0}, {1, 1, 0}, {0.5, 0, 0}, {3, 0, 0});
  ASSERT_TRUE(c);  // t < 0 clamps, and s is found again from the start of q
  // Projecting p0's x = 0 onto q gives (0 − 0.5) / 2.5 = −0.2, which clamps to t = 0. Projecting
  // q's start x = 0.5 back onto p gives s = 0.5.
  EXPECT_EQ(c->s, 0.5);
  EXPECT_EQ(c->t, 0.0);
  // The segments are parallel, so s stays 0 and t comes from projecting p0 = (1,1,0) onto q: 1 / 4
  // = 0.25.
  c = closest_segments({1, 1, 0}, {2, 1, 0}, {0, 0, 0}, {4, 0, 0});
  EXPECT_EQ(c->s, 0.0);
  EXPECT_EQ(c->t, 0.25);
  // A point against a segment; two points.
  c = closest_segments({1, 1, 0}, {1, 1, 0}, {0, 0, 0}, {4, 0, 0});
  EXPECT_EQ(c->s, 0.0);
  EXPECT_EQ(c->t, 0.25);
  // Both segments are single points, so both parameters are 0 and the second witness is q itself.
  c = closest_segments({1, 1, 0}, {1, 1, 0}, {5, 0, 0}, {5, 0, 0});
  EXPECT_EQ(c->s, 0.0);
  EXPECT_EQ(c->t, 0.0);
  EXPECT_EQ(c->second, (Vec3{5, 0, 0}));
  // The end of the second segment clamps and s is found again.
  c = closest_segments({0, 0, 0}, {0, 0, 2}, {3, 0, 1}, {1, 0, 1});
  EXPECT_EQ(c->t, 1.0);
  EXPECT_EQ(c->s, 0.5);
  // A NaN or an infinite coordinate in the first or the last endpoint yields no result.
  for (const Vec3& bad : {Vec3{kNaN, 0, 0}, Vec3{0, INFINITY, 0}}) {
    EXPECT_FALSE(closest_segments(bad, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}));
    EXPECT_FALSE(closest_segments({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, bad));
  }
  // Squares overflow.
  EXPECT_FALSE(closest_segments({0, 0, 0}, {1e200, 0, 0}, {0, 1, 0}, {1, 1, 0}));
}

TEST(ClosestTriangle, Regions) {
  const Vec3 a{0, 0, 0}, b{2, 0, 0}, c{0, 2, 0};
  struct Case {
    const char* name;
    Vec3 x;
    std::array<double, 3> w;
  };
  // Weights go with a, b, c in that order, and the z offset of each query point drops out. For
  // example, (0.5,0.5) gives b = 0.25, c = 0.25, a = 0.5; (2,2) projects to the middle of bc;
  // (−1,0.5) lands a quarter of the way from a to c.
  const Case cases[] = {
      {"at a", {-1, -1, 1}, {1, 0, 0}},
      {"exactly at b", {2, 0, 0}, {0, 1, 0}},
      {"beyond c", {0, 3, -1}, {0, 0, 1}},
      {"above the middle of ab", {1, -1, 5}, {0.5, 0.5, 0}},
      {"beside ac", {-1, 0.5, 0}, {0.75, 0, 0.25}},
      {"beyond bc", {2, 2, 0}, {0, 0.5, 0.5}},
      {"above the inside", {0.5, 0.5, 3}, {0.5, 0.25, 0.25}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto r = closest_triangle(k.x, a, b, c);
    ASSERT_TRUE(r);
    // Every expected weight here is exactly representable, so exact equality is used.
    EXPECT_EQ(r->weights, k.w);
  }
  EXPECT_FALSE(closest_triangle({0, 0, 0}, {0, 0, 0}, {1, 1, 1}, {2, 2, 2}));  // collinear
  EXPECT_FALSE(closest_triangle({0, 0, 0}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}));  // a point
  EXPECT_FALSE(closest_triangle({0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {0.5, 1e-17, 0}));  // a sliver
  EXPECT_FALSE(closest_triangle({kNaN, 0, 0}, a, b, c));
  EXPECT_FALSE(closest_triangle({0, 0, 0}, a, b, {0, INFINITY, 0}));
  // Edges of length 1e308 overflow when squared, so no result is returned.
  EXPECT_FALSE(closest_triangle({0, 0, 0}, a, {1e308, 0, 0}, {0, 1e308, 0}));
}

TEST(TrianglesIntersect, HandCases) {
  using T = std::array<Vec3, 3>;
  const T base{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}};
  struct Case {
    const char* name;
    T other;
    // An empty value means the input is rejected: a degenerate triangle or a non-finite corner.
    // True counts touching as intersecting, as in the shared-corner case.
    std::optional<bool> expect;
  };
  const Case cases[] = {
      {"shared corner only", {{{0, 0, 0}, {-1, 0, 0.5}, {0, -1, 0.5}}}, true},
      {"parallel a millimetre apart", {{{0, 0, 0.001}, {1, 0, 0.001}, {0, 1, 0.001}}}, false},
      {"edge pierces the interior", {{{0.2, 0.2, -1}, {0.2, 0.2, 1}, {5, 5, 0.5}}}, true},
      {"crossing edges", {{{0.5, -0.5, 0}, {0.5, 0.5, 0}, {0.5, 0, 1}}}, true},
      {"far away", {{{5, 5, 5}, {6, 5, 5}, {5, 6, 5}}}, false},
      {"degenerate other", {{{0, 0, 1}, {1, 0, 1}, {2, 0, 1}}}, std::nullopt},
      {"NaN corner", {{{0, 0, kNaN}, {1, 0, 1}, {0, 1, 1}}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(triangles_intersect(base, c.other), c.expect);
    // The answer must not depend on which triangle comes first.
    EXPECT_EQ(triangles_intersect(c.other, base), c.expect);
  }
}

TEST(SurfaceWitnessTriangle, Reduction) {
  // The vertices are out of order, so the tests show that reduced features list their vertices
  // ascending and reorder the weights to match.
  const std::array<std::uint32_t, 3> v{9, 4, 7};
  auto w = SurfaceWitness::triangle(v, 3, {0.5, 0.5, 0});
  EXPECT_EQ(w.feature, contact::SurfaceFeature(sf::Edge{{4, 9}}));
  EXPECT_EQ(w.weights, (std::array<double, 3>{0.5, 0.5, 0}));
  EXPECT_EQ(w.vertices, (std::array<std::uint32_t, 3>{4, 9, 0}));
  w = SurfaceWitness::triangle(v, 3, {0.25, 0, 0.75});  // 9 and 7: 7 first
  EXPECT_EQ(w.feature, contact::SurfaceFeature(sf::Edge{{7, 9}}));
  EXPECT_EQ(w.weights, (std::array<double, 3>{0.75, 0.25, 0}));
  // The first weight is tiny, so only vertex 4 remains, with its weight raised to 1.
  w = SurfaceWitness::triangle(v, 3, {1e-7, 0.9999999, 0});
  EXPECT_EQ(w.feature, contact::SurfaceFeature(sf::Vertex{4}));
  EXPECT_EQ(w.vertices, (std::array<std::uint32_t, 3>{4, 0, 0}));
  EXPECT_EQ(w.weights, (std::array<double, 3>{1, 0, 0}));
  w = SurfaceWitness::triangle(v, 3, {1.0000005e-6, 1.5, 0});  // both active, s ≥ 0.999999
  EXPECT_EQ(w.feature, contact::SurfaceFeature(sf::Vertex{4}));
  w = SurfaceWitness::triangle(v, 3, {0.3, 0.3, 0.4});
  EXPECT_EQ(w.feature, contact::SurfaceFeature(sf::Face{3}));
  EXPECT_EQ(w.vertices, v);
  EXPECT_EQ(w.weights, (std::array<double, 3>{0.3, 0.3, 0.4}));
  w = SurfaceWitness::triangle(v, 3, {1, 0, 0});
  EXPECT_EQ(w.feature, contact::SurfaceFeature(sf::Vertex{9}));
  // With every weight zero, no smaller feature is picked and the witness stays the face.
  w = SurfaceWitness::triangle(v, 3, {0, 0, 0});
  EXPECT_EQ(w.feature, contact::SurfaceFeature(sf::Face{3}));
}

}  // namespace cloth_geometry_test
}  // namespace tarvex_cloth_core::collision::geometry
