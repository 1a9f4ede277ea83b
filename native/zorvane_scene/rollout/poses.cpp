// The writers of the world poses. Each writes the state's poses and the
// rollout's cell alike, so the stages that still read the cell see what the
// collision checks see; vectors keep their sizes, so no writer allocates.

#include <algorithm>
#include <memory>

#include "zorvane_base/error.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/scene_query.hpp"

namespace zorvane_scene::rollout {

void set_robot_joints(PosesState& state, Scene& scene, RobotIndex robot, std::span<const double> q) {
  std::vector<double>& kept = state.poses.q[robot.value()];
  std::vector<double>& cell = scene.robots[robot.value()].joint_positions;
  if (q.size() != kept.size() || q.size() != cell.size()) {
    throw zorvane_base::InternalError(zorvane_base::cat("robot `", scene.robots[robot.value()].name, "` has ",
                                                        kept.size(), " joints, given ", q.size(), " values"));
  }
  std::copy(q.begin(), q.end(), kept.begin());
  std::copy(q.begin(), q.end(), cell.begin());
}

void set_robot_base(PosesState& state, Scene& scene, RobotIndex robot, const Pose& X_WB) {
  state.poses.X_WB[robot.value()] = X_WB;
  scene.robots[robot.value()].base_pose = X_WB;
}

void place_attached(PosesState& state, Scene& scene) {
  if (state.carried.empty()) return;
  scene.sync_attached_poses();
  for (const PosesState::Carried& c : state.carried) {
    state.poses.X_WO[c.obstacle.value()] = scene.obstacles[c.obstacle.value()].pose;
  }
}

void move_obstacle(PosesState& state, Scene& scene, ObstacleIndex obstacle, const Pose& X_WO) {
  const auto carried = std::find_if(state.carried.begin(), state.carried.end(),
                                    [&](const PosesState::Carried& c) { return c.obstacle == obstacle; });
  Obstacle& o = scene.obstacles[obstacle.value()];
  if (carried == state.carried.end()) {
    o.pose = X_WO;
  } else {
    // Carried on from the new pose: the cell works out the grasp.
    if (!scene.set_obstacle_pose(o.name, X_WO)) throw zorvane_base::InternalError("a carried object is in the cell");
    carried->grasp = scene.attachment(o.name)->grasp;
    ++state.structure_revision;
  }
  state.poses.X_WO[obstacle.value()] = X_WO;
}

Pose link_pose(const Scene& cell, const ScenePoses& poses, RobotIndex robot, LinkIndex link) {
  const std::size_t r = robot.value();
  const auto X_WL = zorvane_kin::link_pose(*cell.robots.at(r).model, poses.q[r], poses.X_WB[r], link);
  if (!X_WL) throw zorvane_base::InternalError("the poses keep every robot's joint count");
  return *X_WL;
}

std::vector<Pose> link_poses(const Scene& cell, const ScenePoses& poses, RobotIndex robot) {
  const std::size_t r = robot.value();
  auto X_WL = zorvane_kin::forward_kinematics_with_base(*cell.robots.at(r).model, poses.q[r], poses.X_WB[r]);
  if (!X_WL) throw zorvane_base::InternalError("the poses keep every robot's joint count");
  return std::move(*X_WL);
}

const PosesState::Carried* carried_of(const PosesState& state, ObstacleIndex obstacle) {
  for (const PosesState::Carried& c : state.carried) {
    if (c.obstacle == obstacle) return &c;
  }
  return nullptr;
}

Scene cell_at(const Scene& cell, const ScenePoses& poses) {
  if (poses.q.size() != cell.robots.size() || poses.X_WB.size() != cell.robots.size() ||
      poses.X_WO.size() != cell.obstacles.size()) {
    throw zorvane_base::InternalError("the poses are of another cell");
  }
  Scene out = cell;
  for (std::size_t r = 0; r < out.robots.size(); ++r) {
    out.robots[r].joint_positions = poses.q[r];
    out.robots[r].base_pose = poses.X_WB[r];
  }
  for (std::size_t o = 0; o < out.obstacles.size(); ++o) out.obstacles[o].pose = poses.X_WO[o];
  return out;
}

// ---- Attach and detach ------------------------------------------------------------

Result<void, SceneError> Rollout::attach_object(RobotIndex robot, std::string_view object,
                                                const AttachOptions& options) {
  if (auto r = scene.attach_obstacle_in_group(robot, object, options); !r) return r;
  const Attachment& a = scene.attachments.back();
  carried.push_back({*scene.obstacle_index(object), a.robot, a.link, a.grasp});
  ++structure_revision;
  return {};
}

Result<void, SceneError> Rollout::detach_object(std::string_view object) {
  if (auto r = scene.detach_obstacle(object); !r) return r;
  // The cell placed every carried object first, this one where its link
  // releases it.
  for (const PosesState::Carried& c : carried) poses.X_WO[c.obstacle.value()] = scene.obstacles[c.obstacle.value()].pose;
  const auto index = scene.obstacle_index(object);
  std::erase_if(carried, [&](const PosesState::Carried& c) { return c.obstacle == index; });
  ++structure_revision;
  return {};
}

}  // namespace zorvane_scene::rollout
