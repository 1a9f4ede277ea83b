// Confirms the collision shapes and colliders: geometry conversion and its
// boxes, sensor sectors and camera frusta, ray casts with normals, volumes
// and mass properties, and robot colliders built from real models.
#include <cmath>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

#include "zorvane_collide/collider.hpp"
#include "zorvane_collide/convert.hpp"

using namespace zorvane_collide;
using Eigen::Vector3d;

namespace {

void expect_box(const std::optional<Aabb>& box, const Vector3d& lo, const Vector3d& hi, double tol = 1e-12) {
  ASSERT_TRUE(box.has_value());
  EXPECT_TRUE(box->min.isApprox(lo, 0) || (box->min - lo).cwiseAbs().maxCoeff() <= tol) << box->min.transpose();
  EXPECT_TRUE((box->max - hi).cwiseAbs().maxCoeff() <= tol) << box->max.transpose();
}

}  // namespace

TEST(Convert, PrimitiveBoxes) {
  // A box of size (1, 2, 3) and a z-axis cylinder give these local boxes.
  auto box = ObstacleCollider::from_geometry(zorvane_model::Box{Vector3d(1, 2, 3)});
  ASSERT_TRUE(box);
  expect_box(box->local_aabb, Vector3d(-0.5, -1, -1.5), Vector3d(0.5, 1, 1.5));
  auto cyl = ObstacleCollider::from_geometry(zorvane_model::Cylinder{0.1, 1.0});
  ASSERT_TRUE(cyl);
  expect_box(cyl->local_aabb, Vector3d(-0.1, -0.1, -0.5), Vector3d(0.1, 0.1, 0.5), 1e-15);
  EXPECT_EQ(cyl->parts[0].pose.quat_xyzw(), (std::array<double, 4>{0.7071067811865475, 0, 0, 0.7071067811865476}));
  auto ball = ObstacleCollider::from_geometry(zorvane_model::Sphere{0.25});
  ASSERT_TRUE(ball);
  expect_box(ball->aabb(Pose::from_xyz_quat({1, 2, 3}, {0, 0, 0, 1})), Vector3d(0.75, 1.75, 2.75),
             Vector3d(1.25, 2.25, 3.25));
}

TEST(Convert, ShapeOriginComesFirst) {
  zorvane_model::Shape shape;
  shape.geometry = zorvane_model::Cylinder{0.1, 2.0};
  shape.origin = Pose::from_xyz_rpy({1, 0, 0}, {0, std::numbers::pi / 2, 0});  // z turned onto x
  auto part = convert::shape_to_collision_shape(shape);
  ASSERT_TRUE(part);
  expect_box(part->shape->aabb(part->pose), Vector3d(0, -0.1, -0.1), Vector3d(2, 0.1, 0.1), 1e-12);
}

TEST(Convert, RefusesNegativeSizes) {
  struct Case {
    const char* name;
    zorvane_model::Geometry g;
    const char* message;
  };
  const Case cases[] = {
      {"negative zero radius", zorvane_model::Cylinder{-0.0, 1.0},
       "unsupported collision geometry: cylinder radius -0 and length 1 must be finite and not negative"},
      {"negative length", zorvane_model::Cylinder{0.1, -1.0},
       "unsupported collision geometry: cylinder radius 0.1 and length -1 must be finite and not negative"},
      {"NaN box", zorvane_model::Box{Vector3d(1, NAN, 1)},
       "unsupported collision geometry: box size (1, NaN, 1) is not a size"},
      {"negative sphere", zorvane_model::Sphere{-1}, "unsupported collision geometry: sphere radius -1 is not a length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ObstacleCollider::from_geometry(c.g);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(Sensors, SectorHullCounts) {
  struct Case {
    const char* name;
    double a, b;
    std::size_t hulls, points;
  };
  const double pi = std::numbers::pi;
  const Case cases[] = {
      {"quarter", -pi / 4, pi / 4, 2, 22},
      {"270 degrees", -135 * pi / 180, 135 * pi / 180, 5, 26},
      {"one degree", 0, pi / 180, 1, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ObstacleCollider::sector(c.a, c.b, 2.0, 0.005);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->parts.size(), c.hulls);
    // Each hull spans less than 180°, so every input point (two apexes and
    // two arcs of facet steps + 1 points) is a vertex of its hull.
    for (const auto& part : s->parts) EXPECT_EQ(part.shape->points().size(), c.points);
    ASSERT_TRUE(s->local_aabb);
    EXPECT_NEAR(s->local_aabb->max.z(), 0.005, 1e-15);
  }
  for (auto [a, b, r, h] : {std::array<double, 4>{0, 0, 1, 1}, {0, 1, 0, 1}, {0, 1, 1, 0}, {0, NAN, 1, 1}})
    EXPECT_FALSE(ObstacleCollider::sector(a, b, r, h));
}

TEST(Sensors, Frustum) {
  auto f = ObstacleCollider::frustum(std::numbers::pi / 2, 2.0, 1.0, 3.0);
  ASSERT_TRUE(f);
  expect_box(f->local_aabb, Vector3d(-3, -1.5, -3), Vector3d(3, 1.5, -1), 1e-12);
  EXPECT_FALSE(ObstacleCollider::frustum(std::numbers::pi, 2.0, 1.0, 3.0));
  EXPECT_FALSE(ObstacleCollider::frustum(1.0, 2.0, 3.0, 3.0));
  EXPECT_FALSE(ObstacleCollider::frustum(1.0, 0.0, 1.0, 3.0));
}

TEST(Rays, HitsNormalsAndTies) {
  const Vector3d o(-5, 0, 0), dir(2, 0, 0);  // not normalised: toi in units of |dir|
  struct Case {
    const char* name;
    ShapeHandle shape;
    double toi;
    Vector3d normal;
    double exit;  // from (0, 0, 0.5), leaving the shape
    Vector3d exit_normal;
  };
  std::vector<Vector3d> cube;
  for (int i = 0; i < 8; ++i) cube.emplace_back(i & 1 ? 1 : -1, i & 2 ? 1 : -1, i & 4 ? 1 : -1);
  // Round shapes are left at x = √(1 − 0.5²), the normal facing back in.
  const double x = std::sqrt(0.75);
  const Case cases[] = {
      {"cuboid", Shape::cuboid(Vector3d(1, 1, 1)), 2.0, Vector3d(-1, 0, 0), 0.5, Vector3d(-1, 0, 0)},
      {"ball", Shape::ball(1.0), 2.0, Vector3d(-1, 0, 0), x / 2, Vector3d(-x, 0, -0.5)},
      {"cylinder side", Shape::cylinder(1.0, 1.0), 2.0, Vector3d(-1, 0, 0), x / 2, Vector3d(-x, 0, -0.5)},
      {"hull", *Shape::convex_hull(cube), 2.0, Vector3d(-1, 0, 0), 0.5, Vector3d(-1, 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hit = c.shape->cast_local_ray(o, dir, 10.0);
    ASSERT_TRUE(hit);
    EXPECT_NEAR(hit->toi, c.toi, 1e-12);
    EXPECT_TRUE(hit->normal.isApprox(c.normal, 1e-12)) << hit->normal.transpose();
    EXPECT_FALSE(c.shape->cast_local_ray(o, dir, 1.9));                   // beyond max toi
    EXPECT_FALSE(c.shape->cast_local_ray(Vector3d(-5, 3, 0), dir, 10.0));  // passes by
    auto inside = c.shape->cast_local_ray(Vector3d(0, 0, 0.5), dir, 10.0);  // solid: starts inside
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->toi, 0.0);
    // Seen from inside: the face the ray leaves by, if within reach; a ray
    // leaving at its start meets nothing.
    auto exit = c.shape->cast_local_ray(Vector3d(0, 0, 0.5), dir, 10.0, RayStart::Exit);
    ASSERT_TRUE(exit);
    EXPECT_NEAR(exit->toi, c.exit, 1e-12);
    EXPECT_TRUE(exit->normal.isApprox(c.exit_normal, 1e-12)) << exit->normal.transpose();
    EXPECT_FALSE(c.shape->cast_local_ray(Vector3d(0, 0, 0.5), dir, c.exit - 1e-9, RayStart::Exit));
    EXPECT_FALSE(c.shape->cast_local_ray(Vector3d(1, 0, 0), dir, 10.0, RayStart::Exit));
    // From outside both modes meet the entry.
    EXPECT_EQ(c.shape->cast_local_ray(o, dir, 10.0, RayStart::Exit)->toi, hit->toi);
  }
  // The cylinder's cap from inside.
  auto cap_out = Shape::cylinder(1.0, 0.5)->cast_local_ray(Vector3d(0, 0.5, 0), Vector3d(0, 1, 0), 10.0, RayStart::Exit);
  ASSERT_TRUE(cap_out);
  EXPECT_NEAR(cap_out->toi, 0.5, 1e-12);
  EXPECT_TRUE(cap_out->normal.isApprox(Vector3d(0, -1, 0)));
  // The cylinder's cap (its own y axis).
  auto cap = Shape::cylinder(1.0, 0.5)->cast_local_ray(Vector3d(0, 4, 0), Vector3d(0, -1, 0), 10.0);
  ASSERT_TRUE(cap);
  EXPECT_NEAR(cap->toi, 3.0, 1e-12);
  EXPECT_TRUE(cap->normal.isApprox(Vector3d(0, 1, 0)));
  // Two parts hit at the same time: the first part's normal is kept.
  ObstacleCollider two;
  two.parts = {{Pose::identity(), Shape::cuboid(Vector3d(1, 1, 1))},
               {Pose::from_xyz_rpy({0, 0, 0}, {0, 0, std::numbers::pi / 4}), Shape::ball(1.0)}};
  auto hit = two.cast_local_ray_with_normal(Vector3d(-5, 0, 0), Vector3d(1, 0, 0), 10.0);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->toi, 4.0);
  EXPECT_EQ(hit->normal, Vector3d(-1, 0, 0));
  // A surface mesh: the normal faces the ray from either side.
  auto tri = Shape::trimesh({{0, -1, -1}, {0, 1, -1}, {0, 0, 2}}, {{0, 1, 2}});
  ASSERT_TRUE(tri);
  auto front = cast_ray(Pose::identity(), **tri, Vector3d(-1, 0, 0), Vector3d(1, 0, 0), 5);
  auto back = cast_ray(Pose::identity(), **tri, Vector3d(1, 0, 0), Vector3d(-1, 0, 0), 5);
  ASSERT_TRUE(front && back);
  EXPECT_EQ(front->normal, Vector3d(-1, 0, 0));
  EXPECT_EQ(back->normal, Vector3d(1, 0, 0));
}

TEST(TriangleMesh, RefusalsAreMeshErrors) {
  // A refused triangle mesh is the library's mesh error, with the reason.
  struct Case {
    const char* name;
    std::vector<Vector3d> vertices;
    std::vector<std::array<std::uint32_t, 3>> triangles;
    const char* message;
  };
  const Case cases[] = {
      {"vertex not finite", {{0, 0, 0}, {1, 0, 0}, {0, NAN, 0}}, {{0, 1, 2}},
       "mesh collision shape failed: triangle mesh: vertex 2 is not finite"},
      {"index out of range", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}, {2, 1, 7}},
       "mesh collision shape failed: triangle mesh: triangle 1 refers to vertex 7 of 3"},
      {"no triangles", {{0, 0, 0}}, {}, "mesh collision shape failed: triangle mesh: the mesh has no triangles"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto shape = Shape::trimesh(c.vertices, c.triangles);
    ASSERT_FALSE(shape);
    EXPECT_TRUE(shape.error().is<collide_error::Mesh>());
    EXPECT_EQ(shape.error().message(), c.message);
  }
}

TEST(Mass, VolumesAndProperties) {
  const std::vector<Part> unit_box = {{Pose::identity(), Shape::cuboid(Vector3d(0.5, 0.5, 0.5))}};
  EXPECT_DOUBLE_EQ(parts_volume(unit_box), 1.0);
  EXPECT_EQ(parts_volume({}), 0.0);
  const MassProperties none = parts_mass_properties({}, 1000.0);
  EXPECT_EQ(none.mass, 0.0);
  EXPECT_EQ(none.local_com, Vector3d::Zero());
  EXPECT_TRUE(none.principal_frame.coeffs() == Eigen::Quaterniond::Identity().coeffs());

  // A hull of a box's corners agrees with the closed form; a moved cylinder
  // and a ball agree with theirs.
  std::vector<Vector3d> corners;
  for (int i = 0; i < 8; ++i) corners.emplace_back(i & 1 ? 0.3 : -0.3, i & 2 ? 0.2 : -0.2, i & 4 ? 0.1 : -0.1);
  const MassProperties hull = (*Shape::convex_hull(corners))->mass_properties(7.0);
  const MassProperties box = Shape::cuboid(Vector3d(0.3, 0.2, 0.1))->mass_properties(7.0);
  EXPECT_NEAR(hull.mass, box.mass, 1e-12);
  EXPECT_TRUE(hull.inertia_matrix().isApprox(box.inertia_matrix(), 1e-10));
  EXPECT_NEAR(Shape::ball(0.5)->mass_properties(1.0).mass, 4.0 / 3.0 * std::numbers::pi * 0.125, 1e-15);

  // Two unit boxes side by side: the sum sits between them with the
  // parallel-axis inertia of a 2 x 1 x 1 box.
  const std::vector<Part> pair = {
      {Pose::from_xyz_quat({-0.5, 0, 0}, {0, 0, 0, 1}), Shape::cuboid(Vector3d(0.5, 0.5, 0.5))},
      {Pose::from_xyz_quat({0.5, 0, 0}, {0, 0, 0, 1}), Shape::cuboid(Vector3d(0.5, 0.5, 0.5))}};
  const MassProperties sum = parts_mass_properties(pair, 2.0);
  const MassProperties whole = Shape::cuboid(Vector3d(1, 0.5, 0.5))->mass_properties(2.0);
  EXPECT_DOUBLE_EQ(sum.mass, 4.0);
  EXPECT_LT(sum.local_com.norm(), 1e-15);
  EXPECT_TRUE(sum.inertia_matrix().isApprox(whole.inertia_matrix(), 1e-12));
}

TEST(Obstacles, MeshSolidAndExactSurface) {
  // The L-shaped block: as a solid it is a compound of hulls; as an exact
  // surface a ray into its notch passes through where the hull of the whole
  // block would stop it.
  const std::string file = std::string(ZORVANE_FIXTURES_DIR) + "/mesh/l_block.obj";
  const std::string cache = ::testing::TempDir() + "zv_shapes_cache";
  ::setenv("ZORVANE_CACHE_DIR", cache.c_str(), 1);
  const zorvane_model::Geometry mesh = zorvane_model::Mesh{file, Vector3d(1, 1, 1)};
  auto solid = ObstacleCollider::from_geometry(mesh);
  auto surface = ObstacleCollider::exact_surface(mesh);
  ::unsetenv("ZORVANE_CACHE_DIR");
  ASSERT_TRUE(solid) << solid.error().message();
  ASSERT_TRUE(surface) << surface.error().message();
  EXPECT_EQ(solid->parts[0].shape->kind(), Shape::Kind::Compound);
  EXPECT_EQ(surface->parts[0].shape->kind(), Shape::Kind::TriMesh);
  expect_box(surface->local_aabb, Vector3d(0, 0, 0), Vector3d(2, 2, 1));
  // Down the diagonal into the notch: the surface is first met on the
  // notch's inner walls at x = y = 1, t = 1 along (-1, -1, 0) from (2, 2).
  const Vector3d from(2.0, 2.0, 0.5), dir(-1, -1, 0);
  auto hit = surface->cast_local_ray_with_normal(from, dir, 10.0);
  ASSERT_TRUE(hit);
  EXPECT_NEAR(hit->toi, 1.0, 1e-12);
  auto solid_hit = solid->cast_local_ray_with_normal(from, dir, 10.0);
  ASSERT_TRUE(solid_hit);
  // The hulls follow the notch to within the cut's voxel layers (1/32 m).
  EXPECT_NEAR(solid_hit->toi, 1.0, 0.1);
  EXPECT_NEAR(parts_volume(solid->parts), 3.0, 0.05);

  // Several at once: colliders in input order, or the first error.
  const std::vector<zorvane_model::Geometry> list = {zorvane_model::Sphere{1}, zorvane_model::Box{Vector3d(1, 2, 3)},
                                                     zorvane_model::Cylinder{0.1, 1}};
  auto all = ObstacleCollider::from_geometries(list);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[1].parts[0].shape->kind(), Shape::Kind::Cuboid);
  const std::vector<zorvane_model::Geometry> bad = {zorvane_model::Sphere{1}, zorvane_model::Mesh{"/missing/a.stl", Vector3d(1, 1, 1)},
                                                    zorvane_model::Sphere{-1}};
  auto err = ObstacleCollider::from_geometries(bad);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "mesh collision shape failed: /missing/a.stl: No such file or directory (os error 2)");
}

// Placed compounds are kept per thread between tests; a compound made where
// a freed one lived (the allocator hands the same address back), tested at
// the same pose, must be placed anew.
TEST(Compounds, ANewCompoundWhereAFreedOneLivedIsPlacedAnew) {
  const auto probe = Shape::cuboid(Vector3d(0.1, 0.1, 0.1));
  // Two cubes, at x and 0.5: the compound's box always covers the probe at
  // its origin, so its children are placed and tested one by one.
  const auto compound_at = [](double x) {
    const auto cube = Shape::cuboid(Vector3d(0.1, 0.1, 0.1));
    return Shape::compound({{Pose::from_xyz_quat({x, 0, 0}, {0, 0, 0, 1}), cube},
                            {Pose::from_xyz_quat({0.5, 0, 0}, {0, 0, 0, 1}), cube}});
  };
  for (int round = 0; round < 8; ++round) {
    const Pose at = Pose::from_xyz_quat({10.0 * round, 0, 0}, {0, 0, 0, 1});
    {
      const auto far = compound_at(-0.5);
      EXPECT_EQ(intersection_test(at, *far, at, *probe), std::optional<bool>(false)) << round;
    }
    const auto near = compound_at(0.0);
    EXPECT_EQ(intersection_test(at, *near, at, *probe), std::optional<bool>(true)) << round;
  }
}

// A compound answers exactly as its pieces do: the compound test (children
// placed once per pose and kept, the whole compound tried before its
// children) against the same pieces tested pair by pair, for clusters of
// turned hulls and boxes at random poses around contact.
TEST(Compounds, AnswerAsTheirPiecesDo) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-1, 1);
  const auto random_pose = [&](double spread) {
    Pose X;
    X.rotation = Eigen::Quaterniond(u(rng), u(rng), u(rng), u(rng)).normalized();
    X.translation = spread * Vector3d(u(rng), u(rng), u(rng));
    return X;
  };
  const auto piece = [&](int k) {
    if (k % 3 == 0) return Shape::cuboid(Vector3d(0.01 + 0.02 * std::abs(u(rng)), 0.01, 0.03));
    std::vector<Vector3d> points;
    for (int i = 0; i < 10; ++i) points.push_back(0.03 * Vector3d(u(rng), u(rng), u(rng)));
    return *Shape::convex_hull(points);
  };
  const auto cluster = [&](int n) {
    std::vector<CompoundChild> children;
    for (int k = 0; k < n; ++k) children.push_back({random_pose(0.08), piece(k)});
    return Shape::compound(std::move(children));
  };
  const ShapeHandle a = cluster(9), b = cluster(5), lone = piece(1);
  // A compound of compounds: three placements can be read at once.
  const ShapeHandle nested = Shape::compound({{random_pose(0.05), cluster(4)}, {random_pose(0.05), piece(2)}});
  // The convex pieces of a shape at X, through nested compounds.
  std::vector<std::pair<Pose, const Shape*>> pa, pb;
  const auto pieces = [](auto&& self, const Shape& s, const Pose& X, auto& out) -> void {
    if (s.kind() != Shape::Kind::Compound) return out.push_back({X, &s});
    for (const auto& c : s.children()) self(self, *c.shape, X * c.pose, out);
  };
  int hits = 0, misses = 0;
  for (int k = 0; k < 1500; ++k) {
    const Pose Xa = random_pose(0.15), Xb = random_pose(0.15);
    for (const Shape* one : {a.get(), nested.get()})
      for (const Shape* other : {b.get(), lone.get(), nested.get()}) {
        pa.clear();
        pb.clear();
        pieces(pieces, *one, Xa, pa);
        pieces(pieces, *other, Xb, pb);
        bool expected = false;
        for (const auto& [Xp, p] : pa)
          for (const auto& [Xq, q] : pb) expected = expected || *intersection_test(Xp, *p, Xq, *q);
        ASSERT_EQ(intersection_test(Xa, *one, Xb, *other), std::optional<bool>(expected)) << k;
        ASSERT_EQ(intersection_test(Xb, *other, Xa, *one), std::optional<bool>(expected)) << k;
        ++(expected ? hits : misses);
      }
  }
  // Both answers are common, so the test does reach the children.
  EXPECT_GT(hits, 500);
  EXPECT_GT(misses, 500);
}
