// The segment and triangle–triangle kernels against FCL 0.7 on seeded
// random inputs: the closest distance of two segments (away from the
// parallel band, where the closest pair is not unique) and the intersection
// verdict of two triangles; and a sheet and a sewn T-shirt dropped in a heap
// by the implicit step, whose committed states FCL finds free of crossing
// triangles.

#include <cmath>
#include <random>

#include <fcl/narrowphase/detail/primitive_shape_algorithm/capsule_capsule.h>
#include <fcl/narrowphase/detail/traversal/collision/intersect.h>
#include <gtest/gtest.h>

#include "tarvex_cloth_core/cloth.hpp"
#include "tarvex_cloth_core/detail/vec.hpp"
#include "tarvex_cloth_core/garment.hpp"
#include "tarvex_cloth_core/geometry.hpp"
#include "tarvex_cloth_core/implicit/step.hpp"
#include "tarvex_cloth_core/mesh.hpp"
#include "tarvex_cloth_core/sparse.hpp"
#include "test_contact_source.hpp"
#include "test_shirt.hpp"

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

// Pairs of triangles that share no vertex and touch or cross, by FCL over
// every pair.
std::size_t crossing_pairs(const mesh::ClothMesh& m, const std::vector<Vec3>& x) {
  const auto& t = m.triangles();
  std::size_t n = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    for (std::size_t j = i + 1; j < t.size(); ++j) {
      bool shared = false;
      for (auto a : t[i]) {
        for (auto b : t[j]) shared = shared || a == b;
      }
      if (shared) continue;
      n += fcl::detail::Intersect<double>::intersect_Triangle(v(x[t[i][0]]), v(x[t[i][1]]), v(x[t[i][2]]),
                                                            v(x[t[j][0]]), v(x[t[j][1]]), v(x[t[j][2]]));
    }
  }
  return n;
}

// Drops the cloth from `start` (the rest shape when empty) onto a floor
// `fall` below its lowest point, and onto `shapes` if any, and checks every
// fifth committed state; the last into `end` when given.
void drop_in_a_heap(mesh::ClothMesh mesh, int steps, double dt, const std::vector<Vec3>& start = {},
                    std::vector<contact::testing::Shape> shapes = {}, double fall = 0.01,
                    std::vector<Vec3>* end = nullptr) {
  auto c = cloth::Cloth::make(std::move(mesh), {.surface_density = 0.2, .friction = 0.3, .contact_radius = 0.001});
  ASSERT_TRUE(c);
  if (!start.empty()) {
    c->positions = start;
    c->previous_positions = start;
  }
  ASSERT_TRUE(c->set_contact_settings(cloth::ContactSettings{.thickness = 0.002,
                                                             .activation_margin = 0.002,
                                                             .static_friction = 0.3,
                                                             .kinetic_friction = 0.3,
                                                             .max_candidate_pairs = 400'000'000,
                                                             .max_retained_contacts = 1'048'576,
                                                             .max_ccd_checks = 400'000'000,
                                                             .self_collision = true,
                                                             .continuous_self_collision = true,
                                                             .surface_contacts = true,
                                                             .continuous_rigid_collision = true}));
  const cloth::ImplicitParams material{.youngs_modulus = 8.21e5,
                                       .poisson_ratio = 0.243,
                                       .thickness = 0.000318,
                                       .stitch_stiffness = 500.0,
                                       .newton_iterations = 256,
                                       .line_search_steps = 24,
                                       .tolerance = 0.01,
                                       .convergence_window = 3,
                                       .barrier_stiffness = 30.0,
                                       .friction_smoothing = 0.001};
  ASSERT_TRUE(c->set_implicit_solver(material));
  double floor = INFINITY;
  for (const Vec3& p : c->positions) floor = std::min(floor, p[1]);
  floor -= fall;
  shapes.push_back({contact::testing::Shape::Kind::Plane, {0.0, floor, 0.0}, {0.0, 1.0, 0.0}, 0.0});
  contact::testing::TestContactSource source(std::move(shapes), 0.002, 0.002);
  implicit::sparse::SparseSystem workspace;
  const solver::StepSettings settings{.iterations = 8, .substep = dt, .max_contacts = 1'048'576};
  ASSERT_EQ(crossing_pairs(*c->mesh(), c->positions), 0u);
  std::uint64_t self_contacts = 0;
  for (int n = 0; n < steps; ++n) {
    auto r = implicit::step(*c, {0.0, -9.81, 0.0}, settings, {}, source, material, workspace, dt);
    ASSERT_TRUE(r) << "step " << n << ": " << r.error().message();
    self_contacts += r->work.retained_contacts;
    if (n % 5 == 4 || n + 1 == steps) {
      ASSERT_EQ(crossing_pairs(*c->mesh(), c->positions), 0u) << "step " << n;
    }
  }
  double top = -INFINITY;
  for (const Vec3& p : c->positions) top = std::max(top, p[1]);
  EXPECT_GT(self_contacts, 0u);
  if (end) {
    *end = c->positions;  // the caller judges the shape
  } else {
    EXPECT_LT(top, floor + 0.2);  // it fell and folded
  }
}

TEST(ImplicitHeap, SheetDroppedEdgeFirstNeverCrossesItself) {
  // A vertical sheet, slightly tilted, falls edge-first and folds on the
  // floor.
  auto m = mesh::GridBuilder{.columns = 16,
                             .rows = 16,
                             .width = 0.3,
                             .length = 0.4,
                             .origin = {0.0, 0.0, 0.0},
                             .axis_u = {1.0, 0.0, 0.0},
                             .axis_v = {0.0, 0.995, 0.0998749}}
               .build();
  ASSERT_TRUE(m);
  drop_in_a_heap(*m, 50, 1.0 / 60.0);
}

TEST(ImplicitHeap, SewnTShirtDroppedOnABoxNeverCrossesItself) {
  // The default T-shirt's cut, sewn with shared seams, on 5 cm cells (the
  // 2 cm shirt takes seconds a substep): laid flat with its layers 1 cm
  // apart, 5 cm above a 0.2 m box, it falls for 2 s; body and sleeves fold
  // down the box's sides onto the floor 0.2 m below, the layers pressed
  // together.
  auto pattern = garment::testing::test_shirt(garment::GarmentLayers::Sewn, garment::SeamJoin::Shared);
  pattern.spacing = 0.05;
  const auto g = pattern.build();
  ASSERT_TRUE(g) << g.error().message();
  // The cut is centred on the origin: centred over the box.
  const auto flat = g->placed_positions({0.0, 0.25, 0.0}, 0.01);
  ASSERT_TRUE(flat);
  double low = INFINITY;
  for (const Vec3& p : *flat) low = std::min(low, p[1]);
  ASSERT_NEAR(low, 0.25, 0.02);
  const double box_top = low - 0.05;
  std::vector<Vec3> end;
  drop_in_a_heap(g->mesh(), 120, 1.0 / 60.0, *flat,
                 {{contact::testing::Shape::Kind::Box, {0.0, box_top - 0.1, 0.0}, {0.1, 0.1, 0.1}, 0.0}}, low, &end);
  ASSERT_EQ(end.size(), flat->size());
  double lowest = INFINITY, highest = -INFINITY;
  std::size_t on_top = 0;
  for (const Vec3& p : end) {
    lowest = std::min(lowest, p[1]), highest = std::max(highest, p[1]);
    on_top += std::fabs(p[0]) < 0.1 && std::fabs(p[2]) < 0.1 && p[1] > box_top && p[1] < box_top + 0.02;
  }
  EXPECT_GT(on_top, 10u);               // it lies on the box
  EXPECT_LT(highest, box_top + 0.05);
  EXPECT_LT(lowest, box_top - 0.15);    // and hangs down its sides
}

}  // namespace cloth_fcl_compare_test
}  // namespace tarvex_cloth_core::collision::geometry
