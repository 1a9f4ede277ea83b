#pragma once
// The camera and lidar records with their mounts (the world, a vehicle
// device, or a robot link), each mount an object of its own tagged by
// `kind`. Presentation only: neither publishes a signal; a vision or field
// sensor naming one does. Metres; angles in degrees in the `_deg` fields;
// poses in the mount's frame (a world pose for a world mount).

#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include "zorvane_base/error.hpp"
#include "zorvane_base/json/record.hpp"
#include "zorvane_scene/records/seq/optics.hpp"
#include "zorvane_scene/wire/pose_msg.hpp"
#include "zorvane_scene/wire/wire_error.hpp"

namespace zorvane_scene::wire {

namespace mounts {
struct World {
  bool operator==(const World&) const = default;
};
struct Vehicle {
  std::string device;
  bool operator==(const Vehicle&) const = default;
};
struct Link {
  std::string robot;
  std::string link;
  bool operator==(const Link&) const = default;
};
using Variant = std::variant<World, Vehicle, Link>;
}  // namespace mounts

// The two mounts have one form; only their type names (in error texts and
// the schema) and doc texts differ.
struct CameraMountMsg : mounts::Variant {
  using variant::variant;
  using World = mounts::World;
  using Vehicle = mounts::Vehicle;
  using Link = mounts::Link;
  static const zorvane_base::json::UnionDesc& json_desc();
};
struct LidarMountMsg : mounts::Variant {
  using variant::variant;
  using World = mounts::World;
  using Vehicle = mounts::Vehicle;
  using Link = mounts::Link;
  static const zorvane_base::json::UnionDesc& json_desc();
};

// A named pinhole viewpoint, looking along its own -z with +y up.
struct CameraMsg {
  std::string name;
  bool body_visible = true;  // written also when true
  CameraMountMsg mount;
  PoseMsg pose;
  double fov_deg = 0;  // horizontal
  std::array<std::uint32_t, 2> resolution{0, 0};  // width, height (px)
  double near = 0;
  double far = 0;
  bool operator==(const CameraMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// A scan origin sweeping its local xy plane from +x counter-clockwise, in
// one ring or several stacked ones.
struct LidarMsg {
  std::string name;
  bool body_visible = true;  // written also when true
  LidarMountMsg mount;
  PoseMsg pose;
  double fov_deg = 0;
  std::array<double, 2> range{0, 0};  // min, max (m)
  double resolution_deg = 0;
  std::uint32_t channels = 1;  // written also when 1
  double vfov_deg = 0;         // written also when 0
  bool operator==(const LidarMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// Model to record: every value copied unchanged, the pose as held.
CameraMsg camera_msg(const seq::Camera& camera);
LidarMsg lidar_msg(const seq::Lidar& lidar);

// Record to model: every value copied, the pose's quaternion normalised
// (the identity when tiny or not a number). Refused, naming the camera or
// lidar and the field: a number that is not finite (quaternions aside).
// Ranges of the optics (fields of view, clip and measuring ranges, zero
// resolutions) are the scene's to judge when it inserts the value.
zorvane_base::Result<seq::Camera, WireError> camera_from_msg(const CameraMsg& msg);
zorvane_base::Result<seq::Lidar, WireError> lidar_from_msg(const LidarMsg& msg);

}  // namespace zorvane_scene::wire
