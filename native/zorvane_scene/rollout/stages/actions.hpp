#pragma once
// Step actions (stages/actions.cpp, stages/motion.cpp, stages/grasp.cpp):
// each fires one action of an entered step at the clock; a refusal names the
// step of the program being scanned (`clock.lane`). An action changes what
// it names: a move the robots part (and the poses, where it starts), a grasp
// the poses' carried objects and the recording, a physics grasp the physics
// part; fire_action hands each to its family and so takes the whole state.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_scene/records/seq/program.hpp"
#include "zorvane_scene/rollout/rollout_error.hpp"
#include "zorvane_scene/rollout/rollout_scratch.hpp"
#include "zorvane_scene/rollout/rollout_state.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_physics {
class PhysicsBackend;
}

namespace zorvane_scene::rollout {

using zorvane_base::Result;
using zorvane_model::DofIndex;

// Success, or a step error naming the first conflict over the robot's
// `joints` (a wheel of its mount, a leg under a crouch, a joint a move
// holds) for the move `label` (actions.cpp).
Result<void, SeqError> claim_joints(const RolloutModel& model, const ClockState& clock, const ProgramsState& programs,
                                    const RobotsState& robots, RobotIndex robot, std::span<const DofIndex> joints,
                                    std::string_view label);

// Hands an action of the model, its names resolved, to its family below
// (actions.cpp); the rollout's engine (none for a kinematic bake), warm
// query and gait scratch (`owned`) go to the families that
// use them.
Result<void, SeqError> fire_action(const RolloutModel& model, RolloutState& state,
                                   zorvane_physics::PhysicsBackend* engine, WarmQuery& query,
                                   std::vector<DofIndex>& owned, const seq::Action& action,
                                   const ResolvedAction& resolved);

// A named motion planned around the cell as the bake has it, then played
// (motion.cpp).
Result<void, SeqError> fire_motion(const RolloutModel& model, const ClockState& clock, const EquipmentState& equipment,
                                   ProgramsState& programs, RobotsState& robots, PosesState& poses,
                                   const ResolvedAction::Motion& resolved);

// A joint ramp from the commanded joints, its sweep checked when asked
// (the warm query built only then); `owned` is scratch (motion.cpp).
Result<void, SeqError> fire_ramp(const RolloutModel& model, const ClockState& clock, ProgramsState& programs,
                                 RobotsState& robots, PosesState& poses, WarmQuery& query, std::vector<DofIndex>& owned,
                                 const seq::Action::StartRamp& ramp, const ResolvedAction::Ramp& resolved);

// A toolpath planned at the clock in the cell as the bake has it, joined
// to an approach from where the robot stands, then played
// (stages/toolpath_move.cpp).
Result<void, SeqError> fire_toolpath(const RolloutModel& model, const ClockState& clock, const EquipmentState& equipment,
                                     ProgramsState& programs, RobotsState& robots, PosesState& poses,
                                     const seq::Action::StartToolpath& action, RobotIndex robot);

// Attach and Detach (grasp.cpp): a physics hold under physics, else the
// object carried by its link in the poses and its track told so; the
// engine (none for a kinematic bake) takes the object over or back.
Result<void, SeqError> fire_attach(const RolloutModel& model, const ClockState& clock, const ProgramsState& programs,
                                   RobotsState& robots, PhysicsState& physics, RecordingState& recording,
                                   PosesState& poses, zorvane_physics::PhysicsBackend* engine,
                                   const seq::Action::Attach& attach, const ResolvedAction::Attach& resolved);

Result<void, SeqError> fire_detach(const RolloutModel& model, const ClockState& clock, const ProgramsState& programs,
                                   RobotsState& robots, PhysicsState& physics, RecordingState& recording,
                                   PosesState& poses, zorvane_physics::PhysicsBackend* engine,
                                   const seq::Action::Detach& detach, const ResolvedAction::Detach& resolved);

// Track: latches an arm of the robot onto the obstacle: the named link,
// else the arm's tool mount, is servoed along the part's motion from now on
// (grasp.cpp).
void latch_track(const ClockState& clock, const PosesState& poses, RobotsState& robots,
                 const ResolvedAction::Track& track);

// Untrack: releases a latch, its joints commanded to stay (grasp.cpp).
Result<void, SeqError> fire_untrack(const RolloutModel& model, const ClockState& clock, const ProgramsState& programs,
                                    const PosesState& poses, RobotsState& robots, const seq::Action::Untrack& untrack,
                                    const ResolvedAction::Untrack& resolved);

// Fixes the robot's latches on `object` whose joints move `link`: an arm
// that grasps the part it tracks stops chasing it (grasp.cpp).
void freeze_tracks_on(const RolloutModel& model, RobotsState& robots, RobotIndex robot, ObstacleIndex object,
                      LinkIndex link);

// Attaches / detaches in the poses: the structure the queries are built
// for changes (poses.cpp). The object is not carried yet / is carried.
void attach_object(const Scene& cell, PosesState& state, RobotIndex robot, ObstacleIndex object,
                   const ResolvedAction::Attach::Carry& carry);

void detach_object(const Scene& cell, PosesState& state, ObstacleIndex object);

}  // namespace zorvane_scene::rollout
