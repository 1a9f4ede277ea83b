#pragma once
// A started rollout stepped from outside, one scan tick at a time (live.cpp),
// and the functions that open one over a scene.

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
#include "zorvane_scene/rollout/rollout.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::Result;
using zorvane_model::DofIndex;

// A started rollout stepped from outside, one scan tick at a time, with
// robots under outside control (drives). Used by one thread at a time.
struct LiveRollout {
  Rollout rollout;
  // The error of the tick that failed; from then on the rollout stands
  // half-advanced and refuses to tick on.
  std::optional<SeqError> failed;
  // The bound controls, one per robot at most, in binding order.
  std::vector<ControlSlot> controls;

  // One scan tick; a failed rollout refuses.
  Result<void, SeqError> tick();
  // A live rollout that continues from this one on its own (Rollout::fork).
  Result<LiveRollout, SeqError> fork() const;
  // start_drive under the label "drive".
  Result<std::vector<DofIndex>, SeqError> drive(std::size_t robot, std::optional<std::size_t> group,
                                                std::optional<double> max_velocity);
  // Binds an RL control, read and bound by `kit`, to the robot (replacing
  // its earlier binding); returns the action width.
  Result<std::size_t, SeqError> set_control(const LearningKit& kit, std::string_view spec, std::size_t robot,
                                            std::optional<std::size_t> group);
  // One action through the robot's bound control; whether its IK converged.
  Result<bool, SeqError> act_for(std::size_t robot, std::span<const double> action);
  // Puts the drag hand on a physics body: a link body ("robot/link", point
  // in the link's frame) or an obstacle (point in the obstacle's frame),
  // which holds its whole rigid unit. Whether the engine moves that body;
  // a body it does not move is left unpulled.
  Result<bool, SeqError> drag(std::string_view body, const Eigen::Vector3d& point, const Eigen::Vector3d& target);
  // Lets go of the held body; nothing without physics or a hand.
  void release();
  // Drops history that ended before t (the streaming bake keeps a window).
  void forget_before(double t);
  // The whole cycle baked; the live rollout is used up.
  SequenceTimeline finish() &&;
};

// prepare_rollout without policies, then start, wrapped for outside control.
Result<LiveRollout, SeqError> open_rollout(const Scene& scene, std::span<const std::string> names,
                                           const RolloutOptions& options,
                                           std::unique_ptr<zorvane_physics::PhysicsBackend> engine);
// An idle rollout of `duration` seconds on the engine (physics settings in
// `options`), started, for live use; the first error of either step.
Result<LiveRollout, SeqError> open_physics_rollout(const Scene& scene, double duration, const RolloutOptions& options,
                                                   std::unique_ptr<zorvane_physics::PhysicsBackend> engine);

}  // namespace zorvane_scene::rollout
