#pragma once
// Cameras and lidars as plain data, and what each is bolted to. Metres,
// degrees in the `_deg` fields; poses are in the mount's frame.

#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include "zorvane_base/pose.hpp"

namespace zorvane_scene::seq {

using zorvane_base::Pose;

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

}  // namespace zorvane_scene::seq
