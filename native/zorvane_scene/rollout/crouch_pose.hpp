#pragma once
// The posture of a crouching walker, asked of the scene without running
// anything (crouch_pose.cpp). Metres and radians; X_WB is the body (root
// link) in the world.

#include <utility>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_scene/records/index/scene_index.hpp"
#include "zorvane_scene/scene_error.hpp"

namespace zorvane_scene {
class Scene;
}

namespace zorvane_scene::rollout {

// The posture of a walker crouched `depth` m below its standing height and
// leaned `lean` rad nose-down over its current base pose, its feet kept
// where its stance puts them: (X_WB, joint positions). Changes nothing.
zorvane_base::Result<std::pair<zorvane_base::Pose, std::vector<double>>, SceneError> crouch_pose(const Scene& scene,
                                                                                                 RobotIndex robot,
                                                                                                 double depth,
                                                                                                 double lean);

}  // namespace zorvane_scene::rollout
