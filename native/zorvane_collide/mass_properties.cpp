/*
 * Stores inertia as principal values plus a rotation to the principal axes. from_inertia
 * diagonalises a tensor into that form, inertia_matrix rebuilds it as R·D·Rᵀ, and operator+
 * rebuilds both tensors, shifts them to the joint centre and diagonalises the sum again.
 */
#include "zorvane_collide/mass_properties.hpp"

#include <Eigen/Eigenvalues>

namespace zorvane_collide {

MassProperties MassProperties::from_inertia(double mass, const Eigen::Vector3d& com, const Eigen::Matrix3d& inertia) {
  MassProperties p;
  p.mass = mass;
  p.local_com = com;
  // Averaging with the transpose gives the self-adjoint solver a symmetric tensor.
  const Eigen::Matrix3d sym = 0.5 * (inertia + inertia.transpose());
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eig(sym);
  Eigen::Matrix3d axes = eig.eigenvectors();
  if (axes.determinant() < 0) axes.col(2) = -axes.col(2);  // keep the frame right-handed
  // Negating an eigenvector column keeps it paired with its eigenvalue.
  p.principal_inertia = eig.eigenvalues();
  p.principal_frame = Eigen::Quaterniond(axes).normalized();
  return p;
}

Eigen::Matrix3d MassProperties::inertia_matrix() const {
  const Eigen::Matrix3d R = principal_frame.toRotationMatrix();
  return R * principal_inertia.asDiagonal() * R.transpose();
}

MassProperties MassProperties::transformed(const zorvane_base::Pose& X_AB) const {
  MassProperties p = *this;
  p.local_com = X_AB * local_com;
  p.principal_frame = X_AB.rotation * principal_frame;
  return p;
}

MassProperties MassProperties::operator+(const MassProperties& o) const {
  if (o.mass == 0) return *this;
  if (mass == 0) return o;
  const double m = mass + o.mass;
  // Masses 1 at x=0 and 3 at x=4 give a centre at x=3.
  const Eigen::Vector3d com = (local_com * mass + o.local_com * o.mass) / m;
  // Parallel-axis shift of each tensor to the common centre.
  const auto shifted = [&](const MassProperties& p) {
    // A point mass 1 at d=(2,0,0) adds 4 about y and z and 0 about x.
    const Eigen::Vector3d d = p.local_com - com;
    return Eigen::Matrix3d(p.inertia_matrix() +
                           p.mass * (d.squaredNorm() * Eigen::Matrix3d::Identity() - d * d.transpose()));
  };
  return from_inertia(m, com, shifted(*this) + shifted(o));
}

}  // namespace zorvane_collide
