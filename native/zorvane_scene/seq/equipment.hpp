#pragma once
// The cell's equipment as plain data: devices (conveyors, linear axes,
// sources, sinks, vehicles, lifts), pseudo-sensors, cameras, lidars,
// signal-driven effects and how a robot rides a vehicle. Metres, seconds,
// radians (degrees only in the `_deg` fields); poses are world poses unless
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
#include "zorvane_scene/mounting/vehicle.hpp"
#include "zorvane_scene/wheels/vehicle_wheel.hpp"

namespace zorvane_scene::seq {

using zorvane_base::Pose;

enum class Gear : std::uint8_t { Forward, Reverse };
enum class LocomotionMode : std::uint8_t { Auto, Roll, Walk };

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
};

struct Tray {
  Pose pose;  // in the vehicle frame
  Eigen::Vector3d size = Eigen::Vector3d::Zero();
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

// ---- How a robot rides a vehicle -------------------------------------------

enum class LegContact : std::uint8_t { Point, Sole, SoleYawFree };

struct LegSpec {
  std::string name;
  std::string foot;  // foot link name
  LegContact contact = LegContact::Point;
};

struct GaitPattern {
  struct Walk {};
  struct Trot {};
  struct Biped {};
  struct Custom {
    std::vector<double> phases;
    double duty = 0;
  };
  using Variant = std::variant<Walk, Trot, Biped, Custom>;
  Variant value = Trot{};
};

// The gait parameters of a legged robot, stored as handed in.
struct GaitSpec {
  std::vector<LegSpec> legs;
  GaitPattern pattern;
  std::vector<std::pair<std::string, double>> stance;
  std::vector<std::pair<std::string, double>> arm_swing;
  double period = 0.5;
  double lift = 0.06;
  double max_stride = 0.4;
  double foot_radius = 0.0;
  double bob = 0.0;
  double lateral = 0.0;
  std::optional<std::string> body_link;
  std::optional<double> max_step;
  std::optional<double> speed;
  std::optional<double> turn_speed;
  std::optional<double> foothold;
};

struct MountWheel {
  std::string joint;
  std::optional<std::string> steer;
  double radius = 0;
  double lateral_ratio = 0;
};

// The wheel drive of a robot that is a vehicle's running gear.
struct WheelDrive {
  std::vector<MountWheel> wheels;
  std::optional<std::string> base_frame;
  LocomotionMode mode = LocomotionMode::Auto;
  double max_step = 0;
};

struct RobotMount {
  std::string device;  // the vehicle
  Pose offset;         // robot base in the vehicle frame
  std::optional<mounting::vehicle::VehicleMountReference> reference;
  std::optional<GaitSpec> gait;
  std::vector<std::pair<std::string, double>> spin;  // (joint, rad/s)
  std::optional<WheelDrive> drive;
};

// ---- Sensors, cameras, lidars ---------------------------------------------

struct SensorKind {
  struct Zone {
    Pose pose;
    Eigen::Vector3d size = Eigen::Vector3d::Zero();
  };
  struct Beam {
    Eigen::Vector3d from = Eigen::Vector3d::Zero();
    Eigen::Vector3d to = Eigen::Vector3d::Zero();
    double radius = 0;
  };
  struct Vision {
    std::string camera;
    std::optional<std::array<double, 2>> detect_range;  // near, far (m)
    bool occlusion = false;
  };
  struct Field {
    std::string lidar;
    std::optional<double> range;                   // m
    std::optional<std::array<double, 2>> sector;   // start, end (degrees)
    bool shadowing = false;
  };
  using Variant = std::variant<Zone, Beam, Vision, Field>;
  Variant value = Zone{};
};

struct SensorWatch {
  struct Objects {
    std::vector<std::string> names;
  };
  struct AllObjects {};
  struct Robot {};
  struct Robots {
    std::vector<std::string> names;
  };
  struct Groups {
    std::vector<std::pair<std::string, std::string>> groups;  // (robot, arm)
  };
  struct All {};
  using Variant = std::variant<Objects, AllObjects, Robot, Robots, Groups, All>;
  Variant value = AllObjects{};
};

struct Sensor {
  std::string name;
  SensorKind kind;
  SensorWatch watch;
  std::optional<std::string> mount;  // a vehicle name
};

// What a camera or lidar is bolted to.
struct Mount {
  struct World {};
  struct Vehicle {
    std::string device;
  };
  struct Link {
    std::string robot;
    std::string link;
  };
  using Variant = std::variant<World, Vehicle, Link>;
  Variant value = World{};
};
using CameraMount = Mount;
using LidarMount = Mount;

struct Camera {
  std::string name;
  bool body_visible = true;
  CameraMount mount;
  Pose pose;  // in the mount frame; looks along -z, +y up
  double fov_deg = 0;
  std::array<std::uint32_t, 2> resolution{0, 0};  // width, height
  double near = 0;
  double far = 0;
};

struct Lidar {
  std::string name;
  bool body_visible = true;
  LidarMount mount;
  Pose pose;  // in the mount frame; scans its xy plane from +x
  double fov_deg = 0;
  std::array<double, 2> range{0, 0};  // min, max (m)
  double resolution_deg = 0;
  std::uint32_t channels = 1;
  double vfov_deg = 0;
};

enum class FlashKind : std::uint8_t { Flash, Trace, Spray, Spin };

struct Cone {
  double length = 0;  // m
  double radius = 0;  // base radius, m
};

// A signal-driven visual effect bound to a robot.
struct WeldFlash {
  std::string name;
  std::string signal;
  std::string robot;
  FlashKind kind = FlashKind::Flash;
  std::optional<std::string> spin_link;
  std::optional<Cone> cone;
};

}  // namespace zorvane_scene::seq
