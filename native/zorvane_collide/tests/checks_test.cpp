// Confirms the scene collision checks: the fixed result order, every
// exemption (allowed-collision matrix, inter-robot pairs, touch links,
// link and object allowances, contact windows), the penetration tolerance
// and which passes honour it, and that unplaceable (NaN) poses never read
// as clear.
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "zorvane_collide/check.hpp"

using namespace zorvane_collide;
using Eigen::Vector3d;

namespace {

Pose at(double x, double y = 0, double z = 0) { return Pose::from_xyz_quat({x, y, z}, {0, 0, 0, 1}); }

ObstacleCollider cube(double half = 0.5) { return ObstacleCollider::from_shape(Shape::cuboid(Vector3d::Constant(half))); }

// A robot whose every link is one cube; `empty` links have no parts.
RobotCollider cubes_robot(std::size_t links, std::vector<std::size_t> empty = {}) {
  RobotCollider c;
  for (std::size_t l = 0; l < links; ++l) {
    std::vector<Part> parts;
    if (std::find(empty.begin(), empty.end(), l) == empty.end())
      parts.push_back({Pose::identity(), Shape::cuboid(Vector3d::Constant(0.5))});
    c.links.push_back(parts);
    c.link_aabbs.push_back(parts_local_aabb(c.links.back()));
  }
  return c;
}

CollisionPair pair(ColliderRef a, ColliderRef b) { return {a, b}; }
LinkRef L(std::size_t r, std::size_t l) { return {r, LinkIndex(l)}; }

std::string text(const std::vector<CollisionPair>& pairs) {
  std::string s;
  for (const auto& p : pairs) s += debug(p) + " ";
  return s;
}

}  // namespace

TEST(CheckScene, ResultOrderAcrossAllPasses) {
  // Along x: robot 0 links at 0 and 0.9, robot 1 links at 1.8 and 2.7
  // (each pair overlapping, and robot 0's link 1 meets robot 1's link 0),
  // one obstacle at 3.6, object 0 carried by robot 0 at 3.6, object 1
  // carried by robot 1 (touching its links 0 and 1) at 3.8.
  const RobotCollider r = cubes_robot(2);
  const acm::Acm none;
  const std::vector<Pose> p0 = {at(0), at(0.9)}, p1 = {at(1.8), at(2.7)};
  const std::vector<RobotQuery> robots = {{&r, p0, &none}, {&r, p1, &none}};
  const ObstacleCollider box = cube();
  const std::vector<PosedObstacle> obstacles = {{at(3.6), &box}};
  const std::vector<AttachedCollider> carried = {{&box, {LinkIndex(0)}, 0, LinkIndex(0), at(3.6)},
                                                 {&box, {LinkIndex(0), LinkIndex(1)}, 1, LinkIndex(0), at(2.0)}};
  const auto all = check_scene(robots, {}, obstacles, carried, ContactAllowance::empty(0));
  const std::vector<CollisionPair> want = {
      pair(L(0, 0), L(0, 1)), pair(L(1, 0), L(1, 1)),                                   // self
      pair(L(0, 1), L(1, 0)),                                                           // cross-robot
      pair(L(1, 1), ObstacleRef{0}), pair(AttachedRef{0}, ObstacleRef{0}), pair(AttachedRef{1}, ObstacleRef{0}),
      pair(L(1, 1), AttachedRef{0}), pair(AttachedRef{0}, AttachedRef{1}),              // carried
  };
  EXPECT_EQ(all, want) << text(all);
  const auto cross = check_cross_robot(robots, {}, carried);
  EXPECT_EQ(cross, (std::vector<CollisionPair>{pair(L(0, 1), L(1, 0)), pair(L(1, 1), AttachedRef{0}),
                                               pair(AttachedRef{0}, AttachedRef{1})}))
      << text(cross);
  const auto obst = check_against_obstacles(robots, obstacles, carried, ContactAllowance::empty(0));
  EXPECT_EQ(obst, (std::vector<CollisionPair>{pair(L(1, 1), ObstacleRef{0}), pair(AttachedRef{0}, ObstacleRef{0}),
                                              pair(AttachedRef{1}, ObstacleRef{0})}))
      << text(obst);
  // The passes one by one over one broad phase give the same pairs after
  // the self pairs.
  const BroadPhase bp(robots, carried);
  std::vector<CollisionPair> passes;
  cross_robot_pairs(robots, bp, {}, passes);
  obstacle_pairs(robots, bp, obstacles, carried, ContactAllowance::empty(0), passes);
  attached_robot_and_mutual_pairs(robots, bp, carried, false, passes);
  EXPECT_EQ(passes, std::vector<CollisionPair>(all.begin() + 2, all.end())) << text(passes);
}

TEST(CheckScene, Exemptions) {
  const acm::Acm none;
  const std::vector<Pose> poses = {at(0), at(0.5), at(0.2)};
  {
    // Case: a single link, or links without parts, give no self pair.
    const RobotCollider one = cubes_robot(1), hollow = cubes_robot(3, {0, 1, 2});
    const std::vector<RobotQuery> robots = {{&one, poses, &none}, {&hollow, poses, &none}};
    EXPECT_TRUE(check_scene(robots, {}, {}, {}, ContactAllowance::empty(0)).empty());
  }
  {
    // Case: a pair in the matrix is skipped however deep the overlap.
    const RobotCollider r = cubes_robot(3);
    acm::Acm acm;
    acm.insert(LinkIndex(2), LinkIndex(0));
    const std::vector<RobotQuery> robots = {{&r, poses, &acm}};
    EXPECT_EQ(check_scene(robots, {}, {}, {}, ContactAllowance::empty(0)),
              (std::vector<CollisionPair>{pair(L(0, 0), L(0, 1)), pair(L(0, 1), L(0, 2))}));
  }
  {
    // Case: an inter-robot allowed pair suppresses that pair only.
    const RobotCollider r = cubes_robot(2);
    const std::vector<Pose> a = {at(0), at(5)}, b = {at(0.3), at(0.6)};
    const std::vector<RobotQuery> robots = {{&r, a, &none}, {&r, b, &none}};
    InterRobotPairs allowed = {{{0, LinkIndex(0)}, {1, LinkIndex(0)}}};
    EXPECT_EQ(check_cross_robot(robots, allowed, {}), (std::vector<CollisionPair>{pair(L(0, 0), L(1, 1))}));
    EXPECT_TRUE(check_cross_robot(std::span(robots).subspan(0, 1), allowed, {}).empty());
  }
  {
    // Case: link contacts, an obstacle without parts, touch links and the
    // carrier skip.
    const RobotCollider r = cubes_robot(7);
    std::vector<Pose> p(7);
    for (std::size_t l = 0; l < 7; ++l) p[l] = at(0, 10.0 * l);  // far apart
    p[4] = at(0, 0.8);
    p[5] = at(0, 0.6);
    const std::vector<RobotQuery> robots = {{&r, p, &none}};
    const ObstacleCollider box = cube(), nothing;
    const std::vector<PosedObstacle> obstacles = {{at(0, 0.5), &box}, {at(0, 0.5), &nothing}};
    ContactAllowance allowance = ContactAllowance::empty(0);
    allowance.link_contacts.insert({0, LinkIndex(4), 0});
    EXPECT_EQ(check_against_obstacles(robots, obstacles, {}, allowance),
              (std::vector<CollisionPair>{pair(L(0, 0), ObstacleRef{0}), pair(L(0, 5), ObstacleRef{0})}));
    const std::vector<AttachedCollider> carried = {{&box, {LinkIndex(5), LinkIndex(6)}, 0, LinkIndex(6), at(0, -59.7)}};
    EXPECT_EQ(check_scene(robots, {}, {}, carried, ContactAllowance::empty(0)),
              (std::vector<CollisionPair>{pair(L(0, 0), L(0, 4)), pair(L(0, 0), L(0, 5)), pair(L(0, 4), L(0, 5)),
                                          pair(L(0, 0), AttachedRef{0}), pair(L(0, 4), AttachedRef{0})}));
    EXPECT_TRUE(check_cross_robot(robots, {}, carried).empty());
  }
}

TEST(CheckScene, ToleranceAppliesToSelfAndObstaclePairsOnly) {
  struct Case {
    const char* name;
    double depth, tolerance;
    bool reported;
  };
  const Case cases[] = {{"shallow", 0.0005, 0.001, false}, {"deep", 0.002, 0.001, true}, {"zero tolerance", 0.0005, 0, true}};
  const acm::Acm none;
  const RobotCollider one = cubes_robot(1), two = cubes_robot(2);
  const ObstacleCollider box = cube();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double x = 1.0 - c.depth;
    const ContactAllowance allowance = ContactAllowance::empty(c.tolerance);
    const std::vector<Pose> p = {at(0)}, q = {at(0), at(x)}, far = {at(x)};
    const std::vector<RobotQuery> link_vs_obstacle = {{&one, p, &none}};
    const std::vector<PosedObstacle> obstacles = {{at(x), &box}};
    EXPECT_EQ(check_scene(link_vs_obstacle, {}, obstacles, {}, allowance).size(), c.reported ? 1u : 0u);
    const std::vector<RobotQuery> self = {{&two, q, &none}};
    EXPECT_EQ(check_scene(self, {}, {}, {}, allowance).size(), c.reported ? 1u : 0u);
    // Carried against an obstacle uses it too.
    const std::vector<AttachedCollider> carried = {{&box, {}, 0, LinkIndex(0), at(x + 10)}};
    const std::vector<PosedObstacle> next_to_carried = {{at(2 * x + 10), &box}};
    EXPECT_EQ(check_scene(link_vs_obstacle, {}, next_to_carried, carried, allowance).size(), c.reported ? 1u : 0u);
    // Between robots, and between carried objects and links, it does not.
    const std::vector<RobotQuery> two_robots = {{&one, p, &none}, {&one, far, &none}};
    EXPECT_EQ(check_scene(two_robots, {}, {}, {}, allowance).size(), 1u);
    const std::vector<AttachedCollider> on_other = {{&box, {}, 1, LinkIndex(0), at(-x - x)}};
    EXPECT_EQ(check_scene(two_robots, {{{0, LinkIndex(0)}, {1, LinkIndex(0)}}}, {}, on_other, allowance).size(), 1u);
  }
}

TEST(Windows, AdmitAndAllow) {
  ContactWindow w;
  w.point = Vector3d(0, 0, 0);
  w.axis = Vector3d(0, 0, 1);
  w.radius = 0.002;
  w.angle = 0.1;
  const auto tilted = [](double x, double angle) {
    return Pose::from_xyz_rpy({x, 0, 0.5}, {angle, 0, 0});
  };
  EXPECT_TRUE(window_admits(w, tilted(0.001, 0.05)));
  EXPECT_FALSE(window_admits(w, tilted(0.003, 0.05)));
  EXPECT_FALSE(window_admits(w, tilted(0.001, 0.2)));
  EXPECT_FALSE(window_admits(w, tilted(0.0, std::numbers::pi)));
  w.angle = std::numbers::pi;
  EXPECT_TRUE(window_admits(w, tilted(0.0, std::numbers::pi)));

  ContactAllowance a = ContactAllowance::empty(0);
  a.allow_object(0, 1, w);
  a.allow_object(0, 1, w);
  ASSERT_TRUE(std::holds_alternative<Windows>(a.object_contacts.at({0, 1})));
  EXPECT_EQ(std::get<Windows>(a.object_contacts.at({0, 1})).windows.size(), 2u);
  a.allow_object(0, 1, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<Anywhere>(a.object_contacts.at({0, 1})));
  a.allow_object(0, 1, w);
  EXPECT_TRUE(std::holds_alternative<Anywhere>(a.object_contacts.at({0, 1})));

  // A carried object in its window is excused against that obstacle only.
  const RobotCollider r = cubes_robot(1);
  const acm::Acm none;
  const std::vector<Pose> p = {at(0, 0, 0.5)};
  const std::vector<RobotQuery> robots = {{&r, p, &none}};
  const ObstacleCollider box = cube(), small = cube(0.05);
  const std::vector<PosedObstacle> obstacles = {{at(0, 0, -0.5), &box}, {at(0.1, 0, 0), &box}};
  const std::vector<AttachedCollider> carried = {{&small, {}, 0, LinkIndex(0), at(0.001, 0, -0.45)}};
  ContactAllowance windowed = ContactAllowance::empty(0);
  windowed.allow_object(0, 0, w);
  windowed.link_contacts.insert({0, LinkIndex(0), 0});
  windowed.link_contacts.insert({0, LinkIndex(0), 1});
  EXPECT_EQ(check_against_obstacles(robots, obstacles, carried, windowed),
            (std::vector<CollisionPair>{pair(AttachedRef{0}, ObstacleRef{1})}));
}

TEST(CheckScene, NaNPosesNeverReadAsClear) {
  // A robot posed from NaN joint values: its boxes cannot be placed, so
  // every test runs and reports a collision instead of passing silently.
  const RobotCollider r = cubes_robot(2);
  const acm::Acm none;
  const double nan = std::nan("");
  const std::vector<Pose> p = {at(nan), at(0)};
  const std::vector<RobotQuery> robots = {{&r, p, &none}};
  const ObstacleCollider box = cube();
  const std::vector<PosedObstacle> obstacles = {{at(50), &box}};
  EXPECT_EQ(check_scene(robots, {}, obstacles, {}, ContactAllowance::empty(0)),
            (std::vector<CollisionPair>{pair(L(0, 0), L(0, 1)), pair(L(0, 0), ObstacleRef{0})}));
  EXPECT_FALSE(poses_finite(robots, obstacles, {}));
  EXPECT_TRUE(robot_intersects(r, p, box, at(50)));
  const std::vector<Pose> fine = {at(0), at(0.9)};
  const std::vector<RobotQuery> ok = {{&r, fine, &none}};
  EXPECT_TRUE(poses_finite(ok, obstacles, {}));
  EXPECT_FALSE(robot_intersects(r, fine, box, at(50)));
  const std::vector<LinkIndex> second = {LinkIndex(1)};
  EXPECT_TRUE(links_intersect(r, fine, second, box, at(1.5)));
  EXPECT_FALSE(links_intersect(r, fine, std::span<const LinkIndex>(second).subspan(0, 0), box, at(1.5)));
}
