#include "zorvane_kin/forward_kinematics.hpp"

#include <cassert>
#include <cmath>

namespace zorvane_kin {

using zorvane_base::Result;
using zorvane_base::unexpected;
using zorvane_model::Joint;
using zorvane_model::JointType;
using zorvane_model::RobotModel;

namespace {

// X_WC = X_WP ∘ X_PJ ∘ M(v): the child frame is the joint frame after the
// joint's motion M, a rotation by v about the axis (revolute, continuous)
// or a translation of v along it (prismatic). Both entry points call this
// one function so their poses agree bit for bit.
inline void compose(const Pose& X_WP, const Eigen::Quaterniond& R_PJ, const Eigen::Vector3d& p_PJ,
                    const Eigen::Vector3d& axis, JointType type, double v, Pose& X_WC) {
  // p_WJ = p_WP + R_WP p_PJ ; the motion does not move the joint origin
  // except for a prismatic joint, which adds R_WJ (axis v).
  X_WC.translation = X_WP.translation + X_WP.rotation * p_PJ;
  const Eigen::Quaterniond R_WJ = X_WP.rotation * R_PJ;
  switch (type) {
    case JointType::Revolute:
    case JointType::Continuous: {
      const double h = 0.5 * v;
      const double s = std::sin(h);
      const Eigen::Quaterniond R_JC(std::cos(h), axis.x() * s, axis.y() * s, axis.z() * s);
      X_WC.rotation = R_WJ * R_JC;
      break;
    }
    case JointType::Prismatic:
      X_WC.rotation = R_WJ;
      X_WC.translation += R_WJ * (axis * v);
      break;
    case JointType::Fixed:
      X_WC.rotation = R_WJ;
      break;
  }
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
    const Joint& jt = model.joints[j];
    Step s;
    s.R_PJ = jt.origin.rotation;
    s.p_PJ = jt.origin.translation;
    s.axis = jt.axis;
    s.parent = static_cast<std::uint32_t>(jt.parent.value());
    s.child = static_cast<std::uint32_t>(jt.child.value());
    s.type = jt.joint_type;
    s.mimic = jt.mimic.has_value();
    s.multiplier = jt.mimic ? jt.mimic->multiplier : 1.0;
    s.offset = jt.mimic ? jt.mimic->offset : 0.0;
    if (jt.mimic) s.dof = static_cast<std::uint32_t>(*model.joints[jt.mimic->joint].q_index);
    else if (jt.q_index) s.dof = static_cast<std::uint32_t>(*jt.q_index);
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
  assert(data.fits(model));
  Pose* X_WL = data.X_WL.data();
  X_WL[data.m_root] = X_WB;
  const double* qd = q.data();
  for (const FkData::Step& s : data.m_steps) {
    double v = 0.0;
    if (s.type != JointType::Fixed) v = s.mimic ? s.multiplier * qd[s.dof] + s.offset : qd[s.dof];
    compose(X_WL[s.parent], s.R_PJ, s.p_PJ, s.axis, s.type, v, X_WL[s.child]);
  }
  return {};
}

Result<std::vector<Pose>, KinError> forward_kinematics_with_base(const RobotModel& model, std::span<const double> q,
                                                                 const Pose& X_WB) {
  if (q.size() != model.actuated.size()) return unexpected(KinError::wrong_dof(model.actuated.size(), q.size()));
  std::vector<Pose> X_WL(model.links.size(), Pose::identity());
  X_WL[model.root] = X_WB;
  for (zorvane_model::JointIndex j : model.joint_order) {
    const Joint& jt = model.joints[j];
    compose(X_WL[jt.parent], jt.origin.rotation, jt.origin.translation, jt.axis, jt.joint_type,
            model.joint_value(j, q), X_WL[jt.child]);
  }
  return X_WL;
}

}  // namespace zorvane_kin
