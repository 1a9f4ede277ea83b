#pragma once
// One wheel of a vehicle: a visual obstacle of its body turned about its
// axle as the vehicle drives. Metres; the axle and its pivot are in the
// visual's frame.

#include <span>
#include <string>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "zorvane_base/error.hpp"
#include "zorvane_scene/records/seq/seq_error.hpp"

namespace zorvane_scene::wheels {

// What the wheel check needs of the wheel's visual obstacle, as the scene
// holds it.
struct WheelVisual {
  bool enabled = false;  // takes part in collision checks
  bool dynamic = false;  // declared a dynamic physics body
  Eigen::Quaterniond rotation = Eigen::Quaterniond::Identity();  // R_WO
};

struct VehicleWheel {
  std::string object;                               // a body obstacle's name
  double radius = 0;                                // m
  Eigen::Vector3d axis = Eigen::Vector3d::UnitY();  // axle, visual's frame
  Eigen::Vector3d pivot = Eigen::Vector3d::Zero();  // axle centre, visual's frame, m
  double lateral_ratio = 0;

  // Checks the wheel against its vehicle's body names and its visual (null
  // when no obstacle has the wheel's name), in this order: radius, axis and
  // finite values, body membership, the visual's existence, a disabled and
  // not dynamic visual, a horizontal axle (|z| of the turned unit axle at
  // most 1e-6). The first fault is returned.
  zorvane_base::Result<void, seq::EquipmentError> validate(std::span<const std::string> body,
                                                           const WheelVisual* visual) const;
};

}  // namespace zorvane_scene::wheels
