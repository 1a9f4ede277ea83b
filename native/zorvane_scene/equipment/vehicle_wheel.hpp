#pragma once
// One wheel of a vehicle: a visual obstacle of its body turned about its
// axle as the vehicle drives.

#include <string>

#include <Eigen/Core>

namespace zorvane_scene::wheels {

struct VehicleWheel {
  std::string object;                               // a body obstacle's name
  double radius = 0;                                // m
  Eigen::Vector3d axis = Eigen::Vector3d::UnitY();  // axle, visual's frame
  Eigen::Vector3d pivot = Eigen::Vector3d::Zero();  // axle centre, visual's frame, m
  double lateral_ratio = 0;
};

}  // namespace zorvane_scene::wheels
