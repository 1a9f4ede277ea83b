// Lowering a rollout into the engine: the cell becomes one world
// description (ground, dynamic rigid units, kinematic mirrors of the other
// obstacles, the robots' bodies and joints, the conveyor belts), the engine
// is reset with it once, and the physics state the ticks work on is kept.
// Every refusal comes before the engine is touched, and leaves the rollout
// as it was (but for the contact tolerance of its collision queries). The
// lowering reads a copy of the cell at the state's poses, where the robots
// that declare no dynamics under the whole-cell world get defaults. What
// it makes depends on the model and on the state only through the poses,
// the joints each robot's mount drives and whether programs run: a state
// that starts where its model does takes the world the model keeps, lowered
// once by the first such start.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zorvane_base/text.hpp"
#include "zorvane_base/utf8.hpp"
#include "zorvane_collide/collider.hpp"
#include "zorvane_collide/shape.hpp"
#include "zorvane_physics/world.hpp"
#include "zorvane_scene/detail/overloaded.hpp"
#include "zorvane_scene/physics_world/robot_physics.hpp"
#include "zorvane_scene/physics_world/units.hpp"
#include "zorvane_scene/rollout/live_rollout.hpp"
#include "zorvane_scene/rollout/lowering/robot_lowering.hpp"
#include "zorvane_scene/rollout/physics_debug.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/prepare.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/stages/physics.hpp"
#include "zorvane_scene/rollout/stages/program_scan.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::cat;
using zorvane_base::fmt_fixed_signed;
using zorvane_base::fmt_num;
using zorvane_base::fmt_num_debug;
using zorvane_physics::BodyDesc;
using zorvane_physics::BodyId;
using zorvane_physics::BodyKind;
using zorvane_physics::WorldDesc;

bool phys_debug() {
  static const bool on = [] {
    const char* v = std::getenv("ZV_PHYS_DEBUG");
    return v != nullptr && zorvane_base::is_valid_utf8(v);
  }();
  return on;
}

namespace {

constexpr double kContactTolerance = 0.005;  // m, the slack a physics rollout's contact checks allow
// The ground is a static slab whose top face is the plane: wide enough that
// no cell leaves it, thick enough that nothing tunnels through.
constexpr double kGroundHalfWidth = 1000.0;
constexpr double kGroundHalfDepth = 1.0;

std::string debug_optional(const std::optional<double>& v) {
  return v ? cat("Some(", fmt_num_debug(*v), ")") : std::string("None");
}

void trace_world(const WorldDesc& world, const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < world.bodies.size(); ++i) {
    const BodyDesc& b = world.bodies[i];
    std::optional<double> mass = b.props.inertia ? std::optional<double>(b.props.inertia->mass) : b.props.mass;
    std::string diag = "None";
    if (b.props.inertia) {
      const auto& m = b.props.inertia->matrix;
      diag = cat("Some((", fmt_num_debug(m(0, 0)), ", ", fmt_num_debug(m(1, 1)), ", ", fmt_num_debug(m(2, 2)), "))");
    }
    const auto& p = b.pose.translation;
    out += cat("LOWER body ", i, " `", i < names.size() ? names[i] : std::string("?"),
               "`: kind=", zorvane_physics::debug(b.kind), " group=", b.group, " pos=(", fmt_fixed_signed(p.x(), 3),
               ",", fmt_fixed_signed(p.y(), 3), ",", fmt_fixed_signed(p.z(), 3), ") parts=", b.shapes.size(),
               " mass=", debug_optional(mass), " inertia_diag=", diag, "\n");
  }
  for (std::size_t j = 0; j < world.joints.size(); ++j) {
    const zorvane_physics::JointDesc& d = world.joints[j];
    const auto& t = d.frame_a.translation;
    const auto& q = d.frame_a.rotation;
    out += cat("LOWER joint ", j, ": parent=", zorvane_physics::debug(d.body_a),
               " child=", zorvane_physics::debug(d.body_b), " kind=", zorvane_physics::debug(d.kind), " axis=(",
               fmt_fixed_signed(d.axis.x(), 2), ",", fmt_fixed_signed(d.axis.y(), 2), ",",
               fmt_fixed_signed(d.axis.z(), 2), ") cap=", fmt_num(d.motor.max_force), " local1_t=(",
               fmt_fixed_signed(t.x(), 4), ",", fmt_fixed_signed(t.y(), 4), ",", fmt_fixed_signed(t.z(), 4),
               ") local1_q=(", fmt_fixed_signed(q.w(), 4), ",", fmt_fixed_signed(q.x(), 4), ",",
               fmt_fixed_signed(q.y(), 4), ",", fmt_fixed_signed(q.z(), 4), ")\n");
  }
  std::fputs(out.c_str(), stderr);
}

}  // namespace

namespace {

// 5–6. Floating robots; what rides their vehicle is theirs, and their
// vehicle cannot drive: per robot whether it floats, and the obstacles its
// vehicle carries into `riding`.
Result<void, std::string> float_robots(const RolloutModel& model, const Scene& scene, const PhysicsOptions& opts,
                                       std::vector<char>& floating, std::set<std::string, std::less<>>& riding) {
  const std::size_t n_robots = scene.robots.size();
  for (std::size_t r = 0; r < n_robots; ++r) {
    floating[r] = physics_world::robot_floating(scene, RobotIndex(r), opts);
    const SceneRobot& robot = scene.robots[r];
    if (!floating[r] || !robot.mount) continue;
    const seq::Device* device = nullptr;
    for (const seq::Device& d : scene.devices) {
      if (d.name == robot.mount->device) device = &d;
    }
    if (device == nullptr || device->vehicle() == nullptr) continue;
    for (const std::string& name : physics_world::moved_obstacle_names(*device)) riding.insert(name);
    for (const ProgramModel& p : model.programs) {
      for (const FlatStep& s : p.steps) {
        for (const seq::Action& a : s.actions) {
          const auto* d = std::get_if<seq::Action::Device>(&a.value);
          if (d == nullptr || d->device != device->name) continue;
          if (!std::holds_alternative<seq::DeviceCommand::Goto>(d->command.value)) continue;
          return std::unexpected(cat("vehicle `", device->name, "` cannot drive: robot `", robot.name,
                                     "` floats under physics, and walking under physics is not supported "
                                     "yet; bake it without a program, or set floating=False"));
        }
      }
    }
  }
  return {};
}

// 11. What rides a vehicle shares the group of the robot that rides it:
// per carried obstacle, that robot's collision group.
std::map<std::string, std::uint32_t, std::less<>> tray_groups(const Scene& scene) {
  std::map<std::string, std::uint32_t, std::less<>> tray_group;
  const std::size_t n_robots = scene.robots.size();
  for (std::size_t r = 0; r < n_robots; ++r) {
    const SceneRobot& robot = scene.robots[r];
    if (!robot.mount) continue;
    for (const seq::Device& d : scene.devices) {
      if (d.name != robot.mount->device || d.vehicle() == nullptr) continue;
      for (const std::string& name : physics_world::moved_obstacle_names(d)) {
        tray_group.emplace(name, static_cast<std::uint32_t>(r + 1));
      }
      break;
    }
  }
  return tray_group;
}

// The obstacles' share of the world.
struct LoweredObstacles {
  std::vector<DynamicBody> dynamic;
  std::vector<KinematicBody> kinematic;
};

// 12. Obstacles in index order: a unit's anchor makes its body, other
// enabled obstacles are mirrored. Appends the bodies to `world` and their
// names to `names`.
LoweredObstacles lower_obstacles(const Scene& scene, const PhysicsOptions& opts,
                                 std::span<const physics_world::Unit> units,
                                 const std::set<std::string, std::less<>>& riding,
                                 const std::map<std::string, std::uint32_t, std::less<>>& tray_group,
                                 const std::vector<char>& dynamic_robot, WorldDesc& world,
                                 std::vector<std::string>& names) {
  LoweredObstacles out;
  const auto group_of = [&](std::string_view name) -> std::uint32_t {
    if (const Attachment* a = scene.attachment(name); a && dynamic_robot[a->robot.value()]) {
      return static_cast<std::uint32_t>(a->robot.value() + 1);
    }
    const auto it = tray_group.find(name);
    return it == tray_group.end() ? 0 : it->second;
  };

  std::vector<std::optional<std::size_t>> unit_of(scene.obstacles.size());
  for (std::size_t u = 0; u < units.size(); ++u) {
    for (ObstacleIndex m : units[u].members) unit_of[m.value()] = u;
  }
  std::vector<DynamicBody>& dynamic = out.dynamic;
  std::vector<KinematicBody>& kinematic = out.kinematic;
  for (std::size_t i = 0; i < scene.obstacles.size(); ++i) {
    const Obstacle& o = scene.obstacles[i];
    const BodyId id(static_cast<std::uint32_t>(world.bodies.size()));
    if (unit_of[i]) {
      const physics_world::Unit& unit = units[*unit_of[i]];
      if (unit.anchor.value() != i) continue;
      const Pose X_WU = o.pose;
      const Pose X_UW = X_WU.inverse();
      BodyDesc body;
      body.props = unit.props;
      body.pose = X_WU;
      for (ObstacleIndex m : unit.members) {
        const Obstacle& member = scene.obstacles[m.value()];
        if (!member.enabled) continue;
        const Pose X_UM = X_UW * member.pose;
        for (const zorvane_collide::Part& part : scene.colliders[m.value()]->parts) {
          body.shapes.push_back({X_UM * part.pose, part.shape});
        }
      }
      const Attachment* a = scene.attachment(o.name);
      body.kind = a ? BodyKind::Kinematic : BodyKind::Dynamic;
      body.group = a && dynamic_robot[a->robot.value()] ? static_cast<std::uint32_t>(a->robot.value() + 1) : 0;
      DynamicBody d;
      if (a) d.attached_to = std::pair{a->robot, a->link};
      d.name = o.name;
      for (ObstacleIndex m : unit.members) {
        if (m.value() == i) continue;
        d.members.emplace_back(m, X_UW * scene.obstacles[m.value()].pose);
      }
      d.member_sampling.assign(d.members.size(), 0);
      d.member_kin_sampling.assign(d.members.size(), 0);
      d.obstacle = ObstacleIndex(i);
      d.pose = X_WU;
      d.prev_pose = X_WU;
      d.body = id;
      d.group = 0;
      d.dynamic = a == nullptr;
      world.bodies.push_back(std::move(body));
      names.push_back(o.name);
      dynamic.push_back(std::move(d));
      continue;
    }
    if (!(o.enabled || (o.walkable && opts.world)) || riding.contains(o.name)) continue;
    BodyDesc body;
    body.props = scene.resolved_body_props(o.name).value_or(zorvane_physics::default_body_props());
    for (const zorvane_collide::Part& part : scene.colliders[i]->parts) body.shapes.push_back({part.pose, part.shape});
    body.pose = o.pose;
    body.kind = BodyKind::Kinematic;
    body.group = group_of(o.name);
    const auto tray = tray_group.find(o.name);
    kinematic.push_back({ObstacleIndex(i), o.pose, id, tray == tray_group.end() ? 0u : tray->second});
    world.bodies.push_back(std::move(body));
    names.push_back(o.name);
  }
  return out;
}

// 15. One belt zone per conveyor, in device order.
void add_belt_zones(const Scene& scene, WorldDesc& world) {
  for (const seq::Device& d : scene.devices) {
    const auto* c = std::get_if<seq::DeviceKind::Conveyor>(&d.kind.value);
    if (c == nullptr) continue;
    zorvane_physics::SurfaceVelocityZone zone;
    zone.pose = c->zone_pose;
    zone.half_extents = c->zone_size * 0.5;
    zone.velocity = c->velocity;
    zone.active = c->running;
    world.zones.push_back(zone);
  }
}

// 16. A weld cannot be let go yet: a program that detaches a welded unit
// is refused.
Result<void, std::string> refuse_welded_detach(const RolloutModel& model, bool programs_run,
                                               std::span<const DynamicBody> dynamic) {
  if (programs_run) {
    for (const DynamicBody& d : dynamic) {
      if (!d.welded) continue;
      for (const ProgramModel& p : model.programs) {
        for (const FlatStep& s : p.steps) {
          for (const seq::Action& a : s.actions) {
            const auto* detach = std::get_if<seq::Action::Detach>(&a.value);
            if (detach == nullptr || detach->object != d.name) continue;
            return std::unexpected(
                cat("`", d.name,
                    "` is grasped by a dynamic robot when the bake starts and welded to it under physics; "
                    "detaching it in a program is not supported yet — release it before the bake, or keep "
                    "the robot kinematic"));
          }
        }
      }
    }
  }
  return {};
}

}  // namespace

// What lowering the cell leaves: the world the engine is reset with, and
// what the ticks keep of it. It follows from the model and three things of
// the state it starts from: the world poses (they place every body, shape
// the units and decide which obstacles rest), the joints each robot's mount
// drives, and whether any program runs.
struct LoweredWorld {
  WorldDesc world;
  std::vector<std::string> names;  // by BodyId
  std::vector<DynamicBody> dynamic;
  std::vector<KinematicBody> kinematic;
  std::vector<LinkMass> link_masses;
  std::vector<ServoDrive> servos;
  std::vector<FloatingBase> floating_bases;
  std::vector<zorvane_physics::BodyId> dynamic_links;
  std::vector<ObstacleIndex> owned;  // ascending
  std::vector<char> dynamic_robot;   // per robot
  std::vector<char> floating;        // per robot
};

// The world lowered from the model's initial state, built by the first
// physics start from that state and read by every later one.
struct LoweredWorldOnce {
  std::once_flag once;
  std::optional<Result<LoweredWorld, std::string>> lowered;
};

std::shared_ptr<LoweredWorldOnce> lowered_world_once() { return std::make_shared<LoweredWorldOnce>(); }

namespace {

// The state's share of the lowering, apart from the poses: per robot, the
// joints its mount drives.
std::vector<std::vector<DofIndex>> mount_drives(const RobotsState& robots) {
  std::vector<std::vector<DofIndex>> out;
  out.reserve(robots.runtimes.size());
  for (const RobotRuntime& rt : robots.runtimes) out.push_back(rt.mount_driven_joints());
  return out;
}

bool same_bits(std::span<const double> a, std::span<const double> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

bool same_bits(std::span<const Pose> a, std::span<const Pose> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_bits({a[i].translation.data(), 3}, {b[i].translation.data(), 3}) ||
        !same_bits({a[i].rotation.coeffs().data(), 4}, {b[i].rotation.coeffs().data(), 4})) {
      return false;
    }
  }
  return true;
}

// Whether two world poses are the same to the bit (a -0.0 for a 0.0
// included): the lowering then makes the same world of both.
bool same_bits(const ScenePoses& a, const ScenePoses& b) {
  if (a.q.size() != b.q.size()) return false;
  for (std::size_t r = 0; r < a.q.size(); ++r) {
    if (!same_bits(std::span<const double>(a.q[r]), std::span<const double>(b.q[r]))) return false;
  }
  return same_bits(std::span<const Pose>(a.X_WB), std::span<const Pose>(b.X_WB)) &&
         same_bits(std::span<const Pose>(a.X_WO), std::span<const Pose>(b.X_WO));
}

// Steps 3–16 of the start's lowering, touching neither the engine nor the
// state: the cell at the poses as one world description, or the refusal.
Result<LoweredWorld, std::string> lower_world(const RolloutModel& model, const ScenePoses& poses,
                                              std::span<const std::vector<DofIndex>> mount_driven,
                                              bool programs_run, bool debug) {
  const PhysicsOptions opts = model.options.physics.value_or(PhysicsOptions{});
  // The cell as the world lowers it, at the poses (its attachments are the
  // cell's: nothing is attached or let go before the start), its robots'
  // dynamics filled in below.
  Scene scene = cell_at(*model.cell, poses);
  scene.contact_tolerance = kContactTolerance;
  const std::size_t n_robots = scene.robots.size();
  LoweredWorld out;

  // 3. Powered: as the options say; under the whole cell, when a program
  // drives the robot; else when any program runs.
  std::vector<char> powered(n_robots, 0);
  for (std::size_t r = 0; r < n_robots; ++r) {
    powered[r] = opts.powered ? *opts.powered : (opts.world ? program_drives(model, RobotIndex(r)) : programs_run);
  }

  // 4. Under the whole cell every robot is simulated; one that declares no
  // dynamics takes lenient defaults.
  if (opts.world) {
    for (std::size_t r = 0; r < n_robots; ++r) {
      if (scene.robots[r].dynamics) continue;
      if (auto d = physics_world::robot_dynamics_for(scene, RobotIndex(r), opts)) {
        d->dynamics.floating = std::nullopt;
        scene.robots[r].dynamics = std::move(d->dynamics);
      }
    }
  }

  // 5–6. Floating robots; what rides their vehicle is theirs, and their
  // vehicle cannot drive.
  out.floating.assign(n_robots, 0);
  std::set<std::string, std::less<>> riding;
  if (auto r = float_robots(model, scene, opts, out.floating, riding); !r) return std::unexpected(std::move(r.error()));

  // 7. The dynamic units, and who owns their obstacles.
  std::vector<physics_world::Unit> units = physics_world::derive_units(scene, opts);
  std::erase_if(units, [](const physics_world::Unit& u) { return u.kind != BodyKind::Dynamic; });
  std::set<std::string, std::less<>> owned_set;
  for (const physics_world::Unit& u : units) {
    for (ObstacleIndex m : u.members) {
      out.owned.push_back(m);
      owned_set.insert(scene.obstacles[m.value()].name);
    }
  }
  std::sort(out.owned.begin(), out.owned.end());
  out.owned.erase(std::unique(out.owned.begin(), out.owned.end()), out.owned.end());
  out.dynamic_robot.assign(n_robots, 0);
  bool any_dynamic_robot = false;
  for (std::size_t r = 0; r < n_robots; ++r) {
    out.dynamic_robot[r] = scene.robots[r].dynamics.has_value();
    any_dynamic_robot = any_dynamic_robot || out.dynamic_robot[r];
  }

  // 8. A dynamic body has one pose owner.
  if (!units.empty() || any_dynamic_robot) {
    for (const seq::Device& d : scene.devices) {
      for (const std::string& name : physics_world::moved_obstacle_names(d)) {
        if (!owned_set.contains(name)) continue;
        return std::unexpected(cat("device `", d.name, "` drives `", name,
                                   "`, which is a physics-dynamic obstacle; a dynamic body has one pose "
                                   "owner — remove it from the device, or author it static"));
      }
    }
  }

  // 9–10.
  WorldDesc& world = out.world;
  world.gravity = Eigen::Vector3d(opts.gravity[0], opts.gravity[1], opts.gravity[2]);
  std::vector<std::string>& names = out.names;
  if (opts.ground) {
    BodyDesc ground;
    ground.props = zorvane_physics::default_body_props();
    ground.pose = Pose::from_xyz_quat({0, 0, *opts.ground}, {0, 0, 0, 1});
    ground.shapes.push_back({Pose::from_xyz_quat({0, 0, -kGroundHalfDepth}, {0, 0, 0, 1}),
                             zorvane_collide::Shape::cuboid({kGroundHalfWidth, kGroundHalfWidth, kGroundHalfDepth})});
    ground.kind = BodyKind::Static;
    ground.group = 0;
    world.bodies.push_back(std::move(ground));
    names.emplace_back("ground");
  }

  // 11. What rides a vehicle shares the group of the robot that rides it.
  const auto tray_group = tray_groups(scene);

  // 12. Obstacles in index order.
  auto [dynamic, kinematic] =
      lower_obstacles(scene, opts, units, riding, tray_group, out.dynamic_robot, world, names);

  // 13–14. The robots: their bodies, driven joints, ties, floating bases,
  // and the welds of the units dynamic robots hold.
  std::vector<RobotLoweringInput> inputs(n_robots);
  for (std::size_t r = 0; r < n_robots; ++r) {
    RobotLoweringInput& in = inputs[r];
    in.dynamics = scene.robots[r].dynamics;
    in.powered = powered[r];
    in.floating = out.floating[r];
    if (!out.floating[r]) in.mount_driven = mount_driven[r];
    in.positions = poses.q[r];
  }
  std::vector<WeldCandidate> welds;
  std::vector<std::size_t> weld_units;
  for (std::size_t k = 0; k < dynamic.size(); ++k) {
    if (!dynamic[k].attached_to) continue;
    welds.push_back({dynamic[k].body, dynamic[k].attached_to->first, dynamic[k].attached_to->second, dynamic[k].pose});
    weld_units.push_back(k);
  }
  auto lowered = lower_robots(scene, inputs, welds, LoweringOptions{opts.passive_damping, debug}, world);
  if (!lowered) return std::unexpected(lowered.error().message());
  for (std::size_t k = 0; k < welds.size(); ++k) {
    if (lowered->welded[k]) dynamic[weld_units[k]].welded = true;
  }
  names.insert(names.end(), lowered->body_names.begin(), lowered->body_names.end());
  kinematic.insert(kinematic.end(), lowered->kinematic.begin(), lowered->kinematic.end());

  // 15. One belt zone per conveyor, in device order.
  add_belt_zones(scene, world);

  // 16. A weld cannot be let go yet.
  if (auto r = refuse_welded_detach(model, programs_run, dynamic); !r) return std::unexpected(std::move(r.error()));

  out.dynamic = std::move(dynamic);
  out.kinematic = std::move(kinematic);
  out.link_masses = std::move(lowered->link_masses);
  out.servos = std::move(lowered->servos);
  out.floating_bases = std::move(lowered->floating);
  for (std::size_t r = 0; r < n_robots; ++r) {
    for (const auto& body : lowered->link_bodies[r]) {
      if (body && world.bodies[body->value()].kind == BodyKind::Dynamic) out.dynamic_links.push_back(*body);
    }
  }
  return out;
}

}  // namespace

Result<void, SeqError> lower_physics(const RolloutModel& model, const ClockState& clock,
                                     const ProgramsState& programs, PosesState& poses, RobotsState& robots,
                                     PhysicsState& physics, zorvane_physics::PhysicsBackend* engine) {
  // 1. A kinematic rollout has nothing to lower, and a world is lowered once.
  if (engine == nullptr || physics.world) return {};
  const PhysicsOptions opts = model.options.physics.value_or(PhysicsOptions{});
  const bool debug = phys_debug();
  const std::size_t n_robots = model.cell->robots.size();

  // 2. The collision queries excuse touches within the tolerance from now on.
  poses.contact_tolerance = kContactTolerance;
  ++poses.structure_revision;

  // 3–16. The world: the model's own when the state starts where the
  // model does (the traced lowering prints its lines at every start, so it
  // is never taken from there), else lowered from this state.
  const bool programs_run = !programs.runs.empty();
  const std::vector<std::vector<DofIndex>> mount_driven = mount_drives(robots);
  const RolloutState& initial = *model.initial;
  std::optional<Result<LoweredWorld, std::string>> own;
  const Result<LoweredWorld, std::string>* lowered = nullptr;
  if (!debug && model.lowered && programs_run == !initial.programs.runs.empty() &&
      mount_driven == mount_drives(initial.robots) && same_bits(poses.world, initial.poses.world)) {
    LoweredWorldOnce& once = *model.lowered;
    std::call_once(once.once, [&] {
      once.lowered.emplace(lower_world(model, initial.poses.world, mount_driven, programs_run, false));
    });
    lowered = &*once.lowered;
  } else {
    lowered = &own.emplace(lower_world(model, poses.world, mount_driven, programs_run, debug));
  }
  if (!*lowered) return std::unexpected(step_failed(model, clock, programs, (*lowered).error()));
  const LoweredWorld& plan = **lowered;

  // 17–18.
  if (debug) trace_world(plan.world, plan.names);
  if (auto r = engine->reset(plan.world); !r) {
    return std::unexpected(step_failed(model, clock, programs, cat("physics backend error: ", r.error().message())));
  }

  // 19. Keep what the ticks need.
  PhysicsRuntime& rt = physics.world.emplace();
  rt.substeps = std::max<std::uint32_t>(opts.substeps, 1);
  rt.dynamic = plan.dynamic;
  rt.kinematic = plan.kinematic;
  rt.link_masses = plan.link_masses;
  rt.body_names = plan.names;
  rt.servos = plan.servos;
  rt.floating = plan.floating_bases;
  rt.dynamic_links = plan.dynamic_links;
  rt.scratch.moves.reserve(rt.kinematic.size() + rt.dynamic.size());
  rt.scratch.forces.reserve(64);
  for (std::size_t r = 0; r < n_robots; ++r) rt.scratch.fk.emplace_back(*model.cell->robots[r].model);
  rt.scratch.marked.assign(n_robots, 0);
  rt.scratch.gravity_done.assign(n_robots, 0);
  rt.scratch.gravity.resize(n_robots);
  for (std::size_t r = 0; r < n_robots; ++r) rt.scratch.gravity[r].assign(joints_of(poses, RobotIndex(r)).size(), 0.0);
  physics.dynamic_bodies = plan.owned;

  // 20. Dynamic robots are sampled every tick; their mount's joints stay
  // the rollout's.
  for (std::size_t r = 0; r < n_robots; ++r) {
    if (!plan.dynamic_robot[r]) continue;
    RobotRuntime& robot = robots.runtimes[r];
    robot.driven = true;
    robot.dynamic = true;
    robot.commanded = joints_of(poses, RobotIndex(r));
    robot.servo_target = robot.commanded;
    if (!plan.floating[r]) {
      for (DofIndex j : mount_driven[r]) robot.mount_driven[j.value()] = true;
    } else if (!robot.base) {
      robot.base.emplace();
    }
  }
  return {};
}

Result<LiveRollout, SeqError> open_physics_rollout(const Scene& scene, double duration, const RolloutOptions& options,
                                                   std::unique_ptr<zorvane_physics::PhysicsBackend> engine) {
  auto r = idle_rollout(scene, duration, options, std::move(engine));
  if (!r) return std::unexpected(std::move(r.error()));
  if (auto s = r->start(); !s) return std::unexpected(std::move(s.error()));
  return LiveRollout{std::move(*r), std::nullopt};
}

}  // namespace zorvane_scene::rollout
