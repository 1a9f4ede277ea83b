#pragma once
// The writers and readers of the world poses (poses.cpp): the one world
// every stage and collision check reads. The cell gives the robots'
// structure only. Frames: X_WB a robot base, X_WO an obstacle, X_WL a link,
// all in the world W; metres.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane_base/pose.hpp"
#include "zorvane_scene/rollout/rollout_state.hpp"

namespace zorvane_scene {
class Scene;
class SceneQueryModel;
}

namespace zorvane_scene::rollout {

using zorvane_base::Result;
using zorvane_model::DofIndex;

// ---- Writers of the world poses (poses.cpp) -----------------------------------
// Each writes the state's poses only, reading the robots' structure off the
// cell; none allocates.

// The robot's joints (the vector keeps the robot's DOF); what it carries
// stays where it was until place_attached.
void set_robot_joints(const Scene& cell, PosesState& state, RobotIndex robot, std::span<const double> q);
// The robot's joints in place, one value per DOF, for a stage that changes
// some of them: counted as a write of them (robot_writes), so taken only to
// change them; the length stays. What it carries stays where it was until
// place_attached.
inline std::vector<double>& write_joints(PosesState& state, RobotIndex robot) {
  ++state.robot_writes;
  return state.world.q[robot.value()];
}
// Where the robot's joints stand, one value per DOF: the one copy the state
// keeps of them.
inline const std::vector<double>& joints_of(const PosesState& state, RobotIndex robot) {
  return state.world.q[robot.value()];
}
// The robot's base; what it carries stays where it was until place_attached.
void set_robot_base(PosesState& state, RobotIndex robot, const Pose& X_WB);
// Every carried object where its link holds it now.
void place_attached(const Scene& cell, PosesState& state);
// The grasp of the obstacle, if a robot carries it, set to hold it at X_WO
// from where its link is now; the poses themselves are left as they are.
void regrasp_if_carried(const Scene& cell, PosesState& state, ObstacleIndex obstacle, const Pose& X_WO);
// Puts an obstacle at X_WO; one that a robot carries keeps being carried
// from there (its grasp changes). Inline: a belt moves every part it
// carries every tick, and while no robot carries anything the move is the
// write alone.
inline void move_obstacle(const Scene& cell, PosesState& state, ObstacleIndex obstacle, const Pose& X_WO) {
  if (!state.carried.empty()) regrasp_if_carried(cell, state, obstacle, X_WO);
  state.world.X_WO[obstacle.value()] = X_WO;
}

// ---- Readers of the world poses (poses.cpp) -----------------------------------
// The cell gives the structure (robot models), the poses where things are.

// The world pose of one link of the robot, through that link's chain only;
// allocates nothing.
Pose link_pose(const Scene& cell, const ScenePoses& poses, RobotIndex robot, LinkIndex link);
// Every link's world pose: zorvane_scene::link_poses (scene_poses.hpp).
// What a robot carries of that obstacle; null when it is not carried.
const PosesState::Carried* carried_of(const PosesState& state, ObstacleIndex obstacle);
// The collision queries' model of the cell as the state has it: its
// obstacles at the poses, what the robots carry, the contact tolerance.
// Built at an attach, a detach or a change of tolerance, never per tick.
std::shared_ptr<const SceneQueryModel> query_model_of(const Scene& cell, const PosesState& state);
// A copy of the cell standing at the poses (its attachments the cell's),
// for what takes a whole Scene once, never per tick.
Scene cell_at(const Scene& cell, const ScenePoses& poses);
// The same with what the robots carry and the contact tolerance of the
// state: the cell as the bake has it now, for a planner or a one-off query.
Scene scene_of(const Scene& cell, const PosesState& state);

}  // namespace zorvane_scene::rollout
