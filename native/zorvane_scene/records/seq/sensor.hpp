#pragma once
// The cell's pseudo-sensors as plain data: what each senses (a zone, a beam,
// a camera's view, a lidar's field) and what it watches. Metres; degrees
// only where a field says so; poses are world poses.

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <Eigen/Core>

#include "zorvane_base/pose.hpp"

namespace zorvane_scene::seq {

using zorvane_base::Pose;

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

}  // namespace zorvane_scene::seq
