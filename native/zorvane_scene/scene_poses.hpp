#pragma once
// What a bake changes tick by tick in a cell of fixed structure: every
// robot's joints and base, every obstacle's pose. A scene query asked over
// these poses (scene_query.hpp) reads them against the model of the cell's
// structure, so a caller that owns that structure keeps no Scene copy to
// move. Frames: X_WB a robot base in the world W, X_WO an obstacle.

#include <vector>

#include "zorvane_base/pose.hpp"
#include "zorvane_scene/records/index/scene_index.hpp"

namespace zorvane_scene {

class Scene;
using zorvane_base::Pose;

struct ScenePoses {
  std::vector<std::vector<double>> q;  // (robots) (dof) joint positions
  std::vector<Pose> X_WB;              // (robots)
  std::vector<Pose> X_WO;              // (obstacles) carried ones where their links hold them

  // The poses a scene stands at now (defined with the queries).
  static ScenePoses of(const Scene& scene);
};

// Refuses, as an internal error, poses that do not hold one entry per robot
// and per obstacle of `cell` (a caller mixing two cells); defined with the
// queries.
void require_poses_of(const Scene& cell, const ScenePoses& poses);

// Every link's world pose of a robot of `cell` standing at `poses` (the
// cell gives its model, the poses its joints and base); defined with the
// queries.
std::vector<Pose> link_poses(const Scene& cell, const ScenePoses& poses, RobotIndex robot);

}  // namespace zorvane_scene
