// Construction of a rollout, the flat layout of programs, and the small
// record helpers the scan loop, the step actions and the world advance
// share (waypoints, object tracks, move pinning, zones).

#include "zorvane_scene/rollout/rollout.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "zorvane_base/error.hpp"
#include "zorvane_physics/physics_backend.hpp"
#include "zorvane_scene/detail/overloaded.hpp"
#include "zorvane_scene/gear/wheel_legs.hpp"
#include "zorvane_scene/rollout/action_resolution.hpp"
#include "zorvane_scene/rollout/move_kinds.hpp"
#include "zorvane_scene/rollout/prepare.hpp"
#include "zorvane_scene/rollout/rollout_scratch.hpp"
#include "zorvane_scene/rollout/shared_rules.hpp"
#include "zorvane_scene/rollout/stages/equipment.hpp"
#include "zorvane_scene/rollout/stages/locomotion.hpp"
#include "zorvane_scene/rollout/stages/sensors.hpp"
#include "zorvane_scene/scene_query.hpp"

namespace zorvane_scene::rollout {

using zorvane_scene::detail::Overloaded;

// ---- flatten ------------------------------------------------------------------

std::vector<FlatStep> flatten(std::span<const seq::Step> steps) {
  // An exit whose target is not known yet: (flat index, transition index).
  using Exit = std::pair<std::size_t, std::size_t>;
  // One step list being laid out. While a branching step of the list is
  // being laid out arm by arm, `branch` holds its flat index, `arm` the next
  // arm and `arm_exits` the exits its arms left open so far. Walked with an
  // explicit stack: arms nest as deep as programs allow, never deeper than
  // the stack can hold.
  struct Frame {
    std::span<const seq::Step> steps;
    std::size_t next = 0;
    std::vector<Exit> pending;
    const seq::Step* branching = nullptr;
    std::size_t branch = 0;
    std::size_t arm = 0;
    std::vector<Exit> arm_exits;
  };
  // The flat steps in layout order. Each exit stays (target 0) until the step it leads to is laid
  // out. For example [A, B{arms [C], []}, D] gives A=0→1, B=1 with arm 0→2 and arm 1→3, C=2→3,
  // D=3→4, where 4 is one past the last step and means the end.
  std::vector<FlatStep> out;
  // Select steps are numbered in the order they are laid out, across all nesting levels.
  std::size_t selects = 0;
  std::vector<Exit> finished_exits;
  std::vector<Frame> stack;
  stack.push_back(Frame{steps, 0, {}, nullptr, 0, 0, {}});
  while (!stack.empty()) {
    const std::size_t top = stack.size() - 1;
    if (const seq::Step* b = stack[top].branching) {
      Frame& f = stack[top];
      // Arms are laid out one at a time. An arm's frame is pushed on top, so the arm after it
      // starts only once the arm before it has finished.
      if (f.arm < b->select.size()) {
        const std::size_t a = f.arm++;
        const seq::SelectArm& arm = b->select[a];
        // An empty arm has no step of its own, so its exit joins those that continue after the
        // branch.
        if (arm.steps.empty()) {
          f.arm_exits.emplace_back(f.branch, a);
        } else {
          // The arm's first step will be the next one pushed, at out.size(), so its transition can
          // point there before it exists.
          out[f.branch].transitions[a].second = out.size();
          stack.push_back(Frame{std::span<const seq::Step>(arm.steps), 0, {}, nullptr, 0, 0, {}});
        }
        continue;
      }
      // Every arm is laid out: the exits they left continue after the branch.
      f.pending = std::move(f.arm_exits);
      f.arm_exits.clear();
      f.branching = nullptr;
      continue;
    }
    Frame& f = stack[top];
    // A finished list hands its open exits upward. From an arm they join the branching frame's
    // arm_exits. From the outermost list they become the exits to the end.
    if (f.next == f.steps.size()) {
      std::vector<Exit> open = std::move(f.pending);
      stack.pop_back();
      if (stack.empty()) {
        finished_exits = std::move(open);
      } else {
        Frame& parent = stack.back();
        parent.arm_exits.insert(parent.arm_exits.end(), open.begin(), open.end());
      }
      continue;
    }
    const seq::Step& step = f.steps[f.next++];
    // Every exit left open by the step or branch before this one now leads here.
    for (const auto& [flat, t] : f.pending) out[flat].transitions[t].second = out.size();
    f.pending.clear();
    const std::size_t index = out.size();
    FlatStep flat;
    flat.name = step.name;
    // A plain step has exactly one transition and is pending until its successor appears. A select
    // step carries no actions and has one transition per arm, in arm order, each guarded by that
    // arm's condition.
    if (step.select.empty()) {
      flat.actions = step.actions;
      flat.transitions.emplace_back(step.transition, 0);
      out.push_back(std::move(flat));
      f.pending.emplace_back(index, 0);
    } else {
      flat.select = selects++;
      for (const seq::SelectArm& arm : step.select) flat.transitions.emplace_back(arm.condition, 0);
      out.push_back(std::move(flat));
      f.branching = &step;
      f.branch = index;
      f.arm = 0;
    }
  }
  // Exits still open after the outermost list point to out.size(), one past the last step. An
  // empty step list yields no steps.
  for (const auto& [flat, t] : finished_exits) out[flat].transitions[t].second = out.size();
  return out;
}

// ---- Records ----------------------------------------------------------------

std::optional<double> ActiveMove::end_time() const {
  // Each move kind gives its own end time. A ramp ends at start + duration.
  return std::visit([](const auto& m) { return rollout::end_time(m); }, kind);
}

// values is a full joint vector indexed by DOF, not by position in pinned. For a ramp, pinning
// sets both ends, so the ramp holds that joint still.
void ActiveMove::pin_joints(std::span<const DofIndex> pinned, std::span<const double> values) {
  for (DofIndex d : pinned) {
    const std::size_t j = d.value();
    std::visit([&](auto& m) { pin_dof(m, j, values[j]); }, kind);
  }
}

void RobotRuntime::append_waypoint(std::span<const double> q, std::span<const double> v, double t) {
  // A row is added only when t is more than kTimeEps after the last one, so recorded times stay
  // strictly increasing. A late or equal waypoint never adds a row.
  if (!times.empty() && t <= times.back() + kTimeEps) {
    // A move starting at a recorded tick states how it leaves it.
    std::span<double> last = path_velocities[path_velocities.size() - 1];
    if (!last.empty() && std::isnan(last.front())) {
      // The tick's NaN row takes the move's velocities. Joints beyond v's length get 0.
      for (std::size_t k = 0; k < last.size(); ++k) last[k] = k < v.size() ? v[k] : 0.0;
    }
    return;
  }
  times.push_back(t);
  path_positions.push_back(q);
  path_velocities.push_back(v);
}

void RobotRuntime::append_rest(std::span<const double> q, double t) {
  // Same time rule as append_waypoint. A tick already recorded at this time becomes a rest, with
  // zero velocities.
  if (!times.empty() && t <= times.back() + kTimeEps) {
    std::span<double> last = path_velocities[path_velocities.size() - 1];
    if (!last.empty() && std::isnan(last.front())) std::fill(last.begin(), last.end(), 0.0);
    return;
  }
  times.push_back(t);
  path_positions.push_back(q);
  path_velocities.push_zeros(q.size());
}

// The NaN velocity row marks this knot as a tick for join_ticks. A tick never overwrites a row
// already recorded at its time, so a move's stated velocities win over a tick at the same time.
void RobotRuntime::append_tick(std::span<const double> q, double t) {
  if (!times.empty() && t <= times.back() + kTimeEps) return;
  times.push_back(t);
  path_positions.push_back(q);
  path_velocities.push_filled(q.size(), std::numeric_limits<double>::quiet_NaN());
}

// Drops rows from the end while they lie more than kTimeEps after t. Rows within kTimeEps of t are
// kept.
void RobotRuntime::truncate_after(double t) {
  while (!times.empty() && times.back() > t + kTimeEps) {
    times.pop_back();
    path_positions.pop_back();
    path_velocities.pop_back();
  }
}

// The gait's leg joints come first, leg by leg, then the wheel joints. Duplicates are kept. The
// list is empty when the robot has no mount.
std::vector<DofIndex> RobotRuntime::mount_driven_joints() const {
  std::vector<DofIndex> out;
  if (!mount) return out;
  if (mount->gait) {
    for (const gait::ResolvedLeg& leg : mount->gait->legs) out.insert(out.end(), leg.joints.begin(), leg.joints.end());
  }
  if (mount->wheels) out.insert(out.end(), mount->wheels->joints.begin(), mount->wheels->joints.end());
  return out;
}

void RobotRuntime::rebake_active_tail(double t) {
  // The tail is recorded only for a robot that is not driven and has exactly one active move. The
  // move kind's append_tail decides what is added; for a ramp that is a rest at its end.
  if (driven || active.size() != 1) return;
  std::visit([&](const auto& m) { append_tail(m, t, *this); }, active.front().kind);
}

// The index of the device's own lane, which is the first lane it appended.
std::size_t DeviceRuntime::lane() const {
  return std::visit([](const auto& d) { return d.lane; }, value);
}

bool DeviceRuntime::arrived() const {
  // A conveyor has arrived when it is not indexing, an axis or lift when within 1e-9 of its
  // target, and a vehicle when it is not moving. A source or sink never reports arrival.
  return std::visit(Overloaded{
                        [](const Conveyor& c) { return !c.indexing; },
                        [](const LinearAxis& a) { return std::abs(a.target - a.position) < 1e-9; },
                        [](const Source&) { return false; },
                        [](const Sink&) { return false; },
                        [](const Vehicle& v) { return !v.moving; },
                        [](const Lift& l) { return std::abs(l.target - l.position) < 1e-9; },
                    },
                    value);
}

// ---- Construction -------------------------------------------------------------

RolloutScratch::RolloutScratch() = default;
RolloutScratch::RolloutScratch(RolloutScratch&&) noexcept = default;
RolloutScratch& RolloutScratch::operator=(RolloutScratch&&) noexcept = default;
RolloutScratch::~RolloutScratch() = default;

// Reserves room for the most joints any robot in the cell has, plus one entry per robot and per
// sensor, so the scratch vectors can fill to those sizes without reallocating.
void RolloutScratch::size_for(const RolloutModel& model) {
  std::size_t joints = 0;
  for (const SceneRobot& robot : model.cell->robots) joints = std::max(joints, robot.joint_positions.size());
  sample.reserve(joints);
  owned.reserve(joints);
  crouch_checks.reserve(model.cell->robots.size());
  sensor_levels.reserve(model.sensors.size());
}

Rollout::Rollout() = default;
Rollout::Rollout(Rollout&&) noexcept = default;
Rollout& Rollout::operator=(Rollout&&) noexcept = default;
Rollout::~Rollout() = default;

namespace {

BoolTrack lane_of(std::string name, bool level, LaneKind kind) {
  // A lane starts with one edge at t = 0 holding its initial level.
  return BoolTrack{std::move(name), {{0.0, level}}, kind};
}

std::optional<std::size_t> device_named(const Scene& scene, std::string_view name) {
  // A linear scan that returns the first device with that name, or nullopt.
  for (std::size_t i = 0; i < scene.devices.size(); ++i) {
    if (scene.devices[i].name == name) return i;
  }
  return std::nullopt;
}

// lane is the index the sensor's own lane will take; model_of passes the lane count just before
// pushing it.
SensorRuntime sensor_runtime(const Scene& scene, std::size_t index, std::size_t lane) {
  const seq::Sensor& sensor = scene.sensors[index];
  SensorRuntime rt;
  rt.sensor = index;
  rt.lane = lane;
  if (sensor.mount) {
    // The sensor counts as riding a device only when its mount names a device that is a vehicle.
    if (auto d = device_named(scene, *sensor.mount); d && scene.devices[*d].vehicle()) rt.vehicle = d;
  }
  auto listed_names = [](const std::vector<std::string>& names, std::string_view name) -> std::uint8_t {
    return std::find(names.begin(), names.end(), name) != names.end() ? 1 : 0;
  };
  if (const auto* objects = std::get_if<seq::SensorWatch::Objects>(&sensor.watch.value)) {
    // One flag per scene obstacle, in scene order, set to 1 when the watch lists that obstacle's
    // name. The list stays empty for any other kind of watch.
    for (const Obstacle& o : scene.obstacles) rt.watched_obstacles.push_back(listed_names(objects->names, o.name));
  }
  if (const auto* robots = std::get_if<seq::SensorWatch::Robots>(&sensor.watch.value)) {
    for (const SceneRobot& sr : scene.robots) rt.watched_robots.push_back(listed_names(robots->names, sr.name));
  }
  if (const auto* groups = std::get_if<seq::SensorWatch::Groups>(&sensor.watch.value)) {
    // A pair whose robot or group is unknown is skipped, so nothing of that robot is watched for
    // it.
    for (const auto& [robot_name, group_name] : groups->groups) {
      const auto robot = scene.robot_index(robot_name);
      if (!robot) continue;
      const zorvane_model::RobotModel& model = *scene.robot_at(*robot).model;
      // groups() is the declared list, or the derived one when none is declared.
      const auto g = model.group_index(group_name);
      if (!g) continue;
      const zorvane_model::Group& group = model.groups()[*g];
      LinkIndex base = model.root;
      if (!group.joints.empty()) {
        // DOFs are numbered in joint order, so the smallest is the first.
        const DofIndex first = *std::min_element(group.joints.begin(), group.joints.end());
        // The group's subtree starts at the parent link of its first joint. A group without joints
        // falls back to the robot's root, so the whole robot is watched.
        base = model.joints[model.actuated[first.value()].value()].parent;
      }
      rt.watched_links.emplace_back(*robot, scene.link_subtree(*robot, base));
    }
  }
  std::visit(Overloaded{
                 [](const seq::SensorKind::Zone&) {},
                 [](const seq::SensorKind::Beam&) {},
                 [&](const seq::SensorKind::Vision& v) { rt.occlusion = v.occlusion; },
                 [&](const seq::SensorKind::Field& f) {
                   // A field sensor on a vehicle ignores the obstacles that make up that vehicle's
                   // body. Obstacle names that are not found are dropped.
                   rt.occlusion = f.shadowing;
                   if (rt.vehicle) {
                     for (const std::string& name : scene.devices[*rt.vehicle].vehicle()->body) {
                       if (auto o = scene.obstacle_index(name)) rt.ignored.push_back(*o);
                     }
                   }
                 },
             },
             sensor.kind.value);
  return rt;
}

}  // namespace

// Resolves names to indices once, so stepping compares indices only. A condition on an unknown
// robot or group always holds. A rising or falling edge on an unknown lane, or an unknown device
// being done, never holds. All and Any resolve their members recursively.
ResolvedCondition resolve_condition(const Scene& scene, std::span<const BoolTrack> lanes,
                                    const seq::Condition& condition) {
  using C = seq::Condition;
  using R = ResolvedCondition;
  auto lane_named = [&](std::string_view name) -> std::optional<LaneIndex> {
    // Lanes are ordered signals, then sensors, then devices, so when names repeat, a signal's lane
    // is found before a sensor's or device's.
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      if (lanes[i].name == name) return LaneIndex(i);
    }
    return std::nullopt;
  };
  auto all_of = [&](const std::vector<C>& members) {
    std::vector<R> out;
    out.reserve(members.size());
    for (const C& m : members) out.push_back(resolve_condition(scene, lanes, m));
    return out;
  };
  return std::visit(
      Overloaded{
          [](const C::Immediately&) { return R{R::Constant{true}}; },
          [](const C::Done&) { return R{R::Done{}}; },
          [&](const C::RobotDone& c) {
            const auto robot = scene.robot_index(c.robot);
            return robot ? R{R::RobotDone{*robot}} : R{R::Constant{true}};
          },
          [&](const C::GroupDone& c) {
            const auto robot = scene.robot_index(c.robot);
            if (!robot) return R{R::Constant{true}};
            const auto group = scene.robot_at(*robot).model->group_index(c.group);
            if (!group) return R{R::Constant{true}};
            return R{R::GroupDone{*robot, scene.group_joints(*robot, *group)}};
          },
          [](const C::Elapsed& c) { return R{R::Elapsed{c.seconds}}; },
          [&](const C::Signal& c) {
            const auto lane = lane_named(c.name);
            // An unknown lane reads low.
            return lane ? R{R::Level{*lane, c.value}} : R{R::Constant{!c.value}};
          },
          [&](const C::Rising& c) {
            const auto lane = lane_named(c.name);
            return lane ? R{R::Rising{*lane}} : R{R::Constant{false}};
          },
          [&](const C::Falling& c) {
            const auto lane = lane_named(c.name);
            return lane ? R{R::Falling{*lane}} : R{R::Constant{false}};
          },
          [&](const C::DeviceDone& c) {
            const auto device = device_named(scene, c.device);
            return device ? R{R::DeviceDone{DeviceIndex(*device)}} : R{R::Constant{false}};
          },
          [&](const C::All& c) { return R{R::All{all_of(c.conditions)}}; },
          [&](const C::Any& c) { return R{R::Any{all_of(c.conditions)}}; },
      },
      condition.value);
}

namespace {

// A device's runtime at the start of a bake; appends its lanes.
DeviceRuntime initial_device(const Scene& scene, const seq::Device& device, std::vector<BoolTrack>& lanes) {
  // The device's own lane always comes first, at index lane. An axis then appends one sensor lane
  // per stop, named device/stop, which starts high when the start position is within 1e-6 of that
  // stop.
  const std::size_t lane = lanes.size();
  using K = seq::DeviceKind;
  DeviceRuntime rt;
  std::visit(
      Overloaded{
          [&](const K::Conveyor& c) {
            lanes.push_back(lane_of(device.name, c.running, LaneKind::Device));
            DeviceRuntime::Conveyor r;
            r.lane = lane;
            r.running = c.running;
            r.velocity = c.velocity;
            rt.value = std::move(r);
          },
          [&](const K::LinearAxis& a) {
            lanes.push_back(lane_of(device.name, false, LaneKind::Device));
            DeviceRuntime::LinearAxis r;
            r.lane = lane;
            r.position = a.position;
            // The target equals the start position, so the axis reports arrival from the start.
            r.target = a.position;
            for (const auto& [stop, at] : a.stops) {
              lanes.push_back(lane_of(device.name + "/" + stop, std::abs(a.position - at) <= 1e-6, LaneKind::Sensor));
            }
            rt.value = std::move(r);
          },
          [&](const K::Source& s) {
            lanes.push_back(lane_of(device.name, s.running, LaneKind::Device));
            DeviceRuntime::Source r;
            r.lane = lane;
            r.interval = s.interval;
            r.running = s.running;
            // Pool member j is parked only if its obstacle exists and sits within 1e-6 of slot
            // park + j·pitch. For example, with pitch (0.1, 0, 0), slot 2 is park + (0.2, 0, 0).
            // The flags stay index-aligned with the pool.
            for (std::size_t j = 0; j < s.pool.size(); ++j) {
              const auto o = scene.obstacle_index(s.pool[j]);
              const Eigen::Vector3d slot = s.park.translation + static_cast<double>(j) * s.pitch;
              r.parked.push_back(o && (scene.obstacles[o->value()].pose.translation - slot).norm() < 1e-6);
            }
            rt.value = std::move(r);
          },
          [&](const K::Sink& s) {
            lanes.push_back(lane_of(device.name, false, LaneKind::Device));
            DeviceRuntime::Sink r;
            r.lane = lane;
            r.source = device_named(scene, s.source);
            rt.value = std::move(r);
          },
          [&](const K::Vehicle& v) {
            lanes.push_back(lane_of(device.name, false, LaneKind::Device));
            DeviceRuntime::Vehicle r;
            r.lane = lane;
            // An unknown start station falls back to station 0. The position and heading are set
            // only when that station is within the path's waypoints.
            const std::size_t at = v.path.station(v.start).value_or(0);
            if (at < v.path.waypoints.size()) {
              r.position = v.path.waypoints[at];
              r.heading = v.path.heading_at(at);
            }
            r.station = at;
            r.target = at;
            rt.value = std::move(r);
          },
          [&](const K::Lift& l) {
            lanes.push_back(lane_of(device.name, false, LaneKind::Device));
            DeviceRuntime::Lift r;
            r.lane = lane;
            // The lift starts at the stop named by start. If no stop matches, the position keeps
            // its default. The target is then set equal to the position, so the lift starts
            // arrived.
            for (const auto& [stop, at] : l.stops) {
              if (stop == l.start) {
                r.position = at;
                break;
              }
            }
            r.target = r.position;
            rt.value = std::move(r);
          },
      },
      device.kind.value);
  return rt;
}

MountRuntime mount_runtime(const SceneRobot& robot, const seq::RobotMount& mount) {
  MountRuntime m;
  m.vehicle = mount.device;
  m.offset = mount.offset;
  const zorvane_model::RobotModel& model = *robot.model;
  // Checked when the robot was mounted, by the same resolution, and the
  // gait again by the preparation.
  if (mount.gait && mount.drive) {
    // A gait and a drive together resolve as one wheel-legged machine, whose gait, drive and legs
    // are split into the runtime. Otherwise each part is resolved on its own below.
    auto machine = gear::resolve_wheel_legs(model, *mount.gait, *mount.drive, robot.joint_positions);
    if (!machine) {
      throw zorvane_base::InternalError("the wheel-legged machine `" + robot.name +
                                        "` no longer resolves: " + machine.error().message());
    }
    WheelDriveRuntime w;
    // The wheel joints are the ones the resolved drive owns.
    w.joints = machine->drive.owned();
    w.drive = std::make_shared<const gear::ResolvedWheelDrive>(std::move(machine->drive));
    w.legs = std::move(machine->legs);
    m.gait = std::make_shared<const gait::ResolvedGait>(std::move(machine->gait));
    m.wheels = std::move(w);
    return m;
  }
  if (mount.gait) {
    auto g = gait::resolve_gait(model, *mount.gait, robot.joint_positions);
    if (!g) {
      throw zorvane_base::InternalError("the gait of `" + robot.name + "` no longer resolves: " + g.error().message());
    }
    m.gait = std::make_shared<const gait::ResolvedGait>(std::move(*g));
  }
  if (mount.drive) {
    WheelDriveRuntime w;
    auto drive = gear::resolve_wheel_drive(model, *mount.drive, robot.joint_positions);
    if (!drive) {
      throw zorvane_base::InternalError("the wheel drive of `" + robot.name + "` no longer resolves: " + drive.error().message());
    }
    w.joints = drive->owned();
    w.drive = std::make_shared<const gear::ResolvedWheelDrive>(std::move(*drive));
    m.wheels = std::move(w);
  }
  return m;
}

RobotRuntime robot_runtime(const SceneRobot& robot) {
  RobotRuntime rt;
  if (robot.mount) rt.mount = mount_runtime(robot, *robot.mount);
  const std::size_t n = robot.joint_positions.size();
  // The commanded, target, previous and previous-command vectors all start at the scene's joints.
  // No joint has a torque, gravity compensation or mount drive yet.
  rt.commanded = robot.joint_positions;
  rt.servo_target = robot.joint_positions;
  rt.previous = robot.joint_positions;
  rt.previous_command = robot.joint_positions;
  rt.torques.assign(n, std::nullopt);
  rt.gravity_comp.assign(n, false);
  rt.mount_driven.assign(n, false);
  // The first path row is a tick at t = 0, so join_ticks treats the start like any other tick.
  rt.append_tick(robot.joint_positions, 0.0);
  return rt;
}

}  // namespace

namespace {

// The model without its cell (its callers keep one).
// The step's ProgramModel::quiet_for. The least threshold says whether
// any time wait holds as exactly as asking each one: all compare the same
// time in the step.
double quiet_for(std::span<const ResolvedCondition> conditions) {
  using C = ResolvedCondition;
  // For example, Elapsed 2 and Elapsed 5 give 2 − kTimeEps. Rising and Falling are passed over.
  // Any other condition gives −infinity, and a step with no conditions gives +infinity.
  double least = std::numeric_limits<double>::infinity();
  for (const ResolvedCondition& c : conditions) {
    if (const auto* e = std::get_if<C::Elapsed>(&c.value)) {
      const double threshold = e->seconds - kTimeEps;
      if (threshold < least) least = threshold;
    } else if (!std::holds_alternative<C::Rising>(c.value) && !std::holds_alternative<C::Falling>(c.value)) {
      return -std::numeric_limits<double>::infinity();
    }
  }
  return least;
}

std::shared_ptr<RolloutModel> model_of(const Scene& scene, std::vector<seq::Sequence> sequences,
                                       RolloutOptions options, std::vector<RegisteredPolicy> policies) {
  auto model = std::make_shared<RolloutModel>();
  model->options = std::move(options);
  model->policies = std::move(policies);
  auto initial = std::make_shared<RolloutState>();
  RolloutState& r = *initial;

  // Lanes: signals, sensors, devices (with an axis's stop lanes).
  for (const seq::SignalDef& s : scene.signals) r.programs.signals.push_back(lane_of(s.name, s.initial, LaneKind::Signal));
  for (std::size_t i = 0; i < scene.sensors.size(); ++i) {
    // The sensor runtime receives its lane index before the lane is pushed, so the two agree.
    r.equipment.sensors.push_back(sensor_runtime(scene, i, r.programs.signals.size()));
    r.programs.signals.push_back(lane_of(scene.sensors[i].name, false, LaneKind::Sensor));
  }
  for (const seq::Device& d : scene.devices) {
    r.equipment.devices.push_back(initial_device(scene, d, r.programs.signals));
    // record is the device's index in scene order, used later to find its scene record.
    r.equipment.devices.back().record = DeviceIndex(r.equipment.devices.size() - 1);
  }
  model->devices = scene.devices;
  model->sensors = scene.sensors;
  // Sensor volumes are built after the devices and sensors are copied into the model, from those
  // copies.
  build_sensor_volumes(scene, model->devices, model->sensors, r.equipment.sensors);
  for (const seq::Device& d : scene.devices) {
    // One entry per device, in scene order. Unknown names are dropped from moved, but a source's
    // pool keeps nullopt for them, so pool index j still matches the source's pool.
    RolloutModel::DeviceObstacles& found = model->device_obstacles.emplace_back();
    auto resolve = [&](const std::vector<std::string>& names) {
      for (const std::string& name : names) {
        if (const auto o = scene.obstacle_index(name)) found.moved.push_back(*o);
      }
    };
    using K = seq::DeviceKind;
    if (const auto* axis = std::get_if<K::LinearAxis>(&d.kind.value)) resolve(axis->objects);
    if (const auto* lift = std::get_if<K::Lift>(&d.kind.value)) resolve(lift->car);
    if (const auto* vehicle = std::get_if<K::Vehicle>(&d.kind.value)) resolve(vehicle->body);
    if (const auto* source = std::get_if<K::Source>(&d.kind.value)) {
      for (const std::string& name : source->pool) found.pool.push_back(scene.obstacle_index(name));
    }
  }
  // The maximum size_t value marks a device that has no vehicle track yet. Belts get one track per
  // conveyor, in scene order.
  r.recording.vehicle_track_of.assign(scene.devices.size(), std::numeric_limits<std::size_t>::max());
  for (const seq::Device& d : scene.devices) {
    if (std::holds_alternative<seq::DeviceKind::Conveyor>(d.kind.value)) r.recording.belts.push_back(BeltTrack{d.name, {}});
  }

  // The world poses, what the robots carry and the collision queries'
  // model of the cell as it starts.
  r.poses.world = ScenePoses::of(scene);
  r.poses.contact_tolerance = scene.contact_tolerance;
  for (const Attachment& a : scene.attachments) {
    if (const auto o = scene.obstacle_index(a.obstacle)) {
      // Attachments whose obstacle is unknown are skipped.
      r.poses.carried.push_back({*o, a.robot, a.link, a.grasp, a.touch_links});
    }
  }
  model->query = std::make_shared<const SceneQueryModel>(scene);

  // Object tracks: what the robots carry, then the carriers parked in the
  // sources' magazines. Each obstacle knows its track from here on (the
  // first, should two name the same obstacle).
  r.recording.track_of.assign(scene.obstacles.size(), std::numeric_limits<std::size_t>::max());
  auto start_track = [&](const std::string& name, TrackSpan span) {
    // A track is always added, even for an unknown or already tracked obstacle. track_of and
    // tracked are set only the first time an obstacle appears.
    if (const auto o = scene.obstacle_index(name); o && r.recording.track_of[o->value()] == std::numeric_limits<std::size_t>::max()) {
      r.recording.track_of[o->value()] = r.recording.objects.size();
      r.recording.tracked.push_back(*o);
    }
    r.recording.objects.push_back(ObjectTrack{name, {std::move(span)}});
  };
  for (const Attachment& a : scene.attachments) {
    start_track(a.obstacle, TrackSpan{TrackSpan::OnLink{0, 0, a.robot, a.link, a.grasp}});
  }
  for (const DeviceRuntime& d : r.equipment.devices) {
    const auto* src = std::get_if<DeviceRuntime::Source>(&d.value);
    if (!src) continue;
    // Only parked pool slots get a hidden track, posed at that slot: park + j·pitch.
    const auto& record = device_kind<seq::DeviceKind::Source>(*model, d.record.value());
    for (std::size_t j = 0; j < record.pool.size(); ++j) {
      if (!src->parked[j]) continue;
      Pose at = record.park;
      at.translation += static_cast<double>(j) * record.pitch;
      start_track(record.pool[j], TrackSpan{TrackSpan::Hidden{0, 0, at}});
    }
  }

  model->riders.resize(scene.devices.size());
  for (const SceneRobot& robot : scene.robots) {
    if (robot.mount) {
      if (const auto d = device_named(scene, robot.mount->device)) {
        // The robot's index is the number of runtimes before its own is pushed. riders lists, per
        // device, the robots mounted on it by name.
        model->riders[*d].push_back(RobotIndex(r.robots.runtimes.size()));
      }
    }
    r.robots.runtimes.push_back(robot_runtime(robot));
    std::optional<MountRuntime>& mount = r.robots.runtimes.back().mount;
    if (mount) {
      for (std::size_t d = 0; d < scene.devices.size(); ++d) {
        // The loop does not stop at a match, so the last vehicle device with the mount's name sets
        // the index.
        if (scene.devices[d].name == mount->vehicle && scene.devices[d].vehicle()) mount->device = DeviceIndex(d);
      }
    }
    // One entry per robot, null when the robot has no gait or no wheels. The vectors stay
    // index-aligned with the runtimes.
    model->gaits.push_back(mount ? mount->gait : nullptr);
    model->wheel_drives.push_back(mount && mount->wheels ? mount->wheels->drive : nullptr);
  }

  // Faults of the applied scenario: the first lane of each name is held.
  for (const auto& [name, level] : scene.forced_inputs) {
    for (std::size_t i = 0; i < r.programs.signals.size(); ++i) {
      if (r.programs.signals[i].name != name) continue;
      // The lane keeps a single edge at t = 0 holding the forced level. Each forced lane counts
      // one lane write. Names that match no lane are ignored.
      r.programs.signals[i].edges = {{0.0, level}};
      ++r.programs.lane_writes;
      r.programs.forced.emplace_back(i, level);
      break;
    }
  }

  for (seq::Sequence& s : sequences) {
    ProgramModel pm;
    // The steps are flattened before the sequence is moved into pm, while s.steps can still be
    // read.
    pm.steps = flatten(s.steps);
    pm.sequence = std::move(s);
    for (const FlatStep& step : pm.steps) {
      std::vector<ResolvedCondition>& resolved = pm.conditions.emplace_back();
      // There is one resolved condition per transition, in the same order, so the condition at
      // index i guards transition i. Conditions and actions are resolved against the final lane
      // list, forced lanes included.
      for (const auto& [condition, target] : step.transitions) resolved.push_back(resolve_condition(scene, r.programs.signals, condition));
      pm.quiet_for.push_back(quiet_for(resolved));
      std::vector<ResolvedAction>& actions = pm.actions.emplace_back();
      for (const seq::Action& action : step.actions) actions.push_back(resolve_action(scene, r.programs.signals, model->policies, action));
    }
    // Each program's run state records only its step count here. The rest of its state starts at
    // its defaults.
    Program p;
    p.step_count = pm.steps.size();
    r.programs.runs.push_back(std::move(p));
    model->programs.push_back(std::move(pm));
  }
  model->spins = spins_of(scene, model->devices);
  model->initial = std::move(initial);
  model->lowered = lowered_world_once();
  return model;
}

}  // namespace

std::shared_ptr<const RolloutModel> build_model(Scene scene, std::vector<seq::Sequence> sequences,
                                                RolloutOptions options, std::vector<RegisteredPolicy> policies) {
  // model_of reads the scene while the call is made. Only after it returns is the scene moved into
  // the cell, so this order must stay.
  auto model = model_of(scene, std::move(sequences), std::move(options), std::move(policies));
  model->cell = std::make_shared<const Scene>(std::move(scene));
  return model;
}

Rollout Rollout::over(std::shared_ptr<const RolloutModel> model,
                      std::unique_ptr<zorvane_physics::PhysicsBackend> engine) {
  Rollout r;
  // Each rollout gets its own copy of the initial state. Rollouts over one model share only the
  // model, which is const and reference-counted.
  r.state = *model->initial;
  r.engine = std::move(engine);
  r.scratch.size_for(*model);
  // The collision scratch points at the model's shared query model instead of building one per
  // rollout.
  r.scratch.query.model = model->query;
  r.m_model = std::move(model);
  return r;
}

// Does the same as build_model followed by Rollout::over, for a single rollout, without the checks
// that prepare_rollout runs first.
Rollout Rollout::make(Scene scene, std::vector<seq::Sequence> sequences, RolloutOptions options,
                      std::unique_ptr<zorvane_physics::PhysicsBackend> engine,
                      std::vector<RegisteredPolicy> policies) {
  std::shared_ptr<RolloutModel> model =
      model_of(scene, std::move(sequences), std::move(options), std::move(policies));
  model->cell = std::make_shared<const Scene>(std::move(scene));
  Rollout r;
  r.state = *model->initial;
  r.engine = std::move(engine);
  r.scratch.size_for(*model);
  r.scratch.query.model = model->query;
  r.m_model = std::move(model);
  return r;
}

}  // namespace zorvane_scene::rollout
