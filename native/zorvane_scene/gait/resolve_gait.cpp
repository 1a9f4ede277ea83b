/*
 * Checks a gait record against a robot model and, if every check passes, builds the ResolvedGait
 * the locomotion code works from. The checks run in a fixed order and return the first failure:
 * joint vector length, leg count and numeric fields, body link, stance entries, each leg, phase
 * table, and arm swing. The last checks pose the stance with the root at the identity, recording
 * each stance foot and requiring soles near level and all feet on one plane. phase_table and
 * leg_ik_options are called from resolve_gait. check_stride later tests a resolved gait against a
 * vehicle's speed and turn rate.
 */
#include "zorvane_scene/gait/resolve_gait.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <variant>

#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_kin/ik_presets.hpp"
#include "zorvane_scene/detail/overloaded.hpp"

namespace zorvane_scene::gait {

using zorvane_base::unexpected;
using zorvane_model::DofIndex;
using zorvane_model::Joint;
using zorvane_model::JointIndex;
using zorvane_model::LinkIndex;
using zorvane_model::RobotModel;
namespace ik = zorvane_kin::ik;
namespace E = gait_error;

namespace {

// cos 5°: a sole's +Z may lean this far from the vertical in the stance.
constexpr double kStanceCos5 = 0.9961946980917455;
// Stance feet must lie on one plane within this (m).
constexpr double kLevel = 0.005;
// Slack on a joint limit, and on max_stride (m).
constexpr double kLimitSlack = 1e-9;
constexpr double kStrideSlack = 1e-9;

// Written so that NaN and infinities fail both.
bool positive(double v) { return std::isfinite(v) && v > 0; }
bool non_negative(double v) { return std::isfinite(v) && v >= 0; }

const std::string& link_name(const RobotModel& model, LinkIndex link) { return model.links[link.value()].name; }

// Whether walking up from `link` through parent joints meets `body` before
// the root (a link hangs from itself).
bool hangs_from(const RobotModel& model, LinkIndex link, LinkIndex body) {
  // Climbs one link per step through the parent joint's parent link; the climb stops at the root,
  // which has no parent joint. In the stool, FR_foot reaches FR_thigh and then body.
  for (LinkIndex at = link;;) {
    if (at == body) return true;
    const auto& parent = model.links[at.value()].parent_joint;
    if (!parent) return false;
    at = model.joints[parent->value()].parent;
  }
}

// Maps a DOF index to its actuated joint index, then to that Joint.
const Joint& dof_joint(const RobotModel& model, DofIndex dof) { return model.joints[model.actuated[dof.value()].value()]; }

}  // namespace

std::vector<DofIndex> ResolvedGait::leg_joints() const {
  std::vector<DofIndex> out;
  // resolve_gait rejects a DOF shared by two legs, so in a gait it built no DOF appears twice
  // here.
  for (const ResolvedLeg& leg : legs) out.insert(out.end(), leg.joints.begin(), leg.joints.end());
  return out;
}

Result<PhaseTable, GaitError> phase_table(const seq::GaitPattern& pattern, std::size_t leg_count) {
  using P = seq::GaitPattern;
  const auto fixed = [&](const char* name, std::size_t needed, std::vector<double> phases,
                         double duty) -> Result<PhaseTable, GaitError> {
    // Fixed patterns need their exact leg count; trot with two legs returns
    // PatternLegCount{"trot", 4, 2}.
    if (leg_count != needed) return unexpected(E::PatternLegCount{name, needed, leg_count});
    return PhaseTable{std::move(phases), duty};
  };
  return std::visit(
      detail::Overloaded{
          [&](const P::Walk&) { return fixed("walk", 4, {0.0, 0.5, 0.75, 0.25}, 0.75); },
          [&](const P::Trot&) { return fixed("trot", 4, {0.0, 0.5, 0.5, 0.0}, 0.5); },
          [&](const P::Biped&) { return fixed("biped", 2, {0.0, 0.5}, 0.6); },
          [&](const P::Custom& c) -> Result<PhaseTable, GaitError> {
            // The test is negated so that a NaN duty fails it; a duty must lie strictly between 0
            // and 1.
            if (!(std::isfinite(c.duty) && c.duty > 0 && c.duty < 1)) return unexpected(E::DutyOutOfRange{c.duty});
            if (c.phases.size() != leg_count) return unexpected(E::PhaseCount{c.phases.size(), leg_count});
            for (double phase : c.phases) {
              if (!(std::isfinite(phase) && phase >= 0 && phase < 1)) return unexpected(E::PhaseOutOfRange{phase});
            }
            return PhaseTable{c.phases, c.duty};
          },
      },
      pattern.value);
}

std::optional<ik::IkOptions> leg_ik_options(seq::LegContact contact, std::size_t joint_count) {
  // A point foot solves position only, whatever its joint count.
  if (contact == seq::LegContact::Point) return ik::presets::leg_step(ik::IkOrientation::Position);
  if (joint_count < 5) return std::nullopt;
  // Five joints solve position and tilt (Axis); six or more solve the full pose.
  return ik::presets::leg_step(joint_count == 5 ? ik::IkOrientation::Axis : ik::IkOrientation::Pose);
}

Result<ResolvedGait, GaitError> resolve_gait(const RobotModel& model, const seq::GaitSpec& spec,
                                             std::span<const double> q) {
  const std::size_t dof = model.actuated.size();
  if (q.size() != dof) return unexpected(E::WrongDof{dof, q.size()});
  if (spec.legs.size() < 2) return unexpected(E::TooFewLegs{spec.legs.size()});
  // The field name travels with its value so the error names the field that failed.
  for (const auto& [key, value] : {std::pair{"period", spec.period}, {"lift", spec.lift}, {"max_stride", spec.max_stride}}) {
    if (!positive(value)) return unexpected(E::NotPositive{key, value});
  }
  // An absent foothold takes foot_radius, and is then checked as non-negative like the other
  // fields.
  const double foothold = spec.foothold.value_or(spec.foot_radius);
  for (const auto& [key, value] : {std::pair{"foot_radius", spec.foot_radius},
                                   {"foothold", foothold},
                                   {"bob", spec.bob},
                                   {"lateral", spec.lateral}}) {
    if (!non_negative(value)) return unexpected(E::Negative{key, value});
  }
  // The optional limits are checked here, where the gait is declared: a
  // zero speed would otherwise fail later inside a bake's timing, and a
  // NaN step height would read as "no limit" and switch the floor check off.
  if (spec.max_step && !non_negative(*spec.max_step)) return unexpected(E::Negative{"max_step", *spec.max_step});
  // speed and turn_speed are optional; only a present value must be finite and above zero.
  for (const auto& [key, value] : {std::pair{"speed", spec.speed}, {"turn_speed", spec.turn_speed}}) {
    if (value && !positive(*value)) return unexpected(E::NotPositive{key, *value});
  }

  ResolvedGait out;
  out.body_link = model.root;
  if (spec.body_link) {
    const auto link = model.link_index(*spec.body_link);
    if (!link) return unexpected(E::UnknownBodyLink{*spec.body_link});
    out.body_link = *link;
  }

  // The stance: the caller's q with every stance entry written in.
  out.stance.assign(q.begin(), q.end());
  // Marks the DOFs the stance wrote, so a leg joint left out of the stance can be rejected later.
  std::vector<bool> placed(dof, false);
  for (const auto& [name, value] : spec.stance) {
    const auto j = model.joint_index(name);
    if (!j) return unexpected(E::StanceUnknownJoint{name});
    const Joint& jt = model.joints[j->value()];
    if (!jt.q_index) return unexpected(E::StanceNotActuated{name});
    if (!std::isfinite(value)) return unexpected(E::StanceNotFinite{name});
    // A joint without position limits skips this check; the slack lets a value a rounding step
    // outside a limit pass.
    if (const auto b = jt.position_limits(); b && !(b->first - kLimitSlack <= value && value <= b->second + kLimitSlack)) {
      return unexpected(E::StanceOutsideLimits{value, name, b->first, b->second});
    }
    out.stance[jt.q_index->value()] = value;
    placed[jt.q_index->value()] = true;
  }

  // Legs: the foot's driving joints below the body's.
  const std::vector<JointIndex> body_joints = model.driving_joints(out.body_link);
  const std::string& body_name = link_name(model, out.body_link);
  std::vector<seq::LegContact> contacts;
  for (std::size_t i = 0; i < spec.legs.size(); ++i) {
    const seq::LegSpec& leg = spec.legs[i];
    // A name counts as repeated only against the legs declared before it.
    for (std::size_t k = 0; k < i; ++k) {
      if (spec.legs[k].name == leg.name) return unexpected(E::LegDeclaredTwice{leg.name});
    }
    const auto foot = model.link_index(leg.foot);
    if (!foot) return unexpected(E::UnknownFootLink{leg.name, leg.foot});
    if (!hangs_from(model, *foot, out.body_link)) return unexpected(E::FootNotUnderBody{leg.name, leg.foot, body_name});

    ResolvedLeg resolved;
    resolved.name = leg.name;
    resolved.foot_link = *foot;
    for (JointIndex j : model.driving_joints(*foot)) {
      if (std::find(body_joints.begin(), body_joints.end(), j) != body_joints.end()) continue;
      resolved.joints.push_back(*model.joints[j.value()].q_index);
    }
    if (resolved.joints.empty()) return unexpected(E::NoLegJoint{leg.name, body_name, leg.foot});
    // Each DOF is checked against the legs resolved so far, so the later of two legs sharing a
    // joint is the one reported.
    for (DofIndex d : resolved.joints) {
      for (const ResolvedLeg& earlier : out.legs) {
        if (std::find(earlier.joints.begin(), earlier.joints.end(), d) != earlier.joints.end()) {
          return unexpected(E::SharedJoint{leg.name, dof_joint(model, d).name});
        }
      }
    }
    for (DofIndex d : resolved.joints) {
      if (!placed[d.value()]) return unexpected(E::StanceMissesLegJoint{leg.name, dof_joint(model, d).name});
    }
    auto options = leg_ik_options(leg.contact, resolved.joints.size());
    if (!options) return unexpected(E::SoleTooFewJoints{leg.name, resolved.joints.size()});
    resolved.ik = std::move(*options);
    out.legs.push_back(std::move(resolved));
    // contacts runs parallel to out.legs, because the pose checks below need each leg's contact
    // and ResolvedLeg does not store it.
    contacts.push_back(leg.contact);
  }

  // Every spec leg was resolved or caused a return, so this count equals spec.legs.size().
  auto table = phase_table(spec.pattern, out.legs.size());
  if (!table) return unexpected(std::move(table.error()));
  out.phases = std::move(table->phases);
  out.duty = table->duty;

  for (const auto& [name, amplitude] : spec.arm_swing) {
    const auto j = model.joint_index(name);
    if (!j) return unexpected(E::ArmSwingUnknownJoint{name});
    const Joint& jt = model.joints[j->value()];
    if (!jt.q_index) return unexpected(E::ArmSwingNotActuated{name});
    for (const ResolvedLeg& leg : out.legs) {
      // An arm-swing joint may not belong to any leg.
      if (std::find(leg.joints.begin(), leg.joints.end(), *jt.q_index) != leg.joints.end()) {
        return unexpected(E::ArmSwingLegJoint{name});
      }
    }
    if (!std::isfinite(amplitude)) return unexpected(E::ArmSwingNotFinite{name});
    out.arm_swing.emplace_back(*jt.q_index, amplitude);
  }

  // The stance posed with the root at the identity: feet, yaw seeds, soles.
  auto X_RL = zorvane_kin::forward_kinematics_with_base(model, out.stance, Pose::identity());
  if (!X_RL) return unexpected(E::WrongDof{X_RL.error().expected(), X_RL.error().got()});
  for (std::size_t i = 0; i < out.legs.size(); ++i) {
    ResolvedLeg& leg = out.legs[i];
    leg.stance_foot = (*X_RL)[leg.foot_link.value()];
    // Point feet get neither a yaw seed nor the tilt check.
    if (contacts[i] == seq::LegContact::Point) continue;
    if (leg.joints.size() == 5) leg.yaw_seed = yaw_seed(model, leg.joints, out.stance, *X_RL);
    // up is the cosine of the sole's tilt from vertical; a 10° tilt gives about 0.985, under
    // kStanceCos5, and is reported as 10°.
    const double up = (leg.stance_foot.rotation * Eigen::Vector3d::UnitZ()).z();
    // Written negated so that a NaN up fails.
    if (!(up >= kStanceCos5)) {
      const double tilt = std::acos(std::clamp(up, -1.0, 1.0)) * 180.0 / std::numbers::pi;
      return unexpected(E::SoleTilted{leg.name, spec.legs[i].foot, tilt});
    }
  }

  double mean = 0;
  for (const ResolvedLeg& leg : out.legs) mean += leg.stance_foot.translation.z();
  mean /= static_cast<double>(out.legs.size());
  for (const ResolvedLeg& leg : out.legs) {
    const double z = leg.stance_foot.translation.z();
    // In the stool, every foot sits at z = −0.5, so the mean is −0.5 and each deviation is 0.
    if (std::abs(z - mean) > kLevel) return unexpected(E::NotLevel{leg.name, z, mean});
  }

  out.max_step = spec.max_step;
  out.period = spec.period;
  out.lift = spec.lift;
  out.max_stride = spec.max_stride;
  out.bob = spec.bob;
  out.lateral = spec.lateral;
  out.foot_radius = spec.foot_radius;
  out.foothold = foothold;
  // The stool's first leg, FR, stands at y = −0.2, so its side_sign is +1.
  out.side_sign = out.legs.front().stance_foot.translation.y() > 0 ? -1.0 : 1.0;
  out.stand_pose = Pose::identity();
  // For the stool, 0.02 − (−0.5) = 0.52 raises the root until the feet sit at foot_radius above
  // the ground.
  out.stand_pose.translation = Eigen::Vector3d(0, 0, spec.foot_radius - mean);
  return out;
}

Result<void, GaitError> check_stride(const ResolvedGait& gait, const Eigen::Quaterniond& R_VR, double speed,
                                     double turn_rate) {
  // Magnitudes: a vehicle backing up or turning clockwise strides as far.
  const double stride = std::abs(speed) * gait.period;
  if (stride > gait.max_stride + kStrideSlack) {
    return unexpected(E::StrideTooLong{speed, gait.period, stride, gait.max_stride});
  }
  double radius = 0;
  for (const ResolvedLeg& leg : gait.legs) {
    // Only the rotation is applied, so the radius is the stance foot's horizontal distance from
    // the root, measured in vehicle axes.
    const Eigen::Vector3d p_VF = R_VR * leg.stance_foot.translation;
    radius = std::max(radius, std::hypot(p_VF.x(), p_VF.y()));
  }
  // For the stool, the radius is hypot(0.3, 0.2) ≈ 0.36 m; turning at 1 rad/s with a period of 0.5
  // s swings the feet about 0.18 m.
  const double swing = std::abs(turn_rate) * gait.period * radius;
  if (swing > gait.max_stride + kStrideSlack) return unexpected(E::TurnTooFast{turn_rate, swing, gait.max_stride});
  return {};
}

}  // namespace zorvane_scene::gait
