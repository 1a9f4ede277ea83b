#pragma once
// Rigid units of a physics world: the scene's obstacles grouped into the
// sets the engine moves as one body, each with its engine kind, its body
// properties and a one-line reason naming the rule that decided it. The
// lowering of a rollout, the physics plan and the USD physics export all
// read the same list, so they agree on what is simulated.
//
// Units: metres, kilograms. Poses are the obstacles' scene poses.

#include <functional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "zorvane_physics/body.hpp"
#include "zorvane_scene/records/index/scene_index.hpp"
#include "zorvane_scene/records/rollout/options/physics_options.hpp"
#include "zorvane_scene/records/seq/device.hpp"
#include "zorvane_scene/records/seq/program.hpp"

namespace zorvane_scene {
class Scene;
}

namespace zorvane_scene::physics_world {

// One rigid unit. Value type.
struct Unit {
  // What the engine body gets. A unit that is not dynamic and states
  // nothing has the unit defaults: kind Static, no mass, friction 0.5,
  // restitution 0, linear damping 0, angular damping 0.05, no ccd.
  zorvane_physics::BodyProps props;
  std::string name;                    // the key its members share: an obstacle or a part target name
  std::vector<ObstacleIndex> members;  // the anchor first, then the others ascending
  std::string reason;                  // the rule that decided `kind`, e.g. "walkable floor"
  ObstacleIndex anchor;                // its pose is the body's pose
  // Dynamic: the engine owns the unit's pose. Kinematic: not a body of its
  // own; the lowering mirrors its obstacles one by one.
  zorvane_physics::BodyKind kind = zorvane_physics::BodyKind::Kinematic;
};

// The rigid units of the scene under these options (reads `world`,
// `ground` and `anchored`). Without `world`, one unit per enabled obstacle
// declared dynamic, in obstacle order. With `world`, every obstacle belongs
// to exactly one unit: obstacles fold into their nearest ancestor name
// ("rack/shelf" into "rack") unless their own name is final (declared
// physics, walkable, moved by a device, grasped by a program, pinned as an
// obstacle part); the first rule that matches decides each unit; the list
// is sorted by anchor. Never fails.
std::vector<Unit> derive_units(const Scene& scene, const rollout::PhysicsOptions& options);

// Adds to `names` the object of every step whose entry actions hold
// exactly one Attach, recursing into the steps of every branch arm.
void grasped_alone(std::span<const seq::Step> steps, std::set<std::string, std::less<>>& names);

// The obstacles a device moves by name: a linear axis's objects, a
// source's pool, a lift's car, a vehicle's body; none for a conveyor or a
// sink.
std::span<const std::string> moved_obstacle_names(const seq::Device& device);

}  // namespace zorvane_scene::physics_world
