#include "zorvane_scene/gear/gear.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string_view>

#include "zorvane_base/text.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_scene/gait/resolve_gait.hpp"

namespace zorvane_scene::gear {

using zorvane_base::cat;
using zorvane_base::fmt_fixed;
using zorvane_model::JointIndex;
using zorvane_model::JointType;
using zorvane_model::LinkIndex;
using zorvane_model::RobotModel;

namespace {

std::string wrong_dof(const RobotModel& model, std::size_t got) {
  return cat("expected ", model.actuated.size(), " joint positions, got ", got);
}

// A joint by name that carries a DOF: the messages name it as `what`.
Result<JointIndex, std::string> dof_joint(const RobotModel& model, std::string_view name, std::string_view what) {
  const auto j = model.joint_index(name);
  if (!j) return std::unexpected(cat(what, " joint `", name, "` is not a joint of this robot"));
  if (!model.joints[j->value()].q_index) {
    return std::unexpected(cat(what, " joint `", name, "` carries no degree of freedom (fixed, or a mimic follower)"));
  }
  return *j;
}

// The wheel drive's base pose; the complaint without its "wheels: " prefix.
Result<Pose, std::string> wheel_drive_base(const RobotModel& model, const seq::WheelDrive& drive,
                                           std::span<const double> q) {
  auto X_RL = zorvane_kin::forward_kinematics_with_base(model, q, Pose::identity());
  if (!X_RL) return std::unexpected(wrong_dof(model, q.size()));
  std::vector<zorvane_model::DofIndex> taken;
  for (const seq::MountWheel& wheel : drive.wheels) {
    auto j = dof_joint(model, wheel.joint, "wheel");
    if (!j) return std::unexpected(std::move(j.error()));
    const zorvane_model::Joint& jt = model.joints[j->value()];
    auto complaint = [&]() -> std::optional<std::string> {
      if (jt.joint_type == JointType::Prismatic || jt.limits) {
        return "a wheel joint must be continuous — position limits would be driven through their stops";
      }
      if (!(std::isfinite(wheel.radius) && wheel.radius > 0)) {
        return cat("radius must be finite and positive, got ", wheel.radius);
      }
      if (!std::isfinite(wheel.lateral_ratio)) return std::string("lateral_ratio must be finite");
      std::optional<zorvane_model::DofIndex> steer_dof;
      if (wheel.steer) {
        auto s = dof_joint(model, *wheel.steer, "steer");
        if (!s) return s.error();
        if (model.joints[s->value()].joint_type == JointType::Prismatic) {
          return cat("steer joint `", *wheel.steer, "` must turn, not slide");
        }
        steer_dof = *model.joints[s->value()].q_index;
      }
      const Eigen::Vector3d axle = (*X_RL)[jt.child.value()].rotation * jt.axis;
      if (std::abs(axle.z()) > 0.02) {
        return cat("the axle must be level, it points (", fmt_fixed(axle.x(), 3), ", ", fmt_fixed(axle.y(), 3), ", ",
                   fmt_fixed(axle.z(), 3), ")");
      }
      // The wheel's DOF, then its steer's, against every DOF accepted so far.
      const auto claim = [&](zorvane_model::DofIndex dof) {
        if (std::find(taken.begin(), taken.end(), dof) != taken.end()) return false;
        taken.push_back(dof);
        return true;
      };
      if (!claim(*jt.q_index) || (steer_dof && !claim(*steer_dof))) {
        return std::string("a joint may turn for one wheel only");
      }
      return std::nullopt;
    }();
    if (complaint) return std::unexpected(cat("wheel `", wheel.joint, "`: ", *complaint));
  }
  if (drive.base_frame) {
    const auto link = model.link_index(*drive.base_frame);
    if (!link) return std::unexpected(cat("base frame `", *drive.base_frame, "` is not a link of this robot"));
    for (LinkIndex at = *link; model.links[at.value()].parent_joint;) {
      const zorvane_model::Joint& jt = model.joints[(*model.links[at.value()].parent_joint).value()];
      if (jt.joint_type != JointType::Fixed) {
        return std::unexpected(cat("base frame `", *drive.base_frame, "` hangs under joint `", jt.name,
                                   "`; it must be fixed to the root link `", model.links[model.root.value()].name, "`"));
      }
      at = jt.parent;
    }
    return (*X_RL)[link->value()].inverse();
  }
  if (drive.wheels.empty()) return Pose::identity();
  double floor = INFINITY;
  for (const seq::MountWheel& wheel : drive.wheels) {
    const auto j = *model.joint_index(wheel.joint);
    floor = std::min(floor, (*X_RL)[model.joints[j.value()].child.value()].translation.z() - wheel.radius);
  }
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  for (const seq::MountWheel& wheel : drive.wheels) {
    const auto j = *model.joint_index(wheel.joint);
    const Eigen::Vector3d centre = (*X_RL)[model.joints[j.value()].child.value()].translation;
    const double above = centre.z() - wheel.radius - floor;
    if (above > 0.005) {
      return std::unexpected(cat("wheel `", wheel.joint, "` stands ", fmt_fixed(above * 1000.0, 1),
                                 " mm above the others' floor; state `base_frame`, or check the radii"));
    }
    sum += centre;
  }
  const double n = static_cast<double>(drive.wheels.size());
  Pose base;
  base.translation = Eigen::Vector3d(-sum.x() / n, -sum.y() / n, -floor);
  return base;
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
