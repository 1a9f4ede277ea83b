// The coupling against FCL 0.7: convex features' closest points,
// normals and penetration depths on seeded balls, boxes, capsules and qhull
// hulls (away from the bands where the answer is not unique); and sheets
// dropped onto fixed and moving colliders whose every committed vertex FCL
// finds no deeper inside a collider than the contact thickness.

#include <cmath>
#include <random>
#include <vector>

#include <fcl/narrowphase/detail/primitive_shape_algorithm/sphere_box.h>
#include <fcl/narrowphase/detail/primitive_shape_algorithm/sphere_capsule.h>
#include <fcl/narrowphase/detail/primitive_shape_algorithm/sphere_sphere.h>
#include <gtest/gtest.h>

#include "coupling_fixture.hpp"
#include "tarvex_cloth/convex.hpp"

namespace tarvex_cloth {
namespace {

using testing::Cell;
using testing::SheetSpec;

fcl::Vector3d v(const Vec3& p) { return {p[0], p[1], p[2]}; }

// FCL's signed distance of a point (a sphere of radius 0) to a shape at the
// origin, with the unit direction from the shape toward the point.
template <class Shape, class Dist, class Hit>
std::pair<double, fcl::Vector3d> fcl_signed(const Shape& shape, const Vec3& p, Dist dist, Hit hit) {
  const fcl::Sphered point(0.0);
  const fcl::Transform3d at(fcl::Translation3d(v(p)));
  const fcl::Transform3d origin = fcl::Transform3d::Identity();
  double d = 0;
  fcl::Vector3d on_point, on_shape;
  if (dist(point, at, shape, origin, &d, &on_point, &on_shape)) return {d, (v(p) - on_shape).normalized()};
  std::vector<fcl::ContactPoint<double>> contacts;
  hit(point, at, shape, origin, &contacts);
  if (contacts.empty()) return {0.0, fcl::Vector3d::Zero()};
  // FCL's normal points from the point into the shape.
  return {-contacts[0].penetration_depth, -contacts[0].normal};
}

void compare(const tarvex_collision::convex::ConvexFeatures& ours, const Vec3& p, double fd, const fcl::Vector3d& fn,
             int& count) {
  const auto got = ours.closest_to_point(p);
  ASSERT_TRUE(got);
  if (std::fabs(got->distance) < 1e-6) return;  // the band where the sign flips
  ++count;
  EXPECT_NEAR(got->distance, fd, 1e-9 * (1.0 + std::fabs(fd)));
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(got->normal[k], fn[k], 1e-9);
}

TEST(CouplingFcl, ConvexFeaturesAgreeOnSeededShapes) {
  // Balls, boxes (analytic and as qhull hulls of their corners) and
  // capsules: distance, normal and depth against FCL's primitive queries.
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> size(0.05, 1.0), u(-2.0, 2.0);
  int compared = 0;
  for (int s = 0; s < 40; ++s) {
    const double r = size(rng), hx = size(rng), hy = size(rng), hz = size(rng), half = size(rng);
    const auto ball = *tarvex_collision::convex::ConvexFeatures::make(*rigid::Shape::ball(r));
    const auto box = *tarvex_collision::convex::ConvexFeatures::make(*rigid::Shape::cuboid({hx, hy, hz}));
    std::vector<Vec3> corners;
    for (int k = 0; k < 8; ++k) corners.push_back({(k & 1) ? hx : -hx, (k & 2) ? hy : -hy, (k & 4) ? hz : -hz});
    const auto hull_shape = rigid::Shape::convex_hull(corners);
    ASSERT_TRUE(hull_shape);
    const auto hull = *tarvex_collision::convex::ConvexFeatures::make(**hull_shape);
    const auto capsule =
        *tarvex_collision::convex::ConvexFeatures::make(*rigid::Shape::capsule({0, 0, -half}, {0, 0, half}, r));
    const fcl::Sphered f_ball(r);
    const fcl::Boxd f_box(2 * hx, 2 * hy, 2 * hz);
    const fcl::Capsuled f_capsule(r, 2 * half);
    for (int q = 0; q < 200; ++q) {
      const Vec3 p{u(rng), u(rng), u(rng)};
      {
        const auto [d, n] = fcl_signed(f_ball, p, fcl::detail::sphereSphereDistance<double>,
                                       fcl::detail::sphereSphereIntersect<double>);
        compare(ball, p, d, n, compared);
      }
      {
        // Inside a box the nearest face must be unique.
        std::array<double, 3> depth{hx - std::fabs(p[0]), hy - std::fabs(p[1]), hz - std::fabs(p[2])};
        std::sort(depth.begin(), depth.end());
        if (!(depth[0] > 0 && depth[1] - depth[0] < 1e-6)) {
          const auto [d, n] = fcl_signed(f_box, p, fcl::detail::sphereBoxDistance<double>,
                                         fcl::detail::sphereBoxIntersect<double>);
          compare(box, p, d, n, compared);
          compare(hull, p, d, n, compared);
        }
      }
      {
        const auto [d, n] = fcl_signed(f_capsule, p, fcl::detail::sphereCapsuleDistance<double>,
                                       fcl::detail::sphereCapsuleIntersect<double>);
        compare(capsule, p, d, n, compared);
      }
    }
  }
  EXPECT_GT(compared, 25000);
}

// The deepest penetration of any vertex into the cell's colliders, by FCL.
struct Probe {
  struct Body {
    rigid::ColliderHandle handle;
    enum { Box, Ball, Plane } kind;
    Vec3 size;
  };
  std::vector<Body> bodies;

  double deepest(const Cell& cell) const {
    double worst = 0.0;
    for (const Body& b : bodies) {
      const rigid::Pose& pose = cell.rigid.colliders.get(b.handle)->pose;
      for (const Vec3& x : cell.sheet().positions) {
        const Vec3 p = rigid::apply_inverse(pose, x);
        double d = 0;
        if (b.kind == Body::Plane) {
          d = p[1];
        } else if (b.kind == Body::Box) {
          d = fcl_signed(fcl::Boxd(2 * b.size[0], 2 * b.size[1], 2 * b.size[2]), p,
                         fcl::detail::sphereBoxDistance<double>, fcl::detail::sphereBoxIntersect<double>)
                  .first;
        } else {
          d = fcl_signed(fcl::Sphered(b.size[0]), p, fcl::detail::sphereSphereDistance<double>,
                         fcl::detail::sphereSphereIntersect<double>)
                  .first;
        }
        worst = std::max(worst, -d);
      }
    }
    return worst;
  }
};

struct DropCase {
  const char* name;
  double box_speed;   // m/s along x
  double fall_speed;  // m/s, downwards at the start
  bool plate;         // a 5 mm plate instead of the box, ball and ground
};

TEST(CouplingFcl, DroppedSheetsStayWithinTheThickness) {
  // A 0.6 × 0.4 m sheet with the cell's settings falls 0.3 m for 2 s at
  // 1/30 s onto a fixed box, a ball and the ground; the same with the box
  // moving at 1 m/s; and at 5 m/s onto a 5 mm plate. Every substep commits
  // and no committed vertex lies deeper in a collider than the thickness.
  const DropCase cases[] = {
      {"fixed box, ball and ground", 0.0, 0.0, false},
      {"box moving at 1 m/s", 1.0, 0.0, false},
      {"5 m/s onto a 5 mm plate", 0.0, 5.0, true},
  };
  for (const DropCase& c : cases) {
    SCOPED_TRACE(c.name);
    Cell cell;
    SheetSpec spec;
    cell.add_cloth(testing::make_sheet(spec));
    if (c.fall_speed > 0) {
      auto& sheet = **cell.world.cloths.get_mut(*cell.cloth);
      for (Vec3& vel : sheet.velocities) vel = {0, -c.fall_speed, 0};
    }
    Probe probe;
    std::optional<rigid::BodyHandle> mover;
    if (c.plate) {
      const Vec3 half{0.6, 0.0025, 0.6};
      probe.bodies.push_back({cell.fixed(rigid::Shape::cuboid(half), {{0, 0, 0, 1}, {0, 0.1, 0}}), Probe::Body::Box,
                              half});
    } else {
      const Vec3 half{0.1, 0.05, 0.1};
      if (c.box_speed > 0) {
        // Lifted clear of the ground, sweeping along z past the ball.
        mover = cell.kinematic({{0, 0, 0, 1}, {-0.15, 0.1, -0.6}});
        probe.bodies.push_back({cell.attached(*mover, rigid::Shape::cuboid(half)), Probe::Body::Box, half});
      } else {
        probe.bodies.push_back(
            {cell.fixed(rigid::Shape::cuboid(half), {{0, 0, 0, 1}, {-0.15, 0.05, 0}}), Probe::Body::Box, half});
      }
      probe.bodies.push_back(
          {cell.fixed(rigid::Shape::ball(0.08), {{0, 0, 0, 1}, {0.15, 0.08, 0}}), Probe::Body::Ball, {0.08, 0, 0}});
      probe.bodies.push_back({cell.fixed(rigid::Shape::half_space({0, 1, 0}), {}), Probe::Body::Plane, {}});
    }
    const double dt = 1.0 / 30.0;
    double worst = 0.0;
    for (int n = 0; n < 60; ++n) {
      if (mover) {
        const Vec3 at = cell.rigid.bodies.get(*mover)->pose.translation;
        cell.rigid.bodies.get_mut(*mover)->next_pose = {{0, 0, 0, 1}, {at[0], at[1], at[2] + c.box_speed * dt}};
      }
      const auto r = cell.step(dt);
      ASSERT_TRUE(r) << c.name << " substep " << n << ": " << r.error().debug();
      worst = std::max(worst, probe.deepest(cell));
    }
    EXPECT_LE(worst, spec.thickness);
    // The sheet came to rest on what is below it, and none went through the plate.
    double lowest = 1e9;
    for (const Vec3& x : cell.sheet().positions) lowest = std::min(lowest, x[1]);
    EXPECT_LT(lowest, c.plate ? 0.1025 + 0.01 : 0.01);
    if (c.plate) {
      EXPECT_GT(lowest, 0.1);
    }
  }
}

}  // namespace
}  // namespace tarvex_cloth
