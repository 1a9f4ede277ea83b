// Confirms that rays fanned out from one point meet a shape where single
// casts meet it: hulls of many faces (one of points on an ellipsoid, and
// the hulls of pybullet's iiwa link meshes), seen from their middle, near a
// corner, microns inside a face and from outside, give through the
// candidates of each ray's cell of directions the single cast's answer for
// every beam of a dense fan, swept in order and shuffled; solid starts and
// small shapes are single casts, bit for bit.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/real_data.hpp"
#include "test_support/require_data.hpp"
#include "zorvane_collide/mesh/collision_mesh.hpp"
#include "zorvane_collide/ray_fan.hpp"

using namespace zorvane_collide;
using Eigen::Vector3d;

namespace {

// A lidar's beams: 16 rings over 60° of elevation, an azimuth every `step`
// degrees (0.5° by default), ring by ring; and the same beams shuffled.
std::vector<Vector3d> fan(bool shuffled, double step = 0.5) {
  std::vector<Vector3d> out;
  const int azimuths = static_cast<int>(std::lround(360.0 / step));
  for (int r = 0; r < 16; ++r) {
    const double e = (-30.0 + 4.0 * r) * std::numbers::pi / 180;
    for (int a = 0; a < azimuths; ++a) {
      const double z = (-180.0 + step * a) * std::numbers::pi / 180;
      out.emplace_back(std::cos(e) * std::cos(z), std::cos(e) * std::sin(z), std::sin(e));
    }
  }
  if (shuffled) std::shuffle(out.begin(), out.end(), std::mt19937(7));
  return out;
}

// Every beam of the fan from `origin` meets the hull where a single cast
// says, to rounding, by the same face (or one meeting it there); returns
// whether the cells served.
bool fans_like_single_casts(const Shape& hull, const Vector3d& origin, double step = 0.5) {
  bool fanned = true;
  for (const bool shuffled : {false, true}) {
    RayFan f(hull, origin);
    int hits = 0;
    for (const Vector3d& d : fan(shuffled, step)) {
      const auto one = hull.cast_local_ray(origin, d, 100.0, RayStart::Exit);
      const auto many = f.cast(d, 100.0, RayStart::Exit);
      EXPECT_EQ(one.has_value(), many.has_value()) << d.transpose();
      if (!one || !many) continue;
      ++hits;
      EXPECT_NEAR(many->toi, one->toi, 1e-12 * (1 + one->toi)) << d.transpose();
      EXPECT_TRUE(many->normal.isApprox(one->normal, 1e-9) || std::abs(many->toi - one->toi) < 1e-12)
          << d.transpose();
    }
    EXPECT_GT(hits, 0);
    fanned = fanned && f.fans();
  }
  return fanned;
}

}  // namespace

TEST(RayFan, AHullOfManyFacesMeetsTheFanAsSingleCastsDo) {
  std::mt19937 rng(2025);
  std::normal_distribution<double> g;
  std::vector<Vector3d> points;
  for (int i = 0; i < 400; ++i) {
    const Vector3d u = Vector3d(g(rng), g(rng), g(rng)).normalized();
    points.push_back(Vector3d(0.3 * u.x(), 0.2 * u.y(), 0.5 * u.z()));
  }
  const auto hull = Shape::convex_hull(points);
  ASSERT_TRUE(hull);
  ASSERT_GE((*hull)->faces().size(), 100u);
  // The centre, off centre, a millimetre inside the top, beside it, and far
  // off (the hull a few degrees of the fan).
  for (const Vector3d& o : {Vector3d(0, 0, 0), Vector3d(0.1, -0.05, 0.2), Vector3d(0, 0, 0.49),
                            Vector3d(0.35, 0.0, 0.1), Vector3d(0.2, 3.0, 0.5)}) {
    SCOPED_TRACE(o.transpose());
    EXPECT_TRUE(fans_like_single_casts(**hull, o));
  }
}

TEST(RayFan, TheIiwaLinkHullsMeetTheFanAsSingleCastsDo) {
  const auto data = zorvane_test::pybullet_data_dir();
  ZV_REQUIRE_REAL_DATA(data && std::filesystem::exists(*data), "pybullet_data");
  for (int link = 0; link <= 7; ++link) {
    SCOPED_TRACE(link);
    auto mesh = mesh::load_mesh_data(*data / "kuka_iiwa" / "meshes" / ("link_" + std::to_string(link) + ".stl"),
                                     Vector3d(1, 1, 1));
    ASSERT_TRUE(mesh) << mesh.error().message();
    std::vector<Vector3d> vertices;
    for (const auto& v : mesh->vertices) vertices.emplace_back(v[0], v[1], v[2]);
    const auto hull = Shape::convex_hull(vertices);
    ASSERT_TRUE(hull);
    Vector3d mean = Vector3d::Zero();
    for (const Vector3d& v : (*hull)->points()) mean += v;
    mean /= static_cast<double>((*hull)->points().size());
    // The middle of the link, most of the way to a corner of it, a few
    // microns inside the middle of a face (as a joint's origin lies on the
    // surface of the link before it), and 5 cm beside it. The fan takes an
    // azimuth every degree here (5,760 beams an order): the single casts it
    // is held to cost most of the suite's time under the sanitizers.
    constexpr double kStep = 1.0;
    const Vector3d corner = (*hull)->points()[0];
    Vector3d face = Vector3d::Zero();
    for (const std::uint32_t v : (*hull)->faces()[0]) face += (*hull)->points()[v];
    face /= static_cast<double>((*hull)->faces()[0].size());
    EXPECT_TRUE(fans_like_single_casts(**hull, mean, kStep));
    EXPECT_TRUE(fans_like_single_casts(**hull, mean + 0.95 * (corner - mean), kStep));
    EXPECT_TRUE(fans_like_single_casts(**hull, mean + (1 - 5e-5) * (face - mean), kStep));
    const Aabb box = (*hull)->aabb(Pose::identity());
    EXPECT_TRUE(fans_like_single_casts(**hull, Vector3d(box.max.x() + 0.05, mean.y(), mean.z()), kStep));
  }
}

TEST(RayFan, EverythingElseIsCastAsSingleCastsCastIt) {
  std::vector<Vector3d> sphere;
  for (int i = 0; i < 200; ++i) {
    const double z = -1 + (2.0 * i + 1) / 200, phi = i * std::numbers::pi * (3 - std::sqrt(5.0));
    sphere.emplace_back(std::sqrt(1 - z * z) * std::cos(phi), std::sqrt(1 - z * z) * std::sin(phi), z);
  }
  const auto ball_hull = *Shape::convex_hull(sphere);
  const auto box = Shape::cuboid(Vector3d(1, 2, 3));
  struct Case {
    const char* name;
    ShapeHandle shape;
    Vector3d origin;
    RayStart start;
  };
  const Case cases[] = {
      {"solid start in a hull", ball_hull, Vector3d(0.1, 0, 0), RayStart::Solid},
      {"inside a box", box, Vector3d(0.2, 0.1, 0), RayStart::Exit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RayFan f(*c.shape, c.origin);
    for (const Vector3d& d : fan(false)) {
      const auto one = c.shape->cast_local_ray(c.origin, d, 100.0, c.start);
      const auto many = f.cast(d, 100.0, c.start);
      ASSERT_EQ(one.has_value(), many.has_value());
      if (one) {
        EXPECT_EQ(one->toi, many->toi);
      }
    }
    EXPECT_FALSE(f.fans());
  }
}
