/*
 * Turns the caller's robot, obstacle and attached lists into a world spec whose collider pointers
 * borrow without owning, so those colliders must outlive the world, and gathers each robot's link
 * poses for one query.
 */
#include "zorvane_collide/detail/listed_world.hpp"

namespace zorvane_collide::detail {

CollisionWorldSpec spec_of(std::span<const RobotQuery> robots, std::span<const PosedObstacle> obstacles,
                           std::span<const AttachedCollider> attached) {
  CollisionWorldSpec spec;
  spec.robots.reserve(robots.size());
  for (const auto& r : robots) spec.robots.push_back({borrowed(r.collider), borrowed(r.acm)});
  spec.obstacles.reserve(obstacles.size());
  for (const auto& o : obstacles) spec.obstacles.push_back({borrowed(o.collider), o.pose});
  spec.attached.reserve(attached.size());
  for (const auto& a : attached)
    spec.attached.push_back({borrowed(a.collider), a.touch_links, a.robot, a.link, a.offset});
  return spec;
}

// Output keeps the input's order, so entry i holds robot i's poses, matching robot i of spec_of's
// spec.
std::vector<std::span<const Pose>> link_poses_of(std::span<const RobotQuery> robots) {
  std::vector<std::span<const Pose>> out;
  out.reserve(robots.size());
  for (const auto& r : robots) out.push_back(r.link_poses);
  return out;
}

}  // namespace zorvane_collide::detail
