#pragma once
// Poses of test fixtures: a position, optionally turned.

#include <Eigen/Geometry>

#include "zorvane_base/pose.hpp"

namespace zorvane_test {

inline zorvane_base::Pose at(double x, double y, double z,
                             const Eigen::Quaterniond& q = Eigen::Quaterniond::Identity()) {
  zorvane_base::Pose p;
  p.translation = Eigen::Vector3d(x, y, z);
  p.rotation = q;
  return p;
}

// A turn about the world's vertical axis.
inline Eigen::Quaterniond yaw(double a) { return Eigen::Quaterniond(Eigen::AngleAxisd(a, Eigen::Vector3d::UnitZ())); }

}  // namespace zorvane_test
