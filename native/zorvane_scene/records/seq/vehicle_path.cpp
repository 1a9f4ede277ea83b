// Geometry of a vehicle's guidance path (station lookup, heading at a
// waypoint, the filleted plan-view outline), the drive's grade, the wheel
// check and the locomotion mode's text form. Metres and radians; headings
// are yaw angles about world +z, atan2 of the horizontal direction.

#include <cmath>

#include "zorvane_scene/detail/overloaded.hpp"
#include "zorvane_scene/records/seq/device.hpp"
#include "zorvane_scene/records/seq/robot_mount.hpp"

namespace zorvane_scene::seq {

using zorvane_scene::detail::Overloaded;

std::string_view gear_name(Gear gear) {
  switch (gear) {
    case Gear::Forward: return "Forward";
    case Gear::Reverse: return "Reverse";
  }
  return "";
}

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

std::vector<Eigen::Vector2d> filleted_path(const VehiclePath& path, double radius) {
  const std::size_t n = path.waypoints.size();
  const bool wraps = path.ring && n > 2;
  auto plan = [&](std::size_t j) { return Eigen::Vector2d(path.waypoints[j].x(), path.waypoints[j].y()); };
  auto on_station = [&](std::size_t j) {
    for (const auto& [name, index] : path.stations) {
      if (index == j) return true;
    }
    return false;
  };
  std::vector<Eigen::Vector2d> out;
  out.reserve(n);
  for (std::size_t j = 0; j < n; ++j) {
    const Eigen::Vector2d w = plan(j);
    const bool end_point = !wraps && (j == 0 || j + 1 == n);
    if (end_point || on_station(j)) {
      out.push_back(w);
      continue;
    }
    const Eigen::Vector2d in = w - plan((j + n - 1) % n);
    const Eigen::Vector2d leave = plan((j + 1) % n) - w;
    const double f = in.norm();
    const double e = leave.norm();
    if (f < 1e-9 || e < 1e-9) {
      out.push_back(w);
      continue;
    }
    const Eigen::Vector2d u = in / f;
    const Eigen::Vector2d v = leave / e;
    const double theta = std::atan2(u.x() * v.y() - u.y() * v.x(), u.dot(v));
    const double t = radius * std::tan(std::abs(theta) / 2.0);
    // A tangent length of exactly half a segment still rounds.
    if (std::abs(theta) < 1e-6 || t > e / 2.0 || t > f / 2.0) {
      out.push_back(w);
      continue;
    }
    // The arc starts where it touches the incoming segment; its centre lies
    // r to the inner side: left of u on a left turn, right on a right turn.
    const Eigen::Vector2d touch = w - u * t;
    const Eigen::Vector2d left(-u.y(), u.x());
    const Eigen::Vector2d centre = touch + (theta > 0 ? left : Eigen::Vector2d(-left)) * radius;
    const double phi0 = std::atan2(touch.y() - centre.y(), touch.x() - centre.x());
    for (int k = 0; k <= 8; ++k) {
      const double phi = phi0 + theta * static_cast<double>(k) / 8.0;
      out.emplace_back(centre.x() + radius * std::cos(phi), centre.y() + radius * std::sin(phi));
    }
  }
  return out;
}

std::optional<double> Drive::max_grade() const {
  return std::visit(Overloaded{
                        [](const Differential& d) { return d.max_grade; },
                        [](const Holonomic& d) { return d.max_grade; },
                        [](const Steered&) { return std::optional<double>(); },
                        [](const Aerial&) { return std::optional<double>(); },
                    },
                    value);
}

zorvane_base::Result<LocomotionMode, EquipmentError> parse_locomotion_mode(std::string_view text) {
  if (text == "auto") return LocomotionMode::Auto;
  if (text == "roll") return LocomotionMode::Roll;
  if (text == "walk") return LocomotionMode::Walk;
  return std::unexpected(equipment_error::BadLocomotionMode{std::string(text)});
}

std::string_view locomotion_mode_name(LocomotionMode mode) {
  switch (mode) {
    case LocomotionMode::Auto: return "auto";
    case LocomotionMode::Roll: return "roll";
    case LocomotionMode::Walk: return "walk";
  }
  return "";
}

}  // namespace zorvane_scene::seq

namespace zorvane_scene::wheels {

zorvane_base::Result<void, seq::EquipmentError> VehicleWheel::validate(std::span<const std::string> body,
                                                                       const WheelVisual* visual) const {
  auto fail = [&](seq::WheelFault fault) {
    return std::unexpected(seq::EquipmentError(seq::equipment_error::BadWheel{object, fault}));
  };
  if (!(std::isfinite(radius) && radius > 0)) return fail(seq::WheelFault::Radius);
  if (!axis.allFinite() || !pivot.allFinite() || !std::isfinite(lateral_ratio) || !(axis.norm() >= 1e-9)) {
    return fail(seq::WheelFault::Axis);
  }
  bool in_body = false;
  for (const std::string& name : body) in_body = in_body || name == object;
  if (!in_body) return fail(seq::WheelFault::NotInBody);
  if (!visual) return fail(seq::WheelFault::UnknownVisual);
  if (visual->enabled || visual->dynamic) return fail(seq::WheelFault::NotVisualOnly);
  const Eigen::Vector3d axle = visual->rotation * axis.normalized();
  if (std::abs(axle.z()) > 1e-6) return fail(seq::WheelFault::NotHorizontal);
  return {};
}

}  // namespace zorvane_scene::wheels
