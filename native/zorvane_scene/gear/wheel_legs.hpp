#pragma once
// A wheel-legged machine: a walker with one wheel on every foot. Resolving
// one checks the gait and the wheels together (every wheel turns on the
// axle frame a foot link stands for, one wheel per leg, its radius the
// gait's foot radius) and works out where the robot stands on its vehicle.
// Works on the robot model alone; the scene's mount operation and the
// rollout call it.
//
// Frames: link poses come from forward kinematics with the identity base,
// so they are in the model's root frame R; the standing pose is X_VR, the
// root in the vehicle frame. Metres, radians.

#include <cstddef>
#include <span>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/gait/resolve_gait.hpp"
#include "zorvane_scene/gear/gear_error.hpp"
#include "zorvane_scene/gear/wheel_drive.hpp"
#include "zorvane_scene/records/seq/robot_mount.hpp"

namespace zorvane_scene::gear {

struct WheelLegs {
  // Value semantics.
  gait::ResolvedGait gait;
  // X_VR for a mount without an explicit offset: the gait's stand pose, or
  // in mode "roll" the same form taken at the mounted posture.
  Pose standing;
  // The wheels judged at the stance, without a base frame; `legs` gives,
  // per wheel in the same order, the index of the gait leg it hangs from.
  ResolvedWheelDrive drive;
  std::vector<std::size_t> legs;
};

// Resolves `gait` and `drive` together at the mounted joint positions q
// (one per DOF). The first fault found, in a fixed order, is returned; its
// message() is the sentence the mount reports.
zorvane_base::Result<WheelLegs, gear::GearError> resolve_wheel_legs(const zorvane_model::RobotModel& model,
                                                                    const seq::GaitSpec& gait,
                                                                    const seq::WheelDrive& drive,
                                                                    std::span<const double> q);

}  // namespace zorvane_scene::gear
