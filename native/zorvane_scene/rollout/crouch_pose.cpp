// The posture of a crouching walker, asked of the scene without running
// anything: the body lowered and leaned over the base pose in sixteen
// steps, every leg solved so that its foot stays where the stance puts it.
// An arm pose taught on the answer is the one a bake's crouch reaches, as
// the bake solves its legs the same way.

#include "zorvane_scene/rollout/crouch_pose.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "zorvane_base/text.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_scene/gait/planted_legs.hpp"
#include "zorvane_scene/gait/resolve_gait.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::cat;
using zorvane_base::Result;

Result<std::pair<Pose, std::vector<double>>, SceneError> crouch_pose(const Scene& scene, RobotIndex robot, double depth,
                                                                    double lean) {
  if (robot.value() >= scene.robots.size()) return std::unexpected(SceneError::unknown_robot(cat(robot.value())));
  const SceneRobot& r = scene.robots[robot.value()];
  if (!r.mount || !r.mount->gait) {
    return std::unexpected(SceneError::make<scene_error::BadMount>(
        cat("`", r.name, "` has no gait to crouch on — mount it with `gait=`")));
  }
  if (!(std::isfinite(depth) && depth >= 0.0 && std::isfinite(lean))) {
    return std::unexpected(SceneError::make<scene_error::BadMount>(
        cat("a crouch is a depth >= 0 (m) and a finite lean (rad), got ", depth, " / ", lean)));
  }
  const zorvane_model::RobotModel& model = *r.model;
  auto g = gait::resolve_gait(model, *r.mount->gait, r.joint_positions);
  if (!g) return std::unexpected(SceneError::make<scene_error::BadMount>(cat("gait: ", g.error().message())));

  // The legs start from their stance, the feet planted where the stance
  // puts them under the body as it stands.
  std::vector<double> q = r.joint_positions;
  for (zorvane_model::DofIndex j : g->leg_joints()) q[j.value()] = g->stance[j.value()];
  const auto X_WL = zorvane_kin::forward_kinematics_with_base(model, q, r.base_pose);
  if (!X_WL) return std::unexpected(SceneError::make<scene_error::BadMount>(X_WL.error().message()));
  std::vector<Pose> feet;
  for (const gait::ResolvedLeg& leg : g->legs) feet.push_back((*X_WL)[leg.foot_link.value()]);

  constexpr int kSteps = 16;
  PlantedLegsData data(model, *g);
  Pose body = r.base_pose;
  for (int i = 1; i <= kSteps; ++i) {
    const double f = static_cast<double>(i) / kSteps;
    // A positive lean lowers the body's +x end.
    body = r.base_pose;
    body.rotation = r.base_pose.rotation * Eigen::AngleAxisd(f * lean, Eigen::Vector3d::UnitY());
    body.translation.z() -= f * depth;
    auto solved = solve_planted_legs(model, *g, body, feet, q, data);
    if (!solved) {
      const PlantedLegFailure& failure = solved.error();
      return std::unexpected(SceneError::make<scene_error::BadMount>(
          crouch_shortfall(r.name, depth, lean, g->legs[failure.leg].name, cat(f * 100.0), failure.answer)));
    }
    q.assign(solved->begin(), solved->end());
  }
  return std::pair{body, std::move(q)};
}

}  // namespace zorvane_scene::rollout
