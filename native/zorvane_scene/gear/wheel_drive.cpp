/*
 * Checks a robot's declared wheels, with any swerve steers, against its model at given joint
 * positions, and turns those joints as the vehicle moves. resolve_wheel_drive runs forward
 * kinematics with the identity base, so every link pose is in the root frame. Each wheel's checks
 * run in a fixed order and the first failure is returned. The base frame is then placed on a named
 * link, or on the floor under the wheel centres. Both roll overloads compute root-frame poses the
 * same way and hand them to roll_wheels, which applies the vehicle pose `base` for each wheel.
 */
#include "zorvane_scene/gear/wheel_drive.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "zorvane_base/text.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_scene/detail/overloaded.hpp"

namespace zorvane_scene::gear {

using zorvane_base::cat;
using zorvane_base::fmt_fixed;
using zorvane_model::JointType;
using zorvane_model::LinkIndex;
using zorvane_model::RobotModel;
using zorvane_scene::detail::Overloaded;

namespace {

constexpr double kPi = std::numbers::pi;
// cos 2°: a steer axis within 2° of vertical.
constexpr double kSteerVertical = 0.9993908270190958;

// Three decimals per component, as in the refusal text "(0.000, 1.000, 0.000)".
std::string vec_text(const Eigen::Vector3d& v) {
  return cat("(", fmt_fixed(v.x(), 3), ", ", fmt_fixed(v.y(), 3), ", ", fmt_fixed(v.z(), 3), ")");
}

// A steer joint by name that carries a DOF, or the complaint about it.
zorvane_base::Result<JointIndex, std::string> steer_joint(const RobotModel& model, std::string_view name) {
  // Its error strings become the wheel's complaint unchanged.
  const auto j = model.joint_index(name);
  if (!j) return std::unexpected(cat("steer joint `", name, "` is not a joint of this robot"));
  if (!model.joints[j->value()].q_index) {
    return std::unexpected(cat("steer joint `", name, "` carries no degree of freedom (fixed, or a mimic follower)"));
  }
  return *j;
}

// Whether `ancestor` lies on the chain above the joint's parent link.
bool carries(const RobotModel& model, JointIndex ancestor, JointIndex joint) {
  // Climbs from the joint's parent link through each parent joint until it reaches a link with
  // none. For wheel fl, whose parent is steer_fl_link, the first joint met is steer_fl, so it is
  // true. For fr, hung from the root link, it is false at once.
  LinkIndex at = model.joints[joint.value()].parent;
  while (const auto parent = model.links[at.value()].parent_joint) {
    if (*parent == ancestor) return true;
    at = model.joints[parent->value()].parent;
  }
  return false;
}

}  // namespace

// For a steered fl followed by plain fr, rl and rr this gives five entries: fl, steer_fl, fr, rl,
// rr.
std::vector<DofIndex> ResolvedWheelDrive::owned() const {
  std::vector<DofIndex> out;
  for (const ResolvedWheel& w : wheels) {
    out.push_back(w.dof);
    if (w.steer) out.push_back(w.steer->second);
  }
  return out;
}

zorvane_base::Result<ResolvedWheelDrive, WheelDriveError> resolve_wheel_drive(const RobotModel& model,
                                                                              const seq::WheelDrive& drive,
                                                                              std::span<const double> q) {
  using namespace wheel_drive_error;
  auto fk = zorvane_kin::forward_kinematics_with_base(model, q, Pose::identity());
  // Any failure of the forward kinematics is reported as a count mismatch between the actuated
  // joints and q.
  if (!fk) return std::unexpected(WrongDof{model.actuated.size(), q.size()});
  const std::vector<Pose>& X_RL = *fk;
  ResolvedWheelDrive out;
  std::vector<DofIndex> taken;
  for (const seq::MountWheel& wheel : drive.wheels) {
    const auto j = model.joint_index(wheel.joint);
    if (!j) return std::unexpected(NotAJoint{wheel.joint});
    // An unknown joint or one without a DOF is its own error, not a BadWheel with the wheel's
    // name.
    if (!model.joints[j->value()].q_index) return std::unexpected(NoDof{wheel.joint});
    const zorvane_model::Joint& jt = model.joints[j->value()];
    ResolvedWheel resolved{std::nullopt, *j, *jt.q_index, wheel.radius, wheel.lateral_ratio};
    // Returns the first failed check's message, or nullopt; the order of checks fixes which
    // refusal a wheel with several faults gets.
    auto complaint = [&]() -> std::optional<std::string> {
      // A revolute joint with limits fails here even though it turns.
      if (jt.joint_type == JointType::Prismatic || jt.position_limits()) {
        return "a wheel joint must be continuous — position limits would be driven through their stops";
      }
      // The negated form also rejects NaN.
      if (!(std::isfinite(wheel.radius) && wheel.radius > 0)) {
        return cat("radius must be finite and positive, got ", wheel.radius);
      }
      if (!std::isfinite(wheel.lateral_ratio)) return std::string("lateral_ratio must be finite");
      if (wheel.steer) {
        auto s = steer_joint(model, *wheel.steer);
        if (!s) return s.error();
        const zorvane_model::Joint& st = model.joints[s->value()];
        if (st.joint_type == JointType::Prismatic) return cat("steer joint `", *wheel.steer, "` must turn, not slide");
        // Tested in root coordinates, and |z| is used, so an axis pointing straight down is
        // accepted as vertical.
        const Eigen::Vector3d axis = X_RL[st.child.value()].rotation * st.axis;
        if (!(std::abs(axis.z()) >= kSteerVertical)) {
          return cat("steer joint `", *wheel.steer, "` must turn about the vertical, its axis points ", vec_text(axis));
        }
        // The carrying check runs after the axis check: steer `fl` on wheel fr fails on its
        // horizontal axis before ancestry is tried.
        if (!carries(model, *s, *j)) return cat("steer joint `", *wheel.steer, "` does not carry this wheel");
        if (const auto b = st.position_limits(); b && b->first > b->second) {
          return cat("steer joint `", *wheel.steer, "` has a lower limit above its upper limit");
        }
        resolved.steer = std::pair{*s, *st.q_index};
      }
      const Eigen::Vector3d axle = X_RL[jt.child.value()].rotation * jt.axis;
      // The axis (0, 0.9, 0.1) points (0, 0.994, 0.110) here; 0.110 exceeds 0.02, so it is
      // refused.
      if (std::abs(axle.z()) > 0.02) return cat("the axle must be level, it points ", vec_text(axle));
      // The wheel's DOF, then its steer's, against every DOF accepted so far.
      const auto claim = [&](DofIndex dof) {
        // Duplicates are caught across wheels, and also between a wheel and a steer, since both go
        // through the same list.
        if (std::find(taken.begin(), taken.end(), dof) != taken.end()) return false;
        taken.push_back(dof);
        return true;
      };
      if (!claim(resolved.dof) || (resolved.steer && !claim(resolved.steer->second))) {
        return std::string("a joint may turn for one wheel only");
      }
      return std::nullopt;
    }();
    if (complaint) return std::unexpected(BadWheel{wheel.joint, std::move(*complaint)});
    out.wheels.push_back(resolved);
  }

  if (drive.base_frame) {
    const auto link = model.link_index(*drive.base_frame);
    if (!link) return std::unexpected(UnknownBaseFrame{*drive.base_frame});
    // Every joint from the named link up to the root must be fixed. In that case the wheel floor
    // checks below never run.
    for (LinkIndex at = *link; model.links[at.value()].parent_joint;) {
      const zorvane_model::Joint& jt = model.joints[(*model.links[at.value()].parent_joint).value()];
      if (jt.joint_type != JointType::Fixed) {
        return std::unexpected(BaseFrameNotFixed{*drive.base_frame, jt.name, model.links[model.root.value()].name});
      }
      at = jt.parent;
    }
    // Root coordinates map into that link's frame.
    out.base = X_RL[link->value()].inverse();
    return out;
  }
  // With no wheels, base stays at its default, which the tests read as a zero translation.
  if (out.wheels.empty()) return out;
  // The floor is the lowest contact point, centre height minus radius, over all wheels.
  double floor = INFINITY;
  for (const ResolvedWheel& w : out.wheels) {
    floor = std::min(floor, X_RL[model.joints[w.joint.value()].child.value()].translation.z() - w.radius);
  }
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  for (const ResolvedWheel& w : out.wheels) {
    const Eigen::Vector3d centre = X_RL[model.joints[w.joint.value()].child.value()].translation;
    const double above = centre.z() - w.radius - floor;
    // Worked example: `high` sits at 0.1051 with radius 0.1 while the others give floor 0. Its
    // contact is 5.1 mm up, which is refused. With radius 0.1002 it is 4.9 mm up and passes.
    if (above > 0.005) {
      return std::unexpected(WheelAboveFloor{model.joints[w.joint.value()].name, above});
    }
    sum += centre;
  }
  const double n = static_cast<double>(out.wheels.size());
  // Only translation is set. The centroid's x and y go to 0 and the floor to z = 0, and the
  // rotation stays identity.
  out.base.translation = Eigen::Vector3d(-sum.x() / n, -sum.y() / n, -floor);
  return out;
}

namespace {

// Rolls the wheels over one span with the link poses X_RL of the entry q.
void roll_wheels(const RobotModel& model, const ResolvedWheelDrive& drive, std::span<double> q, const Pose& base,
                 const rollout::VehicleMotion& motion, double dt, std::span<const Pose> X_RL,
                 std::span<const std::uint8_t> left_out) {
  for (std::size_t i = 0; i < drive.wheels.size(); ++i) {
    // A wheel left out turns neither its wheel joint nor its steer.
    if (i < left_out.size() && left_out[i] != 0) continue;
    const ResolvedWheel& w = drive.wheels[i];
    const zorvane_model::Joint& jt = model.joints[w.joint.value()];
    const Pose& X_RC = X_RL[jt.child.value()];
    // The hub's velocity.
    const Eigen::Vector3d v = std::visit(Overloaded{
                                             [](const rollout::VehicleMotion::Linear& l) { return l.velocity; },
                                             [&](const rollout::VehicleMotion::Turn& t) {
                                               // For a turn, v = ω ẑ × (p − centre). A hub on the
                                               // centre gets zero velocity, so its steer keeps its
                                               // angle and the wheel does not roll.
                                               const Eigen::Vector3d p = base * X_RC.translation;
                                               const Eigen::Vector3d r = p - t.centre;
                                               return Eigen::Vector3d(-t.rate * r.y(), t.rate * r.x(), 0);
                                             },
                                         },
                                         motion.value);
    Eigen::Vector3d axle = base.rotation * (X_RC.rotation * jt.axis);
    if (w.steer && std::hypot(v.x(), v.y()) > 1e-9) {
      const zorvane_model::Joint& st = model.joints[w.steer->first.value()];
      // This is the angle of the forward rolling direction (axle.y, −axle.x), which is
      // perpendicular to the axle in the floor plane.
      const double heading = std::atan2(-axle.x(), axle.y());
      const double travel = std::atan2(v.y(), v.x());
      // δ into [−π, π), then folded so the wheel turns a quarter turn at most
      // and rolls backwards instead.
      double delta = std::fmod(travel - heading + kPi, 2 * kPi);
      if (delta < 0) delta += 2 * kPi;
      delta -= kPi;
      if (delta > kPi / 2) {
        delta -= kPi;
      } else if (delta < -kPi / 2) {
        delta += kPi;
      }
      const Eigen::Vector3d steer_axis = base.rotation * (X_RL[st.child.value()].rotation * st.axis);
      // The sign of the steer axis's z turns a counter-clockwise world δ into joint coordinates.
      const double sigma = steer_axis.z() >= 0 ? 1.0 : -1.0;
      const std::size_t s = w.steer->second.value();
      const double old = q[s];
      double target = old + sigma * delta;
      if (const auto b = st.position_limits()) {
        const double lo = b->first;
        const double hi = b->second;
        // Example: at 60° with 40° more asked, the target is 100°, past the 90° limit. Flipped it
        // is −80°, which fits, and the wheel then rolls backwards. Otherwise the unflipped target
        // is clamped.
        if (target < lo - 1e-9 || target > hi + 1e-9) {
          const double flipped = target - (sigma * delta >= 0 ? 1.0 : -1.0) * kPi;
          if (flipped >= lo - 1e-9 && flipped <= hi + 1e-9) target = flipped;
        }
        target = std::clamp(target, lo, hi);
      }
      q[s] = target;
      // The axle is turned by the step actually taken, so a clamped steer rolls along its real
      // heading.
      axle = Eigen::AngleAxisd(sigma * (target - old), Eigen::Vector3d::UnitZ()) * axle;
    }
    // ρ = v·f / r. Take fr with axle (0,1,0), so f = (1,0,0): at 1 m/s and r = 0.1 that is 10
    // rad/s. With lateral_ratio 1, f gains (0,1,0), so sideways travel turns a mecanum wheel.
    const Eigen::Vector3d f = Eigen::Vector3d(axle.y(), -axle.x(), 0) + w.lateral_ratio * axle;
    q[w.dof.value()] += dt * v.dot(f) / w.radius;
  }
}

}  // namespace

void roll(const RobotModel& model, const ResolvedWheelDrive& drive, std::span<double> q, const Pose& base,
          const rollout::VehicleMotion& motion, double dt) {
  auto fk = zorvane_kin::forward_kinematics_with_base(model, q, Pose::identity());
  // A q of the wrong length fails the kinematics, and q is left untouched.
  if (!fk) return;
  roll_wheels(model, drive, q, base, motion, dt, *fk, {});
}

void roll(const RobotModel& model, const ResolvedWheelDrive& drive, std::span<double> q, const Pose& base,
          const rollout::VehicleMotion& motion, double dt, zorvane_kin::FkData& fk,
          std::span<const std::uint8_t> left_out) {
  if (!zorvane_kin::forward_kinematics(model, q, Pose::identity(), fk)) return;
  // With the identity base, X_WL holds root-frame poses, as in the other overload.
  roll_wheels(model, drive, q, base, motion, dt, fk.X_WL, left_out);
}

}  // namespace zorvane_scene::gear
