#pragma once
// Rollouts of a scene's programs (prepare.cpp): every check first, then the
// model the rollouts share and the rollouts over it.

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

#include "zorvane_base/error.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_traj/joint_trajectory.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::Result;
using zorvane_model::DofIndex;

// The model of a rollout of these sequences over the cell (the cell kept in
// it); never fails: every check happens before it (prepare_model).
std::shared_ptr<const RolloutModel> build_model(Scene scene, std::vector<seq::Sequence> sequences,
                                                RolloutOptions options, std::vector<RegisteredPolicy> policies);

// ---- Rollouts of a scene's programs ------------------------------------------
// The scene itself is never changed; each rollout runs on a model made from it.

// Checks the named sequences, the equipment they run on, their ownership
// when several run, and the policies their steps use, then builds the
// rollout over a model of the scene; the first failure is returned.
Result<Rollout, SeqError> prepare_rollout(const Scene& scene, std::span<const std::string> names,
                                          const RolloutOptions& options,
                                          std::unique_ptr<zorvane_physics::PhysicsBackend> engine,
                                          std::vector<RegisteredPolicy> policies);
// The checks of prepare_rollout, then the model the rollouts of those
// programs share (Rollout::over starts one).
Result<std::shared_ptr<const RolloutModel>, SeqError> prepare_model(const Scene& scene,
                                                                    std::span<const std::string> names,
                                                                    const RolloutOptions& options,
                                                                    std::vector<RegisteredPolicy> policies);
// A rollout without programs that runs for `duration` seconds.
Result<Rollout, SeqError> idle_rollout(const Scene& scene, double duration, const RolloutOptions& options,
                                       std::unique_ptr<zorvane_physics::PhysicsBackend> engine);
// A timeline around one planned trajectory of one robot, the others
// standing at their current joints.
SequenceTimeline timeline_from_trajectory(const Scene& scene, RobotIndex robot,
                                          const zorvane_traj::JointTrajectory& trajectory, std::string_view label);

}  // namespace zorvane_scene::rollout
