#include "zorvane_scene/rollout/lowering/gravity_torques.hpp"

#include <algorithm>
#include <cstdint>

#include "zorvane_base/error.hpp"

namespace zorvane_scene::rollout {

namespace {

// The stack holds the joint table of any arm; a larger tree walks the model.
constexpr std::size_t kJointsOnStack = 64;

void check_link(const zorvane_model::RobotModel& model, const LinkMass& m) {
  if (m.link.value() >= model.links.size()) {
    throw zorvane_base::InternalError("gravity_torques: a link mass names a link the model does not have");
  }
}

// What joint J (axis a_W through o_W) holds of the weight at p_WC.
double load_of(bool prismatic, const Eigen::Vector3d& a_W, const Eigen::Vector3d& o_W, const Eigen::Vector3d& p_WC,
               const Eigen::Vector3d& weight) {
  return prismatic ? a_W.dot(weight) : a_W.dot((p_WC - o_W).cross(weight));
}

// The same sums over a compact table of the joints, built once per call:
// each joint's axis turned into the world once rather than once per mass
// below it, and the walk to the root over small rows instead of the
// model's records. Every load and every sum is the one the walk over the
// model computes, in the same order, so the torques are the same bits.
void compact_pass(const zorvane_model::RobotModel& model, std::span<const zorvane_base::Pose> X_WL,
                  const Eigen::Vector3d& gravity, std::span<const LinkMass> masses, RobotIndex robot,
                  std::span<double> out, bool with_rotors) {
  struct Row {
    Eigen::Vector3d a_W;  // axis in the world
    Eigen::Vector3d o_W;  // origin in the world (the child link's)
    std::int32_t dof;     // -1: not actuated
    std::int32_t up;      // the next joint toward the root, -1 at the root
    bool prismatic;
  };
  Row rows[kJointsOnStack];
  const auto parent_of_link = [&](zorvane_model::LinkIndex l) -> std::int32_t {
    const auto& pj = model.links[l.value()].parent_joint;
    return pj ? static_cast<std::int32_t>(pj->value()) : -1;
  };
  for (std::size_t k = 0; k < model.joints.size(); ++k) {
    const zorvane_model::Joint& j = model.joints[k];
    Row& row = rows[k];
    row.up = parent_of_link(j.parent);
    row.dof = j.q_index ? static_cast<std::int32_t>(j.q_index->value()) : -1;
    if (!j.q_index) continue;
    const zorvane_base::Pose& X_WJ = X_WL[j.child.value()];
    row.a_W = X_WJ.rotation * j.axis;
    row.o_W = X_WJ.translation;
    row.prismatic = j.joint_type == zorvane_model::JointType::Prismatic;
  }
  for (const LinkMass& m : masses) {
    if (m.robot != robot) continue;
    check_link(model, m);
    const Eigen::Vector3d weight = (with_rotors ? m.mass + m.rotor : m.mass) * gravity;
    const Eigen::Vector3d p_WC = X_WL[m.link.value()] * Eigen::Vector3d(m.com[0], m.com[1], m.com[2]);
    for (std::int32_t k = parent_of_link(m.link); k >= 0; k = rows[k].up) {
      const Row& row = rows[k];
      if (row.dof >= 0) out[static_cast<std::size_t>(row.dof)] -= load_of(row.prismatic, row.a_W, row.o_W, p_WC, weight);
    }
  }
}

}  // namespace

void gravity_torques(const zorvane_model::RobotModel& model, std::span<const zorvane_base::Pose> X_WL,
                     const Eigen::Vector3d& gravity, std::span<const LinkMass> masses, RobotIndex robot,
                     std::span<double> out, bool with_rotors) {
  if (X_WL.size() != model.links.size() || out.size() != model.actuated.size()) {
    throw zorvane_base::InternalError("gravity_torques: link poses or output do not fit the model");
  }
  std::fill(out.begin(), out.end(), 0.0);
  if (model.joints.size() <= kJointsOnStack) {
    compact_pass(model, X_WL, gravity, masses, robot, out, with_rotors);
    return;
  }
  for (const LinkMass& m : masses) {
    if (m.robot != robot) continue;
    check_link(model, m);
    const Eigen::Vector3d weight = (with_rotors ? m.mass + m.rotor : m.mass) * gravity;
    const Eigen::Vector3d p_WC = X_WL[m.link.value()] * Eigen::Vector3d(m.com[0], m.com[1], m.com[2]);
    // A mass lies in the subtree of exactly the joints on its path to the
    // root, so walking that path visits every joint it loads once.
    for (auto pj = model.links[m.link.value()].parent_joint; pj;) {
      const zorvane_model::Joint& j = model.joints[pj->value()];
      if (j.q_index) {
        const zorvane_base::Pose& X_WJ = X_WL[j.child.value()];
        const Eigen::Vector3d a_W = X_WJ.rotation * j.axis;
        out[j.q_index->value()] -= load_of(j.joint_type == zorvane_model::JointType::Prismatic, a_W,
                                           X_WJ.translation, p_WC, weight);
      }
      pj = model.links[j.parent.value()].parent_joint;
    }
  }
}

}  // namespace zorvane_scene::rollout
