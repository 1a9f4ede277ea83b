/*
 * Adapts gait::resolve_gait for sequence validation: resolve_standing_gait refuses a robot mounted
 * without a gait and otherwise returns the resolved gait, turning a resolver failure into a plain
 * Fault. crouch_legs gives the crouch-worded failures and then the resolved gait's leg joints.
 */
#include "zorvane_scene/seq/validation/gait_checks.hpp"

#include <string>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/seq/validation/check_support.hpp"

namespace zorvane_scene::seq {

using zorvane_base::cat;
using zorvane_scene::detail::fail;
using zorvane_model::DofIndex;

zorvane_base::Result<gait::ResolvedGait, ValidationError> resolve_standing_gait(const Scene& scene, RobotIndex robot) {
  const SceneRobot& r = scene.robot_at(robot);
  if (!r.mount || !r.mount->gait) return fail(cat("robot `", r.name, "` has no gait"));
  auto resolved = gait::resolve_gait(*r.model, *r.mount->gait, r.joint_positions);
  if (!resolved) return fail(resolved.error().message());
  return std::move(*resolved);
}

zorvane_base::Result<std::vector<DofIndex>, ValidationError> crouch_legs(const Scene& scene, RobotIndex robot) {
  const SceneRobot& r = scene.robot_at(robot);
  if (!r.mount || !r.mount->gait) {
    return fail(cat("`", r.name,
                    "` has no gait to crouch on — crouch is for a legged robot mounted with `gait=` (mount_robot)"));
  }
  // The mount check above comes first so a gait-less robot gets the crouch text, not
  // resolve_standing_gait's "robot has no gait".
  auto gait = resolve_standing_gait(scene, robot);
  if (!gait) return fail(cat("`", r.name, "`: gait: ", gait.error().message()));
  return gait->leg_joints();
}

}  // namespace zorvane_scene::seq
