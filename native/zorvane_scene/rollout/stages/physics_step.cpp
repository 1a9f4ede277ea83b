// The physics tick of a rollout: what the rollout moved goes into the
// engine (belts, kinematic bodies, carried units), the servos are driven,
// the live drag pulls, the engine steps in substeps, and what the engine
// moved comes back (robot joints and waypoints, floating bases, free units
// and their tracks, contacts).
//
// Once the lists have grown to the cell's size a tick allocates nothing but
// what it records: waypoints of robots whose joints the engine reads back,
// samples of moving bodies, and contact episodes that open or close.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <string_view>
#include <tuple>

#include "zorvane_base/error.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_scene/detail/overloaded.hpp"
#include "zorvane_scene/rollout/lowering/gravity_torques.hpp"
#include "zorvane_scene/rollout/move_kinds.hpp"
#include "zorvane_scene/rollout/physics_debug.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/shared_rules.hpp"
#include "zorvane_scene/rollout/span_upkeep.hpp"
#include "zorvane_scene/rollout/stages/equipment.hpp"
#include "zorvane_scene/rollout/stages/physics.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::cat;
using zorvane_base::fmt_fixed;
using zorvane_base::fmt_fixed_signed;
using zorvane_base::fmt_num;
using zorvane_model::Joint;
using zorvane_model::JointType;
using zorvane_physics::BodyId;

bool same_placement(const Pose& a, const Pose& b) {
  if (a.translation != b.translation) return false;
  return a.rotation.coeffs() == b.rotation.coeffs() || a.rotation.coeffs() == -b.rotation.coeffs();
}

namespace {

constexpr double kMoveEps = 1e-6;  // m and rad: below this a body counts as still

// What the engine tick reads and writes besides the physics part: the
// robots, the world poses and the recorded tracks.
struct PhysicsTickParts {
  const RolloutModel& model;
  double clock;
  std::vector<RobotRuntime>& robots;
  PosesState& state;
  ScenePoses& poses;
  RecordingState& recording;
  const Scene& cell() const { return *model.cell; }
  const RolloutOptions& options() const { return model.options; }
  ObjectTrack& obstacle_track(ObstacleIndex obstacle, const Pose& pose, double t) {
    return rollout::obstacle_track(model, recording, obstacle, pose, t);
  }
};
constexpr double kTwoPi = 2 * std::numbers::pi;

// The angle of the relative rotation between two orientations.
double turn_between(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b) {
  const Eigen::Quaterniond q = b * a.conjugate();
  return 2 * std::atan2(q.vec().norm(), std::abs(q.w()));
}

// Spherical interpolation along the shorter arc; the start stays when the
// two are the same turn.
Eigen::Quaterniond slerp(const Eigen::Quaterniond& a, Eigen::Quaterniond b, double s) {
  double d = a.coeffs().dot(b.coeffs());
  if (d < 0) {
    b.coeffs() = -b.coeffs();
    d = -d;
  }
  if (d >= 1) return a;
  const double theta = std::acos(d);
  const double sin_theta = std::sin(theta);
  Eigen::Quaterniond out;
  out.coeffs() = (std::sin((1 - s) * theta) * a.coeffs() + std::sin(s * theta) * b.coeffs()) / sin_theta;
  return out;
}

Pose interpolate(const Pose& from, const Pose& to, double s) {
  Pose out;
  out.translation = from.translation + s * (to.translation - from.translation);
  out.rotation = slerp(from.rotation, to.rotation, s);
  return out;
}

// Whether the comma-separated list names servo k (parts trimmed of blanks).
bool lists_servo(std::string_view list, std::size_t k) {
  const std::string wanted = std::to_string(k);
  while (true) {
    const std::size_t comma = list.find(',');
    std::string_view part = list.substr(0, comma);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) part.remove_prefix(1);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.remove_suffix(1);
    if (part == wanted) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// Whether an active move of a robot that is not dynamic moves the joint.
bool moves_joint(const zorvane_model::RobotModel& model, const ActiveMove& move, zorvane_model::JointIndex joint) {
  return std::visit([&](const auto& m) { return moves_model_joint(model, m, move.joints, joint); }, move.kind);
}

}  // namespace

bool moved_between(const Pose& a, const Pose& b) {
  return (b.translation - a.translation).norm() > kMoveEps || turn_between(a.rotation, b.rotation) > kMoveEps;
}

namespace {

using Engine = zorvane_physics::PhysicsBackend;
using Scratch = PhysicsRuntime::Scratch;

// 2. Belts: the n-th conveyor is zone n. A stopped conveyor that is
// indexing runs its belt at the velocity the device advance applied this
// tick (scaled down on the last tick), so the engine's belt covers the
// advance's distance exactly as the kinematic bake does.
void push_belts(std::span<const DeviceRuntime> devices, Engine& eng) {
  std::size_t zone = 0;
  for (const DeviceRuntime& d : devices) {
    const auto* c = std::get_if<DeviceRuntime::Conveyor>(&d.value);
    if (c == nullptr) continue;
    if (c->running) {
      (void)eng.set_zone(zone++, c->velocity, true);
    } else if (c->applied) {
      (void)eng.set_zone(zone++, *c->applied, true);
    } else {
      (void)eng.set_zone(zone++, Eigen::Vector3d::Zero(), false);
    }
  }
}

// 3. Link poses of every robot, once.
void pose_links(const Scene& cell, const ScenePoses& poses, Scratch& scratch) {
  for (std::size_t r = 0; r < cell.robots.size(); ++r) {
    if (!zorvane_kin::forward_kinematics(*cell.robots[r].model, poses.q[r], poses.X_WB[r], scratch.fk[r])) {
      throw zorvane_base::InternalError("joint_positions length is enforced by set_joint_positions");
    }
  }
}

// 4. Kinematic bodies that moved.
void supply_kinematic_moves(const ScenePoses& poses, PhysicsRuntime& rt, Scratch& scratch) {
  scratch.moves.clear();
  for (KinematicBody& k : rt.kinematic) {
    const Pose& now = std::visit(detail::Overloaded{
                                     [&](ObstacleIndex o) -> const Pose& { return poses.X_WO[o.value()]; },
                                     [&](const LinkOwner& l) -> const Pose& {
                                       return scratch.fk[l.robot.value()].X_WL[l.link.value()];
                                     },
                                 },
                                 k.owner);
    if (same_placement(now, k.pose)) continue;
    scratch.moves.push_back({k.body, k.pose, now});
    k.pose = now;
  }
}

// 5. Carried units follow their anchor obstacle.
void carry_units(PhysicsTickParts& r, PhysicsRuntime& rt, Scratch& scratch) {
  const double t = r.clock;
  const double dt = r.options().dt;
  for (DynamicBody& d : rt.dynamic) {
    if (d.dynamic) continue;
    const Pose now = r.poses.X_WO.at(d.obstacle.value());
    const bool moving = !same_placement(now, d.pose);
    if (moving && !d.welded) scratch.moves.push_back({d.body, d.pose, now});
    for (std::size_t m = 0; m < d.members.size(); ++m) {
      const auto& [index, X_UM] = d.members[m];
      if (!moving && !d.member_kin_sampling[m]) continue;
      if (index.value() >= r.poses.X_WO.size()) throw zorvane_base::InternalError("unit member exists");
      const Pose after = now * X_UM;
      const Pose before = d.pose * X_UM;
      if (moving) r.poses.X_WO[index.value()] = after;
      ObjectTrack& track = r.obstacle_track(index, before, t - dt);
      d.member_kin_sampling[m] =
          sample_span(track.spans, before, after, d.member_kin_sampling[m], moving, !moving, t, dt);
    }
    d.prev_pose = d.pose;
    d.pose = now;
  }
}

// 6. Supply trace.
void trace_supply(const Scratch& scratch, double t) {
  if (!scratch.moves.empty()) {
    std::string out;
    for (const BodyMove& m : scratch.moves) {
      const auto& a = m.from.translation;
      const auto& b = m.to.translation;
      out += cat("SUPPLY t=", fmt_fixed(t, 2), " id=", zorvane_physics::debug(m.body), " from=(",
                 fmt_fixed_signed(a.x(), 3), ",", fmt_fixed_signed(a.y(), 3), ",", fmt_fixed_signed(a.z(), 3),
                 ") to=(", fmt_fixed_signed(b.x(), 3), ",", fmt_fixed_signed(b.y(), 3), ",",
                 fmt_fixed_signed(b.z(), 3), ")\n");
    }
    std::fputs(out.c_str(), stderr);
  }
}

// 7–8. Servos. The servo trace list is read once per tick, here on the
// calling thread.
void drive_servos(PhysicsTickParts& r, PhysicsRuntime& rt, Engine& eng, Scratch& scratch, bool debug) {
  const double t = r.clock;
  const double dt = r.options().dt;
  const RolloutOptions& options = r.options();
  const Scene& cell = r.cell();
  std::vector<RobotRuntime>& robots = r.robots;
  const PosesState& joints = r.state;
  const char* servo_list = debug ? std::getenv("ZV_SERVO_DEBUG") : nullptr;
  std::fill(scratch.gravity_done.begin(), scratch.gravity_done.end(), 0);
  const Eigen::Vector3d gravity = options.physics
                                      ? Eigen::Vector3d(options.physics->gravity[0], options.physics->gravity[1],
                                                        options.physics->gravity[2])
                                      : Eigen::Vector3d(0, 0, -9.81);
  for (std::size_t k = 0; k < rt.servos.size(); ++k) {
    ServoDrive& s = rt.servos[k];
    const std::size_t r = s.robot.value();
    RobotRuntime& R = robots[r];
    const zorvane_model::RobotModel& model = *cell.robots[r].model;
    const Joint& J = model.joints[s.joint.value()];
    if (!R.dynamic) {
      for (const ActiveMove& move : R.active) {
        if (!moves_joint(model, move, s.joint)) continue;
        s.target = model.joint_value(s.joint, joints_of(joints, s.robot));
        break;
      }
      (void)eng.set_joint_target(k, s.target);
      continue;
    }
    if (J.q_index && R.torques[J.q_index->value()]) {
      const std::size_t a = J.q_index->value();
      double tau = *R.torques[a];
      if (R.gravity_comp[a]) {
        if (!scratch.gravity_done[r]) {
          gravity_torques(model, scratch.fk[r].X_WL, gravity, rt.link_masses, s.robot, scratch.gravity[r],
                          /*with_rotors=*/true);
          scratch.gravity_done[r] = 1;
        }
        tau += scratch.gravity[r][a];
      }
      tau = std::clamp(tau, -s.force_cap, s.force_cap);
      eng.set_joint_torque(k, tau);
      s.torque_mode = true;
      s.previous = model.joint_value(s.joint, R.commanded);
      s.trim = 0;
      continue;
    }
    if (s.torque_mode) {
      eng.set_joint_torque(k, std::nullopt);
      s.torque_mode = false;
    }
    if (s.passive) {
      (void)eng.set_joint_velocity(k, 0.0);
      continue;
    }
    s.target = model.joint_value(s.joint, R.commanded);
    if (!s.max_velocity) {
      (void)eng.set_joint_target(k, s.target);
      continue;
    }
    const double v = *s.max_velocity;
    const double err = s.target - s.last;
    const double ff = std::clamp((s.target - s.previous) / dt, -v, v);
    s.previous = s.target;
    const double cap = std::min(v, J.joint_type == JointType::Prismatic ? 0.01 : 0.1);
    const double trim = std::clamp(s.trim + dt * err * 100.0, -cap, cap);
    const double raw = 20.0 * err + ff + trim;
    const double u = std::clamp(raw, -v, v);
    if (u == raw) s.trim = trim;
    if (servo_list != nullptr && lists_servo(servo_list, k)) {
      const std::string line = cat("SERVO k=", k, " t=", fmt_fixed(t, 3), " cmd=", fmt_fixed_signed(s.target, 5),
                                   " last=", fmt_fixed_signed(s.last, 5), " err=", fmt_fixed_signed(err, 5),
                                   " ff=", fmt_fixed_signed(ff, 4), " trim=", fmt_fixed_signed(s.trim, 4),
                                   " v=", fmt_fixed_signed(u, 4), " rated=", fmt_num(v), " cap=", fmt_num(s.force_cap),
                                   "\n");
      std::fputs(line.c_str(), stderr);
    }
    (void)eng.set_joint_velocity(k, u);
  }
}

// 9. Drag: a critically damped spring of 20 rad/s on the grab point,
// limited to 50 m/s².
void pull_drag(PhysicsRuntime& rt, Engine& eng) {
  if (rt.drag) {
    const DragGrip& g = *rt.drag;
    if (!eng.is_dynamic_body(g.body)) {
      eng.clear_force(g.body);
      rt.drag.reset();
    } else {
      const Pose X_WB = eng.body_pose(g.body);
      const zorvane_physics::BodyVelocity vel = eng.body_velocity(g.body);
      const double mass = eng.body_mass(g.body);
      const Eigen::Vector3d p = X_WB * g.point;
      const Eigen::Vector3d w = vel.linear + vel.angular.cross(p - X_WB.translation);
      Eigen::Vector3d a = 400.0 * (g.goal - p) - 40.0 * w;
      if (a.norm() > 50.0) a *= 50.0 / a.norm();
      (void)eng.set_force_at(g.body, mass * a, p);
    }
  }
}

// 10. Substeps, the moved kinematic bodies interpolated along their move.
void substep(const PhysicsRuntime& rt, Engine& eng, const Scratch& scratch, double dt) {
  const std::uint32_t n = std::max<std::uint32_t>(rt.substeps, 1);
  for (std::uint32_t i = 1; i <= n; ++i) {
    const double s = static_cast<double>(i) / static_cast<double>(n);
    for (const BodyMove& m : scratch.moves) (void)eng.set_kinematic_pose(m.body, interpolate(m.from, m.to, s));
    (void)eng.step(dt / static_cast<double>(n));
  }
}

// 11. Servo read-back. A revolute joint of a dynamic robot is unwrapped
// to the turn nearest its previous position, so a continuous joint never
// jumps by a whole turn.
void read_back_servos(PhysicsTickParts& r, PhysicsRuntime& rt, Engine& eng, Scratch& scratch) {
  const double t = r.clock;
  const Scene& cell = r.cell();
  PosesState& poses = r.state;
  std::vector<RobotRuntime>& robots = r.robots;
  std::fill(scratch.marked.begin(), scratch.marked.end(), 0);
  for (std::size_t k = 0; k < rt.servos.size(); ++k) {
    ServoDrive& s = rt.servos[k];
    const std::size_t r = s.robot.value();
    RobotRuntime& R = robots[r];
    const Joint& J = cell.robots[r].model->joints[s.joint.value()];
    double reading = eng.joint_position(k);
    if (J.q_index) {
      const std::size_t a = J.q_index->value();
      if (R.dynamic && J.joint_type != JointType::Prismatic) {
        reading += kTwoPi * std::round((R.previous[a] - reading) / kTwoPi);
      }
      write_joints(poses, s.robot)[a] = reading;
      scratch.marked[r] = 1;
    }
    s.last = reading;
  }
  for (std::size_t r = 0; r < robots.size(); ++r) {
    if (!scratch.marked[r]) continue;
    RobotRuntime& R = robots[r];
    const std::vector<double>& q = joints_of(poses, RobotIndex(r));
    R.truncate_after(t);
    if (R.times.size() > 1 && std::abs(R.times.back() - t) <= kTimeEps) {
      R.times.pop_back();
      R.path_positions.pop_back();
      R.path_velocities.pop_back();
    }
    R.append_tick(q, t);
  }
  // What the read-back robots carry follows them, once for all of them.
  if (std::any_of(scratch.marked.begin(), scratch.marked.end(), [](auto m) { return m != 0; })) {
    place_attached(cell, poses);
  }
}

// 12. Floating bases.
void read_back_floating(PhysicsTickParts& r, PhysicsRuntime& rt, Engine& eng) {
  const double t = r.clock;
  const double dt = r.options().dt;
  std::vector<RobotRuntime>& robots = r.robots;
  for (FloatingBase& f : rt.floating) {
    const Pose base = eng.body_pose(f.body) * f.offset;
    const bool moving = moved_between(f.root, base);
    RobotRuntime& R = robots[f.robot.value()];
    if (moving) {
      set_robot_base(r.state, f.robot, base);
      place_attached(r.cell(), r.state);
    }
    if (!R.base) R.base.emplace();
    f.sampling = sample_span(*R.base, f.root, base, f.sampling, moving, eng.is_sleeping(f.body), t, dt);
    f.root = base;
  }
}

// 13. Free units: their obstacles follow the engine; each body of the unit
// records its own track.
void read_back_free_units(PhysicsTickParts& r, PhysicsRuntime& rt, Engine& eng) {
  const double t = r.clock;
  const double dt = r.options().dt;
  for (DynamicBody& d : rt.dynamic) {
    if (!d.dynamic) continue;
    const Pose now = eng.body_pose(d.body);
    const bool asleep = eng.is_sleeping(d.body);
    if (!same_placement(now, d.pose)) {
      if (d.obstacle.value() >= r.poses.X_WO.size()) throw zorvane_base::InternalError("dynamic obstacle exists");
      r.poses.X_WO[d.obstacle.value()] = now;
      for (const auto& [index, X_UM] : d.members) {
        if (index.value() >= r.poses.X_WO.size()) throw zorvane_base::InternalError("unit member exists");
        r.poses.X_WO[index.value()] = now * X_UM;
      }
    }
    const bool moving = moved_between(d.pose, now);
    if (moving || d.sampling) {
      ObjectTrack& track = r.obstacle_track(d.obstacle, d.pose, t - dt);
      d.sampling = sample_span(track.spans, d.pose, now, d.sampling, moving, asleep, t, dt);
    }
    for (std::size_t m = 0; m < d.members.size(); ++m) {
      if (!moving && !d.member_sampling[m]) continue;
      const auto& [index, X_UM] = d.members[m];
      const Pose before = d.pose * X_UM;
      ObjectTrack& track = r.obstacle_track(index, before, t - dt);
      d.member_sampling[m] = sample_span(track.spans, before, now * X_UM, d.member_sampling[m], moving, asleep, t, dt);
    }
    d.prev_pose = d.pose;
    d.pose = now;
  }
}

// 14. Contacts: started, then forces, then stopped, so a touch that opens
// and closes in one tick still makes a span.
void collect_contacts(PhysicsRuntime& rt, Engine& eng, Scratch& scratch, double t) {
  eng.drain_contacts(scratch.events);
  const auto key_of = [](BodyId a, BodyId b) {
    return a.value() < b.value() ? ContactKey{a.value(), b.value()} : ContactKey{b.value(), a.value()};
  };
  for (const zorvane_physics::ContactStarted& c : scratch.events.started) {
    rt.open.try_emplace(key_of(c.a, c.b), OpenContact{t, c.point, 0.0});
  }
  scratch.forces.clear();
  for (const zorvane_physics::ContactForce& f : scratch.events.forces) {
    const ContactKey key = key_of(f.a, f.b);
    auto it = std::find_if(scratch.forces.begin(), scratch.forces.end(), [&](const auto& e) { return e.first == key; });
    if (it == scratch.forces.end()) {
      scratch.forces.emplace_back(key, 0.0);
      it = scratch.forces.end() - 1;
    }
    it->second = std::max(it->second, f.magnitude);
    if (auto open = rt.open.find(key); open != rt.open.end()) {
      open->second.peak_force = std::max(open->second.peak_force, f.magnitude);
    }
  }
  const std::size_t closed_before = rt.spans.size();
  for (const zorvane_physics::ContactStopped& c : scratch.events.stopped) {
    const auto it = rt.open.find(key_of(c.a, c.b));
    if (it == rt.open.end()) continue;
    rt.spans.push_back(ContactSpan{rt.body_names[it->first.first], rt.body_names[it->first.second], it->second.start,
                                   t, it->second.position, it->second.peak_force});
    rt.open.erase(it);
  }
  // Episodes closing in the same tick are kept in name order, whatever order
  // the engine reported them in.
  std::sort(rt.spans.begin() + static_cast<std::ptrdiff_t>(closed_before), rt.spans.end(),
            [](const ContactSpan& x, const ContactSpan& y) { return std::tie(x.a, x.b) < std::tie(y.a, y.b); });
  rt.contacts.resize(rt.open.size());
  std::size_t i = 0;
  for (const auto& [key, open] : rt.open) {
    TickContact& c = rt.contacts[i++];
    c.a.assign(rt.body_names[key.first]);
    c.b.assign(rt.body_names[key.second]);
    const auto f = std::find_if(scratch.forces.begin(), scratch.forces.end(), [&](const auto& e) { return e.first == key; });
    c.peak_force = f == scratch.forces.end() ? 0.0 : f->second;
  }
}

}  // namespace

void step_physics(const RolloutModel& model, const ClockState& clock, RobotsState& robots, EquipmentState& equipment,
                  PhysicsState& physics, RecordingState& recording, PosesState& poses,
                  zorvane_physics::PhysicsBackend* engine) {
  // 1. Nothing simulated, nothing stepped.
  if (!physics.world || engine == nullptr) return;
  PhysicsRuntime& rt = *physics.world;
  if (rt.dynamic.empty() && rt.servos.empty() && rt.dynamic_links.empty()) return;
  zorvane_physics::PhysicsBackend& eng = *engine;
  PhysicsRuntime::Scratch& scratch = rt.scratch;
  const double t = clock.now;
  const double dt = model.options.dt;
  const bool debug = phys_debug();
  PhysicsTickParts world{model, t, robots.runtimes, poses, poses.world, recording};

  push_belts(equipment.devices, eng);                  // 2. belts
  pose_links(*model.cell, poses.world, scratch);       // 3. link poses
  supply_kinematic_moves(poses.world, rt, scratch);    // 4. kinematic bodies that moved
  carry_units(world, rt, scratch);                     // 5. carried units
  if (debug) trace_supply(scratch, t);                 // 6. supply trace
  drive_servos(world, rt, eng, scratch, debug);        // 7–8. servos
  pull_drag(rt, eng);                                  // 9. drag
  substep(rt, eng, scratch, dt);                       // 10. substeps
  read_back_servos(world, rt, eng, scratch);           // 11. servo read-back
  read_back_floating(world, rt, eng);                  // 12. floating bases
  read_back_free_units(world, rt, eng);                // 13. free units
  collect_contacts(rt, eng, scratch, t);               // 14. contacts
}

}  // namespace zorvane_scene::rollout
