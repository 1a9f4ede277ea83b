#pragma once
// The cell's devices as plain data: conveyors, linear axes, sources, sinks,
// vehicles and lifts. Metres, seconds, radians; poses are world poses unless
// a field says otherwise.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <Eigen/Core>

#include "zorvane_base/pose.hpp"
#include "zorvane_scene/records/seq/vehicle_wheel.hpp"

namespace zorvane_scene::seq {

using zorvane_base::Pose;

// Forward: drives where it faces; Reverse: backs along the leg.
enum class Gear : std::uint8_t { Forward, Reverse };

// "Forward" or "Reverse", as messages show a gear.
std::string_view gear_name(Gear gear);

struct VehiclePath {
  std::vector<Eigen::Vector3d> waypoints;
  std::vector<std::pair<std::string, std::size_t>> stations;  // (name, waypoint index)
  std::vector<std::pair<std::string, Gear>> arrive;
  bool ring = false;

  // The waypoint index of the first station with that name.
  std::optional<std::size_t> station(std::string_view name) const;
  // Heading (yaw, rad) of a vehicle standing at waypoint i: toward the next
  // waypoint that lies more than 1e-9 m away in the plane, else from the
  // nearest earlier such waypoint, else 0. i must be a waypoint index.
  double heading_at(std::size_t i) const;
};

// The plan-view outline of the path, (x, y) points: every corner that is
// not a station, and not the first or last waypoint of an open path, is
// rounded with an arc of `radius` (m) drawn as 9 points, unless the turn is
// under 1e-6 rad or the arc's tangent length exceeds half of either
// adjoining segment. A ring is not closed (its first point is not repeated).
std::vector<Eigen::Vector2d> filleted_path(const VehiclePath& path, double radius);

struct Drive {
  struct Differential {
    bool allow_reverse = false;
    std::optional<double> max_grade;
    std::optional<double> reverse_speed;
    Gear prefer = Gear::Forward;
  };
  struct Steered {
    bool allow_reverse = false;
    std::optional<double> reverse_speed;
    Gear prefer = Gear::Forward;
    double turn_radius = 0;
  };
  struct Holonomic {
    std::optional<double> max_grade;
  };
  struct Aerial {
    double climb_speed = 0;
    double descent_speed = 0;
    std::optional<double> fixed_yaw;
  };
  using Variant = std::variant<Differential, Steered, Holonomic, Aerial>;
  Variant value = Differential{};

  bool is_aerial() const { return std::holds_alternative<Aerial>(value); }
  // The stated maximum grade (rise over run) of a differential or holonomic
  // drive; none for steered and aerial drives, and when not stated.
  std::optional<double> max_grade() const;
};

// A vehicle's load deck.
struct Tray {
  Pose pose;  // in the vehicle frame
  Eigen::Vector3d size = Eigen::Vector3d::Zero();  // full size, m
};

struct DeviceKind {
  struct Conveyor {
    Pose zone_pose;
    Eigen::Vector3d zone_size = Eigen::Vector3d::Zero();
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    bool running = false;
  };
  struct LinearAxis {
    std::vector<std::string> objects;
    Eigen::Vector3d axis = Eigen::Vector3d::UnitX();
    double speed = 0;
    double position = 0;
    std::array<double, 2> range{0, 0};
    std::vector<std::pair<std::string, double>> stops;
  };
  struct Source {
    std::vector<std::string> pool;
    Pose park;
    Eigen::Vector3d pitch = Eigen::Vector3d::Zero();
    Pose pose;
    double interval = 0;
    bool running = false;
  };
  struct Sink {
    Pose zone_pose;
    Eigen::Vector3d zone_size = Eigen::Vector3d::Zero();
    std::string source;
  };
  struct Vehicle {
    VehiclePath path;
    std::vector<wheels::VehicleWheel> wheels;
    std::vector<std::string> body;
    double speed = 0;
    double turn_speed = 0;
    std::string start;
    Drive drive;
    std::optional<Tray> tray;
  };
  struct Lift {
    std::vector<std::string> car;
    Pose zone_pose;
    Eigen::Vector3d zone_size = Eigen::Vector3d::Zero();
    Eigen::Vector3d axis = Eigen::Vector3d::UnitZ();
    double speed = 0;
    std::vector<std::pair<std::string, double>> stops;
    std::string start;
  };
  using Variant = std::variant<Conveyor, LinearAxis, Source, Sink, Vehicle, Lift>;
  Variant value = Conveyor{};
};

struct Device {
  std::string name;
  DeviceKind kind;

  const DeviceKind::Vehicle* vehicle() const { return std::get_if<DeviceKind::Vehicle>(&kind.value); }
};

}  // namespace zorvane_scene::seq
