#pragma once
// The physics engine's share (stages/physics_step.cpp,
// stages/physics_grasp.cpp). The engine tick pushes the kinematic world in
// and reads the dynamic one back, so it writes every part the engine moves:
// the physics part, the robots (read-back paths), the poses, the equipment
// (belts) and the recording (free units' tracks).

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_scene/rollout/rollout_error.hpp"
#include "zorvane_scene/rollout/rollout_state.hpp"

namespace zorvane_physics {
class PhysicsBackend;
}

namespace zorvane_scene::rollout {

using zorvane_base::Result;
using zorvane_model::DofIndex;

// The start's lowering (physics_init.cpp): the cell at the state's poses
// handed to the engine once as one world, and what the ticks keep of it.
// Nothing without an engine or once lowered. It writes three parts because
// lowering decides them together: the physics part, the poses (the contact
// tolerance the collision queries take from now on) and the robots (a
// dynamic robot is sampled every tick, its mount's joints kept by the
// rollout). A refusal leaves the state as it was but for the tolerance.
Result<void, SeqError> lower_physics(const RolloutModel& model, const ClockState& clock,
                                     const ProgramsState& programs, PosesState& poses, RobotsState& robots,
                                     PhysicsState& physics, zorvane_physics::PhysicsBackend* engine);

// The settle test (physics_grasp.cpp): every body the engine moves (robot
// links and units) slower than 0.01 m/s and 0.05 rad/s; true without a
// lowered world or an engine.
bool physics_at_rest(const PhysicsState& physics, const zorvane_physics::PhysicsBackend* engine);

// Sub-step 21 (physics_step.cpp): one engine tick: belts, kinematic bodies
// and carried units pushed in, servos driven, substeps, robots, bases, free
// units and contacts read back. Nothing without a lowered world or an
// engine; reports no error.
void step_physics(const RolloutModel& model, const ClockState& clock, RobotsState& robots, EquipmentState& equipment,
                  PhysicsState& physics, RecordingState& recording, PosesState& poses,
                  zorvane_physics::PhysicsBackend* engine);

// The engine lets the gripper carry the object / hands it back with the
// velocity it was carried at; nothing without a lowered world or an engine
// (physics_grasp.cpp). None for an object the cell lacks: nothing either.
void physics_attach(const RobotsState& robots, const PosesState& poses, PhysicsState& physics,
                    zorvane_physics::PhysicsBackend* engine, std::optional<ObstacleIndex> object);

void physics_detach(const RolloutModel& model, const PosesState& poses, PhysicsState& physics,
                    zorvane_physics::PhysicsBackend* engine, std::optional<ObstacleIndex> object);

// Tray rides under physics (physics_grasp.cpp). A dynamic part resting in a
// vehicle's tray when the vehicle sets off rides with the tray, as the
// kinematic bake carries tray load: boarding hands its pose from the engine
// to the rollout (the engine holds it kinematic) until the vehicle stops,
// and leaving hands it back, at rest where the tray left it. Nothing
// without a lowered world or an engine.
void physics_board_tray(PhysicsState& physics, zorvane_physics::PhysicsBackend* engine, std::size_t unit,
                        std::size_t vehicle);
void physics_leave_tray(const PosesState& poses, PhysicsState& physics, zorvane_physics::PhysicsBackend* engine,
                        std::size_t unit);
// Whether a free unit stood still over the last tick: it moved less than
// 0.01 m/s and turned less than 0.05 rad/s (the settle test's figures).
bool physics_unit_rests(const DynamicBody& unit, double dt);

// Raw torques for joints of a dynamic robot under a drive (physics_grasp.cpp).
Result<void, SeqError> command_torque(const RolloutModel& model, const ClockState& clock, const ProgramsState& programs,
                                      RobotsState& robots, RobotIndex robot,
                                      std::span<const std::pair<std::size_t, double>> torques, bool gravity_comp);

// Per DOF, the torque that holds a dynamic robot still against gravity at
// the world poses from these link masses (physics_grasp.cpp).
std::optional<std::vector<double>> gravity_torques_with(const RolloutModel& model, const RobotsState& robots,
                                                        const PosesState& poses, RobotIndex robot,
                                                        std::span<const LinkMass> masses);

}  // namespace zorvane_scene::rollout
