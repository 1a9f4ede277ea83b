/*
 * Checks a walker's gait for sequence validation. resolve_standing_gait runs the gear gait
 * resolver at the robot's current joints, then reads the leg DOFs and stance foot positions off
 * the model itself. check_stride measures the commanded linear and turning speeds against the
 * gait's max_stride. crouch_legs wraps the resolution in crouch wording and keeps only the leg
 * DOFs. User-facing failures come back as Faults through fail, while a kinematics failure after a
 * successful resolve is thrown as an internal error.
 */
#include "zorvane_scene/seq/gait_checks.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "zorvane_base/text.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_scene/gear/gear.hpp"
#include "zorvane_scene/seq/check_support.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene::seq {

using zorvane_base::cat;
using zorvane_base::fmt_fixed;
using zorvane_scene::detail::fail;
using zorvane_model::DofIndex;
using zorvane_model::JointIndex;
using zorvane_model::LinkIndex;

namespace {

// The resolver's own sentence: its gait complaints carry a "gait: " prefix
// of their own, which each caller here words differently.
std::string resolver_text(const gear::GearError& error) {
  // Only the Gait alternative's detail is taken, without the resolver's own prefix, so each caller
  // can put its own wording in front; any other error keeps its full message.
  if (const auto* gait = std::get_if<gear::gear_error::Gait>(&error.variant())) return gait->detail;
  return error.message();
}

}  // namespace

zorvane_base::Result<StandingGait, ValidationError> resolve_standing_gait(const Scene& scene, RobotIndex robot) {
  const SceneRobot& r = scene.robot_at(robot);
  if (!r.mount || !r.mount->gait) return fail(cat("robot `", r.name, "` has no gait"));
  const GaitSpec& gait = *r.mount->gait;
  const zorvane_model::RobotModel& model = *r.model;
  // On success the resolver gives the standing joint configuration (stand->joints), which the
  // forward kinematics below is evaluated at.
  auto stand = gear::resolve_gait(model, gait, r.joint_positions);
  if (!stand) return fail(resolver_text(stand.error()));

  // Leg joints: the foot's driving joints that do not also drive the body.
  const LinkIndex body = gait.body_link ? *model.link_index(*gait.body_link) : model.root;
  // Joints that drive the body lie on every leg's chain, so they are left out below and each leg
  // keeps only the joints between body and foot.
  const std::vector<JointIndex> body_drivers = model.driving_joints(body);
  // The stance feet, with the root at the identity.
  auto X_RL = zorvane_kin::forward_kinematics_with_base(model, stand->joints, zorvane_base::Pose::identity());
  // Thrown rather than returned: the resolver has already accepted these joints, so a failure here
  // is not a user fault.
  if (!X_RL) throw zorvane_base::InternalError(X_RL.error().message());

  StandingGait out;
  out.period = gait.period;
  out.max_stride = gait.max_stride;
  for (const LegSpec& leg : gait.legs) {
    const LinkIndex foot = *model.link_index(leg.foot);  // the resolver found every foot
    for (JointIndex j : model.driving_joints(foot)) {
      if (std::find(body_drivers.begin(), body_drivers.end(), j) != body_drivers.end()) continue;
      // Leg DOFs are appended leg by leg in the order driving_joints yields them, with no
      // de-duplication across legs.
      out.leg_joints.push_back(*model.joints[j.value()].q_index);
    }
    // One stance point per leg: the translation of the foot link's pose, looked up by link index.
    out.stance_feet.push_back((*X_RL)[foot.value()].translation);
  }
  return out;
}

zorvane_base::Result<void, ValidationError> check_stride(const StandingGait& gait, const Eigen::Quaterniond& R_VB,
                                                         double speed, double turn_rate) {
  // Example: 0.5 m/s at a 0.8 s period asks for a 0.4 m stride, which fails against a max_stride
  // of 0.35 m.
  const double stride = speed * gait.period;
  // The 1e-9 m slack lets a stride exactly at max_stride pass despite rounding.
  if (stride > gait.max_stride + 1e-9) {
    return fail(cat("a vehicle speed of ", speed, " m/s with a gait period of ", gait.period, " s asks for a stride of ",
                    fmt_fixed(stride, 3), " m, beyond the gait's max_stride ", fmt_fixed(gait.max_stride, 3),
                    " m — lower the speed or shorten the period"));
  }
  double reach = 0;
  for (const Eigen::Vector3d& foot : gait.stance_feet) {
    // Feet are rotated by R_VB first, and only x and y count, so reach is the horizontal distance
    // in the rotated frame and foot height is ignored.
    const Eigen::Vector3d turned = R_VB * foot;
    reach = std::max(reach, std::hypot(turned.x(), turned.y()));
  }
  // The outermost foot's arc per period, e.g. 1 rad/s × 0.8 s × 0.3 m reach = 0.24 m.
  const double swing = turn_rate * gait.period * reach;
  if (swing > gait.max_stride + 1e-9) {
    return fail(cat("a turn rate of ", turn_rate, " rad/s swings the outer feet ", fmt_fixed(swing, 3),
                    " m per gait period, beyond the gait's max_stride ", fmt_fixed(gait.max_stride, 3),
                    " m — lower turn_speed or shorten the period"));
  }
  return {};
}

zorvane_base::Result<std::vector<DofIndex>, ValidationError> crouch_legs(const Scene& scene, RobotIndex robot) {
  const SceneRobot& r = scene.robot_at(robot);
  if (!r.mount || !r.mount->gait) {
    return fail(cat("`", r.name,
                    "` has no gait to crouch on — crouch is for a legged robot mounted with `gait=` (mount_robot)"));
  }
  // The gait check above runs first so that a robot without one gets crouch wording instead of
  // resolve_standing_gait's "has no gait".
  auto gait = resolve_standing_gait(scene, robot);
  if (!gait) return fail(cat("`", r.name, "`: gait: ", gait.error().message()));
  return std::move(gait->leg_joints);
}

}  // namespace zorvane_scene::seq
