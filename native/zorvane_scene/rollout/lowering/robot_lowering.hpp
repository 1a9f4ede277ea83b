#pragma once
// Lowering the robots of a scene into engine bodies and joints, the robots'
// share of describing a physics world: one body per link with collision
// geometry, a motor joint for every joint the physics drives (gripper
// joints of every robot; every actuated joint of a dynamic robot that its
// mount does not drive), fixed joints tying the other moved links to their
// bodies, a free base for each floating robot, and welds holding the
// dynamic units a dynamic robot grasps when the bake starts.
//
// A link that physics moves is a Dynamic body; every other link is a
// Kinematic body the rollout poses. Finger links weigh their shapes at
// 1000 kg/m³, at least the drive's finger mass; other moved links carry
// their stated inertial (floored to their shapes' tensor when it states
// less than 1% of it), their shapes' mass at least the robot's mass floor
// when they state none, and the armature of the servo that moves them.
// A moved link whose own joint moves but is not driven (its mount drives
// it, below a servo) rides the body above it at the joint's lowering
// position, tied by a Fixed joint.
//
// Frames: X_WL is a link in the world, X_PJ a joint frame in its parent
// body. Metres, radians, kilograms, N and N·m.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_model/strong_index.hpp"
#include "zorvane_physics/body.hpp"
#include "zorvane_physics/world.hpp"
#include "zorvane_scene/records/dynamics/robot_dynamics.hpp"
#include "zorvane_scene/records/index/scene_index.hpp"
#include "zorvane_scene/rollout/lowering/lowering_error.hpp"
#include "zorvane_scene/rollout/lowering/lowering_records.hpp"

namespace zorvane_scene {
class Scene;
}

namespace zorvane_scene::rollout {

// What the bake decided for one robot of the scene.
struct RobotLoweringInput {
  std::optional<dynamics::RobotDynamics> dynamics;  // none: a kinematic robot
  bool powered = false;                              // its servos hold targets; else they only damp
  bool floating = false;                             // its base is a free body
  std::vector<zorvane_model::DofIndex> mount_driven;  // DOFs its mount drives; ignored when floating
  std::vector<double> positions;                     // current joint positions, one per DOF
};

// A dynamic unit whose anchor is attached to a robot link when the bake
// starts: the body the world already holds for it and its pose.
struct WeldCandidate {
  zorvane_physics::BodyId body;
  RobotIndex robot;
  zorvane_model::LinkIndex link;
  zorvane_base::Pose pose;  // X_WU: the unit body in the world
};

struct LoweringOptions {
  double passive_damping = 1.0;  // of unpowered dynamic robots' joints (× 100 prismatic)
  bool debug = false;            // print the "LOWER link" lines on standard error
};

// What lowering leaves besides the bodies and joints it appended.
struct RobotLowering {
  std::vector<KinematicBody> kinematic;  // the links that do not move under physics
  std::vector<LinkMass> link_masses;     // moved links of dynamic robots
  std::vector<ServoDrive> servos;        // servo k drives the k-th appended joint
  std::vector<FloatingBase> floating;
  // Per robot, per model link: its body, none for a link without geometry.
  std::vector<std::vector<std::optional<zorvane_physics::BodyId>>> link_bodies;
  std::vector<std::string> body_names;   // of the appended bodies, "robot/link"
  std::vector<bool> welded;              // per weld candidate: a Fixed joint holds it
};

// Appends the robots of `scene` (one input per robot, in scene order) to
// `world`: their link bodies, then the driven joints of all robots, their
// fixed ties, and the welds. A weld candidate on a link of a dynamic robot
// is tied to the body of that link (or of the nearest ancestor a fixed
// chain joins it to) and its body becomes Dynamic. Link poses follow from
// `positions` at each robot's base pose. On failure `world` is left as it
// was. Inputs that do not fit the scene (another number of robots, of
// joint positions or of servos) are an internal fault (InternalError).
zorvane_base::Result<RobotLowering, LoweringError> lower_robots(const Scene& scene,
                                                                std::span<const RobotLoweringInput> robots,
                                                                std::span<const WeldCandidate> welds,
                                                                const LoweringOptions& options,
                                                                zorvane_physics::WorldDesc& world);

}  // namespace zorvane_scene::rollout
