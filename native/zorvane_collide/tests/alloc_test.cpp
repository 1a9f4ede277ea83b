// Confirms that what a rollout or a planner runs per tick allocates nothing
// once warm: the narrow phase on primitives, hull compounds and a triangle
// mesh, and every query through a CollisionWorld and its CollisionData on
// two real arms. Allocations are counted at operator new and at Bullet's
// own allocator, so GJK and EPA are covered too.
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <LinearMath/btAlignedAllocator.h>
#include <gtest/gtest.h>

#include "test_support/alloc_counter.hpp"
#include "test_support/require_data.hpp"
#include "zorvane_collide/check.hpp"
#include "zorvane_collide/collision_world.hpp"
#include "zorvane_collide/distance.hpp"
#include "zorvane_collide/tests/panda_colliders.hpp"
#include "zorvane_kin/forward_kinematics.hpp"

namespace {

// Bullet's allocations count with operator new's (test_support/alloc_counter.hpp).
void* bullet_alloc(std::size_t n) {
  zorvane_test::count_allocation();
  return std::malloc(n);
}
void bullet_free(void* p) { std::free(p); }

}  // namespace

using namespace zorvane_collide;
using Eigen::Vector3d;
namespace fs = std::filesystem;

namespace alloc_test_file {
namespace {

// Counts Bullet's allocations for the life of the test.
struct BulletCounting {
  BulletCounting() { btAlignedAllocSetCustom(bullet_alloc, bullet_free); }
  ~BulletCounting() { btAlignedAllocSetCustom(nullptr, nullptr); }
};

// A decomposition cache of the test's own.
struct CacheRoot {
  fs::path dir = fs::temp_directory_path() / ("zorvane_alloc_test_" + std::to_string(::getpid()));
  CacheRoot() { ::setenv("ZORVANE_CACHE_DIR", dir.c_str(), 1); }
  ~CacheRoot() {
    ::unsetenv("ZORVANE_CACHE_DIR");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

}  // namespace

TEST(Allocations, NarrowPhaseTicksAllocateNothing) {
  BulletCounting bullet;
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
    int hits = parts_intersect_within(X_WL, link, X_WO, obstacle, 0.0);
    hits += parts_intersect_within(X_WL, link, X_WO, obstacle, 0.001);
    const auto d = parts_signed_distance(X_WL, link, X_WO, obstacle);
    return hits + (d && *d < 0);
  };
  for (int i = 0; i < 10; ++i) tick(i);  // warm-up
  const long before = zorvane_test::allocations();
  int hits = 0;
  for (int i = 0; i < 100; ++i) hits += tick(i);
  EXPECT_EQ(zorvane_test::allocations() - before, 0);
  EXPECT_GT(hits, 0);  // the penetrating branches ran (EPA among them)
}

TEST(Allocations, WarmWorldQueriesAllocateNothing) {
  // Two Pandas facing each other among boxes and balls, one carrying a box
  // with a contact window into one obstacle, a link exemption, an allowed
  // pair between the robots and a penetration tolerance (so self and
  // obstacle pairs run the contact query and EPA).
  const auto data_dir = zorvane_test::pybullet_data_dir();
  ZV_REQUIRE_REAL_DATA(data_dir, "pybullet_data");
  CacheRoot cache;
  const auto [model, collider, acm, hand] = zorvane_test::panda_colliders(*data_dir);

  CollisionWorldSpec spec;
  spec.robots = {{collider, acm}, {collider, acm}};
  for (int i = 0; i < 24; ++i) {
    const double a = 0.7 * i, r = 0.25 + 0.02 * i;
    const auto shape = i % 3 == 0 ? Shape::ball(0.05) : Shape::cuboid(Vector3d(0.04, 0.06, 0.03 + 0.005 * i));
    spec.obstacles.push_back({std::make_shared<const ObstacleCollider>(ObstacleCollider::from_shape(shape)),
                              Pose::from_xyz_rpy({0.4 + r * std::cos(a), r * std::sin(a), 0.05 * i}, {0.3 * i, 0, 0.1 * i})});
  }
  spec.attached.push_back({std::make_shared<const ObstacleCollider>(ObstacleCollider::from_shape(Shape::cuboid(Vector3d(0.02, 0.02, 0.05)))),
                           {hand, zorvane_test::L(model, "panda_leftfinger"), zorvane_test::L(model, "panda_rightfinger")},
                           0, hand, Pose::from_xyz_quat({0, 0, 0.1}, {0, 0, 0, 1})});
  spec.inter_robot = {{{0, hand}, {1, hand}}};
  spec.allowance = ContactAllowance::empty(0.0005);
  spec.allowance.link_contacts.insert({0, LinkIndex(7), 3});
  spec.allowance.allow_object(0, 5, ContactWindow{Vector3d(0.5, 0, 0), Vector3d::UnitZ(), 0.01, 0.1});
  const CollisionWorld world(spec);
  CollisionData data(world);
  ASSERT_TRUE(data.fits(world));

  zorvane_kin::FkData fk0(model), fk1(model);
  const Pose base1 = Pose::from_xyz_rpy({0.8, 0, 0}, {0, 0, M_PI});
  const std::span<const Pose> links[2] = {fk0.X_WL, fk1.X_WL};
  const WorldPoses poses{links};
  std::vector<double> q(model.actuated.size());
  std::size_t pairs = 0, measured = 0;
  const auto tick = [&](int i) {
    for (std::size_t k = 0; k < q.size(); ++k) q[k] = 1.5 * std::sin(0.37 * i + 1.1 * static_cast<double>(k));
    ASSERT_TRUE(zorvane_kin::forward_kinematics(model, q, Pose::identity(), fk0));
    for (auto& v : q) v = -v;
    ASSERT_TRUE(zorvane_kin::forward_kinematics(model, q, base1, fk1));
    pairs += check_scene(world, poses, data).size();
    pairs += check_cross_robot(world, poses, data).size();
    pairs += check_against_obstacles(world, poses, data).size();
    measured += min_robot_obstacle_distance(world, poses, data).has_value();
  };
  for (int i = 0; i < 10; ++i) tick(i);  // warm-up
  BulletCounting bullet;
  const long before = zorvane_test::allocations();
  pairs = measured = 0;
  for (int i = 0; i < 100; ++i) tick(i);
  EXPECT_EQ(zorvane_test::allocations() - before, 0);
  // The queries ran and found something.
  EXPECT_GT(pairs, 100u);
  EXPECT_EQ(measured, 100u);
}
}  // namespace alloc_test_file
