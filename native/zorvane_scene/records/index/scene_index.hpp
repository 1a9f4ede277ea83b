#pragma once
// The scene's index types: a robot instance's position in `Scene::robots`
// and an obstacle's position in `Scene::obstacles`. Distinct types, never
// plain integers on their own (value() gives the number).

#include "zorvane_base/strong_index.hpp"

namespace zorvane_scene {

using RobotIndex = zorvane_base::StrongIndex<struct RobotTag>;
using ObstacleIndex = zorvane_base::StrongIndex<struct ObstacleTag>;

}  // namespace zorvane_scene
