#pragma once
// Scene collision checks: self pairs of each robot, pairs between robots,
// robot links and carried objects against free obstacles, and carried
// objects against links and each other. Every pass prunes on boxes, then
// runs the exact test on the shapes. Results come in an order fixed by the
// positions in the input lists, never by hash order.
//
// These entry points take plain lists and build their working state for
// the call; a caller that checks the same colliders many times builds a
// CollisionWorld once and reuses a CollisionData (collision_world.hpp).
//
// Frames: X_WL is a link in the world, X_LO a carried object in its
// carrying link, X_WO an obstacle in the world. Metres, radians.

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <Eigen/Core>

#include "zorvane_base/pose.hpp"
#include "zorvane_collide/aabb.hpp"
#include "zorvane_collide/acm/acm.hpp"
#include "zorvane_collide/collider.hpp"
#include "zorvane_model/strong_index.hpp"

namespace zorvane_collide {

using zorvane_model::LinkIndex;

// ---- Inputs (borrowed for one call; list positions are result indices) ----

// One posed robot.
struct RobotQuery {
  const RobotCollider* collider = nullptr;
  std::span<const Pose> link_poses;  // X_WL per link, at least one per link
  const acm::Acm* acm = nullptr;     // its allowed-collision matrix
};

// One free obstacle: its world pose and collider.
struct PosedObstacle {
  Pose pose;  // X_WO
  const ObstacleCollider* collider = nullptr;
};

// An obstacle carried by a robot link.
struct AttachedCollider {
  const ObstacleCollider* collider = nullptr;
  std::vector<LinkIndex> touch_links;  // links of the carrier it may touch
  std::size_t robot = 0;               // carrier's index in the robot list
  LinkIndex link;                      // carrying link
  Pose offset;                         // X_LO
};

// Link pairs of different robots never tested: ((n, i), (m, j)) with n < m.
using RobotLink = std::pair<std::size_t, LinkIndex>;
using InterRobotPairs = std::set<std::pair<RobotLink, RobotLink>>;

// Where a carried object may touch an obstacle: its origin within `radius`
// of the line through `point` along `axis` (unit, world) and its own +z
// within `angle` of `axis`.
struct ContactWindow {
  Eigen::Vector3d point = Eigen::Vector3d::Zero();
  Eigen::Vector3d axis = Eigen::Vector3d::UnitZ();
  double radius = 0;  // metres
  double angle = 0;   // radians
};

struct Anywhere {};
struct Windows {
  std::vector<ContactWindow> windows;  // never empty, in the order added
};
using ObjectAllowance = std::variant<Anywhere, Windows>;

// Exemptions for contacts with obstacles and the penetration tolerance.
struct ContactAllowance {
  // (robot, link, obstacle) triples that may touch.
  std::set<std::tuple<std::size_t, LinkIndex, std::size_t>> link_contacts;
  // (carried, obstacle) to its allowance; filled through allow_object.
  std::map<std::pair<std::size_t, std::size_t>, ObjectAllowance> object_contacts;
  // Contacts must penetrate deeper than this (metres) to count; 0 counts
  // every intersection.
  double tolerance = 0;

  static ContactAllowance empty(double tolerance) {
    ContactAllowance a;
    a.tolerance = tolerance;
    return a;
  }
  // No window makes the pair Anywhere for good; a window is appended to
  // the pair's windows unless it is already Anywhere.
  void allow_object(std::size_t carried, std::size_t obstacle, const std::optional<ContactWindow>& window);
  // Whether the carried object, posed at X_WO, may touch the obstacle.
  bool excuses_object(std::size_t carried, std::size_t obstacle, const Pose& X_WO) const;
};

// ---- Outputs ----------------------------------------------------------------

struct LinkRef {
  std::size_t robot = 0;
  LinkIndex link;
  bool operator==(const LinkRef&) const = default;
};
struct ObstacleRef {
  std::size_t index = 0;
  bool operator==(const ObstacleRef&) const = default;
};
struct AttachedRef {
  std::size_t index = 0;
  bool operator==(const AttachedRef&) const = default;
};
using ColliderRef = std::variant<LinkRef, ObstacleRef, AttachedRef>;

struct CollisionPair {
  ColliderRef a;
  ColliderRef b;
  bool operator==(const CollisionPair&) const = default;
};

// "Link(0, 3)", "Obstacle(2)", "Attached(1)"; for messages and tests.
std::string debug(const ColliderRef& ref);
std::string debug(const CollisionPair& pair);

// ---- Broad phase --------------------------------------------------------------

// World boxes of one call: link boxes moved by the link poses, robot boxes
// as their union, carried objects posed on their links. No margins.
struct BroadPhase {
  BroadPhase(std::span<const RobotQuery> robots, std::span<const AttachedCollider> attached);

  std::vector<std::span<const Pose>> link_poses;              // per robot
  std::vector<std::vector<std::optional<Aabb>>> link_aabbs;   // per robot, per link
  std::vector<std::optional<Aabb>> robot_aabbs;               // per robot
  std::vector<Pose> attached_poses;                           // X_WO per carried object
  std::vector<std::optional<Aabb>> attached_aabbs;            // per carried object
};

// Overlap of two world boxes; touching boxes overlap. A box that is not
// finite (a NaN or infinite pose) overlaps everything: a pose that cannot
// be placed must never read as clear.
bool boxes_overlap(const Aabb& a, const Aabb& b);

// ---- Checks -----------------------------------------------------------------

// Self pairs, then cross-robot pairs, then obstacle pairs, then carried
// pairs (carried objects against every robot's links and each other).
std::vector<CollisionPair> check_scene(std::span<const RobotQuery> robots, const InterRobotPairs& inter_robot,
                                       std::span<const PosedObstacle> obstacles,
                                       std::span<const AttachedCollider> attached, const ContactAllowance& allowance);

// Cross-robot pairs, then carried pairs with each carrier skipped.
std::vector<CollisionPair> check_cross_robot(std::span<const RobotQuery> robots, const InterRobotPairs& inter_robot,
                                             std::span<const AttachedCollider> attached);

// Obstacle pairs only.
std::vector<CollisionPair> check_against_obstacles(std::span<const RobotQuery> robots,
                                                   std::span<const PosedObstacle> obstacles,
                                                   std::span<const AttachedCollider> attached,
                                                   const ContactAllowance& allowance);

// The passes, each appending to `out`.
void cross_robot_pairs(std::span<const RobotQuery> robots, const BroadPhase& bp, const InterRobotPairs& inter_robot,
                       std::vector<CollisionPair>& out);
void obstacle_pairs(std::span<const RobotQuery> robots, const BroadPhase& bp, std::span<const PosedObstacle> obstacles,
                    std::span<const AttachedCollider> attached, const ContactAllowance& allowance,
                    std::vector<CollisionPair>& out);
void attached_robot_and_mutual_pairs(std::span<const RobotQuery> robots, const BroadPhase& bp,
                                     std::span<const AttachedCollider> attached, bool skip_carrier,
                                     std::vector<CollisionPair>& out);

// Exact test of two posed part lists. Tolerance <= 0: any intersection;
// otherwise a penetration deeper than the tolerance. Stops at the first
// colliding pair; an empty side never collides; a part that cannot be
// placed (non-finite pose) collides.
bool parts_intersect_within(const Pose& X_WA, std::span<const Part> parts_a, const Pose& X_WB,
                            std::span<const Part> parts_b, double tolerance);

// Whether any listed link (links without parts skipped) meets the obstacle.
bool links_intersect(const RobotCollider& collider, std::span<const Pose> link_poses, std::span<const LinkIndex> links,
                     const ObstacleCollider& obstacle, const Pose& X_WO);

// Whether any of the first min(poses, links) links meets the obstacle.
bool robot_intersects(const RobotCollider& collider, std::span<const Pose> link_poses,
                      const ObstacleCollider& obstacle, const Pose& X_WO);

// Whether a carried object posed at X_WO is admitted by the window.
bool window_admits(const ContactWindow& window, const Pose& X_WO);

// Whether every pose handed to a query is finite. The box and exact tests
// already treat a non-finite pose as colliding; a caller deciding validity
// should also refuse such a state outright, since a robot alone has nothing
// to collide with.
bool poses_finite(std::span<const RobotQuery> robots, std::span<const PosedObstacle> obstacles,
                  std::span<const AttachedCollider> attached);
bool pose_finite(const Pose& X);

}  // namespace zorvane_collide
