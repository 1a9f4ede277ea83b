// An outside drive: each joint approaches its target at its own rate (+inf
// for a joint without a limit); a joint under a raw torque command follows
// the world instead. A drive never ends on its own.

#include <algorithm>
#include <cmath>

#include "zorvane_scene/rollout/move_kinds.hpp"
#include "zorvane_scene/rollout/rollout.hpp"

namespace zorvane_scene::rollout {

void command_at(const DriveMove& m, const CommandTick& tick, std::span<double> command) {
  for (DofIndex d : tick.joints) {
    const std::size_t j = d.value();
    if (tick.torques[j]) {
      command[j] = tick.positions[j];
      continue;
    }
    // A target within this tick's reach is reached exactly: the sum
    // command + (target - command) could miss it by a rounding.
    const double step = tick.dt * m.rate[j];
    const double gap = m.target[j] - command[j];
    command[j] = std::abs(gap) <= step ? m.target[j] : command[j] + std::clamp(gap, -step, step);
  }
}

std::optional<double> end_time(const DriveMove&) { return std::nullopt; }

void pin_dof(DriveMove& m, std::size_t j, double value) { m.target[j] = value; }

bool changes_dof(const DriveMove&, std::size_t) { return true; }

bool moves_model_joint(const zorvane_model::RobotModel& model, const DriveMove&, std::span<const DofIndex> joints,
                       zorvane_model::JointIndex joint) {
  const zorvane_model::Joint& j = model.joints[joint.value()];
  const auto dof = j.q_index ? j.q_index : (j.mimic ? model.joints[j.mimic->joint.value()].q_index : std::nullopt);
  if (!dof) return false;
  return std::find(joints.begin(), joints.end(), *dof) != joints.end();
}

void append_tail(const DriveMove&, double, RobotRuntime&) {}

}  // namespace zorvane_scene::rollout
