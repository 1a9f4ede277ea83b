// The writers of the world poses. Each writes the state's poses, the one
// world every stage and collision check reads; vectors keep their sizes, so
// no writer allocates.
// What is carried and where is worked out over the poses, the cell giving
// the robots' structure only.

#include <algorithm>
#include <memory>

#include "zorvane_base/error.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_scene/detail/naming.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/stages/actions.hpp"
#include "zorvane_scene/scene_query.hpp"

namespace zorvane_scene::rollout {

void set_robot_joints(const Scene& cell, PosesState& state, RobotIndex robot, std::span<const double> q) {
  std::vector<double>& kept = state.world.q[robot.value()];
  if (q.size() != kept.size()) {
    throw zorvane_base::InternalError(zorvane_base::cat("robot `", cell.robots[robot.value()].name, "` has ",
                                                        kept.size(), " joints, given ", q.size(), " values"));
  }
  std::copy(q.begin(), q.end(), kept.begin());
  ++state.robot_writes;
}

void set_robot_base(PosesState& state, RobotIndex robot, const Pose& X_WB) {
  state.world.X_WB[robot.value()] = X_WB;
  ++state.robot_writes;
}

void place_attached(const Scene& cell, PosesState& state) {
  // One link chain per carried object, in attach order.
  for (const PosesState::Carried& c : state.carried) {
    state.world.X_WO[c.obstacle.value()] = link_pose(cell, state.world, c.robot, c.link) * c.grasp;
  }
}

void regrasp_if_carried(const Scene& cell, PosesState& state, ObstacleIndex obstacle, const Pose& X_WO) {
  const auto carried = std::find_if(state.carried.begin(), state.carried.end(),
                                    [&](const PosesState::Carried& c) { return c.obstacle == obstacle; });
  if (carried != state.carried.end()) {
    // Carried on from the new pose: the grasp is where the link holds it now.
    carried->grasp = detail::relative_pose(link_pose(cell, state.world, carried->robot, carried->link), X_WO);
    ++state.structure_revision;
  }
}

Pose link_pose(const Scene& cell, const ScenePoses& poses, RobotIndex robot, LinkIndex link) {
  const std::size_t r = robot.value();
  const auto X_WL = zorvane_kin::link_pose(*cell.robots.at(r).model, poses.q[r], poses.X_WB[r], link);
  if (!X_WL) throw zorvane_base::InternalError("the poses keep every robot's joint count");
  return *X_WL;
}

const PosesState::Carried* carried_of(const PosesState& state, ObstacleIndex obstacle) {
  for (const PosesState::Carried& c : state.carried) {
    if (c.obstacle == obstacle) return &c;
  }
  return nullptr;
}

Scene scene_of(const Scene& cell, const PosesState& state) {
  Scene at = cell_at(cell, state.world);
  at.attachments.clear();
  for (const PosesState::Carried& c : state.carried) {
    at.attachments.push_back(
        Attachment{cell.obstacles[c.obstacle.value()].name, c.touch_links, c.robot, c.link, c.grasp});
  }
  at.contact_tolerance = state.contact_tolerance;
  return at;
}

std::shared_ptr<const SceneQueryModel> query_model_of(const Scene& cell, const PosesState& state) {
  return std::make_shared<const SceneQueryModel>(scene_of(cell, state));
}

Scene cell_at(const Scene& cell, const ScenePoses& poses) {
  require_poses_of(cell, poses);
  Scene out = cell;
  for (std::size_t r = 0; r < out.robots.size(); ++r) {
    out.robots[r].joint_positions = poses.q[r];
    out.robots[r].base_pose = poses.X_WB[r];
  }
  for (std::size_t o = 0; o < out.obstacles.size(); ++o) out.obstacles[o].pose = poses.X_WO[o];
  return out;
}

// ---- Attach and detach ------------------------------------------------------------

void attach_object(const Scene& cell, PosesState& state, RobotIndex robot, ObstacleIndex object,
                   const ResolvedAction::Attach::Carry& carry) {
  const ScenePoses& poses = state.world;
  // Attaching does not move the obstacle: the grasp is where it stands now.
  const Pose grasp =
      detail::relative_pose(link_poses(cell, poses, robot).at(carry.link.value()), poses.X_WO[object.value()]);
  state.carried.push_back({object, robot, carry.link, grasp, carry.touch_links});
  ++state.structure_revision;
}

void detach_object(const Scene& cell, PosesState& state, ObstacleIndex object) {
  // Every carried object placed first, this one where its link releases it.
  place_attached(cell, state);
  std::erase_if(state.carried, [&](const PosesState::Carried& c) { return c.obstacle == object; });
  ++state.structure_revision;
}

}  // namespace zorvane_scene::rollout
