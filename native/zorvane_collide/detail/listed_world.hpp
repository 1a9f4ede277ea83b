#pragma once
// The list-based checks (check.hpp, distance.hpp) run over a world built
// for the one call: the lists become a world spec whose pointers borrow
// the caller's colliders, and the robots' link poses a query's pose lists.

#include <memory>
#include <span>
#include <vector>

#include "zorvane_collide/check.hpp"
#include "zorvane_collide/collision_world.hpp"

namespace zorvane_collide::detail {

// A shared pointer that owns nothing, for a world built over colliders the
// caller keeps alive for as long as the world is used.
template <class T>
std::shared_ptr<const T> borrowed(const T* p) {
  return std::shared_ptr<const T>(std::shared_ptr<const T>(), p);
}

CollisionWorldSpec spec_of(std::span<const RobotQuery> robots, std::span<const PosedObstacle> obstacles,
                           std::span<const AttachedCollider> attached);

std::vector<std::span<const Pose>> link_poses_of(std::span<const RobotQuery> robots);

}  // namespace zorvane_collide::detail
