/*
 * Decides, for one robot, what a physics bake simulates and whether its base is a free body.
 * Stored dynamics are used when present; otherwise a whole-world bake resolves dynamics leniently
 * from the model. robot_physics just pairs the two answers, and nothing resolved here is written
 * back to the scene.
 */
#include "zorvane_scene/physics_world/robot_physics.hpp"

#include "zorvane_scene/records/dynamics/resolve_dynamics.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene::physics_world {

std::optional<dynamics::ResolvedDynamics> robot_dynamics_for(const Scene& scene, RobotIndex robot,
                                                             const rollout::PhysicsOptions& options) {
  const SceneRobot& r = scene.robot_at(robot);
  // Stored dynamics win under any options and are never marked defaulted.
  if (r.dynamics) return dynamics::ResolvedDynamics{*r.dynamics, false};
  if (!options.world) return std::nullopt;
  // A lenient resolution that fails yields no dynamics rather than an error, so the robot is left
  // out.
  auto resolved = dynamics::resolve_dynamics(*r.model, {}, /*lenient=*/true);
  if (!resolved) return std::nullopt;
  return std::move(*resolved);
}

bool robot_floating(const Scene& scene, RobotIndex robot, const rollout::PhysicsOptions& options) {
  const SceneRobot& r = scene.robot_at(robot);
  // A declared floating choice wins either way, even outside a whole-world bake.
  if (r.dynamics && r.dynamics->floating) return *r.dynamics->floating;
  if (!options.world || !r.mount) return false;
  if (r.mount->gait) return true;
  // The vehicle is found by name; if no device has the mount's name, the base does not float.
  for (const seq::Device& device : scene.devices) {
    if (device.name != r.mount->device) continue;
    if (const seq::DeviceKind::Vehicle* vehicle = device.vehicle(); vehicle && vehicle->drive.is_aerial()) return true;
  }
  return false;
}

dynamics::RobotPhysics robot_physics(const Scene& scene, RobotIndex robot, const rollout::PhysicsOptions& options) {
  return {robot_dynamics_for(scene, robot, options), robot_floating(scene, robot, options)};
}

}  // namespace zorvane_scene::physics_world
