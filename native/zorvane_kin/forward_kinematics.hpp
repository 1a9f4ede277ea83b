#pragma once
// Forward kinematics: actuated joint positions and the base pose in, the
// world pose of every link out. Monogram names: X_WB is the base (root link)
// in world, X_WL a link in world, X_PJ a joint frame in its parent link.
// Metres and radians; joint positions in the model's DOF order.
//
// Three entry points: forward_kinematics writes into a reusable FkData and
// allocates nothing (the hot path: IK iterations, planner samples, rollout
// ticks); forward_kinematics_with_base returns a fresh list; link_pose walks
// only one link's chain and allocates nothing, for callers that need a few
// links and keep no working data. All give bit-identical poses.

#include <cstdint>
#include <span>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_kin/kin_error.hpp"
#include "zorvane_model/robot_model.hpp"

namespace zorvane_kin {

using zorvane_base::Pose;

// Working data of forward_kinematics for one model: a compact copy of the
// joint walk and the pose buffer, sized once. One FkData per thread.
class FkData {
 public:
  explicit FkData(const zorvane_model::RobotModel& model);
  FkData(const FkData&) = default;
  FkData(FkData&&) noexcept = default;
  FkData& operator=(const FkData&) = default;
  FkData& operator=(FkData&&) noexcept = default;

  // Written by forward_kinematics: (n_links) link in world, indexed like
  // the model's links.
  std::vector<Pose> X_WL;

  // Whether this data was sized for a model of this shape.
  bool fits(const zorvane_model::RobotModel& model) const;

  // One joint of the breadth-first walk, everything the pass reads.
  struct Step {
    // Joint origin X_PJ, and two constants of the joint's motion in the
    // parent frame: A = R_PJ ⊗ (0, axis), so that a rotation by v gives
    // R_PC = cos(v/2)·R_PJ + sin(v/2)·A, and d = R_PJ·axis, so that a
    // translation by v gives p_PC = p_PJ + v·d.
    double R_PJ[4];  // x, y, z, w
    double A[4];     // x, y, z, w
    double p_PJ[3];
    double d[3];
    std::uint32_t parent;  // link index
    std::uint32_t child;   // link index
    std::uint32_t dof;     // DOF read (own or the mimic driver's)
    zorvane_model::JointType type;
    bool mimic;
    double multiplier;
    double offset;
  };
  const std::vector<Step>& steps() const { return m_steps; }

 private:
  std::vector<Step> m_steps;  // in joint_order
  std::size_t m_links = 0;
  std::size_t m_joints = 0;
  std::size_t m_dof = 0;
  std::uint32_t m_root = 0;

  friend zorvane_base::Result<void, KinError> forward_kinematics(const zorvane_model::RobotModel&,
                                                                 std::span<const double>, const Pose&, FkData&);
};

// Poses every link into data.X_WL. Fails with WrongDof, computing nothing,
// when q.size() is not the model's DOF count. data must come from this
// model; data of another model throws InternalError.
zorvane_base::Result<void, KinError> forward_kinematics(const zorvane_model::RobotModel& model,
                                                        std::span<const double> q, const Pose& X_WB, FkData& data);

// The world pose of every link, as a new list indexed like the model's links.
zorvane_base::Result<std::vector<Pose>, KinError> forward_kinematics_with_base(
    const zorvane_model::RobotModel& model, std::span<const double> q, const Pose& X_WB);

// The world pose of one link: the joints from the root down to it only.
// Fails with WrongDof when q.size() is not the model's DOF count; a link
// index outside the model throws InternalError.
zorvane_base::Result<Pose, KinError> link_pose(const zorvane_model::RobotModel& model, std::span<const double> q,
                                               const Pose& X_WB, zorvane_model::LinkIndex link);

}  // namespace zorvane_kin
