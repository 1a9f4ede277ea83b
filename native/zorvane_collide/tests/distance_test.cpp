// Confirms the clearance queries: nothing measured gives none, touching or
// penetrating gives 0 while the signed distance goes negative, exemptions
// remove candidates, and equal or ordered bounds give the same answer; the
// support gap along an axis bounds a pair's distance from below.
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include "zorvane_base/rng.hpp"
#include "zorvane_collide/distance.hpp"

using namespace zorvane_collide;
using Eigen::Vector3d;

namespace distance_test_file {
namespace {

Pose at(double x, double y = 0, double z = 0) { return Pose::from_xyz_quat({x, y, z}, {0, 0, 0, 1}); }

RobotCollider cubes_robot(std::size_t links) {
  RobotCollider c;
  for (std::size_t l = 0; l < links; ++l) {
    c.links.push_back({{Pose::identity(), Shape::cuboid(Vector3d::Constant(0.5))}});
    c.link_aabbs.push_back(parts_local_aabb(c.links.back()));
  }
  return c;
}

}  // namespace

TEST(MinDistance, Cases) {
  const RobotCollider r = cubes_robot(2);
  const acm::Acm none;
  const std::vector<Pose> p = {at(0), at(0, 10)};
  const std::vector<RobotQuery> robots = {{&r, p, &none}};
  const ObstacleCollider box = ObstacleCollider::from_shape(Shape::cuboid(Vector3d::Constant(0.5)));
  const ObstacleCollider ball = ObstacleCollider::from_shape(Shape::ball(0.5));
  const ObstacleCollider nothing;
  const ContactAllowance empty = ContactAllowance::empty(0.5);  // tolerance plays no part
  struct Case {
    const char* name;
    std::vector<PosedObstacle> obstacles;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"no obstacles", {}, std::nullopt},
      {"no parts", {{at(1), &nothing}}, std::nullopt},
      {"beyond 100 m", {{at(102), &box}, {at(0, 115), &box}}, std::nullopt},
      {"penetrating", {{at(0.5), &box}}, 0.0},
      {"nearest of two", {{at(1.5), &ball}, {at(0, 12), &ball}}, 0.5},
      {"equal bounds", {{at(1.7), &box}, {at(-1.7), &box}, {at(0, 8.3), &box}}, 0.7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = min_robot_obstacle_distance(robots, c.obstacles, {}, empty);
    ASSERT_EQ(d.has_value(), c.want.has_value()) << (d ? *d : -1);
    if (d) {
      EXPECT_NEAR(*d, *c.want, 1e-9);
    }
  }
  // Obstacles 1.0 and 0.2 away give 0.2 in either list order.
  for (const auto& obs : {std::vector<PosedObstacle>{{at(2.0), &box}, {at(0, 11.2), &box}},
                          std::vector<PosedObstacle>{{at(0, 11.2), &box}, {at(2.0), &box}}}) {
    const auto d = min_robot_obstacle_distance(robots, obs, {}, empty);
    ASSERT_TRUE(d);
    EXPECT_NEAR(*d, 0.2, 1e-9);
  }
  // Signed distance of the same penetrating shapes is negative.
  const auto s = parts_signed_distance(at(0), r.links[0], at(0.5), box.parts);
  ASSERT_TRUE(s);
  EXPECT_NEAR(*s, -0.5, 1e-9);
  EXPECT_FALSE(parts_signed_distance(at(0), r.links[0], at(101.5), box.parts));
  EXPECT_NEAR(*parts_signed_distance(at(0), r.links[0], at(101), box.parts), 100.0, 1e-9);
  EXPECT_FALSE(parts_signed_distance(at(0), {}, at(1), box.parts));
}

TEST(MinDistance, Exemptions) {
  const RobotCollider r = cubes_robot(1);
  const acm::Acm none;
  const std::vector<Pose> p = {at(0)};
  const std::vector<RobotQuery> robots = {{&r, p, &none}};
  const ObstacleCollider box = ObstacleCollider::from_shape(Shape::cuboid(Vector3d::Constant(0.5)));
  const ObstacleCollider small = ObstacleCollider::from_shape(Shape::ball(0.1));
  // A cutter inside its stock: the link is excused against obstacle 0 and
  // measured against obstacle 1.
  const std::vector<PosedObstacle> obstacles = {{at(0.2), &box}, {at(0, 1.3), &box}};
  ContactAllowance a = ContactAllowance::empty(0);
  a.link_contacts.insert({0, LinkIndex(0), 0});
  EXPECT_NEAR(*min_robot_obstacle_distance(robots, obstacles, {}, a), 0.3, 1e-9);
  a.link_contacts.insert({0, LinkIndex(0), 1});
  EXPECT_FALSE(min_robot_obstacle_distance(robots, obstacles, {}, a));  // all excused: none, not 0

  // A carried ball below the link, 0.4 above obstacle 0's top face.
  const std::vector<AttachedCollider> carried = {{&small, {}, 0, LinkIndex(0), at(0, 0, -1.0)}};
  const std::vector<PosedObstacle> below = {{at(0, 0, -2.0), &box}};
  ContactAllowance b = ContactAllowance::empty(0);
  b.link_contacts.insert({0, LinkIndex(0), 0});
  EXPECT_NEAR(*min_robot_obstacle_distance(robots, below, carried, b), 0.4, 1e-9);
  ContactWindow w;
  w.point = Vector3d(0, 0, -1);
  w.axis = Vector3d(0, 0, 1);
  w.radius = 0.01;
  w.angle = 0.1;
  ContactAllowance windowed = b;
  windowed.allow_object(0, 0, w);
  EXPECT_FALSE(min_robot_obstacle_distance(robots, below, carried, windowed));
  w.point = Vector3d(0.5, 0, -1);  // the object is outside this window
  ContactAllowance elsewhere = b;
  elsewhere.allow_object(0, 0, w);
  EXPECT_NEAR(*min_robot_obstacle_distance(robots, below, carried, elsewhere), 0.4, 1e-9);
  b.allow_object(0, 0, std::nullopt);
  EXPECT_FALSE(min_robot_obstacle_distance(robots, below, carried, b));
}

TEST(MinDistance, NaNPoseMeasuresZero) {
  const RobotCollider r = cubes_robot(1);
  const acm::Acm none;
  const std::vector<Pose> p = {at(std::nan(""))};
  const std::vector<RobotQuery> robots = {{&r, p, &none}};
  const ObstacleCollider box = ObstacleCollider::from_shape(Shape::cuboid(Vector3d::Constant(0.5)));
  const std::vector<PosedObstacle> obstacles = {{at(10), &box}};
  EXPECT_EQ(min_robot_obstacle_distance(robots, obstacles, {}, ContactAllowance::empty(0)), 0.0);
  const auto s = parts_signed_distance(p[0], r.links[0], at(10), box.parts);
  ASSERT_TRUE(s);
  EXPECT_TRUE(std::isnan(*s));
}
// Axes kept by pieces, as a caller of contact_distance keeps them.
class KeptAxes final : public SeparatingAxes {
 public:
  Vector3d* slot(std::uint64_t pieces) override { return &axes_.try_emplace(pieces, Vector3d::Zero()).first->second; }
  std::map<std::uint64_t, Vector3d> axes_;
};

TEST(Separation, KeptAxesBoundTheDistanceAndLeaveAnswersAsTheyAre) {
  // Pairs of shapes (convex kinds and a compound of two hulls) at random
  // poses: the gap along any axis never exceeds the signed distance; the
  // axis a measurement keeps gives the distance itself; and after a small
  // move, a query that finds those axes answers bit for bit as one without
  // them, under predictions below, at and above the distance.
  zorvane_base::XorShift64Star rng(5);
  const auto u = [&] { return 2 * rng.next_f64() - 1; };
  const auto cloud = [&](double sx, double sy, double sz) {
    std::vector<Vector3d> points;
    for (int i = 0; i < 60; ++i) points.emplace_back(sx * u(), sy * u(), sz * u());
    return *Shape::convex_hull(points);
  };
  struct Named {
    const char* name;
    ShapeHandle shape;
  };
  const Named shapes[] = {
      {"box", Shape::cuboid(Vector3d(0.2, 0.1, 0.3))},
      {"ball", Shape::ball(0.15)},
      {"cylinder", Shape::cylinder(0.2, 0.1)},
      {"hull", cloud(0.3, 0.1, 0.2)},
      {"compound", Shape::compound({{Pose::from_xyz_quat({0.2, 0, 0}, {0, 0, 0, 1}), cloud(0.1, 0.1, 0.1)},
                                    {Pose::from_xyz_quat({-0.2, 0, 0}, {0, 0, 0, 1}), cloud(0.1, 0.2, 0.1)}})}};
  const auto turn = [&](double angle) {
    Eigen::Quaterniond q(Eigen::AngleAxisd(angle, Vector3d(u(), u(), u()).normalized()));
    return q;
  };
  const auto pose = [&](double spread, double angle) {
    const Eigen::Quaterniond q = turn(angle);
    return Pose::from_xyz_quat({spread * u(), spread * u(), spread * u()}, {q.x(), q.y(), q.z(), q.w()});
  };
  const auto bits = [](std::optional<double> d) { return d ? std::bit_cast<std::uint64_t>(*d) : ~std::uint64_t{0}; };
  std::size_t kept_apart = 0;
  for (const Named& a : shapes)
    for (const Named& b : shapes)
      for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE(std::string(a.name) + " vs " + b.name + " #" + std::to_string(i));
        const Pose Xa = pose(0.8, 3.2), Xb = pose(0.8, 3.2);
        KeptAxes kept;
        const auto d = contact_distance(Xa, *a.shape, Xb, *b.shape, 100.0, &kept);
        ASSERT_TRUE(d);
        EXPECT_EQ(bits(d), bits(contact_distance(Xa, *a.shape, Xb, *b.shape, 100.0)));
        const Vector3d any = Vector3d(u(), u(), u()).normalized();
        if (const auto gap = separation_along(Xa, *a.shape, Xb, *b.shape, any)) {
          EXPECT_LE(*gap, *d + 1e-12);
        }
        const bool convex = a.shape->kind() != Shape::Kind::Compound && b.shape->kind() != Shape::Kind::Compound;
        if (convex && kept.axes_.size() == 1 && kept.axes_.begin()->second != Vector3d::Zero()) {
          const Vector3d& n = kept.axes_.begin()->second;
          EXPECT_NEAR(n.norm(), 1.0, 1e-12);
          EXPECT_NEAR(*separation_along(Xa, *a.shape, Xb, *b.shape, n), *d, 1e-9);
          ++kept_apart;
        }
        const Pose moved = pose(0.01, 0.02) * Xb;
        const auto again = contact_distance(Xa, *a.shape, moved, *b.shape, 100.0);
        ASSERT_TRUE(again);
        for (const double prediction : {0.5 * *again, *again, 2 * *again + 0.01}) {
          KeptAxes warm = kept;
          EXPECT_EQ(bits(contact_distance(Xa, *a.shape, moved, *b.shape, prediction, &warm)),
                    bits(contact_distance(Xa, *a.shape, moved, *b.shape, prediction)));
        }
      }
  EXPECT_GT(kept_apart, 400u);
  EXPECT_FALSE(separation_along(Pose::identity(), *shapes[4].shape, Pose::identity(), *shapes[0].shape,
                                Vector3d::UnitX()));
}

}  // namespace distance_test_file
