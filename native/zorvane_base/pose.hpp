#pragma once
// Rigid transforms. Monogram names throughout the core: X_AB is the pose of
// frame B in frame A, so X_AC = X_AB * X_BC reads correctly when the inner
// frames match. Metres and radians; quaternions cross every boundary in
// x, y, z, w order.

#include <array>
#include <cmath>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace zorvane_base {

struct Pose {
  Eigen::Quaterniond rotation = Eigen::Quaterniond::Identity();
  Eigen::Vector3d translation = Eigen::Vector3d::Zero();

  static Pose identity() { return Pose{}; }

  // From a translation and a quaternion given as x, y, z, w. Eigen's own
  // constructor takes w first, so components are passed by name here.
  static Pose from_xyz_quat(const std::array<double, 3>& xyz, const std::array<double, 4>& q_xyzw) {
    Pose p;
    p.translation = Eigen::Vector3d(xyz[0], xyz[1], xyz[2]);
    p.rotation = Eigen::Quaterniond(q_xyzw[3], q_xyzw[0], q_xyzw[1], q_xyzw[2]);
    return p;
  }

  // URDF fixed-axis roll, pitch, yaw: rotation about z by yaw after y by
  // pitch after x by roll, written out as the half-angle product so every
  // loader computes the same bits.
  static Eigen::Quaterniond quat_from_rpy(double r, double p, double y);
  static Pose from_xyz_rpy(const std::array<double, 3>& xyz, const std::array<double, 3>& rpy) {
    Pose out;
    out.translation = Eigen::Vector3d(xyz[0], xyz[1], xyz[2]);
    out.rotation = quat_from_rpy(rpy[0], rpy[1], rpy[2]);
    return out;
  }

  std::array<double, 4> quat_xyzw() const { return {rotation.x(), rotation.y(), rotation.z(), rotation.w()}; }
  std::array<double, 3> xyz() const { return {translation.x(), translation.y(), translation.z()}; }

  Pose operator*(const Pose& X_BC) const {
    Pose X_AC;
    X_AC.rotation = rotation * X_BC.rotation;
    X_AC.translation = translation + rotation * X_BC.translation;
    return X_AC;
  }
  Eigen::Vector3d operator*(const Eigen::Vector3d& p_B) const { return translation + rotation * p_B; }

  Pose inverse() const {
    Pose X_BA;
    X_BA.rotation = rotation.conjugate();
    X_BA.translation = -(X_BA.rotation * translation);
    return X_BA;
  }

  bool operator==(const Pose& o) const {
    return rotation.coeffs() == o.rotation.coeffs() && translation == o.translation;
  }
};

inline Eigen::Quaterniond Pose::quat_from_rpy(double r, double p, double y) {
  const double sr = std::sin(r / 2), cr = std::cos(r / 2);
  const double sp = std::sin(p / 2), cp = std::cos(p / 2);
  const double sy = std::sin(y / 2), cy = std::cos(y / 2);
  return Eigen::Quaterniond(cr * cp * cy + sr * sp * sy,   // w
                            sr * cp * cy - cr * sp * sy,   // x
                            cr * sp * cy + sr * cp * sy,   // y
                            cr * cp * sy - sr * sp * cy);  // z
}

}  // namespace zorvane_base
