#include <cmath>

#include "zorvane_scene/equipment/device.hpp"

namespace zorvane_scene::seq {

std::optional<std::size_t> VehiclePath::station(std::string_view name) const {
  for (const auto& [station_name, index] : stations) {
    if (station_name == name) return index;
  }
  return std::nullopt;
}

double VehiclePath::heading_at(std::size_t i) const {
  const std::size_t n = waypoints.size();
  if (n < 2 || i >= n) return 0.0;
  const Eigen::Vector3d& here = waypoints[i];
  auto moves = [&](const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
    return std::hypot(b.x() - a.x(), b.y() - a.y()) > 1e-9;
  };
  // Ahead: on a ring every other waypoint in travel order, else those after i.
  const std::size_t ahead = ring ? n - 1 : n - 1 - i;
  for (std::size_t k = 1; k <= ahead; ++k) {
    const Eigen::Vector3d& next = waypoints[(i + k) % n];
    if (moves(here, next)) return std::atan2(next.y() - here.y(), next.x() - here.x());
  }
  // Behind: the arrival direction from the nearest earlier distinct waypoint.
  const std::size_t behind = ring ? n - 1 : i;
  for (std::size_t k = 1; k <= behind; ++k) {
    const Eigen::Vector3d& prev = waypoints[(i + n - k) % n];
    if (moves(prev, here)) return std::atan2(here.y() - prev.y(), here.x() - prev.x());
  }
  return 0.0;
}

}  // namespace zorvane_scene::seq
