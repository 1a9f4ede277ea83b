#pragma once
// The list-based checks (check.hpp, distance.hpp) run over a world built
// for the one call: the lists become a world spec whose pointers borrow
// the caller's colliders, and the robots' link poses a query's pose lists.

#include <memory>
#include <span>
#include <type_traits>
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

// Runs one query over a world and data built for it, the robots posed as
// in their queries; pairs are copied out of the data before it goes.
template <class Query>
auto run_once(std::span<const RobotQuery> robots, const CollisionWorldSpec& spec, Query query) {
  const CollisionWorld world(spec);
  CollisionData data(world);
  const auto link_poses = link_poses_of(robots);
  if constexpr (std::is_same_v<decltype(query(world, WorldPoses{}, data)), std::span<const CollisionPair>>) {
    const auto pairs = query(world, WorldPoses{link_poses}, data);
    return std::vector<CollisionPair>(pairs.begin(), pairs.end());
  } else {
    return query(world, WorldPoses{link_poses}, data);
  }
}

}  // namespace zorvane_collide::detail
