#pragma once
// Cameras and lidars as plain data, and what each is bolted to. Metres,
// degrees in the `_deg` fields; poses are in the mount's frame.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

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

// The most beams one sweep of a lidar may cast (azimuths × channels): a
// 128-channel scanner stepping 0.05° all round fits. A sweep keeps a range,
// two angles and a name per beam, so a finer grid would ask gigabytes (and
// minutes) of every scan.
inline constexpr std::uint64_t kMaxLidarBeams = std::uint64_t{1} << 20;

// The azimuths of one ring: fov / resolution to the nearest whole number
// (halves away from zero), at least 1, plus one for a sector short of a
// full circle, whose two edges both get a beam. A double, so that any fov
// and resolution count without overflow.
double lidar_azimuths(const Lidar& lidar);
// Azimuths times channels.
double lidar_beams(const Lidar& lidar);
// The refusal of a lidar whose sweep would cast more than kMaxLidarBeams
// beams; none for one that fits.
std::optional<std::string> lidar_beam_fault(const Lidar& lidar);
// The same refusal for a sweep that reads the rings listed (all when
// none are; a repeated ring is read again, one past the lidar's rings not
// at all) and every stride-th azimuth (0 reads as 1): a list repeating one
// ring would otherwise cast any number of beams.
std::optional<std::string> lidar_read_fault(const Lidar& lidar, const std::vector<std::uint32_t>* rings,
                                            std::uint64_t stride);

}  // namespace zorvane_scene::seq
