// Confirms the model/data form of the scene checks: one CollisionData
// reused over many poses answers exactly as a fresh check of the same
// lists, the clearance's early stops lose nothing against a full
// measurement, obstacle poses given per call replace the world's own, and
// a mismatch between world, data and poses is refused at the entry.
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>

#include <gtest/gtest.h>

#include "test_support/require_data.hpp"
#include "zorvane_base/error.hpp"
#include "zorvane_base/rng.hpp"
#include "zorvane_collide/collision_world.hpp"
#include "zorvane_collide/distance.hpp"
#include "zorvane_collide/tests/panda_colliders.hpp"
#include "zorvane_kin/forward_kinematics.hpp"

using namespace zorvane_collide;
using Eigen::Vector3d;
namespace fs = std::filesystem;

namespace collision_world_test_file {
namespace {

Pose at(double x, double y = 0, double z = 0) { return Pose::from_xyz_quat({x, y, z}, {0, 0, 0, 1}); }

std::shared_ptr<const ObstacleCollider> cube(double half) {
  return std::make_shared<const ObstacleCollider>(ObstacleCollider::from_shape(Shape::cuboid(Vector3d::Constant(half))));
}

// A two-link robot of unit cubes.
std::shared_ptr<const RobotCollider> two_cubes() {
  auto c = std::make_shared<RobotCollider>();
  for (int l = 0; l < 2; ++l) {
    c->links.push_back({{Pose::identity(), Shape::cuboid(Vector3d::Constant(0.5))}});
    c->link_aabbs.push_back(parts_local_aabb(c->links.back()));
  }
  return c;
}

// The robot at q: the clearance through warm data, kept from earlier
// calls, equals a fresh data's bit for bit. Whether it was measured.
bool warm_answers_as_fresh(const CollisionWorld& world, const zorvane_model::RobotModel& model,
                           const std::vector<double>& q, CollisionData& warm) {
  const auto X = *zorvane_kin::forward_kinematics_with_base(model, q, Pose::identity());
  const std::span<const Pose> links[1] = {X};
  const WorldPoses poses{links};
  CollisionData fresh(world);
  const auto a = min_robot_obstacle_distance(world, poses, warm);
  const auto b = min_robot_obstacle_distance(world, poses, fresh);
  EXPECT_EQ(a.has_value(), b.has_value());
  if (!a || !b) return false;
  EXPECT_EQ(std::bit_cast<std::uint64_t>(*a), std::bit_cast<std::uint64_t>(*b));
  return true;
}

}  // namespace

TEST(CollisionWorld, ReusedDataMatchesFreshChecks) {
  // Two Pandas among boxes, one carrying a box, over 60 random poses: the
  // warm data path and a fresh list-based check of the same poses agree on
  // every pair, in order, and on the clearance, bit for bit; the clearance
  // also equals the minimum over every pair measured in full.
  const auto data_dir = zorvane_test::pybullet_data_dir();
  ZV_REQUIRE_REAL_DATA(data_dir, "pybullet_data");
  const auto [model, collider, acm, hand] = zorvane_test::panda_colliders(*data_dir);

  CollisionWorldSpec spec;
  spec.robots = {{collider, acm}, {collider, acm}};
  for (int i = 0; i < 16; ++i)
    spec.obstacles.push_back({cube(0.03 + 0.004 * i), Pose::from_xyz_rpy({0.4 + 0.3 * std::cos(1.3 * i), 0.3 * std::sin(1.3 * i), 0.06 * i},
                                                                      {0.2 * i, 0.1, 0})});
  spec.attached.push_back({cube(0.03), {hand}, 1, hand, at(0, 0, 0.1)});
  spec.allowance = ContactAllowance::empty(0.001);
  spec.allowance.link_contacts.insert({0, LinkIndex(6), 2});
  const CollisionWorld world(spec);
  CollisionData data(world);

  std::vector<RobotQuery> robots;
  std::vector<PosedObstacle> obstacles;
  for (const auto& o : spec.obstacles) obstacles.push_back({o.X_WO, o.collider.get()});
  const std::vector<AttachedCollider> carried = {{spec.attached[0].collider.get(), {hand}, 1, hand, at(0, 0, 0.1)}};

  zorvane_base::XorShift64Star rng(42);
  const Pose base1 = Pose::from_xyz_rpy({0.8, 0, 0}, {0, 0, M_PI});
  std::size_t found = 0;
  for (int s = 0; s < 60; ++s) {
    SCOPED_TRACE(s);
    const auto X0 = *zorvane_kin::forward_kinematics_with_base(model, zorvane_test::random_q(model, rng), Pose::identity());
    const auto X1 = *zorvane_kin::forward_kinematics_with_base(model, zorvane_test::random_q(model, rng), base1);
    const std::span<const Pose> links[2] = {X0, X1};
    const WorldPoses poses{links};
    robots = {{collider.get(), X0, acm.get()}, {collider.get(), X1, acm.get()}};

    const auto warm = check_scene(world, poses, data);
    const auto fresh = check_scene(robots, {}, obstacles, carried, spec.allowance);
    EXPECT_EQ(std::vector<CollisionPair>(warm.begin(), warm.end()), fresh);
    found += fresh.size();
    const auto cross = check_cross_robot(world, poses, data);
    EXPECT_EQ(std::vector<CollisionPair>(cross.begin(), cross.end()), check_cross_robot(robots, {}, carried));
    const auto near = check_against_obstacles(world, poses, data);
    EXPECT_EQ(std::vector<CollisionPair>(near.begin(), near.end()),
              check_against_obstacles(robots, obstacles, carried, spec.allowance));
    const auto clearance = min_robot_obstacle_distance(world, poses, data);
    EXPECT_EQ(clearance, min_robot_obstacle_distance(robots, obstacles, carried, spec.allowance));
    // Against every link and carried object measured in full, without
    // candidates, bounds or early stops.
    std::optional<double> brute;
    const auto take = [&](const Pose& X_WS, std::span<const Part> parts, std::size_t o) {
      const auto d = parts_signed_distance(X_WS, parts, obstacles[o].pose, obstacles[o].collider->parts);
      if (d && (!brute || std::max(*d, 0.0) < *brute)) brute = std::max(*d, 0.0);
    };
    for (std::size_t o = 0; o < obstacles.size(); ++o) {
      for (std::size_t r = 0; r < 2; ++r)
        for (std::size_t l = 0; l < collider->links.size(); ++l)
          if (!(r == 0 && l == 6 && o == 2)) take(robots[r].link_poses[l], collider->links[l], o);
      take(X1[hand.value()] * carried[0].offset, carried[0].collider->parts, o);
    }
    EXPECT_EQ(clearance, brute);
  }
  EXPECT_GT(found, 20u);
}

TEST(CollisionWorld, ObstacleTreeAnswersAsEveryObstacle) {
  // A Panda carrying a box among 300 boxes of mixed sizes, near and far,
  // with exemptions: the queries that search the world's obstacle tree
  // (the world's own poses) answer bit for bit as those that test every
  // obstacle (the same poses given per call), over random poses.
  const auto data_dir = zorvane_test::pybullet_data_dir();
  ZV_REQUIRE_REAL_DATA(data_dir, "pybullet_data");
  const auto [model, collider, acm, hand] = zorvane_test::panda_colliders(*data_dir);

  zorvane_base::XorShift64Star rng(7);
  const auto u = [&] { return rng.next_f64(); };
  CollisionWorldSpec spec;
  spec.robots = {{collider, acm}};
  std::vector<Pose> given;
  for (int i = 0; i < 300; ++i) {
    const double reach = i % 3 == 0 ? 0.9 : 3.0;  // a third through the arm's reach
    const Pose X_WO = Pose::from_xyz_rpy({reach * (2 * u() - 1), reach * (2 * u() - 1), 1.2 * u()}, {3 * u(), 3 * u(), 0});
    spec.obstacles.push_back({cube(0.01 + 0.08 * u()), X_WO});
    given.push_back(X_WO);
  }
  spec.attached.push_back({cube(0.03), {hand}, 0, hand, at(0, 0, 0.1)});
  spec.allowance = ContactAllowance::empty(0.0);
  spec.allowance.link_contacts.insert({0, LinkIndex(6), 3});
  const CollisionWorld world(spec);
  CollisionData tree_data(world), list_data(world);

  std::size_t pairs = 0;
  for (int s = 0; s < 40; ++s) {
    SCOPED_TRACE(s);
    const auto X = *zorvane_kin::forward_kinematics_with_base(model, zorvane_test::random_q(model, rng), Pose::identity());
    const std::span<const Pose> links[1] = {X};
    const WorldPoses own{links}, listed{links, given};
    const auto a = check_scene(world, own, tree_data);
    const auto b = check_scene(world, listed, list_data);
    EXPECT_EQ(std::vector<CollisionPair>(a.begin(), a.end()), std::vector<CollisionPair>(b.begin(), b.end()));
    pairs += a.size();
    const auto c = min_robot_obstacle_distance(world, own, tree_data);
    const auto d = min_robot_obstacle_distance(world, listed, list_data);
    ASSERT_TRUE(c && d);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*c), std::bit_cast<std::uint64_t>(*d));
  }
  EXPECT_GT(pairs, 10u);
}

TEST(CollisionWorld, ClearanceAtRepeatedPosesAnswersAsFresh) {
  // A Panda carrying a box among boxes, moved joint by joint so that most
  // pairs keep their poses from one call to the next (and some calls
  // repeat the last poses outright), and the same data alternating between
  // this world and one of the same shape whose boxes stand elsewhere: the
  // warm clearance equals a fresh data's, bit for bit, every time.
  const auto data_dir = zorvane_test::pybullet_data_dir();
  ZV_REQUIRE_REAL_DATA(data_dir, "pybullet_data");
  const auto [model, collider, acm, hand] = zorvane_test::panda_colliders(*data_dir);

  const auto spec_with = [&](double shift) {
    CollisionWorldSpec spec;
    spec.robots = {{collider, acm}};
    for (int i = 0; i < 24; ++i)
      spec.obstacles.push_back({cube(0.02 + 0.004 * i), Pose::from_xyz_rpy({0.35 + shift + 0.25 * std::cos(0.9 * i),
                                                                             0.3 * std::sin(0.9 * i), 0.05 * i},
                                                                            {0.3 * i, 0.2, 0})});
    spec.attached.push_back({cube(0.03), {hand}, 0, hand, at(0, 0, 0.2)});
    spec.allowance = ContactAllowance::empty(0.0);
    return spec;
  };
  const CollisionWorld near(spec_with(0.0)), far(spec_with(0.15));
  CollisionData warm(near);

  zorvane_base::XorShift64Star rng(11);
  std::vector<double> q = zorvane_test::random_q(model, rng);
  std::size_t measured = 0;
  for (int s = 0; s < 80; ++s) {
    SCOPED_TRACE(s);
    if (s % 5 != 4) {
      // One joint moves; every link above it keeps its pose.
      const std::vector<double> other = zorvane_test::random_q(model, rng);
      const std::size_t j = s % q.size();
      q[j] = other[j];
    }
    const CollisionWorld& world = s % 7 == 6 ? far : near;
    measured += warm_answers_as_fresh(world, model, q, warm);
  }
  EXPECT_GT(measured, 60u);
}

TEST(CollisionWorld, ClearanceAlongAPathAnswersAsFresh) {
  // The Panda swept in small steps between random postures among boxes
  // around it, so that the axes the warm data keeps from the last step
  // nearly separate the pairs again: the warm clearance equals a fresh
  // data's, bit for bit, at every step.
  const auto data_dir = zorvane_test::pybullet_data_dir();
  ZV_REQUIRE_REAL_DATA(data_dir, "pybullet_data");
  const auto [model, collider, acm, hand] = zorvane_test::panda_colliders(*data_dir);
  CollisionWorldSpec spec;
  spec.robots = {{collider, acm}};
  for (int i = 0; i < 40; ++i)
    spec.obstacles.push_back({cube(0.03 + 0.003 * i), Pose::from_xyz_rpy({0.6 * std::cos(0.7 * i), 0.6 * std::sin(0.7 * i),
                                                                          0.02 * i},
                                                                         {0.3 * i, 0.2, 0.1 * i})});
  spec.allowance = ContactAllowance::empty(0.0);
  const CollisionWorld world(spec);
  CollisionData warm(world);

  zorvane_base::XorShift64Star rng(23);
  std::vector<double> from = zorvane_test::random_q(model, rng);
  std::size_t measured = 0;
  for (int leg = 0; leg < 4; ++leg) {
    const std::vector<double> to = zorvane_test::random_q(model, rng);
    for (int s = 0; s <= 30; ++s) {
      SCOPED_TRACE(std::to_string(leg) + "/" + std::to_string(s));
      std::vector<double> q(from.size());
      for (std::size_t j = 0; j < q.size(); ++j) q[j] = from[j] + (to[j] - from[j]) * s / 30.0;
      measured += warm_answers_as_fresh(world, model, q, warm);
    }
    from = to;
  }
  EXPECT_GT(measured, 100u);
}

TEST(CollisionWorld, ChecksAlongAPathAnswerAsFresh) {
  // The Panda, carrying a box, swept in small steps between random postures
  // among boxes it runs into, under both contact rules (any touch; only a
  // penetration past a tolerance): the warm data keeps from each step the
  // axes that showed pairs apart and skips the pairs they still show apart,
  // and its pairs equal a fresh data's, in order, at every step, on the
  // way into contact and out of it.
  const auto data_dir = zorvane_test::pybullet_data_dir();
  ZV_REQUIRE_REAL_DATA(data_dir, "pybullet_data");
  const auto [model, collider, acm, hand] = zorvane_test::panda_colliders(*data_dir);
  for (const double tolerance : {0.0, 0.002}) {
    SCOPED_TRACE(tolerance);
    CollisionWorldSpec spec;
    spec.robots = {{collider, acm}};
    for (int i = 0; i < 12; ++i)
      spec.obstacles.push_back({cube(0.04 + 0.005 * i), Pose::from_xyz_rpy({0.6 * std::cos(0.9 * i), 0.6 * std::sin(0.9 * i),
                                                                            0.1 + 0.06 * i},
                                                                           {0.3 * i, 0.2, 0.1 * i})});
    spec.attached.push_back({cube(0.03), {hand}, 0, hand, at(0, 0, 0.2)});
    spec.allowance = ContactAllowance::empty(tolerance);
    const CollisionWorld world(spec);
    CollisionData warm(world);

    zorvane_base::XorShift64Star rng(31);
    std::vector<double> from = zorvane_test::random_q(model, rng);
    std::size_t free = 0, touching = 0;
    for (int leg = 0; leg < 4; ++leg) {
      const std::vector<double> to = zorvane_test::random_q(model, rng);
      for (int s = 0; s <= 150; ++s) {
        SCOPED_TRACE(std::to_string(leg) + "/" + std::to_string(s));
        std::vector<double> q(from.size());
        for (std::size_t j = 0; j < q.size(); ++j) q[j] = from[j] + (to[j] - from[j]) * s / 150.0;
        const auto X = *zorvane_kin::forward_kinematics_with_base(model, q, Pose::identity());
        const std::span<const Pose> links[1] = {X};
        const WorldPoses poses{links};
        CollisionData fresh(world);
        const auto a = check_scene(world, poses, warm);
        const std::vector<CollisionPair> kept(a.begin(), a.end());
        const auto b = check_scene(world, poses, fresh);
        EXPECT_EQ(kept, std::vector<CollisionPair>(b.begin(), b.end()));
        (kept.empty() ? free : touching) += 1;
      }
      from = to;
    }
    EXPECT_GT(free, 20u);
    EXPECT_GT(touching, 20u);
  }
}

TEST(CollisionWorld, ObstaclePosesPerCall) {
  // The world holds a cube far away; a call that places it on the robot
  // sees it, a call without poses of its own sees it far away again.
  const auto robot = two_cubes();
  CollisionWorldSpec spec;
  spec.robots = {{robot, nullptr}};
  spec.obstacles = {{cube(0.5), at(10)}};
  const CollisionWorld world(spec);
  CollisionData data(world);
  const std::vector<Pose> link_poses = {at(0), at(3)};
  const std::span<const Pose> links[1] = {link_poses};
  const std::vector<Pose> near = {at(3.5)};

  EXPECT_TRUE(check_against_obstacles(world, WorldPoses{links}, data).empty());
  const auto hit = check_against_obstacles(world, WorldPoses{links, near}, data);
  ASSERT_EQ(hit.size(), 1u);
  EXPECT_EQ(hit[0], (CollisionPair{LinkRef{0, LinkIndex(1)}, ObstacleRef{0}}));
  EXPECT_EQ(min_robot_obstacle_distance(world, WorldPoses{links, near}, data), 0.0);
  EXPECT_TRUE(check_against_obstacles(world, WorldPoses{links}, data).empty());
  EXPECT_NEAR(*min_robot_obstacle_distance(world, WorldPoses{links}, data), 6.0, 1e-9);
}

TEST(CollisionWorld, RefusesMismatchesAtTheEntry) {
  // Data of another world, missing pose lists or link poses, and a carried
  // object on a link that does not exist are programming errors.
  const auto robot = two_cubes();
  CollisionWorldSpec one, two;
  one.robots = {{robot, nullptr}};
  two.robots = {{robot, nullptr}, {robot, nullptr}};
  const CollisionWorld world_one(one), world_two(two);
  CollisionData data_one(world_one);
  EXPECT_TRUE(data_one.fits(world_one));
  EXPECT_FALSE(data_one.fits(world_two));

  const std::vector<Pose> full = {at(0), at(3)}, short_list = {at(0)};
  const std::span<const Pose> full_links[2] = {full, full};
  const std::span<const Pose> short_links[1] = {short_list};
  const std::vector<Pose> too_many_obstacles = {at(1)};
  struct Case {
    const char* name;
    const CollisionWorld* world;
    WorldPoses poses;
    const char* message;
  };
  const Case cases[] = {
      {"data of another world", &world_two, WorldPoses{full_links}, "collision data sized for another world"},
      {"pose lists", &world_one, WorldPoses{full_links}, "collision query: 2 robot pose lists for 1 robots"},
      {"link poses", &world_one, WorldPoses{short_links}, "collision query: 1 link poses for robot 0 of 2 links"},
      {"obstacle poses", &world_one, WorldPoses{std::span(full_links, 1), too_many_obstacles},
       "collision query: 1 obstacle poses for 0 obstacles"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      check_scene(*c.world, c.poses, data_one);
      ADD_FAILURE() << "no error";
    } catch (const zorvane_base::InternalError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }

  CollisionWorldSpec hanging = one;
  hanging.attached.push_back({cube(0.1), {}, 0, LinkIndex(5), at(0)});
  EXPECT_THROW(CollisionWorld{hanging}, zorvane_base::InternalError);
}
}  // namespace collision_world_test_file
