#pragma once
// Reading one robot's contacts with the obstacles out of the pairs of the
// rollout's warm scene query (SceneQuery::check_against_obstacles): the
// per-tick equipment and crouch checks ask that one query and each keeps its
// own robot's pairs, in the query's order (by obstacle, then the robot's
// links, then what it carries), which is the order of the scene's one-off
// contact queries.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane_collide/check.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene::rollout {

// (the robot's link or carried object, the obstacle) of the first pair of
// robot r whose obstacle `counts` accepts, over the cell's structure and
// what the robots carry now (the rollout's `PosesState::carried`: obstacle
// and robot of each); with `carried`, the objects the robot carries are its
// sides too.
template <class Carried, class Counts>
std::optional<std::pair<std::string_view, std::string_view>> first_obstacle_contact(
    const Scene& cell, const std::vector<Carried>& held, std::span<const zorvane_collide::CollisionPair> pairs,
    std::size_t r, bool carried, Counts counts) {
  for (const zorvane_collide::CollisionPair& pair : pairs) {
    const auto* hit = std::get_if<zorvane_collide::ObstacleRef>(&pair.b);
    if (hit == nullptr) continue;
    std::string_view side;
    if (const auto* link = std::get_if<zorvane_collide::LinkRef>(&pair.a)) {
      if (link->robot != r) continue;
      side = cell.robots[r].model->links[link->link.value()].name;
    } else if (const auto* object = std::get_if<zorvane_collide::ObstacleRef>(&pair.a); carried && object) {
      // A carried object's side is its own obstacle.
      const auto by = std::find_if(held.begin(), held.end(),
                                   [&](const Carried& c) { return c.obstacle.value() == object->index; });
      if (by == held.end() || by->robot.value() != r) continue;
      side = cell.obstacles[object->index].name;
    } else {
      continue;
    }
    if (!counts(cell.obstacles[hit->index], hit->index)) continue;
    return std::pair<std::string_view, std::string_view>(side, cell.obstacles[hit->index].name);
  }
  return std::nullopt;
}

}  // namespace zorvane_scene::rollout
