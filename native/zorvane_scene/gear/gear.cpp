#include "zorvane_scene/gear/gear.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string_view>

#include "zorvane_base/text.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_scene/gait/resolve_gait.hpp"
#include "zorvane_scene/gear/wheel_drive.hpp"

namespace zorvane_scene::gear {

using zorvane_base::cat;
using zorvane_base::fmt_fixed;
using zorvane_model::JointIndex;
using zorvane_model::JointType;
using zorvane_model::LinkIndex;
using zorvane_model::RobotModel;

namespace {

// The wheel drive's base pose; the complaint without its "wheels: " prefix.
Result<Pose, std::string> wheel_drive_base(const RobotModel& model, const seq::WheelDrive& drive,
                                           std::span<const double> q) {
  auto resolved = wheels::resolve_wheel_drive(model, drive, q);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return resolved->base;
}

}  // namespace

Result<Pose, GearError> resolve_wheel_drive(const RobotModel& model, const seq::WheelDrive& drive,
                                            std::span<const double> q) {
  auto base = wheel_drive_base(model, drive, q);
  if (!base) return std::unexpected(gear_error::Wheels{std::move(base.error())});
  return *base;
}

Result<Stand, GearError> resolve_wheel_legs(const RobotModel& model, const seq::GaitSpec& gait,
                                            const seq::WheelDrive& drive, std::span<const double> q) {
  auto resolved = gait::resolve_gait(model, gait, q);
  if (!resolved) return std::unexpected(gear_error::Gait{std::move(resolved.error())});
  if (drive.wheels.size() != gait.legs.size()) {
    return std::unexpected(gear_error::Wheels{cat(drive.wheels.size(), " wheels for ", gait.legs.size(),
                                                   " legs — a wheel-legged machine has one wheel on every foot")});
  }
  for (const seq::MountWheel& wheel : drive.wheels) {
    if (wheel.steer) {
      return std::unexpected(gear_error::Wheels{cat(
          "wheel `", wheel.joint,
          "` names a steer joint — a wheel-legged machine steers with its legs; `steer` is a swerve module's")});
    }
    if (wheel.lateral_ratio != 0) {
      return std::unexpected(gear_error::Wheels{
          cat("wheel `", wheel.joint, "` has lateral_ratio ", wheel.lateral_ratio, " — a leg's wheel has no rollers")});
    }
  }
  seq::WheelDrive plain = drive;
  plain.base_frame.reset();
  if (auto r = wheel_drive_base(model, plain, resolved->stance); !r) {
    return std::unexpected(gear_error::WheelsAtStance{std::move(r.error())});
  }
  const bool roll = drive.mode == seq::LocomotionMode::Roll;
  if (roll) {
    if (auto r = wheel_drive_base(model, plain, q); !r) {
      return std::unexpected(gear_error::WheelsAsMounted{std::move(r.error())});
    }
  }
  if (drive.base_frame) {
    if (auto r = wheel_drive_base(model, drive, resolved->stance); !r) {
      return std::unexpected(gear_error::Wheels{std::move(r.error())});
    }
  }
  Pose standing = resolved->stand_pose;
  if (roll) {
    auto X_RL = zorvane_kin::forward_kinematics_with_base(model, q, Pose::identity());
    if (!X_RL) return std::unexpected(gear_error::WrongDof{model.actuated.size(), q.size()});
    double mean = 0;
    for (const gait::ResolvedLeg& leg : resolved->legs) mean += (*X_RL)[leg.foot_link.value()].translation.z();
    mean /= static_cast<double>(resolved->legs.size());
    standing = Pose::identity();
    standing.translation = Eigen::Vector3d(0, 0, resolved->foot_radius - mean);
  }
  return Stand{std::move(resolved->stance), standing};
}

}  // namespace zorvane_scene::gear
