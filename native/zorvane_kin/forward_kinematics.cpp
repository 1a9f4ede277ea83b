#include "zorvane_kin/forward_kinematics.hpp"

#include <cmath>

#include "zorvane_base/error.hpp"

namespace zorvane_kin {

using zorvane_base::Result;
using zorvane_base::unexpected;
using zorvane_model::Joint;
using zorvane_model::JointType;
using zorvane_model::RobotModel;

namespace {

// Quaternions as four doubles x, y, z, w, written out by hand: the pass is
// a few dozen multiplies per joint and the compiler schedules plain scalar
// code better than Eigen's generic quaternion product here.

// r = a ⊗ b
inline void qmul(const double* a, const double* b, double* r) {
  const double x = a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1];
  const double y = a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0];
  const double z = a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3];
  const double w = a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2];
  r[0] = x, r[1] = y, r[2] = z, r[3] = w;
}

// r = q v q*, for a unit q: with t = 2 (q_xyz × v), r = v + w t + q_xyz × t.
inline void qrot(const double* q, const double* v, double* r) {
  const double tx = 2 * (q[1] * v[2] - q[2] * v[1]);
  const double ty = 2 * (q[2] * v[0] - q[0] * v[2]);
  const double tz = 2 * (q[0] * v[1] - q[1] * v[0]);
  r[0] = v[0] + q[3] * tx + (q[1] * tz - q[2] * ty);
  r[1] = v[1] + q[3] * ty + (q[2] * tx - q[0] * tz);
  r[2] = v[2] + q[3] * tz + (q[0] * ty - q[1] * tx);
}

// The constants of one joint (see FkData::Step).
inline void motion_constants(const Joint& jt, FkData::Step& s) {
  const Eigen::Quaterniond& R = jt.origin.rotation;
  s.R_PJ[0] = R.x(), s.R_PJ[1] = R.y(), s.R_PJ[2] = R.z(), s.R_PJ[3] = R.w();
  s.p_PJ[0] = jt.origin.translation.x(), s.p_PJ[1] = jt.origin.translation.y(), s.p_PJ[2] = jt.origin.translation.z();
  const double axis_q[4] = {jt.axis.x(), jt.axis.y(), jt.axis.z(), 0.0};
  qmul(s.R_PJ, axis_q, s.A);
  qrot(s.R_PJ, axis_q, s.d);
  s.type = jt.joint_type;
}

// X_WC = X_WP ∘ X_PJ ∘ M(v): the child frame is the joint frame after the
// joint's motion M, a rotation by v about the axis (revolute, continuous)
// or a translation of v along it (prismatic). Both entry points call this
// one function, so their poses agree bit for bit.
inline void compose(const Pose& X_WP, const FkData::Step& s, double v, Pose& X_WC) {
  const double* R_WP = X_WP.rotation.coeffs().data();
  const Eigen::Vector3d& p_WP = X_WP.translation;
  double R_PC[4] = {s.R_PJ[0], s.R_PJ[1], s.R_PJ[2], s.R_PJ[3]};
  double p_PC[3] = {s.p_PJ[0], s.p_PJ[1], s.p_PJ[2]};
  switch (s.type) {
    case JointType::Revolute:
    case JointType::Continuous: {
      // R_PJ ⊗ (cos(v/2), sin(v/2)·axis) = cos(v/2)·R_PJ + sin(v/2)·A.
      // One sincos call instead of sin and cos: the same digits, one
      // argument reduction.
      double sn, cs;
      ::sincos(0.5 * v, &sn, &cs);
      for (int k = 0; k < 4; ++k) R_PC[k] = cs * s.R_PJ[k] + sn * s.A[k];
      break;
    }
    case JointType::Prismatic:
      for (int k = 0; k < 3; ++k) p_PC[k] += v * s.d[k];
      break;
    case JointType::Fixed:
      break;
  }
  double* R_WC = X_WC.rotation.coeffs().data();
  qmul(R_WP, R_PC, R_WC);
  double p[3];
  qrot(R_WP, p_PC, p);
  X_WC.translation = Eigen::Vector3d(p_WP.x() + p[0], p_WP.y() + p[1], p_WP.z() + p[2]);
}

}  // namespace

FkData::FkData(const RobotModel& model)
    : X_WL(model.links.size(), Pose::identity()),
      m_links(model.links.size()),
      m_joints(model.joints.size()),
      m_dof(model.actuated.size()),
      m_root(static_cast<std::uint32_t>(model.root.value())) {
  m_steps.reserve(model.joint_order.size());
  for (zorvane_model::JointIndex j : model.joint_order) {
    const Joint& jt = model.joints[j.value()];
    Step s;
    motion_constants(jt, s);
    s.parent = static_cast<std::uint32_t>(jt.parent.value());
    s.child = static_cast<std::uint32_t>(jt.child.value());
    s.mimic = jt.mimic.has_value();
    s.multiplier = jt.mimic ? jt.mimic->multiplier : 1.0;
    s.offset = jt.mimic ? jt.mimic->offset : 0.0;
    if (jt.mimic) s.dof = static_cast<std::uint32_t>(model.joints[jt.mimic->joint.value()].q_index->value());
    else if (jt.q_index) s.dof = static_cast<std::uint32_t>(jt.q_index->value());
    else s.dof = 0;
    m_steps.push_back(s);
  }
}

bool FkData::fits(const RobotModel& model) const {
  return m_links == model.links.size() && m_joints == model.joints.size() && m_dof == model.actuated.size() &&
         m_root == model.root.value() && X_WL.size() == m_links && m_steps.size() == model.joint_order.size();
}

Result<void, KinError> forward_kinematics(const RobotModel& model, std::span<const double> q, const Pose& X_WB,
                                          FkData& data) {
  if (q.size() != model.actuated.size()) return unexpected(KinError::wrong_dof(model.actuated.size(), q.size()));
  // Data sized for another robot would be written past its ends: a caller
  // bug, so an internal error rather than a value.
  if (!data.fits(model)) throw zorvane_base::InternalError("FK data sized for another model");
  Pose* X_WL = data.X_WL.data();
  X_WL[data.m_root] = X_WB;
  const double* qd = q.data();
  for (const FkData::Step& s : data.m_steps) {
    double v = 0.0;
    if (s.type != JointType::Fixed) v = s.mimic ? s.multiplier * qd[s.dof] + s.offset : qd[s.dof];
    compose(X_WL[s.parent], s, v, X_WL[s.child]);
  }
  return {};
}

Result<std::vector<Pose>, KinError> forward_kinematics_with_base(const RobotModel& model, std::span<const double> q,
                                                                 const Pose& X_WB) {
  if (q.size() != model.actuated.size()) return unexpected(KinError::wrong_dof(model.actuated.size(), q.size()));
  std::vector<Pose> X_WL(model.links.size(), Pose::identity());
  X_WL[model.root.value()] = X_WB;
  for (zorvane_model::JointIndex j : model.joint_order) {
    const Joint& jt = model.joints[j.value()];
    FkData::Step s;
    motion_constants(jt, s);
    compose(X_WL[jt.parent.value()], s, model.joint_value(j, q), X_WL[jt.child.value()]);
  }
  return X_WL;
}

namespace {

// Root first, so each joint composes onto its parent exactly as the full
// pass does. The recursion is as deep as the chain.
Pose chain_pose(const RobotModel& model, std::span<const double> q, const Pose& X_WB, zorvane_model::LinkIndex link) {
  const auto& parent_joint = model.links[link.value()].parent_joint;
  if (!parent_joint) return X_WB;
  const Joint& jt = model.joints[parent_joint->value()];
  FkData::Step s;
  motion_constants(jt, s);
  Pose X_WC;
  compose(chain_pose(model, q, X_WB, jt.parent), s, model.joint_value(*parent_joint, q), X_WC);
  return X_WC;
}

}  // namespace

Result<Pose, KinError> link_pose(const RobotModel& model, std::span<const double> q, const Pose& X_WB,
                                 zorvane_model::LinkIndex link) {
  if (q.size() != model.actuated.size()) return unexpected(KinError::wrong_dof(model.actuated.size(), q.size()));
  if (link.value() >= model.links.size()) throw zorvane_base::InternalError("link_pose: link index outside the model");
  return chain_pose(model, q, X_WB, link);
}

}  // namespace zorvane_kin
