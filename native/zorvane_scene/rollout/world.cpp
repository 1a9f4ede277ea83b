// The world advance between two program scans, in its fixed order: the
// robots' active moves, the devices, locomotion, tracking, the collision
// checks and the physics step. Each sub-step finishes for every robot or
// device before the next begins; the first error ends the advance.
//
// The families that have not joined the engine yet (part tracking) refuse
// a cell that needs them with a clear error; those
// that cannot be reached yet (latches start only from actions that refuse
// to fire) are named where they will plug in.

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "zorvane_base/text.hpp"
#include "zorvane_collide/check.hpp"
#include "zorvane_scene/detail/overloaded.hpp"
#include "zorvane_scene/rollout/rollout.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::cat;
using zorvane_scene::detail::Overloaded;

namespace {

constexpr double kTimeEps = 1e-9;

bool holds(std::span<const DofIndex> joints, std::size_t j) {
  return std::any_of(joints.begin(), joints.end(), [&](DofIndex d) { return d.value() == j; });
}

}  // namespace

// Sub-step 1 for one robot: its active moves sampled into its joints.
// Returns whether the robot's joints changed.
bool Rollout::advance_moves(RobotIndex index) {
  RobotRuntime& rt = robots[index.value()];
  const double t = clock;
  rt.previous = rt.positions;
  if (rt.active.empty()) return false;

  // Each move in list order updates the command; a later move overwrites an
  // earlier one on a shared joint.
  std::vector<double>& command = rt.commanded;
  for (ActiveMove& move : rt.active) {
    std::visit(Overloaded{
                   [&](const TrajectoryMove& m) {
                     m_sample.resize(command.size());
                     m.trajectory.sample_into(t - m.t0, m_sample);
                     for (DofIndex j : move.joints) command[j.value()] = m_sample[j.value()];
                   },
                   [&](const RampMove& m) {
                     double s = (t - m.start) / m.duration;
                     if (!(s >= 0)) s = 0;  // also a zero duration at its start
                     if (s > 1) s = 1;
                     const double w = s * s * (3.0 - 2.0 * s);
                     for (DofIndex d : move.joints) {
                       const std::size_t j = d.value();
                       command[j] = m.from[j] + w * (m.to[j] - m.from[j]);
                     }
                   },
                   [&](const DriveMove& m) {
                     for (DofIndex d : move.joints) {
                       const std::size_t j = d.value();
                       if (rt.torques[j]) {
                         command[j] = rt.positions[j];
                         continue;
                       }
                       const double step = options.dt * m.rate[j];
                       command[j] += std::clamp(m.target[j] - command[j], -step, step);
                     }
                   },
               },
               move.kind);
  }

  std::size_t latched = 0;
  for (const TrackLatch& l : rt.latches) latched += l.joints.size();
  auto is_latched = [&](std::size_t j) {
    return std::any_of(rt.latches.begin(), rt.latches.end(), [&](const TrackLatch& l) { return holds(l.joints, j); });
  };

  bool changed = false;
  if (!rt.dynamic) {
    if (latched < rt.positions.size()) {
      // Gait plans join with locomotion; until then no gait owns a joint.
      for (std::size_t j = 0; j < rt.positions.size(); ++j) {
        if (is_latched(j) || rt.positions[j] == command[j]) continue;
        rt.positions[j] = command[j];
        changed = true;
      }
      if (changed) {
        // Never fails: the runtime's vector has the model's joint count.
        (void)scene.set_joint_positions_for(index, rt.positions);
        scene.sync_attached_poses();
      }
      const bool own_recording = !rt.latches.empty() ||
                                 (rt.mount && (rt.mount->gait || !rt.mount->crouch.idle())) ||
                                 (rt.mount && rt.mount->wheels && rt.mount->wheels->active);
      if (rt.driven && !own_recording) {
        m_velocity.resize(std::min(rt.positions.size(), rt.previous.size()));
        for (std::size_t k = 0; k < m_velocity.size(); ++k) {
          m_velocity[k] = (rt.positions[k] - rt.previous[k]) / options.dt;
        }
        rt.append_waypoint(rt.positions, m_velocity, t);
      }
    }
  } else {
    for (std::size_t j = 0; j < rt.positions.size(); ++j) {
      if (is_latched(j)) continue;
      if (rt.mount_driven[j]) {
        if (rt.positions[j] != command[j]) {
          rt.positions[j] = command[j];
          changed = true;
        }
      } else {
        rt.servo_target[j] = command[j];
      }
    }
    if (changed) {
      (void)scene.set_joint_positions_for(index, rt.positions);
      scene.sync_attached_poses();
    }
  }

  // Sampled before being dropped, so a move's last tick writes its end.
  std::erase_if(rt.active, [&](const ActiveMove& m) {
    const auto end = m.end_time();
    return end && !(t < *end - kTimeEps);
  });
  if (rt.active.empty() && !rt.dynamic) rt.driven = false;
  return changed;
}

Result<void, SeqError> Rollout::advance_world() {
  // 1. Robot active moves.
  bool robots_moved = false;
  for (std::size_t r = 0; r < robots.size(); ++r) robots_moved |= advance_moves(RobotIndex(r));

  // 2–11. Devices, vehicles and what they carry.
  if (auto r = advance_devices(); !r) return r;
  robots_moved |= !equipment.vehicle_moves.empty();  // a vehicle carries its robots

  // 12. Walking robots take their gait step.
  if (auto r = advance_gaits(); !r) return r;
  // 13. Crouching robots advance their crouch.
  if (auto r = advance_crouches(); !r) return r;

  // 14. Robots with an active wheel drive; then the spun joints of riders.
  advance_wheel_drives();
  advance_spins();

  // 16. Robots riding a moved vehicle against the obstacles.
  if (auto r = check_riders(); !r) return r;
  // 17. Robots whose crouch changed against the obstacles.
  if (auto r = check_crouch_collisions(); !r) return r;

  // 18. Robots against robots. What they touch changes only when a robot
  // moves (attachments change only through grasp actions), so after the
  // first check a tick in which no robot moved finds what the last one
  // found: nothing, or the bake would have ended.
  if (robots.size() >= 2 && (robots_moved || !m_robots_checked)) {
    m_robots_checked = true;
    if (auto r = check_robot_collisions(); !r) return r;
  }
  // 19. Arms of one robot with two or more moves or latches at once.
  for (std::size_t r = 0; r < robots.size(); ++r) {
    if (robots[r].active.size() + robots[r].latches.size() < 2) continue;
    if (auto e = check_arm_collisions(RobotIndex(r)); !e) return e;
  }

  // 20. Robots hit by what linear axes and lifts moved.
  if (auto r = check_device_collisions(); !r) return r;

  // 21. The physics step: a kinematic bake never touches an engine.
  step_physics();
  return {};
}

namespace {

// A colliding party of the robot check: its robot and name; an attached
// obstacle stands for the robot that carries it.
std::optional<std::pair<std::size_t, std::string>> robot_side(const Scene& scene,
                                                              const zorvane_collide::ColliderRef& ref) {
  return std::visit(
      Overloaded{
          [&](const zorvane_collide::LinkRef& l) -> std::optional<std::pair<std::size_t, std::string>> {
            return std::pair{l.robot, scene.robots[l.robot].model->links[l.link.value()].name};
          },
          [&](const zorvane_collide::ObstacleRef& o) -> std::optional<std::pair<std::size_t, std::string>> {
            const std::string& name = scene.obstacles[o.index].name;
            if (const Attachment* a = scene.attachment(name)) return std::pair{a->robot.value(), name};
            return std::nullopt;
          },
          [](const zorvane_collide::AttachedRef&) -> std::optional<std::pair<std::size_t, std::string>> {
            return std::nullopt;
          },
      },
      ref);
}

}  // namespace

Result<void, SeqError> Rollout::check_robot_collisions() const {
  for (const zorvane_collide::CollisionPair& pair : scene.check_cross_robot_collisions()) {
    const auto a = robot_side(scene, pair.a);
    const auto b = robot_side(scene, pair.b);
    if (!a || !b || a->first == b->first) continue;
    return std::unexpected(SeqError(seq_error::RobotsCollide{scene.robots[a->first].name, scene.robots[b->first].name,
                                                             clock, a->second, b->second}));
  }
  return {};
}

Result<void, SeqError> Rollout::check_arm_collisions(RobotIndex robot) const {
  const zorvane_model::RobotModel& model = *scene.robot_at(robot).model;
  // groups() is the declared list, or the derived one when none is declared.
  const std::vector<zorvane_model::Group>& groups = model.groups();
  if (groups.size() < 2) return {};
  struct Side {
    std::optional<std::size_t> group;
    std::string label;
  };
  auto side = [&](const zorvane_collide::ColliderRef& ref) -> Side {
    return std::visit(Overloaded{
                          [&](const zorvane_collide::LinkRef& l) {
                            return Side{model.group_for_link(l.link), model.links[l.link.value()].name};
                          },
                          [&](const zorvane_collide::ObstacleRef& o) {
                            const std::string& name = scene.obstacles[o.index].name;
                            const Attachment* a = scene.attachment(name);
                            return Side{a ? model.group_for_link(a->link) : std::nullopt, name};
                          },
                          [](const zorvane_collide::AttachedRef&) { return Side{std::nullopt, "attached"}; },
                      },
                      ref);
  };
  for (const zorvane_collide::CollisionPair& pair : scene.check_self_collisions_for(robot)) {
    const Side a = side(pair.a);
    const Side b = side(pair.b);
    if (!a.group || !b.group || *a.group == *b.group) continue;
    return std::unexpected(SeqError(seq_error::ArmsCollide{groups[*a.group].name, groups[*b.group].name,
                                                           scene.robot_at(robot).name, clock,
                                                           cat(a.label, " × ", b.label)}));
  }
  return {};
}

}  // namespace zorvane_scene::rollout
