#pragma once
// Mass properties of shapes: mass (kg), centre of mass and principal
// inertia (kg·m²) with the frame of the principal axes, all in the frame of
// the shape's owner.

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "zorvane_base/pose.hpp"

namespace zorvane_collide {

struct MassProperties {
  // Value type.
  double mass = 0;
  Eigen::Vector3d local_com = Eigen::Vector3d::Zero();
  Eigen::Vector3d principal_inertia = Eigen::Vector3d::Zero();
  Eigen::Quaterniond principal_frame = Eigen::Quaterniond::Identity();

  // Mass 0, centre at the origin, identity frame.
  static MassProperties zero() { return {}; }

  // From a mass, a centre and the inertia tensor about that centre; the
  // tensor is diagonalised into principal values and a right-handed frame.
  static MassProperties from_inertia(double mass, const Eigen::Vector3d& com, const Eigen::Matrix3d& inertia);

  // The inertia tensor about the centre of mass, in the owner's frame.
  Eigen::Matrix3d inertia_matrix() const;

  // Properties given in frame B, moved into frame A by X_AB.
  MassProperties transformed(const zorvane_base::Pose& X_AB) const;

  // Sum of two bodies: masses add, centres average by mass, tensors move
  // to the common centre by the parallel-axis rule. A massless side leaves
  // the other unchanged.
  MassProperties operator+(const MassProperties& o) const;
};

}  // namespace zorvane_collide
