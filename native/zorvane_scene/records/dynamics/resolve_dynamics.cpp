/*
 * Checks a robot's declared dynamics settings, then builds one servo per actuated joint from the
 * declaration, the joint's limits or the revolute or prismatic defaults; the first failure returns
 * a DynamicsError.
 */
#include "zorvane_scene/records/dynamics/resolve_dynamics.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "zorvane_scene/records/dynamics/declaration_checks.hpp"

namespace zorvane_scene::dynamics {

using zorvane_model::JointType;
using zorvane_model::RobotModel;

double model_weight(const RobotModel& model, double mass_floor) {
  double mass = 0;
  // Links with inertial data count their mass as stated, whatever its value; only those without
  // take the floor, so a bare base plus a 10 kg arm weigh 9.81 × 10.2 N with floor 0.2.
  for (const zorvane_model::Link& link : model.links) mass += link.inertial ? link.inertial->mass : mass_floor;
  return kWeightGravity * mass;
}

zorvane_base::Result<ResolvedDynamics, DynamicsError> resolve_dynamics(const RobotModel& model,
                                                                       const DynamicsSettings& settings,
                                                                       bool lenient) {
  // Declared values first, in this order; armature may be zero.
  if (settings.max_force) {
    // Only the first bad setting is reported: max_force -1 together with damping NaN reports
    // max_force.
    if (auto r = check_positive("max_force", *settings.max_force); !r) return std::unexpected(r.error());
  }
  if (settings.damping) {
    if (auto r = check_positive("damping", *settings.damping); !r) return std::unexpected(r.error());
  }
  if (settings.mass_floor) {
    if (auto r = check_positive("mass_floor", *settings.mass_floor); !r) return std::unexpected(r.error());
  }
  if (settings.armature) {
    const double a = *settings.armature;
    // NaN and infinity fail; zero passes here, unlike the positive checks.
    if (!(std::isfinite(a) && a >= 0)) {
      return std::unexpected(DynamicsError(dynamics_error::BelowZero{"armature", a}));
    }
  }

  const double mass_floor = settings.mass_floor.value_or(kDefaultMassFloor);
  const double weight = model_weight(model, mass_floor);

  ResolvedDynamics out;
  out.dynamics.max_force = settings.max_force;
  out.dynamics.damping = settings.damping;
  out.dynamics.armature = settings.armature;
  out.dynamics.mass_floor = mass_floor;
  out.dynamics.servos.reserve(model.actuated.size());
  for (zorvane_model::JointIndex j : model.actuated) {
    const zorvane_model::Joint& joint = model.joints[j.value()];
    const JointDefaults& d = joint.joint_type == JointType::Prismatic ? kPrismaticDefaults : kRevoluteDefaults;
    JointServo servo;

    if (settings.max_force) {
      servo.max_force = *settings.max_force;
    } else {
      const double effort = joint.limits ? joint.limits->effort : 0.0;
      // Written so that NaN is implausible too.
      const bool plausible = effort > 0 && std::isfinite(effort) && effort <= kPlausibleWeightRatio * weight;
      // With a 100.062 N weight the bound is 10006.2, so effort 10006 keeps its value and 10007
      // does not.
      if (plausible) {
        servo.max_force = effort;
      } else if (lenient) {
        servo.max_force = d.force_cap;
        out.defaulted = true;
      } else if (effort <= 0) {
        return std::unexpected(DynamicsError(dynamics_error::NoEffortLimit{joint.name}));
      } else {
        // The weight is floored at 1e-9 in the ratio so a zero-weight model does not divide by
        // zero.
        return std::unexpected(
            DynamicsError(dynamics_error::ImplausibleEffort{joint.name, effort, effort / std::max(weight, 1e-9)}));
      }
    }

    // Derived from the final cap, declared or defaulted: 87 / 0.002 = 43500.
    servo.damping = settings.damping ? *settings.damping : servo.max_force / d.damping_divisor;

    const double velocity = joint.limits ? joint.limits->velocity : 0.0;
    // A zero, negative or non-finite velocity limit takes the default, e.g. 4.0 on a revolute
    // joint.
    servo.max_velocity = velocity > 0 && std::isfinite(velocity) ? velocity : d.max_velocity;

    servo.armature = settings.armature.value_or(d.armature);
    out.dynamics.servos.push_back(servo);
  }
  return out;
}

}  // namespace zorvane_scene::dynamics
