// A timed joint trajectory played from its start time t0: sampled every
// tick, holding its last knot past the end.

#include <algorithm>
#include <cmath>

#include "zorvane_scene/rollout/move_kinds.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/shared_rules.hpp"

namespace zorvane_scene::rollout {

void command_at(const TrajectoryMove& m, const CommandTick& tick, std::span<double> command) {
  // Past its last knot a trajectory holds its end, so the tick that drops
  // it writes its final values.
  std::vector<double>& sample = *tick.sample;
  sample.resize(command.size());
  m.trajectory.sample_into(tick.t - m.t0, sample);
  for (DofIndex j : tick.joints) command[j.value()] = sample[j.value()];
}

std::optional<double> end_time(const TrajectoryMove& m) { return m.t0 + m.trajectory.duration(); }

void pin_dof(TrajectoryMove& m, std::size_t j, double value) {
  for (auto& q : m.trajectory.positions) q[j] = value;
  for (auto& v : m.trajectory.velocities) v[j] = 0.0;
}

bool changes_dof(const TrajectoryMove& m, std::size_t j) {
  const auto& qs = m.trajectory.positions;
  return std::any_of(qs.begin(), qs.end(), [&](const std::vector<double>& q) { return q[j] != qs.front()[j]; });
}

bool moves_model_joint(const zorvane_model::RobotModel& model, const TrajectoryMove& m,
                       std::span<const DofIndex> /*joints*/, zorvane_model::JointIndex joint) {
  const auto& p = m.trajectory.positions;
  if (p.empty()) return false;
  const double first = model.joint_value(joint, p.front());
  return std::any_of(p.begin() + 1, p.end(), [&](const std::vector<double>& q) {
    return std::abs(model.joint_value(joint, q) - first) > kTimeEps;
  });
}

void append_tail(const TrajectoryMove& m, double t, RobotRuntime& rt) {
  const auto& tr = m.trajectory;
  for (std::size_t k = 0; k < tr.times.size(); ++k) {
    const double at = m.t0 + tr.times[k];
    if (at > t + kTimeEps) rt.append_waypoint(tr.positions[k], tr.velocities[k], at);
  }
}

}  // namespace zorvane_scene::rollout
