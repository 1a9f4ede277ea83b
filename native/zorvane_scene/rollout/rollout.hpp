#pragma once
// The rollout: the simulator of the cell's programs. It runs on a model
// built once from the scene (shared read-only, the cell included) and owns
// every piece of run-time state the scan loop, the step actions, the world
// advance and the bake read and change, the world poses among them. A
// rollout is a plain value owned by one caller: it shares nothing with the
// scene it was made from and takes no lock.
//
// Lifecycle: Rollout::make (every check happens before it, in
// prepare_rollout), start once, tick, then either run to the end and bake
// (run consumes the rollout) or be held by a LiveRollout (live_rollout.hpp).
// What a tick does is a free function of its stage (stages/*.hpp) over the
// model, the state's parts and the scratch; callers outside the engine
// (drives, policies, tests) call those with the rollout's members.
//
// Lanes: every boolean of a rollout is a lane (BoolTrack), in one fixed
// order: the declared signals, then the sensors, then per device its own
// lane and, for a linear axis, one lane per stop ("{axis}/{stop}"). Lanes are
// addressed by index everywhere in the engine.
//
// Units: seconds (the clock is dt × ticks, never a running sum), metres,
// radians. Joint indices are DOFs (positions among the model's actuated
// joints).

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
#include <Eigen/Core>

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_physics/physics_backend.hpp"
#include "zorvane_scene/gait/gait_plan.hpp"
#include "zorvane_scene/records/rollout/options/rollout_options.hpp"
#include "zorvane_scene/records/rollout/timeline/timeline.hpp"
#include "zorvane_scene/records/seq/program.hpp"
#include "zorvane_scene/rollout/policy_driver.hpp"
#include "zorvane_scene/rollout/rollout_error.hpp"
#include "zorvane_scene/rollout/rollout_model.hpp"
#include "zorvane_scene/rollout/rollout_scratch.hpp"
#include "zorvane_scene/rollout/rollout_state.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene {
class SceneQuery;
}

namespace zorvane_scene::rollout {

using zorvane_base::Result;
using zorvane_model::DofIndex;

class Rollout {
  friend struct PolicyWorld;

 public:
  // Move-only: it owns its physics engine and its warm queries; its state
  // (`state`, a RolloutState) copies, and fork() copies a whole
  // kinematic rollout.
  Rollout(Rollout&&) noexcept;
  Rollout& operator=(Rollout&&) noexcept;
  Rollout(const Rollout&) = delete;
  Rollout& operator=(const Rollout&) = delete;
  ~Rollout();

  // Builds a rollout and its model over the scene. Never fails: every
  // check happens before it (prepare_rollout).
  static Rollout make(Scene scene, std::vector<seq::Sequence> sequences, RolloutOptions options,
                      std::unique_ptr<zorvane_physics::PhysicsBackend> engine,
                      std::vector<RegisteredPolicy> policies);
  // A fresh rollout over a model: the model's initial state, the model
  // (and its cell) shared. Many rollouts over one model each tick as a
  // rollout made alone would; each physics rollout needs its own engine.
  static Rollout over(std::shared_ptr<const RolloutModel> model,
                      std::unique_ptr<zorvane_physics::PhysicsBackend> engine = nullptr);

  // ---- The scan loop --------------------------------------------------------

  // Brings a fresh rollout to time 0: sensors once, every scan image, every
  // program's first step, then one advance of every program.
  Result<void, SeqError> start();
  // One scan tick.
  Result<void, SeqError> tick();
  // Start, tick to the end, bake. Consumes the rollout.
  Result<SequenceTimeline, SeqError> run() &&;
  // Whether the bake ticks on: a program has not finished, an idle rollout
  // has time left, or a physics bake is still settling.
  bool running() const;
  // A rollout that continues from this one on its own: the state and the
  // cell copied, the warm queries and solver scratch rebuilt on first use,
  // so the copy ticks exactly as the original would. A rollout with a
  // physics world is refused (its engine cannot be copied yet).
  Result<Rollout, SeqError> fork() const;

  // ---- Tracks and the bake ----------------------------------------------------

  // The whole cycle (since absent) or the window from `since` on. Reads the
  // rollout, never changes it.
  SequenceTimeline timeline_from(std::optional<double> since) const;

  // ---- What the rollout runs on -----------------------------------------------
  // The model, set by construction and shared read-only with forks: the
  // settings of the bake, the policies its steps may run, the programs
  // with their conditions resolved. The physics engine is the rollout's own
  // resource (one world per rollout, never copied).

  const RolloutModel& model() const { return *m_model; }
  // The cell's structure as the model keeps it; its poses are those the
  // bake started from (the world poses are the state's `poses`).
  const Scene& cell() const { return *m_model->cell; }
  const std::shared_ptr<const RolloutModel>& shared_model() const { return m_model; }
  const RolloutOptions& options() const { return m_model->options; }
  const std::vector<RegisteredPolicy>& policies() const { return m_model->policies; }
  // What a tick changes, part by part (copied by fork).
  RolloutState state;
  std::unique_ptr<zorvane_physics::PhysicsBackend> engine;
  // What the ticks work in: sized at start, never copied (a fork builds
  // its own). The stages take it, or the part of it they use, beside the
  // state's parts: rollout::start_gaits(r.model(), ..., r.scratch.query, ...).
  RolloutScratch scratch;

 private:
  Rollout();
  std::shared_ptr<const RolloutModel> m_model;
  // The scan loop's own steps (scan.cpp): the current program through its
  // ready transitions, and the entry of its current step.
  Result<void, SeqError> advance_through_ready_steps();
  Result<void, SeqError> enter_step();
  // The world advance (world.cpp) in its numbered sub-steps; 2 to 11, the
  // devices, in advance_devices (equipment_advance.cpp) with the checks of
  // the moved vehicles and their riders (devices/vehicle.cpp) and of the
  // device sweeps (equipment_advance.cpp), which ask the warm query; 15 in
  // follow_tracked_part (tracking.cpp).
  Result<void, SeqError> advance_world();
  Result<void, SeqError> advance_devices();
  Result<void, SeqError> check_vehicle_moves();
  Result<void, SeqError> check_riders();
  Result<void, SeqError> check_device_collisions();
  Result<bool, SeqError> follow_tracked_part();
  // One scan tick; with `world_rests` the world advance and the stages
  // gated on what it works on are known to have nothing to do (see run).
  // Answers whether the next tick's world will have nothing to do either.
  Result<bool, SeqError> scan_tick(bool world_rests);
  // After a world advance: whether the next one would do nothing and
  // change nothing, provided no step fires in between.
  bool world_at_rest() const;
  Result<void, SeqError> step_error(std::string message) const;
  SeqError timeout() const;

  // Sub-step 18 with its shortcut: a clean last answer that still holds
  // skips even the query's look-up.
  Result<void, SeqError> check_robot_collisions();
  // The collision queries of the bake, kept warm between ticks over the
  // world poses. Their model is the rollout model's until the first
  // structural edit (structure_revision), then one built for the cell as
  // it stands; a fork shares it.
  SceneQuery& query();
};

}  // namespace zorvane_scene::rollout
