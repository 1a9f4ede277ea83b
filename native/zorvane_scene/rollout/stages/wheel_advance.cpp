// Sub-step 14 of the world advance. A robot whose wheel drive is active
// records a waypoint every tick it rolls (the vehicle move turned its
// wheels) and, once its vehicle has no legs left to drive, hands the wheel
// joints back to its moves, pinned where they stopped. Spun joints
// (rotors) of a robot riding a vehicle turn at their rate while the
// vehicle is under way or off the ground it started on.

#include <algorithm>
#include <optional>
#include <variant>
#include <vector>

#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/stages/locomotion.hpp"
#include "zorvane_scene/rollout/stages/vehicles.hpp"
#include "zorvane_scene/rollout/shared_rules.hpp"

namespace zorvane_scene::rollout {

void advance_wheel_drives(const RolloutModel& model, const ClockState& clock, const EquipmentState& equipment,
                          const PosesState& poses, RobotsState& robots, std::vector<double>& velocity) {
  const double t = clock.now;
  const double dt = model.options.dt;
  for (std::size_t r = 0; r < robots.runtimes.size(); ++r) {
    RobotRuntime& rt = robots.runtimes[r];
    const std::vector<double>& q = joints_of(poses, RobotIndex(r));
    if (!rt.mount || !rt.mount->wheels || !rt.mount->wheels->active) continue;
    WheelDriveRuntime& w = *rt.mount->wheels;
    const bool ends = travelling_vehicle(model, equipment, rt) == nullptr;
    if (!rt.dynamic && rt.latches.empty()) {
      velocity.resize(std::min(q.size(), rt.previous.size()));
      for (std::size_t k = 0; k < velocity.size(); ++k) velocity[k] = (q[k] - rt.previous[k]) / dt;
      if (ends) {
        for (DofIndex d : w.joints) {
          if (d.value() < velocity.size()) velocity[d.value()] = 0.0;
        }
      }
      rt.append_waypoint(q, velocity, t);
    }
    if (!ends) continue;
    w.active = false;
    for (ActiveMove& move : rt.active) move.pin_joints(w.joints, q);
    rt.rebake_active_tail(t);
  }
}

void advance_spins(const RolloutModel& model, const ClockState& clock, const EquipmentState& equipment,
                   RobotsState& robots, PosesState& poses, std::vector<double>& velocity) {
  if (!robots.spins) {
    // Built once: the robots whose mount spins joints, on a vehicle whose
    // start station is known.
    robots.spins.emplace();
    const Scene& cell = *model.cell;
    for (std::size_t r = 0; r < cell.robots.size(); ++r) {
      const SceneRobot& sr = cell.robots[r];
      if (!sr.mount || sr.mount->spin.empty()) continue;
      std::optional<std::size_t> device;
      for (std::size_t d = 0; d < model.devices.size(); ++d) {
        if (model.devices[d].name == sr.mount->device && model.devices[d].vehicle()) device = d;
      }
      if (!device) continue;
      const auto& path = model.devices[*device].vehicle()->path;
      const auto start = path.station(model.devices[*device].vehicle()->start);
      if (!start || *start >= path.waypoints.size()) continue;
      SpinRuntime s{RobotIndex(r), DeviceIndex(*device), {}, path.waypoints[*start].z()};
      for (const auto& [joint, rate] : sr.mount->spin) {
        const auto j = sr.model->joint_index(joint);
        if (j && sr.model->joints[j->value()].q_index) s.spins.emplace_back(*sr.model->joints[j->value()].q_index, rate);
      }
      robots.spins->push_back(std::move(s));
    }
  }
  const double t = clock.now;
  for (const SpinRuntime& s : *robots.spins) {
    const auto* v = std::get_if<DeviceRuntime::Vehicle>(&equipment.devices[s.vehicle.value()].value);
    if (!v || (v->legs.empty() && !(v->position.z() > s.ground_z + 1e-6))) continue;
    RobotRuntime& rt = robots.runtimes[s.robot.value()];
    if (rt.times.back() > t + kTimeEps) continue;  // its recorded path already reaches beyond the clock
    std::vector<double>& q = write_joints(poses, s.robot);
    for (const auto& [dof, rate] : s.spins) q[dof.value()] += rate * model.options.dt;
    velocity.assign(q.size(), 0.0);
    rt.append_waypoint(q, velocity, t);
    place_attached(*model.cell, poses);
  }
}

}  // namespace zorvane_scene::rollout
