// Convex features of rigid shapes: the worked closest points of a ball, a
// capsule and a box, containment on faces and of NaN, polyhedron faces and
// corners, the separating-axis penetration, piercing, the closest pair of a
// triangle, the supported shapes and the per-source feature cache.

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "coupling_fixture.hpp"
#include "tarvex_cloth/contacts.hpp"
#include "tarvex_cloth/convex.hpp"
#include "tarvex_cloth_core/detail/vec.hpp"
#include "tarvex_cloth_core/geometry.hpp"

namespace tarvex_cloth::tarvex_collision {
namespace {

using convex::ConvexFeatures;

ConvexFeatures features_of(const rigid::SharedShape& s) {
  auto f = ConvexFeatures::make(*s);
  EXPECT_TRUE(f);
  return *f;
}

void expect_vec(const Vec3& got, const Vec3& want, double tol = 1e-15) {
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], tol) << "component " << k;
}

TEST(ConvexFeatures, WorkedClosestPoints) {
  // The closest points of the worked examples: a ball, a capsule and the
  // three inside cases of a box.
  struct Case {
    const char* name;
    rigid::SharedShape shape;
    Vec3 p;
    Vec3 core, normal;
    double distance;
  };
  const auto ball = rigid::Shape::ball(0.1);
  const auto capsule = rigid::Shape::capsule({0, 0, -1}, {0, 0, 1}, 0.05);
  const auto box = rigid::Shape::cuboid({1, 2, 3});
  const Case cases[] = {
      {"ball", ball, {0.3, 0, 0}, {0, 0, 0}, {1, 0, 0}, 0.2},
      {"capsule", capsule, {0.2, 0, 0.5}, {0, 0, 0.5}, {1, 0, 0}, 0.15},
      {"box inside near x", box, {0.9, 0, 0}, {1, 0, 0}, {1, 0, 0}, -0.1},
      {"box centre picks x", box, {0, 0, 0}, {1, 0, 0}, {1, 0, 0}, -1.0},
      {"box inside near y", box, {-0.5, 1.9, 0}, {-0.5, 2, 0}, {0, 1, 0}, -0.1},
      {"box outside", box, {3, 0, 0}, {1, 0, 0}, {1, 0, 0}, 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = features_of(c.shape).closest_to_point(c.p);
    ASSERT_TRUE(got);
    expect_vec(got->core_point, c.core);
    expect_vec(got->normal, c.normal);
    EXPECT_NEAR(got->distance, c.distance, 1e-15);
  }
  EXPECT_FALSE(features_of(ball).closest_to_point({0, 0, 0}));
}

TEST(ConvexFeatures, ContainmentOnFacesAndNaN) {
  // A point on a box face counts as inside; NaN never does, for any shape.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto box = features_of(rigid::Shape::cuboid({1, 2, 3}));
  EXPECT_TRUE(box.contains({1, 0, 0}));
  EXPECT_FALSE(box.contains({1.0000000001, 0, 0}));
  auto hull = rigid::Shape::convex_hull(std::vector<Vec3>{
      {-1, -1, -1}, {1, -1, -1}, {-1, 1, -1}, {1, 1, -1}, {-1, -1, 1}, {1, -1, 1}, {-1, 1, 1}, {1, 1, 1}});
  ASSERT_TRUE(hull);
  for (const auto& shape : {rigid::Shape::cuboid({1, 2, 3}), rigid::Shape::ball(1.0), *hull}) {
    EXPECT_FALSE(features_of(shape).contains({nan, 0, 0}));
  }
  EXPECT_TRUE(features_of(*hull).contains({1, 0.5, 0}));
}

TEST(ConvexFeatures, HullFacesEdgesAndCorners) {
  // A cube's hull merges its coplanar triangles into six square faces with
  // twelve edges; a point above a face's middle gets that face's normal, a
  // point beyond a corner the direction to the corner.
  const std::vector<Vec3> corners{{-1, -1, -1}, {1, -1, -1}, {-1, 1, -1}, {1, 1, -1},
                                  {-1, -1, 1},  {1, -1, 1},  {-1, 1, 1},  {1, 1, 1}};
  auto hull = rigid::Shape::convex_hull(corners);
  ASSERT_TRUE(hull);
  const auto f = features_of(*hull);
  EXPECT_EQ(f.points.size(), 8u);
  EXPECT_EQ(f.faces.size(), 6u);
  EXPECT_EQ(f.edges.size(), 12u);
  EXPECT_FALSE(f.half_extents);
  const auto above = f.closest_to_point({0.2, 0.1, 3});
  ASSERT_TRUE(above);
  expect_vec(above->normal, {0, 0, 1}, 1e-12);
  EXPECT_NEAR(above->distance, 2.0, 1e-12);
  const auto corner = f.closest_to_point({2, 2, 2});
  ASSERT_TRUE(corner);
  expect_vec(corner->core_point, {1, 1, 1}, 1e-12);
  const double s = 1.0 / std::sqrt(3.0);
  expect_vec(corner->normal, {s, s, s}, 1e-12);
  // Flat or too few points span no volume.
  EXPECT_FALSE(rigid::Shape::convex_hull(std::vector<Vec3>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}));
  EXPECT_FALSE(rigid::Shape::convex_hull(std::vector<Vec3>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}));
}

TEST(ConvexFeatures, PenetrationPierceAndClosestPair) {
  // The worked penetration, piercing and closest-pair examples.
  const auto box = features_of(rigid::Shape::cuboid({1, 1, 1}));
  const auto pen = box.penetration({-0.1, -0.1, 0.99}, {0.1, -0.1, 0.99}, {0, 0.1, 0.99});
  ASSERT_TRUE(pen);
  expect_vec(pen->direction, {0, 0, 1});
  EXPECT_NEAR(pen->depth, 0.01, 1e-15);
  EXPECT_FALSE(box.penetration({-0.1, -0.1, 1.5}, {0.1, -0.1, 1.5}, {0, 0.1, 1.5}));

  const auto through = convex::pierce({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.2, 0.2, -1}, {0.2, 0.2, 1});
  ASSERT_TRUE(through);
  expect_vec(through->point, {0.2, 0.2, 0});
  EXPECT_NEAR(through->weights[0], 0.6, 1e-15);
  EXPECT_NEAR(through->weights[1], 0.2, 1e-15);
  EXPECT_NEAR(through->weights[2], 0.2, 1e-15);
  EXPECT_FALSE(convex::pierce({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.2, 0.2, 0.5}, {0.2, 0.2, 1}));

  const auto ball = features_of(rigid::Shape::ball(0.1));
  const auto w = ball.closest_pair({-5, -5, 0.5}, {5, -5, 0.5}, {0, 5, 0.5});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->kind, 1u);
  EXPECT_EQ(w->index, 0u);
  EXPECT_NEAR(w->distance, 0.4, 1e-15);
  expect_vec(w->normal, {0, 0, 1});
}

TEST(ConvexFeatures, SupportedShapesAndCache) {
  // The two refusal reasons, and features built once per shape object:
  // colliders sharing one shape share one entry, an equal new shape gets
  // its own.
  const auto half = rigid::Shape::half_space({0, 1, 0});
  EXPECT_FALSE(supported_shape(*half));
  EXPECT_FALSE(supported_shape(*rigid::Shape::compound({{{}, rigid::Shape::ball(1)}, {{}, rigid::Shape::cuboid({1, 1, 1})}})));
  EXPECT_EQ(supported_shape(*rigid::Shape::compound({{{}, rigid::Shape::ball(1)}, {{}, half}})),
            "compound part outside sphere/box/capsule/convex-hull support");
  EXPECT_EQ(supported_shape(*rigid::Shape::cylinder(1, 1)),
            "shape outside sphere/box/capsule/convex-hull/compound/fixed-halfspace support");

  testing::Cell cell;
  const auto shared = rigid::Shape::ball(0.5);
  const auto a = cell.fixed(shared, {});
  const auto b = cell.fixed(shared, {});
  const auto c = cell.fixed(rigid::Shape::ball(0.5), {});
  const auto cyl = cell.fixed(rigid::Shape::cylinder(1, 1), {});
  scene::SceneSnapshot snap;
  const scene::RigidSubstep sub{0.01, {}, &snap, cell.rigid.view()};
  const scene::RigidCollisionSettings settings;
  const Exclusions none;
  TarvexContacts source({&sub, &settings, &none, {}, 100, nullptr, std::nullopt});
  const auto fa = source.features(a, cell.rigid.colliders.get(a)->shape);
  const auto fb = source.features(b, cell.rigid.colliders.get(b)->shape);
  const auto fc = source.features(c, cell.rigid.colliders.get(c)->shape);
  ASSERT_TRUE(fa && fb && fc);
  EXPECT_EQ(*fa, *fb);
  EXPECT_NE(*fa, *fc);
  // A shape nobody holds any more leaves the cache when the source starts
  // over, and whatever shape is made next gets its own features.
  {
    rigid::SharedShape gone = rigid::Shape::ball(0.75);
    ASSERT_EQ((*source.features(a, gone))->radius, 0.75);
    gone.reset();
    source.reset({&sub, &settings, &none, {}, 100, nullptr, std::nullopt});
    const rigid::SharedShape next = rigid::Shape::ball(0.25);
    EXPECT_EQ((*source.features(a, next))->radius, 0.25);
  }
  const auto bad = source.features(cyl, cell.rigid.colliders.get(cyl)->shape);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported collision ColliderHandle { index: 3, generation: 0 }: shape outside "
                                   "sphere/box/capsule/convex-hull support");
}

TEST(ConvexFeatures, SeededHullsAgainstTheirTriangles) {
  // Random qhull hulls: outside, the distance is the nearest of the faces'
  // fan triangles (closest_triangle); inside, the largest plane distance.
  std::mt19937_64 rng(23);
  std::uniform_real_distribution<double> u(-1.0, 1.0), q(-2.0, 2.0);
  int outside = 0, inside = 0;
  for (int h = 0; h < 20; ++h) {
    std::vector<Vec3> cloud;
    for (int i = 0; i < 30; ++i) cloud.push_back({u(rng), 0.6 * u(rng), 0.8 * u(rng)});
    const auto shape = rigid::Shape::convex_hull(cloud);
    ASSERT_TRUE(shape);
    const auto f = features_of(*shape);
    for (int k = 0; k < 300; ++k) {
      const Vec3 p{q(rng), q(rng), q(rng)};
      double brute = std::numeric_limits<double>::infinity();
      double deepest = -std::numeric_limits<double>::infinity();
      for (const auto& face : f.faces) {
        const Vec3& a = f.points[f.face_vertices[face.first]];
        deepest = std::max(deepest, tarvex_cloth_core::detail::dot(face.normal, tarvex_cloth_core::detail::sub(p, a)));
        for (std::uint64_t i = 1; i + 1 < face.count; ++i) {
          const auto c = tarvex_cloth_core::collision::geometry::closest_triangle(
              p, a, f.points[f.face_vertices[face.first + i]], f.points[f.face_vertices[face.first + i + 1]]);
          ASSERT_TRUE(c);
          brute = std::min(brute, tarvex_cloth_core::detail::norm(tarvex_cloth_core::detail::sub(p, c->point)));
        }
      }
      const auto got = f.closest_to_point(p);
      ASSERT_TRUE(got);
      if (deepest > 1e-9) {
        ++outside;
        EXPECT_NEAR(got->distance, brute, 1e-12);
      } else if (deepest < -1e-9) {
        ++inside;
        EXPECT_NEAR(got->distance, deepest, 1e-12);
      }
    }
  }
  EXPECT_GT(outside, 4000);
  EXPECT_GT(inside, 50);
}

}  // namespace
}  // namespace tarvex_cloth::tarvex_collision
