#pragma once
// Tolerances and small helpers several rollout sources share. They live
// here once rather than in each source's unnamed namespace, so the sources
// can also be compiled together as one unit (the unity build).

#include <algorithm>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "zorvane_scene/records/index/scene_index.hpp"

namespace zorvane_scene::rollout {

// Waypoints and lane times closer than this are one instant.
inline constexpr double kTimeEps = 1e-9;
// Below this a length or a speed counts as zero.
inline constexpr double kTiny = 1e-12;
inline constexpr double kInf = std::numeric_limits<double>::infinity();
// A vehicle stands on a waypoint within this distance (3-D); a ride that
// leaves it that close is parked on it.
inline constexpr double kOnWaypoint = 0.001;

inline bool listed(std::span<const std::string> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}
inline bool listed(std::span<const ObstacleIndex> obstacles, ObstacleIndex obstacle) {
  return std::find(obstacles.begin(), obstacles.end(), obstacle) != obstacles.end();
}

}  // namespace zorvane_scene::rollout
