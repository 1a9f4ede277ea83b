#pragma once
// The collision benchmarks' cell: pybullet's Panda at its ready posture
// among up to 100 small boxes of random size and turn, placed either
// through the arm's reach ("near") or on a ring 0.6 to 1.2 m out ("far").
// Seeded, so every benchmark that uses it sees the same boxes.

#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Core>

#include "zorvane_base/pose.hpp"

namespace panda_boxes {

using zorvane_base::Pose;

// The arm's ready posture (7 arm joints and the finger).
inline const std::vector<double> kReady = {0, -0.785, 0, -2.356, 0, 1.571, 0.785, 0.02};

struct Boxes {
  std::vector<Eigen::Vector3d> half_extents;  // m
  std::vector<Pose> near;                     // X_WO through the arm's reach
  std::vector<Pose> far;                      // X_WO on a ring around the arm
};

inline Boxes boxes() {
  using Eigen::Vector3d;
  Boxes out;
  std::mt19937_64 rng(2024);
  std::uniform_real_distribution<double> u(0, 1);
  for (int i = 0; i < 100; ++i) {
    out.half_extents.push_back(Vector3d(0.02 + 0.08 * u(rng), 0.02 + 0.08 * u(rng), 0.02 + 0.08 * u(rng)));
    const Pose spin = Pose::from_xyz_rpy({0, 0, 0}, {u(rng) * 3, u(rng) * 3, u(rng) * 3});
    Pose near = spin, far = spin;
    near.translation = Vector3d(-1 + 2 * u(rng), -1 + 2 * u(rng), 1.3 * u(rng));
    const double angle = 2 * M_PI * u(rng), radius = 0.6 + 0.6 * u(rng);
    far.translation = Vector3d(radius * std::cos(angle), radius * std::sin(angle), 1.2 * u(rng));
    out.near.push_back(near);
    out.far.push_back(far);
  }
  return out;
}

}  // namespace panda_boxes
