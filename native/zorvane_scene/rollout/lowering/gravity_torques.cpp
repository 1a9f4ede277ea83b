#include "zorvane_scene/rollout/lowering/gravity_torques.hpp"

#include <algorithm>

#include "zorvane_base/error.hpp"

namespace zorvane_scene::rollout {

void gravity_torques(const zorvane_model::RobotModel& model, std::span<const zorvane_base::Pose> X_WL,
                     const Eigen::Vector3d& gravity, std::span<const LinkMass> masses, RobotIndex robot,
                     std::span<double> out) {
  if (X_WL.size() != model.links.size() || out.size() != model.actuated.size()) {
    throw zorvane_base::InternalError("gravity_torques: link poses or output do not fit the model");
  }
  std::fill(out.begin(), out.end(), 0.0);
  for (const LinkMass& m : masses) {
    if (m.robot != robot) continue;
    if (m.link.value() >= model.links.size()) {
      throw zorvane_base::InternalError("gravity_torques: a link mass names a link the model does not have");
    }
    const Eigen::Vector3d weight = m.mass * gravity;
    const Eigen::Vector3d p_WC = X_WL[m.link.value()] * Eigen::Vector3d(m.com[0], m.com[1], m.com[2]);
    // A mass lies in the subtree of exactly the joints on its path to the
    // root, so walking that path visits every joint it loads once.
    for (auto pj = model.links[m.link.value()].parent_joint; pj;) {
      const zorvane_model::Joint& j = model.joints[pj->value()];
      if (j.q_index) {
        const zorvane_base::Pose& X_WJ = X_WL[j.child.value()];
        const Eigen::Vector3d a_W = X_WJ.rotation * j.axis;
        const double load = j.joint_type == zorvane_model::JointType::Prismatic
                                ? a_W.dot(weight)
                                : a_W.dot((p_WC - X_WJ.translation).cross(weight));
        out[j.q_index->value()] -= load;
      }
      pj = model.links[j.parent.value()].parent_joint;
    }
  }
}

}  // namespace zorvane_scene::rollout
