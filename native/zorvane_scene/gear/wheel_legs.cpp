/*
 * Checks that a walking gait and a wheel drive describe one wheel-legged machine and, if they do,
 * bundles them with the pose the robot stands at. resolve_wheel_legs first resolves the gait and
 * then screens the wheel list. It then resolves the wheels at the gait's stance, and also at the
 * mounted posture q in roll mode. Last, it matches each wheel to the leg whose foot is rigid with
 * the wheel's hub, as found by rigid_top. Each check returns at its first failure, so their order
 * fixes which error is reported.
 */
#include "zorvane_scene/gear/wheel_legs.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "zorvane_base/text.hpp"
#include "zorvane_kin/forward_kinematics.hpp"

namespace zorvane_scene::gear {

using zorvane_base::cat;
using zorvane_base::fmt_fixed;
using zorvane_model::JointType;
using zorvane_model::LinkIndex;
using zorvane_model::RobotModel;

namespace {

// How far a wheel centre may sit from its foot's origin, and its radius
// from the gait's foot radius (m).
constexpr double kAxleTolerance = 0.001;

// The topmost link joined rigidly to `link`: up through fixed joints only.
LinkIndex rigid_top(const RobotModel& model, LinkIndex link) {
  // Climbs while the link has a parent joint and that joint is Fixed. The first movable joint, or
  // the root, stops the climb, so two frames bolted to the same moving link both climb to that
  // link.
  while (const auto parent = model.links[link.value()].parent_joint) {
    const zorvane_model::Joint& j = model.joints[parent->value()];
    if (j.joint_type != JointType::Fixed) break;
    link = j.parent;
  }
  return link;
}

gear::GearError wheels_error(std::string detail) { return gear::gear_error::Wheels{std::move(detail)}; }

}  // namespace

zorvane_base::Result<WheelLegs, gear::GearError> resolve_wheel_legs(const RobotModel& model,
                                                                    const seq::GaitSpec& gait,
                                                                    const seq::WheelDrive& drive,
                                                                    std::span<const double> q) {
  auto resolved = gait::resolve_gait(model, gait, q);
  if (!resolved) return std::unexpected(gear::gear_error::Gait{std::move(resolved.error())});
  gait::ResolvedGait& g = *resolved;
  // Equal counts, together with the one-wheel-per-leg check below, make the match one-to-one. With
  // 4 legs and 4 wheels and no leg allowed twice, every leg gets exactly one wheel.
  if (drive.wheels.size() != g.legs.size()) {
    return std::unexpected(wheels_error(cat(drive.wheels.size(), " wheels for ", g.legs.size(),
                                            " legs — a wheel-legged machine has one wheel on every foot")));
  }
  for (const seq::MountWheel& wheel : drive.wheels) {
    if (wheel.steer) {
      return std::unexpected(wheels_error(cat(
          "wheel `", wheel.joint,
          "` names a steer joint — a wheel-legged machine steers with its legs; `steer` is a swerve module's")));
    }
    if (wheel.lateral_ratio != 0) {
      return std::unexpected(wheels_error(
          cat("wheel `", wheel.joint, "` has lateral_ratio ", wheel.lateral_ratio, " — a leg's wheel has no rollers")));
    }
  }

  // The wheels alone, judged where the legs stand them: a base frame would
  // only place the drive, which the legs do here.
  seq::WheelDrive plain = drive;
  plain.base_frame.reset();
  // Resolved at the gait's stance joint positions, because the axle and foot frames are compared
  // at that posture below.
  auto at_stance = resolve_wheel_drive(model, plain, g.stance);
  if (!at_stance) return std::unexpected(gear::gear_error::WheelsAtStance{at_stance.error().message()});
  const bool roll = drive.mode == seq::LocomotionMode::Roll;
  if (roll) {
    // Only a rolling machine drives on its wheels at the mounted posture q, so only then must the
    // drive also resolve at q; the resolved result is thrown away.
    if (auto as_mounted = resolve_wheel_drive(model, plain, q); !as_mounted) {
      return std::unexpected(gear::gear_error::WheelsAsMounted{as_mounted.error().message()});
    }
  }
  if (drive.base_frame) {
    // The caller's base frame is still checked at the stance, but only for errors; the drive that
    // is kept is the plain one.
    if (auto declared = resolve_wheel_drive(model, drive, g.stance); !declared) {
      return std::unexpected(wheels_error(declared.error().message()));
    }
  }

  // The identity base puts each link's pose, indexed by link, in the root frame. A failure here is
  // reported as WrongDof, with the model's actuated count and the stance length.
  const auto stance_fk = zorvane_kin::forward_kinematics_with_base(model, g.stance, Pose::identity());
  if (!stance_fk) return std::unexpected(gear::gear_error::WrongDof{model.actuated.size(), g.stance.size()});
  const std::vector<Pose>& X_RL = *stance_fk;

  std::vector<LinkIndex> foot_tops;
  // foot_tops[i] belongs to g.legs[i], so a position found in foot_tops is a leg index.
  for (const gait::ResolvedLeg& leg : g.legs) foot_tops.push_back(rigid_top(model, leg.foot_link));
  std::vector<std::optional<std::size_t>> wheel_of_leg(g.legs.size());
  std::vector<std::size_t> legs;
  for (std::size_t w = 0; w < at_stance->wheels.size(); ++w) {
    const ResolvedWheel& wheel = at_stance->wheels[w];
    const zorvane_model::Joint& joint = model.joints[wheel.joint.value()];
    const std::string& hub = model.links[joint.parent.value()].name;
    for (const gait::ResolvedLeg& leg : g.legs) {
      // A foot whose leg chain contains the wheel's own DOF would spin with the wheel, so the foot
      // must sit on the hub side.
      if (std::find(leg.joints.begin(), leg.joints.end(), wheel.dof) == leg.joints.end()) continue;
      return std::unexpected(wheels_error(cat("leg `", leg.name, "`'s foot `", model.links[leg.foot_link.value()].name,
                                              "` hangs under wheel joint `", joint.name,
                                              "` — the foot must be the axle frame the wheel turns on (a frame fixed to `",
                                              hub, "`), not the wheel")));
    }
    // The wheel goes to the first leg whose foot climbs to the same link as the wheel's hub.
    const LinkIndex top = rigid_top(model, joint.parent);
    const auto on = std::find(foot_tops.begin(), foot_tops.end(), top);
    if (on == foot_tops.end()) {
      return std::unexpected(wheels_error(cat("wheel `", joint.name, "` turns on `", hub,
                                              "`, which is rigid with no foot — every wheel of a wheel-legged "
                                              "machine hangs from a leg's foot link")));
    }
    const auto leg = static_cast<std::size_t>(on - foot_tops.begin());
    const gait::ResolvedLeg& l = g.legs[leg];
    // Holds the at_stance->wheels index of a wheel already matched to this leg, so that the error
    // can name both joints.
    if (const auto earlier = wheel_of_leg[leg]) {
      return std::unexpected(wheels_error(cat("leg `", l.name, "` carries two wheels, `",
                                              model.joints[at_stance->wheels[*earlier].joint.value()].name, "` and `",
                                              joint.name, "`")));
    }
    wheel_of_leg[leg] = w;
    // Distance at the stance between the wheel's child link origin and the foot origin, both in
    // the root frame. An offset of 0.0012 m fails and is reported as 1.2 mm.
    const double off = (X_RL[joint.child.value()].translation - l.stance_foot.translation).norm();
    // Written as a negated <= so that a NaN distance also fails; the radius test below uses the
    // same form.
    if (!(off <= kAxleTolerance)) {
      return std::unexpected(wheels_error(cat("wheel `", joint.name, "` turns ", fmt_fixed(off * 1000.0, 1),
                                              " mm from foot `", model.links[l.foot_link.value()].name,
                                              "`'s origin — the foot frame must sit on the axle")));
    }
    if (!(std::abs(wheel.radius - g.foot_radius) <= kAxleTolerance)) {
      return std::unexpected(wheels_error(cat("wheel `", joint.name, "` has radius ", wheel.radius,
                                              " m and the gait stands its feet ", g.foot_radius,
                                              " m above the floor (`foot_radius`) — on a wheel-legged machine "
                                              "these are one number, the wheel's")));
    }
    legs.push_back(leg);
  }

  // Rolling, the machine stands as mounted: level, its feet a wheel radius
  // over the floor on average, the gait's stand pose taken at that posture.
  Pose standing = g.stand_pose;
  if (roll) {
    const auto mounted = zorvane_kin::forward_kinematics_with_base(model, q, Pose::identity());
    if (!mounted) return std::unexpected(gear::gear_error::WrongDof{model.actuated.size(), q.size()});
    // Mean root-frame foot height at q. For example, feet at z = −0.45, −0.47 and −0.43 give a
    // mean of −0.45. With a 0.1 m foot radius the root is then raised 0.55 m. The rotation stays
    // identity, which keeps the root level.
    double mean = 0;
    for (const gait::ResolvedLeg& leg : g.legs) mean += (*mounted)[leg.foot_link.value()].translation.z();
    mean /= static_cast<double>(g.legs.size());
    standing = Pose::identity();
    standing.translation = Eigen::Vector3d(0, 0, g.foot_radius - mean);
  }
  // legs[w] is the leg index for the w-th wheel of the stored drive.
  return WheelLegs{std::move(g), standing, std::move(*at_stance), std::move(legs)};
}

}  // namespace zorvane_scene::gear
