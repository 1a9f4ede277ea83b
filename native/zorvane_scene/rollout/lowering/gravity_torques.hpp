#pragma once
// The joint torques that hold a robot still against gravity, from the link
// masses its lowering recorded: for each actuated joint, minus the moment
// about the joint's axis of the weight of every mass below it (minus the
// force along the axis for a prismatic joint). The physics tick adds them
// to torque commands that ask for gravity compensation, every tick, so the
// computation writes into the caller's buffer and allocates nothing.
//
// Frames: X_WL is a link in the world; a joint's origin and axis are those
// of its child link. Metres, kilograms, m/s²; N·m or N.

#include <span>

#include <Eigen/Core>

#include "zorvane_base/pose.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/records/index/scene_index.hpp"
#include "zorvane_scene/rollout/lowering/lowering_records.hpp"

namespace zorvane_scene::rollout {

// Writes into `out` (one entry per DOF, in DOF order) the holding torque of
// each actuated joint of robot `robot` with links at `X_WL` (one pose per
// model link) under `gravity`, from the masses of that robot among
// `masses`; masses of other robots are passed over. A DOF with no mass
// below it holds 0. A mismatched `X_WL` or `out`, or a mass on a link the
// model does not have, is an internal fault (InternalError). Without
// `with_rotors` the torques hold the robot's own weight; with it they also
// hold the weight the engine gives sliding servos' rotors, which is what
// keeps the simulated robot still.
void gravity_torques(const zorvane_model::RobotModel& model, std::span<const zorvane_base::Pose> X_WL,
                     const Eigen::Vector3d& gravity, std::span<const LinkMass> masses, RobotIndex robot,
                     std::span<double> out, bool with_rotors = false);

}  // namespace zorvane_scene::rollout
