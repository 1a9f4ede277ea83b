#include "zorvane_scene/gear/gear.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string_view>

#include "zorvane_base/text.hpp"
#include "zorvane_kin/forward_kinematics.hpp"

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

// Whether `link` hangs from `body`: walking up from the link through parent
// joints meets the body before the root.
bool hangs_from(const RobotModel& model, LinkIndex link, LinkIndex body) {
  LinkIndex at = link;
  while (true) {
    if (at == body) return true;
    const auto& parent = model.links[at.value()].parent_joint;
    if (!parent) return false;
    at = model.joints[parent->value()].parent;
  }
}

struct ResolvedGait {
  std::vector<double> stance;
  std::vector<LinkIndex> feet;
  double foot_radius = 0;
  Pose stand_pose;
};

Result<ResolvedGait, std::string> resolve_gait_full(const RobotModel& model, const seq::GaitSpec& gait,
                                                    std::span<const double> q) {
  if (q.size() != model.actuated.size()) return std::unexpected(wrong_dof(model, q.size()));
  if (gait.legs.size() < 2) return std::unexpected(cat("a gait needs at least 2 legs, got ", gait.legs.size()));
  // Written so that NaN and infinities fail.
  const auto positive = [](double v) { return std::isfinite(v) && v > 0; };
  const auto non_negative = [](double v) { return std::isfinite(v) && v >= 0; };
  for (const auto& [key, value] : {std::pair{"period", gait.period}, {"lift", gait.lift}, {"max_stride", gait.max_stride}}) {
    if (!positive(value)) return std::unexpected(cat("gait ", key, " must be positive, got ", value));
  }
  const double foothold = gait.foothold.value_or(gait.foot_radius);
  for (const auto& [key, value] : {std::pair{"foot_radius", gait.foot_radius},
                                   {"foothold", foothold},
                                   {"bob", gait.bob},
                                   {"lateral", gait.lateral}}) {
    if (!non_negative(value)) return std::unexpected(cat("gait ", key, " must be non-negative, got ", value));
  }
  LinkIndex body = model.root;
  if (gait.body_link) {
    const auto link = model.link_index(*gait.body_link);
    if (!link) return std::unexpected(cat("unknown body link `", *gait.body_link, "`"));
    body = *link;
  }
  ResolvedGait out;
  out.stance.assign(q.begin(), q.end());
  for (const auto& [joint, value] : gait.stance) {
    const auto j = model.joint_index(joint);
    if (!j) return std::unexpected(cat("stance names unknown joint `", joint, "`"));
    const zorvane_model::Joint& jt = model.joints[j->value()];
    if (!jt.q_index) return std::unexpected(cat("stance joint `", joint, "` is not actuated"));
    if (!std::isfinite(value)) return std::unexpected(cat("stance value for `", joint, "` is not finite"));
    if (jt.limits && !(jt.limits->lower - 1e-9 <= value && value <= jt.limits->upper + 1e-9)) {
      return std::unexpected(cat("stance value ", value, " for `", joint, "` is outside its limits [", jt.limits->lower,
                                 ", ", jt.limits->upper, "]"));
    }
    out.stance[jt.q_index->value()] = value;
  }
  for (std::size_t i = 0; i < gait.legs.size(); ++i) {
    const seq::LegSpec& leg = gait.legs[i];
    for (std::size_t k = 0; k < i; ++k) {
      if (gait.legs[k].name == leg.name) return std::unexpected(cat("leg `", leg.name, "` is declared twice"));
    }
    const auto foot = model.link_index(leg.foot);
    if (!foot) return std::unexpected(cat("leg `", leg.name, "`: unknown foot link `", leg.foot, "`"));
    if (!hangs_from(model, *foot, body)) {
      return std::unexpected(cat("leg `", leg.name, "`: foot `", leg.foot, "` does not hang from body link `",
                                 model.links[body.value()].name, "`"));
    }
    out.feet.push_back(*foot);
  }
  auto X_RL = zorvane_kin::forward_kinematics_with_base(model, out.stance, Pose::identity());
  if (!X_RL) return std::unexpected(X_RL.error().message());
  double mean = 0;
  for (LinkIndex foot : out.feet) mean += (*X_RL)[foot.value()].translation.z();
  mean /= static_cast<double>(out.feet.size());
  for (std::size_t i = 0; i < out.feet.size(); ++i) {
    const double z = (*X_RL)[out.feet[i].value()].translation.z();
    if (std::abs(z - mean) > 0.005) {
      return std::unexpected(cat("the stance does not stand level: foot `", gait.legs[i].name, "` sits at z = ",
                                 fmt_fixed(z, 4), " against a mean of ", fmt_fixed(mean, 4),
                                 " (feet must lie on one plane within 5 mm)"));
    }
  }
  out.foot_radius = gait.foot_radius;
  out.stand_pose.translation = Eigen::Vector3d(0, 0, gait.foot_radius - mean);
  return out;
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

Result<Stand, GearError> resolve_gait(const RobotModel& model, const seq::GaitSpec& gait, std::span<const double> q) {
  auto resolved = resolve_gait_full(model, gait, q);
  if (!resolved) return std::unexpected(gear_error::Gait{std::move(resolved.error())});
  return Stand{std::move(resolved->stance), resolved->stand_pose};
}

Result<Pose, GearError> resolve_wheel_drive(const RobotModel& model, const seq::WheelDrive& drive,
                                            std::span<const double> q) {
  auto base = wheel_drive_base(model, drive, q);
  if (!base) return std::unexpected(gear_error::Wheels{std::move(base.error())});
  return *base;
}

Result<Stand, GearError> resolve_wheel_legs(const RobotModel& model, const seq::GaitSpec& gait,
                                            const seq::WheelDrive& drive, std::span<const double> q) {
  auto resolved = resolve_gait_full(model, gait, q);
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
    for (LinkIndex foot : resolved->feet) mean += (*X_RL)[foot.value()].translation.z();
    mean /= static_cast<double>(resolved->feet.size());
    standing = Pose::identity();
    standing.translation = Eigen::Vector3d(0, 0, resolved->foot_radius - mean);
  }
  return Stand{std::move(resolved->stance), standing};
}

}  // namespace zorvane_scene::gear
