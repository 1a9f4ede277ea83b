// Torque control of dynamic robots, their holding torques against gravity,
// grasping and releasing under physics, the settle test, and the gripper
// figures of a robot's provenance.

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/overloaded.hpp"
#include "zorvane_scene/rollout/gripper_tool_specs.hpp"
#include "zorvane_scene/rollout/lowering/gravity_torques.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/stages/physics.hpp"
#include "zorvane_scene/rollout/stages/program_scan.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::cat;
using zorvane_base::fmt_num;
using zorvane_physics::BodyKind;

namespace {

constexpr double kRestLinear = 0.01;   // m/s
constexpr double kRestAngular = 0.05;  // rad/s

}  // namespace

// Every pair is checked before any is written, so one bad joint leaves all of the robot's torques
// as they were. The torque and the gravity-compensation flag are stored per DOF for drive_servos
// to apply on the next engine tick. If a joint appears twice, its last pair wins.
Result<void, SeqError> command_torque(const RolloutModel& model, const ClockState& clock, const ProgramsState& programs,
                                      RobotsState& robots, RobotIndex robot,
                                      std::span<const std::pair<std::size_t, double>> torques, bool gravity_comp) {
  // Each refusal becomes a step failure that carries the model, clock and program context.
  const auto fail = [&](std::string message) -> Result<void, SeqError> {
    return std::unexpected(step_failed(model, clock, programs, std::move(message)));
  };
  const Scene& cell = *model.cell;
  // Both the cell's robot list and the runtimes are checked, since either index is used below.
  if (robot.value() >= cell.robots.size() || robot.value() >= robots.runtimes.size()) {
    return fail(cat("no robot at index ", robot.value()));
  }
  RobotRuntime& rt = robots.runtimes[robot.value()];
  const std::string& name = cell.robots[robot.value()].name;
  if (!rt.dynamic) {
    return fail(cat("robot `", name,
                    "` is not dynamic: torque control needs set_robot_dynamics(dynamic = true) and a physics backend"));
  }
  // Only the first drive among the active moves counts; its joint list bounds which DOFs may take
  // a torque.
  const DriveMove* drive = nullptr;
  const ActiveMove* drive_move = nullptr;
  for (const ActiveMove& m : rt.active) {
    if (const auto* d = std::get_if<DriveMove>(&m.kind)) {
      drive = d;
      drive_move = &m;
      break;
    }
  }
  if (drive == nullptr) return fail(cat("robot `", name, "` is not driven; call drive first"));
  // Joint indices here are DOF positions in the commanded vector, not model joint indices.
  const std::size_t dof = rt.commanded.size();
  for (const auto& [joint, torque] : torques) {
    if (joint >= dof) return fail(cat("joint index ", joint, " out of range (dof ", dof, ")"));
    const auto in = [&](std::span<const DofIndex> list) {
      return std::any_of(list.begin(), list.end(), [&](DofIndex d) { return d.value() == joint; });
    };
    if (!in(drive_move->joints)) return fail(cat("joint ", joint, " of robot `", name, "` is not driven by this drive"));
    // A mount_driven list shorter than the DOF count marks the joints past its end as not
    // gait-driven.
    if (joint < rt.mount_driven.size() && rt.mount_driven[joint]) {
      return fail(cat("joint ", joint, " of robot `", name, "` is a leg the gait moves: kinematic, no motor to torque"));
    }
    if (!std::isfinite(torque)) return fail(cat("joint torque ", fmt_num(torque), " is not finite"));
  }
  // Reached only when every pair passed, so the writes stay in range of the torque and flag
  // vectors, which are indexed by DOF.
  for (const auto& [joint, torque] : torques) {
    rt.torques[joint] = torque;
    rt.gravity_comp[joint] = gravity_comp;
  }
  return {};
}

std::optional<std::vector<double>> gravity_torques_with(const RolloutModel& rollout_model, const RobotsState& robots,
                                                        const PosesState& poses, RobotIndex robot,
                                                        std::span<const LinkMass> masses) {
  // An out-of-range or kinematic robot gets no torques at all, rather than zeros.
  if (robot.value() >= robots.runtimes.size() || !robots.runtimes[robot.value()].dynamic) return std::nullopt;
  const Scene& cell = *rollout_model.cell;
  const RolloutOptions& options = rollout_model.options;
  const zorvane_model::RobotModel& model = *cell.robots[robot.value()].model;
  // Gravity comes from the physics options when set, otherwise standard gravity along −z, matching
  // what drive_servos uses.
  const Eigen::Vector3d g = options.physics ? Eigen::Vector3d(options.physics->gravity[0], options.physics->gravity[1],
                                                              options.physics->gravity[2])
                                            : Eigen::Vector3d(0, 0, -9.81);
  // One entry per actuated DOF, starting at zero, for gravity_torques to fill from the link poses
  // at the current world poses.
  std::vector<double> out(model.actuated.size(), 0.0);
  gravity_torques(model, link_poses(cell, poses.world, robot), g, masses, robot, out);
  return out;
}

void physics_attach(const RobotsState& robot_state, const PosesState& poses, PhysicsState& state,
                    zorvane_physics::PhysicsBackend* engine, std::optional<ObstacleIndex> obstacle) {
  const std::optional<PhysicsRuntime>& physics = state.world;
  const std::vector<RobotRuntime>& robots = robot_state.runtimes;
  // 1–2. The carrier, if any, and whether it is simulated.
  const PosesState::Carried* a = obstacle ? carried_of(poses, *obstacle) : nullptr;
  const bool carrier_dynamic = a != nullptr && a->robot.value() < robots.size() && robots[a->robot.value()].dynamic;
  // Groups are the robot index plus one, so 0 means no carrier: robot 2 gives group 3.
  const std::uint32_t group = a != nullptr ? static_cast<std::uint32_t>(a->robot.value() + 1) : 0;
  // 3.
  if (!physics || !engine) return;
  PhysicsRuntime& rt = *state.world;
  // 4. Its mirrors stop touching the robot that holds it.
  if (obstacle && carrier_dynamic) {
    for (const KinematicBody& k : rt.kinematic) {
      const auto* o = std::get_if<ObstacleIndex>(&k.owner);
      if (o != nullptr && *o == *obstacle) engine->set_body_group(k.body, group);
    }
  }
  // 5. A free unit becomes carried (a unit is named for its anchor).
  if (!obstacle) return;
  // A unit is found by the obstacle it is anchored to; an obstacle with no dynamic body only has
  // its mirrors regrouped.
  const auto unit =
      std::find_if(rt.dynamic.begin(), rt.dynamic.end(), [&](const DynamicBody& d) { return d.obstacle == *obstacle; });
  if (unit == rt.dynamic.end()) return;
  // Taken out of a tray it rode, or watched loose in: the gripper has it.
  unit->tray.reset();
  // The loose list refers to units by position in the dynamic list, so the iterator is turned into
  // that index.
  const std::size_t index = static_cast<std::size_t>(unit - rt.dynamic.begin());
  std::erase_if(rt.loose, [&](const LooseInTray& l) { return l.unit == index; });
  // All span flags are cleared so the carried branch of the engine tick opens fresh tracks.
  // Setting prev_pose equal to pose keeps a stale step out of the next velocity estimate.
  unit->sampling = false;
  unit->dynamic = false;
  unit->kin_sampling = false;
  std::fill(unit->member_sampling.begin(), unit->member_sampling.end(), 0);
  std::fill(unit->member_kin_sampling.begin(), unit->member_kin_sampling.end(), 0);
  unit->prev_pose = unit->pose;
  (void)engine->set_body_kind(unit->body, BodyKind::Kinematic, std::nullopt);
  // Without a dynamic carrier the unit keeps its own collision group.
  if (carrier_dynamic) engine->set_body_group(unit->body, group);
}

void physics_detach(const RolloutModel& model, const PosesState& poses, PhysicsState& state,
                    zorvane_physics::PhysicsBackend* engine, std::optional<ObstacleIndex> obstacle) {
  // 1. Its mirrors take their own group back.
  if (!state.world || !engine) return;
  PhysicsRuntime& rt = *state.world;
  if (obstacle) {
    for (const KinematicBody& k : rt.kinematic) {
      const auto* o = std::get_if<ObstacleIndex>(&k.owner);
      // Mirrors get back the group recorded for them at lowering, whatever group attach gave them.
      if (o != nullptr && *o == *obstacle) engine->set_body_group(k.body, k.group);
    }
  }
  // 2–3.
  if (!obstacle) return;
  const auto unit =
      std::find_if(rt.dynamic.begin(), rt.dynamic.end(), [&](const DynamicBody& d) { return d.obstacle == *obstacle; });
  if (unit == rt.dynamic.end()) return;
  // The release pose is the obstacle's world pose, where the gripper left it, not the engine's
  // last kinematic pose.
  const Pose P = poses.world.X_WO[obstacle->value()];
  // 4. The velocity of the last carried tick, by finite differences.
  const double dt = model.options.dt;
  zorvane_physics::BodyVelocity v;
  v.linear = (unit->pose.translation - unit->prev_pose.translation) / dt;
  Eigen::Quaterniond q = unit->pose.rotation * unit->prev_pose.rotation.conjugate();
  // Flipping to w ≥ 0 picks the shorter arc. The angle is 2·atan2(|vec|, |w|) along the unit axis
  // vec/|vec|: a 0.02 rad turn with dt = 0.01 gives 2 rad/s. With no turn, the angular velocity
  // keeps its default.
  if (q.w() < 0) q.coeffs() = -q.coeffs();
  const double s = q.vec().norm();
  if (q.vec().squaredNorm() > 0) v.angular = q.vec() / s * (2 * std::atan2(s, std::abs(q.w())) / dt);
  // 5–6. Free again, flying on with that velocity.
  unit->tray.reset();
  unit->sampling = false;
  unit->kin_sampling = false;
  std::fill(unit->member_sampling.begin(), unit->member_sampling.end(), 0);
  std::fill(unit->member_kin_sampling.begin(), unit->member_kin_sampling.end(), 0);
  // Marked dynamic, the unit is read back by the free-unit branch of the engine tick from the next
  // tick on.
  unit->dynamic = true;
  unit->pose = P;
  unit->prev_pose = P;
  engine->set_body_group(unit->body, unit->group);
  (void)engine->set_body_kind(unit->body, BodyKind::Dynamic, v);
}

// This compares the displacement over one tick against the thresholds times dt, inclusive. With dt
// = 0.01, a move of 0.00005 m and 0.0003 rad rests.
bool physics_unit_rests(const DynamicBody& unit, double dt) {
  const Eigen::Quaterniond q = unit.pose.rotation * unit.prev_pose.rotation.conjugate();
  const double turned = 2 * std::atan2(q.vec().norm(), std::abs(q.w()));
  return (unit.pose.translation - unit.prev_pose.translation).norm() <= kRestLinear * dt &&
         turned <= kRestAngular * dt;
}

void physics_board_tray(PhysicsState& physics, zorvane_physics::PhysicsBackend* engine, std::size_t unit,
                        std::size_t vehicle) {
  // An out-of-range unit is ignored, like a missing world or engine.
  if (!physics.world || !engine || unit >= physics.world->dynamic.size()) return;
  PhysicsRuntime& rt = *physics.world;
  DynamicBody& d = rt.dynamic[unit];
  // Boarding supersedes being watched loose in a tray.
  std::erase_if(rt.loose, [&](const LooseInTray& l) { return l.unit == unit; });
  d.tray = vehicle;
  // The carried branch of the engine tick takes it from here: its track
  // rides the vehicle's pieces, its members are sampled as it goes.
  d.dynamic = false;
  d.sampling = false;
  d.kin_sampling = false;
  std::fill(d.member_sampling.begin(), d.member_sampling.end(), 0);
  std::fill(d.member_kin_sampling.begin(), d.member_kin_sampling.end(), 0);
  d.prev_pose = d.pose;
  (void)engine->set_body_kind(d.body, BodyKind::Kinematic, std::nullopt);
}

void physics_leave_tray(const PosesState& poses, PhysicsState& physics, zorvane_physics::PhysicsBackend* engine,
                        std::size_t unit) {
  if (!physics.world || !engine || unit >= physics.world->dynamic.size()) return;
  DynamicBody& d = physics.world->dynamic[unit];
  // Only a unit riding a tray is handed back; any other unit is left as it is.
  if (!d.tray) return;
  // The vehicle stopped at once, and the part with it: free again, at rest
  // where the tray left it.
  const Pose P = poses.world.X_WO[d.obstacle.value()];
  d.tray.reset();
  d.sampling = false;
  d.kin_sampling = false;
  std::fill(d.member_sampling.begin(), d.member_sampling.end(), 0);
  std::fill(d.member_kin_sampling.begin(), d.member_kin_sampling.end(), 0);
  d.dynamic = true;
  d.pose = P;
  d.prev_pose = P;
  (void)engine->set_body_kind(d.body, BodyKind::Dynamic, zorvane_physics::BodyVelocity{});
}

bool physics_at_rest(const PhysicsState& physics, const zorvane_physics::PhysicsBackend* engine) {
  // Comparisons are strict here, unlike physics_unit_rests. Every entry of the dynamic list is
  // tested, including units currently carried or riding a tray.
  if (!physics.world || engine == nullptr) return true;
  const auto still = [&](zorvane_physics::BodyId id) {
    const zorvane_physics::BodyVelocity v = engine->body_velocity(id);
    return v.linear.norm() < kRestLinear && v.angular.norm() < kRestAngular;
  };
  for (zorvane_physics::BodyId id : physics.world->dynamic_links) {
    if (!still(id)) return false;
  }
  for (const DynamicBody& d : physics.world->dynamic) {
    if (!still(d.body)) return false;
  }
  return true;
}

}  // namespace zorvane_scene::rollout

namespace zorvane_scene::grasp::gripper_tool_specs {

// Specs are appended to out without clearing it, depth first. A composite visits its base and then
// its tool. A catalog entry adds its own specs when its id starts with "gripper." and then
// descends into its inner source. Any other kind adds nothing and ends that branch.
void walk(const zorvane_model::RobotSource& source, std::vector<std::pair<std::string, double>>& out) {
  using zorvane_model::RobotSource;
  std::visit(detail::Overloaded{
                 [&](const RobotSource::Composite& c) {
                   walk(*c.base, out);
                   walk(*c.tool, out);
                 },
                 [&](const RobotSource::Catalog& c) {
                   if (c.id.size() >= 8 && c.id.starts_with("gripper.")) {
                     out.insert(out.end(), c.meta.specs.begin(), c.meta.specs.end());
                   }
                   walk(*c.inner, out);
                 },
                 [](const auto&) {},
             },
             source.kind);
}

}  // namespace zorvane_scene::grasp::gripper_tool_specs
