// Wheeled robots and spun joints in the rollout: a robot that is its
// vehicle's running gear has its wheel (and steer) joints turned by exactly
// what the vehicle drives, records a waypoint every tick while it rolls,
// and hands the wheel joints back to its moves, pinned where they stopped,
// when the drive ends. Spun joints (rotors) turn at their rate while their
// vehicle is under way or off the ground it started on.

#include <algorithm>
#include <cmath>
#include <variant>

#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/shared_rules.hpp"

namespace zorvane_scene::rollout {

void Rollout::start_wheels(std::string_view vehicle, const gait::BodyProfile& profile) {
  if (profile.windows(gait::LegMode::Roll).empty()) return;
  for (RobotRuntime& rt : robots) {
    if (!rt.mount || !rt.mount->wheels || rt.mount->vehicle != vehicle) continue;
    WheelDriveRuntime& w = *rt.mount->wheels;
    w.walk_windows = profile.windows(gait::LegMode::Walk);
    w.active = true;
    rt.truncate_after(clock);
    rt.append_waypoint(rt.positions, std::vector<double>(rt.positions.size(), 0.0), clock);
  }
}

void Rollout::roll_wheels(RobotIndex robot, std::span<const MoveSpan> pieces) {
  RobotRuntime& rt = robots[robot.value()];
  if (!rt.mount || !rt.mount->wheels || !rt.mount->wheels->active || !rt.mount->wheels->drive) return;
  WheelDriveRuntime& w = *rt.mount->wheels;
  SceneRobot& sr = scene.robots[robot.value()];
  const zorvane_model::RobotModel& model = *sr.model;
  if (!w.fk || !w.fk->fits(model)) w.fk.emplace(model);
  // A wheel-legged machine that walks lifts its wheels with its feet: the
  // wheel of a leg in swing when a span starts stays as it is.
  const gait::GaitPlan* plan = rt.mount->gait && rt.mount->plan ? &*rt.mount->plan : nullptr;
  w.left_out.assign(w.drive->wheels.size(), 0);
  wheel_q.assign(rt.positions.begin(), rt.positions.end());
  Pose base = sr.base_pose;
  for (const MoveSpan& piece : pieces) {
    const double mid = (piece.t0 + piece.t1) / 2.0;
    const bool walked = std::any_of(w.walk_windows.begin(), w.walk_windows.end(),
                                    [&](const auto& win) { return win.first <= mid && mid < win.second; });
    if (!walked) {
      if (plan) {
        for (std::size_t i = 0; i < w.legs.size() && i < w.left_out.size(); ++i) {
          const gait::LegState state = plan->state(*rt.mount->gait, w.legs[i], piece.t0);
          w.left_out[i] = std::holds_alternative<gait::LegState::Swing>(state.value) ? 1 : 0;
        }
      }
      wheels::roll(model, *w.drive, wheel_q, base, piece.motion, piece.t1 - piece.t0, *w.fk, w.left_out);
    }
    base = advance_pose(base, piece);
  }
  for (DofIndex d : w.joints) rt.positions[d.value()] = wheel_q[d.value()];
  // Copied into the scene robot's vector of the same length, so that a
  // rolling tick allocates nothing; the vehicle move re-poses what the
  // robots hold once they have all moved.
  sr.joint_positions = rt.positions;
}

void Rollout::advance_wheel_drives() {
  const double t = clock;
  for (std::size_t r = 0; r < robots.size(); ++r) {
    RobotRuntime& rt = robots[r];
    if (!rt.mount || !rt.mount->wheels || !rt.mount->wheels->active) continue;
    WheelDriveRuntime& w = *rt.mount->wheels;
    const bool ends = travelling_vehicle(rt) == nullptr;
    if (!rt.dynamic && rt.latches.empty()) {
      m_velocity.resize(std::min(rt.positions.size(), rt.previous.size()));
      for (std::size_t k = 0; k < m_velocity.size(); ++k) {
        m_velocity[k] = (rt.positions[k] - rt.previous[k]) / options().dt;
      }
      if (ends) {
        for (DofIndex d : w.joints) {
          if (d.value() < m_velocity.size()) m_velocity[d.value()] = 0.0;
        }
      }
      rt.append_waypoint(rt.positions, m_velocity, t);
    }
    if (!ends) continue;
    w.active = false;
    for (ActiveMove& move : rt.active) move.pin_joints(w.joints, rt.positions);
    rt.rebake_active_tail(t);
  }
}

void Rollout::advance_spins() {
  if (!spins) {
    // Built once: the robots whose mount spins joints, on a vehicle whose
    // start station is known.
    spins.emplace();
    for (std::size_t r = 0; r < scene.robots.size(); ++r) {
      const SceneRobot& sr = scene.robots[r];
      if (!sr.mount || sr.mount->spin.empty()) continue;
      std::optional<std::size_t> device;
      for (std::size_t d = 0; d < model().devices.size(); ++d) {
        if (model().devices[d].name == sr.mount->device && model().devices[d].vehicle()) device = d;
      }
      if (!device) continue;
      const auto& path = model().devices[*device].vehicle()->path;
      const auto start = path.station(model().devices[*device].vehicle()->start);
      if (!start || *start >= path.waypoints.size()) continue;
      SpinRuntime s{RobotIndex(r), DeviceIndex(*device), {}, path.waypoints[*start].z()};
      for (const auto& [joint, rate] : sr.mount->spin) {
        const auto j = sr.model->joint_index(joint);
        if (j && sr.model->joints[j->value()].q_index) s.spins.emplace_back(*sr.model->joints[j->value()].q_index, rate);
      }
      spins->push_back(std::move(s));
    }
  }
  const double t = clock;
  for (const SpinRuntime& s : *spins) {
    const auto* v = std::get_if<DeviceRuntime::Vehicle>(&devices[s.vehicle.value()].value);
    if (!v || (v->legs.empty() && !(v->position.z() > s.ground_z + 1e-6))) continue;
    RobotRuntime& rt = robots[s.robot.value()];
    if (rt.times.back() > t + kTimeEps) continue;  // its recorded path already reaches beyond the clock
    for (const auto& [dof, rate] : s.spins) rt.positions[dof.value()] += rate * options().dt;
    m_velocity.assign(rt.positions.size(), 0.0);
    rt.append_waypoint(rt.positions, m_velocity, t);
    sync_scene_robot(s.robot);
  }
}

}  // namespace zorvane_scene::rollout
