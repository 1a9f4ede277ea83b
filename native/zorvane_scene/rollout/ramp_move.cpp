// A smoothstep blend between two full joint vectors over [start, start +
// duration].

#include <cmath>

#include "zorvane_scene/rollout/move_kinds.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/shared_rules.hpp"

namespace zorvane_scene::rollout {

// Progress s is the elapsed fraction of the ramp, clamped to [0, 1], and w = 3s² − 2s³ eases in
// and out with zero slope at both ends: s = 0.25 gives w = 0.15625 and s = 0.5 gives 0.5. Only the
// tick's joints are written.
void command_at(const RampMove& m, const CommandTick& tick, std::span<double> command) {
  double s = (tick.t - m.start) / m.duration;
  if (!(s >= 0)) s = 0;  // also a zero duration at its start
  if (s > 1) s = 1;
  const double w = s * s * (3.0 - 2.0 * s);
  for (DofIndex d : tick.joints) {
    const std::size_t j = d.value();
    command[j] = m.from[j] + w * (m.to[j] - m.from[j]);
  }
}

std::optional<double> end_time(const RampMove& m) { return m.start + m.duration; }

void pin_dof(RampMove& m, std::size_t j, double value) {
  m.from[j] = value;
  m.to[j] = value;
}

bool changes_dof(const RampMove& m, std::size_t j) { return m.from[j] != m.to[j]; }

bool moves_model_joint(const zorvane_model::RobotModel& model, const RampMove& m,
                       std::span<const DofIndex> /*joints*/, zorvane_model::JointIndex joint) {
  return std::abs(model.joint_value(joint, m.to) - model.joint_value(joint, m.from)) > kTimeEps;
}

// Records the ramp's end as a resting waypoint only when that end lies beyond t; an end already
// reached adds nothing.
void append_tail(const RampMove& m, double t, RobotRuntime& rt) {
  const double at = m.start + m.duration;
  if (at > t + kTimeEps) rt.append_rest(m.to, at);
}

}  // namespace zorvane_scene::rollout
