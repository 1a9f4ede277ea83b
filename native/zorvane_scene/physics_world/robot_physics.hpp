#pragma once
// A robot's share of a physics bake: the dynamics it is simulated with and
// whether its base is a free body. Robots that declare dynamics keep them;
// under a whole-cell bake the others are resolved on the fly with lenient
// defaults (a force cap of 200 N·m, or 2000 N, where the model states no
// plausible effort limit).

#include <optional>

#include "zorvane_scene/records/dynamics/robot_dynamics.hpp"
#include "zorvane_scene/records/index/scene_index.hpp"
#include "zorvane_scene/records/rollout/options/physics_options.hpp"

namespace zorvane_scene {
class Scene;
}

namespace zorvane_scene::physics_world {

// The robot's stored dynamics (`defaulted` false) when it has some; else,
// under `world`, its model resolved with nothing declared and lenient
// defaults; else none. `robot` must be a robot of the scene.
std::optional<dynamics::ResolvedDynamics> robot_dynamics_for(const Scene& scene, RobotIndex robot,
                                                             const rollout::PhysicsOptions& options);

// Whether the robot's base is a free body: as its dynamics declare when
// they state it; otherwise only under `world`, for a robot whose mount
// carries a gait (a walking machine) or names a vehicle with an aerial
// drive. `robot` must be a robot of the scene.
bool robot_floating(const Scene& scene, RobotIndex robot, const rollout::PhysicsOptions& options);

// The robot's dynamics under a bake with these options and whether its base
// floats: robot_dynamics_for and robot_floating together.
dynamics::RobotPhysics robot_physics(const Scene& scene, RobotIndex robot, const rollout::PhysicsOptions& options);

}  // namespace zorvane_scene::physics_world
