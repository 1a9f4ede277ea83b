// The Python `LiveRollout` class and `Scene.open_rollout`: one simulated
// world of the cell stepped a scan tick at a time from Python, with robots
// under Python's drives, reads of the world, the drag hand, pictures and
// lidar sweeps, closed by `finish` into the timeline a bake would have made.
//
// Every method converts its arguments, resolves names against the scene
// copy the rollout was opened on, refuses a finished object, then works, in
// that order. No method releases the interpreter lock: a tick is short, and
// the object is used by one thread at a time.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nanobind/ndarray.h>

#include "_core/args.hpp"
#include "_core/bake_args.hpp"
#include "_core/convert.hpp"
#include "_core/errors.hpp"
#include "_core/registry.hpp"
#include "_core/scene.hpp"
#include "_core/live_world.hpp"
#include "_core/timeline.hpp"
#include "zorvane_base/interrupt.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_physics/physics_backend.hpp"
#include "zorvane_scene/raster/live_render.hpp"
#include "zorvane_scene/rl/learning_kit.hpp"
#include "zorvane_scene/rl/obs_spec.hpp"
#include "zorvane_scene/rollout/live_rollout.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/stages/control.hpp"
#include "zorvane_scene/rollout/stages/physics.hpp"
#include "zorvane_scene/rollout/world_view.hpp"
#include "zorvane_scene/scan/lidar_scan.hpp"
#include "zorvane_session/bakes.hpp"

namespace _core {

using zorvane_base::cat;
using zorvane_scene::RobotIndex;
using zorvane_scene::raster::RenderGeometry;
using zorvane_scene::rollout::RolloutOptions;
using zorvane_scene::rollout::WorldView;

namespace live_rollout_file {
namespace {

// The world while the object is open: the live rollout with its renderer
// state and the seed its sensor noise is drawn from.
struct World {
  // The live rollout; its `rollout` member holds the state that every read and command below goes
  // through.
  zorvane_scene::rollout::LiveRollout live;
  // Renderer state kept across pictures: the built render scenes, the lighting, the decimate cell
  // and pending warnings. Both construction sites in this file pass it in; open_rollout starts
  // with a default-built one.
  zorvane_scene::raster::LiveRender render;
  // Stays 0 until set_noise_seed changes it; lidar sweeps and observe draw their noise from it.
  std::uint64_t noise_seed = 0;
  std::vector<zorvane_kin::FkData> kinematics;  // where `observe` poses the links, kept warm
};

}  // namespace
}  // namespace live_rollout_file

// The Python object. Once `finish` empties `world`, every method that goes through open_world
// raises. `scene` answers all name lookups, even after finish.
struct LiveRollout {
  std::optional<live_rollout_file::World> world;  // none once finished
  zorvane_scene::Scene scene;                     // the opening copy (scenario applied)
  std::string label;                              // the sequences joined by " + ", or "physics"
  std::optional<std::string> scenario;            // none for no scenario and for "baseline"
  // Shared with the Scene that opened the rollout; finish publishes the timeline through it.
  std::shared_ptr<hub::SceneHub> hub;
  // Bound on the opening copy; outlives finish.
  std::optional<zorvane_scene::rl::ObsSpec> observation;
};

namespace live_rollout_file {
namespace {

using Self = LiveRollout;
using zorvane_scene::rollout::Rollout;

// The one guard against use after finish; the const overload lets read-only methods share it.
World& open_world(Self& s) {
  if (!s.world) raise_value("this rollout is finished");
  return *s.world;
}
const World& open_world(const Self& s) {
  if (!s.world) raise_value("this rollout is finished");
  return *s.world;
}
// Every read of the world goes through this, so each one also refuses a finished object.
Rollout& rollout_of(Self& s) { return open_world(s).live.rollout; }
const Rollout& rollout_of(const Self& s) { return open_world(s).live.rollout; }

// Unwraps an engine result: an error raises its message, and a value is moved out. For a void
// result nothing is returned, which is why the return sits behind if constexpr.
template <class T, class E>
T engine_answer(std::expected<T, E>&& r) {
  if (!r) raise_value(r.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The answer to a direct call (drive, command, act, ...): its refusal names
// no program step, since none issued the call.
template <class T>
T direct_answer(std::expected<T, zorvane_scene::rollout::SeqError>&& r) {
  // outside_message words the refusal for a call from Python rather than from a program step.
  if (!r) raise_value(zorvane_scene::rollout::outside_message(r.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// ---- robot, link, camera and lidar choice on the opening copy ---------------------

std::string listed_robots(const zorvane_scene::Scene& scene) {
  // Used only to build error messages that list the available robot names, comma-separated.
  std::vector<std::string> names;
  for (const auto& r : scene.robots) names.push_back(zorvane_base::debug_str(r.name));
  return zorvane_base::join(names, ", ");
}

// A given name picks the first robot with that exact name. With no name the scene must have
// exactly one robot. Example: robots "a" and "b" with no name fall through both checks and raise a
// message listing both.
std::size_t robot_choice_of(const zorvane_scene::Scene& scene, const std::optional<std::string>& name) {
  if (name) {
    for (std::size_t i = 0; i < scene.robots.size(); ++i)
      if (scene.robots[i].name == *name) return i;
    raise_value(cat("unknown robot `", *name, "` (have: ", listed_robots(scene), ")"));
  }
  // The single-robot case is checked before the empty one, so a one-robot scene never reaches
  // either error.
  if (scene.robots.size() == 1) return 0;
  if (scene.robots.empty()) raise_value("the scene has no robot");
  raise_value(cat("the scene has several robots (", listed_robots(scene), "); pass robot="));
}
std::size_t robot_arg(const Self& s, const Args& a) { return robot_choice_of(s.scene, a.opt_text("robot")); }

// The index must come from robot_choice_of; nothing here checks it against the robot list.
const zorvane_model::RobotModel& model_of(const Self& s, std::size_t robot) { return *s.scene.robots[robot].model; }

// No group means all joints (nullopt). An unknown group name raises rather than falling back to
// all joints.
std::optional<std::size_t> group_of(const Self& s, std::size_t robot, const std::optional<std::string>& group) {
  if (!group) return std::nullopt;
  const auto g = model_of(s, robot).group_index(*group);
  if (!g) raise_value(cat("unknown group `", *group, "`"));
  return g;
}

// Looked up in the opening copy, not the live world; the first camera with the name wins.
std::size_t camera_index(const Self& s, const std::string& name) {
  for (std::size_t i = 0; i < s.scene.cameras.size(); ++i)
    if (s.scene.cameras[i].name == name) return i;
  raise_value(cat("unknown camera `", name, "`"));
}

RenderGeometry geometry_of(const std::string& text) {
  if (text == "visual") return RenderGeometry::Visual;
  if (text == "collision") return RenderGeometry::Collision;
  raise_value(cat("geometry must be \"visual\" or \"collision\", got ", zorvane_base::debug_str(text)));
}

// One link's world pose in the live world.
zorvane_base::Pose link_pose_of(const Self& s, std::size_t robot, zorvane_model::LinkIndex link) {
  // The robot index is checked against the live cell because the opening copy may differ from it.
  // at() bounds the link index against the computed poses.
  const Rollout& r = rollout_of(s);
  if (robot >= r.cell().robots.size()) raise_value("unknown robot");
  return zorvane_scene::link_poses(r.cell(), r.state.poses.world, RobotIndex(robot)).at(link.value());
}

// ---- Scene.open_rollout ---------------------------------------------------------------

std::vector<std::string> sequences_of(PyObject* o) {
  // A str is taken as one name before any sequence conversion, because a str would otherwise be
  // iterated as a sequence. Any failure raises the same message, including the thrown 0 for None
  // or a missing argument. PyErr_Clear drops whatever Python error the conversion left set.
  if (o && PyUnicode_Check(o)) return {to_text(o)};
  try {
    if (!o || o == Py_None) throw 0;
    return to_texts(o);
  } catch (...) {
    PyErr_Clear();
    raise_value("sequences must be a sequence name or a list of names");
  }
}

constexpr Callable kOpenRollout{
    "Scene.open_rollout",
    "(sequences, dt=0.01, max_duration=120.0, plan_resolution=None, scenario=None, toolpath_spin=None, "
    "physics=None)",
    "Opens the rollout `simulate_sequences` would bake, stopped at t = 0, as a\n"
    "`LiveRollout` stepped from Python. `sequences` is one name or a list;\n"
    "an empty list opens a program-less rollout, which needs `physics`.\n"
    "Nothing is stored or shown until `finish`."};
// Arguments are converted first, then the bake setup is built, then the scenario copy is made,
// then the rollout is opened. An invalid argument therefore raises before any scene copy is made.
nb::object open_rollout(Scene& self, Args& a) {
  const double dt = a.number("dt", 0.01);
  const double max_duration = a.number("max_duration", 120.0);
  const auto plan_resolution = a.opt_number("plan_resolution");
  const auto scenario = a.opt_text("scenario");
  const auto toolpath_spin = a.opt_text("toolpath_spin");
  const std::vector<std::string> names = sequences_of(a.get("sequences"));

  const SequenceBakeSetup setup =
      sequence_bake_setup(dt, max_duration, plan_resolution, toolpath_spin, a.get("physics"));
  const RolloutOptions& options = setup.options;
  const PhysicsRequest& request = setup.physics;

  // The normalised form both picks the copy and is stored as the object's scenario, which later
  // timelines are stamped with.
  const auto normal = zorvane_session::normalised_scenario(scenario);
  // The rollout and the object's `scene` both run on this copy, so later edits to the Scene do not
  // reach an open rollout.
  auto copy = zorvane_session::scenario_copy(*self.hub, normal);
  if (!copy) raise_value(copy.error().message());

  // An empty name list selects the program-less physics rollout, and only that path needs an
  // engine. A non-empty list opens the sequences, with or without physics.
  auto opened = [&]() -> zorvane_base::Result<zorvane_scene::rollout::LiveRollout, zorvane_scene::rollout::SeqError> {
    if (!names.empty()) return zorvane_scene::rollout::open_rollout(*copy, names, options, engine_for(request));
    if (!request.engine) raise_value("a rollout with no program needs physics (physics=True or a zv.Physics)");
    return zorvane_scene::rollout::open_physics_rollout(*copy, max_duration, options, engine_for(request));
  }();
  if (!opened) raise_value(opened.error().message());
  // Render state, noise seed and kinematics start empty, and `observation` is left at its default
  // of none.
  Self out{World{std::move(*opened), {}, 0, {}}, std::move(*copy), zorvane_session::bake_label(names), normal,
           self.hub};
  // rv_policy::move moves the struct into the new Python object.
  return nb::cast(std::move(out), nb::rv_policy::move);
}

// ---- the clock, stepping and finishing ------------------------------------------------

nb::object get_t(const Self& s) { return nb::float_(rollout_of(s).state.clock.now); }
// The scan period the rollout was opened with; each tick advances the clock by it.
nb::object get_dt(const Self& s) { return nb::float_(rollout_of(s).options().dt); }
// True once the rollout no longer runs, meaning a bake would have stopped here. The object stays
// open until finish(), after which this property raises.
nb::object get_finished(const Self& s) { return nb::bool_(!rollout_of(s).running()); }

constexpr Callable kTick{"LiveRollout.tick", "(n=1)",
                         "Advances `n` scan ticks and returns the clock (s). A failing tick raises;\n"
                         "the ticks before it stay done."};
// n = 0 runs no tick and returns the unchanged clock. Ticks run one at a time; the first failing
// tick raises through engine_answer, and the clock keeps the ticks already done.
nb::object tick(Self& s, Args& a) {
  const std::uint64_t n = a.unsigned_whole("n", 1);
  World& w = open_world(s);
  // A huge count stays stoppable, and a slow tick does not delay Ctrl-C.
  const zorvane_base::InterruptScope interruptible(raise_if_interrupted);
  zorvane_base::InterruptPoller interrupts;
  for (std::uint64_t i = 0; i < n; ++i) {
    interrupts.tick();
    engine_answer(w.live.tick());
  }
  return nb::float_(w.live.rollout.state.clock.now);
}

constexpr Callable kSteps{"LiveRollout.steps", "()",
                          "Each program's `(sequence, current step)`; the step is None once the\n"
                          "program has ended."};
// One (sequence, step) tuple per program, in the order WorldView's current_steps gives them.
nb::object steps(const Self& s, Args&) {
  nb::list out;
  for (const auto& [sequence, step] : WorldView(rollout_of(s)).current_steps())
    out.append(nb::make_tuple(text_to_py(sequence), step ? text_to_py(*step) : nb::none()));
  return out;
}

constexpr Callable kTimeline{"LiveRollout.timeline", "()",
                             "The timeline so far, without ending the rollout; nothing is shown."};
nb::object timeline(const Self& s, Args&) {
  // Built from the state so far without ending the rollout or publishing. The scenario is stamped
  // here just as finish does it, so both timelines carry it.
  auto t = rollout_of(s).timeline_from(std::nullopt);
  t.scenario = s.scenario;
  return timeline_object(std::move(t), s.scene);
}

constexpr Callable kFinish{"LiveRollout.finish", "(publish=True)",
                           "Closes the rollout into its timeline, makes it the latest bake and shows\n"
                           "it to studios when `publish`, and returns it."};
// The World is moved out and the optional reset before the timeline is closed. From this line on
// the object counts as finished, even if finishing or publishing raises, and a second finish
// raises.
nb::object finish(Self& s, Args& a) {
  const bool publish = a.flag("publish", true);
  if (!s.world) raise_value("this rollout is finished");
  World world = std::move(*s.world);
  s.world.reset();
  auto t = std::move(world.live).finish();
  t.scenario = s.scenario;
  // Publishing happens only on request. The slip warnings below are issued either way, before the
  // timeline object is returned.
  if (publish) answer(s.hub->publish_timeline(s.scene, t, s.label));
  warn_tray_slips(t);
  return timeline_object(std::move(t), s.scene);
}

// ---- drives, commands, controls and the drag hand -------------------------------------

constexpr Callable kDrive{"LiveRollout.drive", "(robot=None, group=None, max_velocity=None)",
                          "Takes the robot's joints (one group's, or all) from the programs and\n"
                          "holds them where they stand until `command` moves them, each at most\n"
                          "at its speed limit (and `max_velocity`)."};
// Names are resolved on the opening copy before the finished check, so an unknown robot or group
// raises even on a finished object.
nb::object drive(Self& s, Args& a) {
  const auto robot_name = a.opt_text("robot");
  const auto group_name = a.opt_text("group");
  const auto max_velocity = a.opt_number("max_velocity");
  const std::size_t robot = robot_choice_of(s.scene, robot_name);
  const auto group = group_of(s, robot, group_name);
  direct_answer(open_world(s).live.drive(robot, group, max_velocity));
  return nb::none();
}

constexpr Callable kUndrive{"LiveRollout.undrive", "(robot=None)",
                            "Ends every drive of the robot; its joints stay where they are."};
// Unlike drive, this returns no result to check: stop_drive works directly on the robots' state.
nb::object undrive(Self& s, Args& a) {
  const std::size_t robot = robot_arg(s, a);
  zorvane_scene::rollout::stop_drive(rollout_of(s).model(), rollout_of(s).state.robots, robot);
  return nb::none();
}

constexpr Callable kCommand{"LiveRollout.command", "(q, robot=None)",
                            "Sets the driven joints' targets from a full joint vector (clamped to\n"
                            "the joint limits); they move there from the next tick."};
// q is converted before the robot is chosen. The command is written into the robots' state and the
// targets take effect from the next tick.
nb::object command(Self& s, Args& a) {
  const std::vector<double> q = a.numbers("q");
  const std::size_t robot = robot_arg(s, a);
  direct_answer(zorvane_scene::rollout::command_robot(rollout_of(s).model(), rollout_of(s).state.clock,
                                                      rollout_of(s).state.programs, rollout_of(s).state.robots, robot,
                                                      q));
  return nb::none();
}

// Each entry must be a 2-tuple. The joint index converts through to_unsigned and the torque
// through to_number; other shapes raise in expect_tuple.
std::pair<std::size_t, double> torque_pair(PyObject* o) {
  expect_tuple(o, 2);
  return {static_cast<std::size_t>(to_unsigned(PyTuple_GetItem(o, 0))), to_number(PyTuple_GetItem(o, 1))};
}

constexpr Callable kCommandTorque{
    "LiveRollout.command_torque", "(torques, robot=None, gravity_compensation=False)",
    "Raw joint torques `(joint index, N·m)` for driven joints of a dynamic robot,\n"
    "all or none; `gravity_compensation` adds each joint's holding torque."};
// The torque list is converted before any robot lookup, so a malformed entry raises first.
nb::object command_torque(Self& s, Args& a) {
  const auto torques = a.convert("torques", [](nb::handle o) { return to_list(o.ptr(), torque_pair); });
  const auto robot_name = a.opt_text("robot");
  const bool compensate = a.flag("gravity_compensation", false);
  const std::size_t robot = robot_choice_of(s.scene, robot_name);
  direct_answer(zorvane_scene::rollout::command_torque(rollout_of(s).model(), rollout_of(s).state.clock,
                                                       rollout_of(s).state.programs, rollout_of(s).state.robots,
                                                       RobotIndex(robot), torques, compensate));
  return nb::none();
}

constexpr Callable kGravityTorques{"LiveRollout.gravity_torques", "(robot=None)",
                                   "The joint torques that hold the dynamic robot still against gravity\n"
                                   "as the world stands, one per joint."};
// All three conditions must hold: a physics world, a robot index within the runtimes, and a
// dynamic runtime. Otherwise the same message is raised. The masses come from the physics world,
// not the robot model.
nb::object gravity_torques(const Self& s, Args& a) {
  const std::size_t robot = robot_arg(s, a);
  const Rollout& r = rollout_of(s);
  std::optional<std::vector<double>> torques;
  if (r.state.physics.world && robot < r.state.robots.runtimes.size() && r.state.robots.runtimes[robot].dynamic)
    torques = zorvane_scene::rollout::gravity_torques_with(r.model(), r.state.robots, r.state.poses, RobotIndex(robot),
                                                           r.state.physics.world->link_masses);
  if (!torques) raise_value("gravity torques need a dynamic robot (Scene.set_robot_physics) under physics");
  return float_list(*torques);
}

constexpr Callable kSetControl{
    "LiveRollout.set_control", "(spec, robot=None, group=None)",
    "Binds a learning control to the robot and returns its action width:\n"
    "`act(row)` then maps one row of that many numbers to the robot's drive\n"
    "(call `drive` first). `spec` is JSON text of one record\n"
    "{\"kind\": ..., fields}; `group` picks the arm (its joints and tip).\n"
    "Joint indices count the robot's actuated joints from 0, in\n"
    "`Robot.joint_names` order. Every action component a is first clipped\n"
    "to [-1, 1]:\n"
    "\n"
    "  joint_delta   indices, max_step (rad, or m for a prismatic joint)\n"
    "                joint indices[i] steps max_step * a[i] from where it is\n"
    "  joint_target  indices, limits ([low, high] per listed joint)\n"
    "                joint indices[i] goes to low + (high - low) * (a[i] + 1) / 2:\n"
    "                -1 is low, 0 the middle, +1 high (3.0 reads as +1)\n"
    "  tcp_delta     max_step_m (m), max_step_rad (rad), rotate (bool),\n"
    "                frame (\"world\" or \"tcp\"), gripper (default []),\n"
    "                max_iters (default 100)\n"
    "                the TCP setpoint moves max_step_m * a[0:3] along frame's\n"
    "                axes and, with rotate, turns by the rotation vector\n"
    "                max_step_rad * a[3:6]; IK solves it (a step it cannot\n"
    "                reach holds and act returns False); each gripper entry\n"
    "                [joint, value at -1, value at +1] maps one more component\n"
    "                as joint_target does\n"
    "  torque        indices, max_torque (N*m or N per joint; default null:\n"
    "                the effort limits), gravity_compensation (default false)\n"
    "                joint indices[i] gets max_torque[i] * a[i], plus its\n"
    "                holding torque with gravity_compensation\n"
    "\n"
    "The width is len(indices); for tcp_delta 3, +3 with rotate, +1 per\n"
    "gripper entry.\n"
    "\n"
    "Example:\n"
    "    import json, pathlib, pybullet_data, zorvane as zv\n"
    "    urdf = pathlib.Path(pybullet_data.getDataPath()) / \"kuka_iiwa\" / \"model.urdf\"\n"
    "    scene = zv.Scene(zv.Robot.from_urdf(urdf), name=\"arm\")\n"
    "    scene.sequence(\"idle\").step(\"wait\", transition=zv.seq.elapsed(5.0))\n"
    "    live = scene.open_rollout(\"idle\")\n"
    "    live.drive()\n"
    "    spec = {\"kind\": \"joint_target\", \"indices\": [1], \"limits\": [[-1.0, 2.0]]}\n"
    "    assert live.set_control(json.dumps(spec)) == 1\n"
    "    live.act([0.3])  # joint 1 to -1 + 3 * 1.3 / 2 = 0.95 rad\n"
    "    live.tick(100)\n"
    "    print(live.joint_positions()[1])  # 0.95"};
// Returns the action width the control was bound with. The binding lives in the live world and is
// reached through open_world, so a finished object refuses.
nb::object set_control(Self& s, Args& a) {
  const std::string spec = a.text("spec");
  const auto robot_name = a.opt_text("robot");
  const auto group_name = a.opt_text("group");
  const std::size_t robot = robot_choice_of(s.scene, robot_name);
  const auto group = group_of(s, robot, group_name);
  return nb::int_(direct_answer(open_world(s).live.set_control(*zorvane_scene::rl::learning_kit(), spec, robot, group)));
}

constexpr Callable kAct{"LiveRollout.act", "(action, robot=None)",
                        "Maps one action row through the robot's bound control (see\n"
                        "`set_control`) to its drive; whether its inverse kinematics converged\n"
                        "(always True for the kinds without)."};
// Converts the action row, then picks the robot. The returned bool reports IK convergence for
// tcp_delta; the other kinds always return True.
nb::object act(Self& s, Args& a) {
  const std::vector<double> action = a.numbers("action");
  const std::size_t robot = robot_arg(s, a);
  return nb::bool_(direct_answer(open_world(s).live.act_for(robot, action)));
}

constexpr Callable kSetObservation{
    "LiveRollout.set_observation", "(spec)",
    "Binds an observation spec and returns each channel's width; `observe()`\n"
    "then packs the channels, in order, into one float64 row. `spec` is JSON\n"
    "text of a list of channels {\"kind\": ..., fields}. A pose is 7 values:\n"
    "x, y, z (m) and the quaternion qx, qy, qz, qw, in the world frame. dof is\n"
    "the robot's actuated joint count; joint values are rad (m for prismatic).\n"
    "\n"
    "  joints          robot, velocities (bool)\n"
    "                  dof positions, then with velocities dof velocities (/s)\n"
    "  gravity_torque  robot        dof holding torques (N*m or N); 0 without physics\n"
    "  tcp_pose        robot        7: the TCP link's pose\n"
    "  link_pose       robot, link  7: the link's pose\n"
    "  object_pose     obstacle     7: the obstacle's pose\n"
    "  object_vel      obstacle     6: linear (m/s), angular (rad/s) velocity;\n"
    "                               0 without physics\n"
    "  relative        a, b         7: b's pose in a's frame; an end is an\n"
    "                               obstacle, \"robot/link\" or \"robot/tcp\"\n"
    "  contacts        a, b         2: 1 while they touch, and the peak force (N);\n"
    "                               obstacles or \"robot/link\"; 0 without physics\n"
    "  signal          signal       1: the lane's level, 1 or 0\n"
    "  clearance       cap (m)      1: the smallest robot-obstacle distance, at\n"
    "                               most cap\n"
    "  collision                    1: 1 while a driven robot collides\n"
    "  lidar           lidar, stride (1), rings (null: all), noise (0, m),\n"
    "                  points (false)\n"
    "                  columns/stride x rings ranges (m; the maximum range for\n"
    "                  no return), or 3 per beam: scanner-frame points (m); a\n"
    "                  ring listed twice is read twice, 1048576 beams at most\n"
    "  depth           camera, width, height (pixels), geometry (\"visual\" or\n"
    "                  \"collision\"), noise (0, m), noise_z2 (0, 1/m),\n"
    "                  baseline (null, m), dropout (0, a fraction)\n"
    "                  width x height depths (m; 0 for no return), rows from\n"
    "                  the top; noise sigma = noise + noise_z2 * depth^2, a\n"
    "                  stereo baseline rounds to whole pixels of disparity\n"
    "  segmentation    camera, width, height, geometry\n"
    "                  width x height segmentation ids (0: background)\n"
    "  point_cloud     camera, width, height, geometry\n"
    "                  3 per pixel: camera-frame points (m; 0 for no return)\n"
    "  rgb             camera, width, height, geometry\n"
    "                  3 per pixel: red, green, blue, 0 to 255\n"
    "\n"
    "Example:\n"
    "    import json, pathlib, pybullet_data, zorvane as zv\n"
    "    urdf = pathlib.Path(pybullet_data.getDataPath()) / \"kuka_iiwa\" / \"model.urdf\"\n"
    "    scene = zv.Scene(zv.Robot.from_urdf(urdf), name=\"arm\")\n"
    "    scene.add_box(\"crate\", [0.2, 0.2, 0.2], [0.7, 0.0, 0.1])\n"
    "    scene.add_camera(\"eye\", [1.5, 0.0, 1.0], look_at=[0.5, 0.0, 0.3])\n"
    "    scene.sequence(\"idle\").step(\"wait\", transition=zv.seq.elapsed(5.0))\n"
    "    live = scene.open_rollout(\"idle\")\n"
    "    widths = live.set_observation(json.dumps([\n"
    "        {\"kind\": \"joints\", \"robot\": \"arm\", \"velocities\": True},\n"
    "        {\"kind\": \"relative\", \"a\": \"arm/tcp\", \"b\": \"crate\"},\n"
    "        {\"kind\": \"depth\", \"camera\": \"eye\", \"width\": 32, \"height\": 24},\n"
    "    ]))\n"
    "    assert widths == [14, 7, 768]\n"
    "    row = live.observe()  # 789 float64 values"};
// Binds against the opening copy and never calls open_world, so it also works after finish. A
// failed parse raises and leaves any earlier binding in place. In the docstring example, a 7-joint
// arm with velocities gives 14, the relative pose 7 and 32 × 24 depth 768, making a 789-value row.
nb::object set_observation(Self& s, Args& a) {
  const std::string spec = a.text("spec");
  auto bound = zorvane_scene::rl::ObsSpec::from_json(spec, s.scene);
  if (!bound) raise_value(std::move(bound.error()));
  s.observation = std::move(*bound);
  nb::list out;
  for (std::size_t w : s.observation->dims()) out.append(w);
  return out;
}

// Declared ahead because observe uses both helpers before they are defined further down.
template <class T, std::size_t D>
nb::object numpy_array(std::vector<T> data, const std::array<std::size_t, D>& shape);

void warn_pictures(zorvane_scene::raster::LiveRender& render);

constexpr Callable kObserve{"LiveRollout.observe", "()", "The bound observation row as a float64 array."};
// The observation binding is checked before the world, so with no binding "call set_observation
// first" raises even on a finished object.
nb::object observe(Self& s, Args&) {
  if (!s.observation) raise_value("no observation bound: call set_observation first");
  World& w = open_world(s);
  // The row starts as `width` zeros, and fill writes the channels into it in spec order. It shares
  // the renderer, the noise seed and the kinematics cache with the pictures and sweeps.
  std::vector<double> row(s.observation->width, 0.0);
  s.observation->fill(w.live.rollout, zorvane_scene::rl::FillContext{&w.render, w.noise_seed, &w.kinematics}, row);
  warn_pictures(w.render);
  const std::array<std::size_t, 1> shape{row.size()};
  return numpy_array(std::move(row), shape);
}

constexpr Callable kDrag{"LiveRollout.drag", "(name, point, target)",
                         "Pulls `point` (in the body's frame) of a physics body (an obstacle or\n"
                         "\"robot/link\") toward the world `target` every tick; False when the\n"
                         "engine does not move that body."};
// Returns False, without raising, when the engine does not move the named body.
nb::object drag(Self& s, Args& a) {
  const std::string name = a.text("name");
  const auto point = a.tuple3("point");
  const auto target = a.tuple3("target");
  return nb::bool_(direct_answer(open_world(s).live.drag(name, Eigen::Vector3d(point[0], point[1], point[2]),
                                                         Eigen::Vector3d(target[0], target[1], target[2]))));
}

constexpr Callable kRelease{"LiveRollout.release", "()", "Lets go of the dragged body."};
// Only the world is checked, with no argument or body lookup.
nb::object release(Self& s, Args&) {
  open_world(s).live.release();
  return nb::none();
}

// ---- reading the world ----------------------------------------------------------------

const zorvane_scene::rollout::RobotRuntime& runtime_of(const Rollout& r, std::size_t robot) {
  // Bounds the index against the live runtimes, which the opening copy's robot count does not
  // guarantee.
  if (robot >= r.state.robots.runtimes.size()) raise_value("unknown robot");
  return r.state.robots.runtimes[robot];
}

constexpr Callable kJointPositions{"LiveRollout.joint_positions", "(robot=None)",
                                   "The robot's joint positions as the last tick left them."};
// runtime_of is called only for its range check; the positions come from the live poses.
nb::object joint_positions(const Self& s, Args& a) {
  const std::size_t robot = robot_arg(s, a);
  (void)runtime_of(rollout_of(s), robot);
  return float_list(zorvane_scene::rollout::joints_of(rollout_of(s).state.poses, RobotIndex(robot)));
}

constexpr Callable kJointVelocities{"LiveRollout.joint_velocities", "(robot=None)",
                                    "The robot's joint velocities over the last tick (zeros before the first)."};
nb::object joint_velocities(const Self& s, Args& a) {
  const std::size_t robot = robot_arg(s, a);
  const Rollout& r = rollout_of(s);
  const auto& rt = runtime_of(r, robot);
  const std::vector<double>& q = zorvane_scene::rollout::joints_of(r.state.poses, RobotIndex(robot));
  // If previous is shorter than q, the list is shortened to its length rather than padded.
  const std::size_t n = std::min(q.size(), rt.previous.size());
  nb::list out;
  for (std::size_t i = 0; i < n; ++i) out.append(nb::float_((q[i] - rt.previous[i]) / r.options().dt));
  return out;
}

constexpr Callable kLinkPose{"LiveRollout.link_pose", "(link, robot=None)",
                             "The link's world pose `([x, y, z], [qx, qy, qz, qw])` after the last tick."};
// The link name is resolved on the opening copy's model, and the pose comes from the live cell
// through link_pose_of.
nb::object link_pose(const Self& s, Args& a) {
  const std::string link = a.text("link");
  const std::size_t robot = robot_arg(s, a);
  const auto index = model_of(s, robot).link_index(link);
  if (!index) raise_value(cat("unknown link `", link, "`"));
  return pose_to_py(link_pose_of(s, robot, *index));
}

constexpr Callable kTcpPose{"LiveRollout.tcp_pose", "(robot=None)", "The robot's TCP link pose after the last tick."};
// Uses the model's default TCP link; no TCP name can be passed.
nb::object tcp_pose(const Self& s, Args& a) {
  const std::size_t robot = robot_arg(s, a);
  return pose_to_py(link_pose_of(s, robot, model_of(s, robot).default_tcp_link()));
}

constexpr Callable kObjectPose{"LiveRollout.object_pose", "(name)", "The obstacle's current world pose."};
// Unlike cameras and lidars, the obstacle is looked up in the live cell, and its pose is read from
// the live world poses at that index.
nb::object object_pose(const Self& s, Args& a) {
  const std::string name = a.text("name");
  const Rollout& r = rollout_of(s);
  const auto index = r.cell().obstacle_index(name);
  if (!index) raise_value(cat("unknown obstacle `", name, "`"));
  return pose_to_py(r.state.poses.world.X_WO[index->value()]);
}

// Packs an Eigen vector as a three-float Python list.
nb::list vec3(const Eigen::Vector3d& v) {
  const std::array<double, 3> xyz{v.x(), v.y(), v.z()};
  return float_list(xyz);
}

constexpr Callable kObjectVelocity{
    "LiveRollout.object_velocity", "(name)",
    "A physics-dynamic obstacle's `([vx, vy, vz], [wx, wy, wz])` from the engine."};
// Only the dynamic units of the physics world are searched, and the first matching name wins.
// Without physics or an engine this always raises, even for an existing static obstacle.
nb::object object_velocity(const Self& s, Args& a) {
  const std::string name = a.text("name");
  const Rollout& r = rollout_of(s);
  if (r.state.physics.world && r.engine)
    for (const auto& unit : r.state.physics.world->dynamic)
      if (unit.name == name) {
        const auto v = r.engine->body_velocity(unit.body);
        return nb::make_tuple(vec3(v.linear), vec3(v.angular));
      }
  raise_value(cat("`", name, "` is not a physics-dynamic obstacle of this rollout"));
}

constexpr Callable kIsDynamic{"LiveRollout.is_dynamic", "(robot=None)",
                              "Whether the robot runs as a dynamic body in this rollout."};
// An out-of-range index returns False instead of raising.
nb::object is_dynamic(const Self& s, Args& a) {
  const std::size_t robot = robot_arg(s, a);
  const Rollout& r = rollout_of(s);
  return nb::bool_(robot < r.state.robots.runtimes.size() && r.state.robots.runtimes[robot].dynamic);
}

constexpr Callable kContacts{"LiveRollout.contacts", "()",
                             "The body pairs touching after the last tick as `(a, b, peak force N)`."};
// Without a physics world the list is empty rather than an error.
nb::object contacts(const Self& s, Args&) {
  const Rollout& r = rollout_of(s);
  nb::list out;
  if (r.state.physics.world)
    for (const auto& c : r.state.physics.world->contacts) out.append(nb::make_tuple(text_to_py(c.a), text_to_py(c.b), c.peak_force));
  return out;
}

constexpr Callable kCollisions{"LiveRollout.collisions", "()",
                               "What the driven robots touched in the last tick, as `(a, b)`."};
// Both names of each pair are converted as text; the list is empty when nothing was touched.
nb::object collisions(const Self& s, Args&) {
  nb::list out;
  for (const auto& [x, y] : rollout_of(s).state.robots.driven_collisions) out.append(nb::make_tuple(text_to_py(x), text_to_py(y)));
  return out;
}

constexpr Callable kClearance{"LiveRollout.clearance", "()",
                              "The smallest robot-to-obstacle distance (m) as the world stands; None\n"
                              "with nothing to measure."};
// Measured on a scene built from the live cell and poses; None when there is nothing to measure.
nb::object clearance(const Self& s, Args&) {
  const Rollout& r = rollout_of(s);
  const auto d = zorvane_scene::rollout::scene_of(r.cell(), r.state.poses).min_obstacle_distance();
  return d ? nb::object(nb::float_(*d)) : nb::none();
}

constexpr Callable kSignal{"LiveRollout.signal", "(name)",
                           "The level of a signal, sensor or device lane now."};
// The first lane with the name and at least one edge answers with the level of its last edge.
// Example: edges (0.0, True), (1.5, False) read False. A lane with no edges is skipped, so its
// name raises as unknown.
nb::object signal(const Self& s, Args& a) {
  const std::string name = a.text("name");
  for (const auto& lane : rollout_of(s).state.programs.signals)
    if (lane.name == name && !lane.edges.empty()) return nb::bool_(lane.edges.back().second);
  raise_value(cat("unknown signal `", name, "`"));
}

// ---- pictures and lidar sweeps --------------------------------------------------------

// What the world's pictures have to say (links drawn by their collision
// shapes), as UserWarnings, each text once in the world's life.
void warn_pictures(zorvane_scene::raster::LiveRender& render) {
  // take_warnings drains the pending texts. If a warning is turned into an error, raise_pending
  // raises at once and the drained texts after it are not issued.
  if (!render.has_warnings()) return;
  for (const std::string& text : render.take_warnings())
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0) raise_pending();
}

template <class T, std::size_t D>
nb::object numpy_array(std::vector<T> data, const std::array<std::size_t, D>& shape) {
  // The data moves into a heap vector that the capsule owns, and the array points at its buffer
  // without copying. The capsule's deleter frees the vector when the array is released. For
  // render, the shape is (height, width).
  auto* owned = new std::vector<T>(std::move(data));
  nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
  return nb::cast(nb::ndarray<nb::numpy, T>(owned->data(), D, shape.data(), owner));
}

// Arguments are checked before open_world: the camera must exist (its index is discarded), the
// geometry must parse, and the sides must be 1 to kMaxPictureSide. Those errors therefore come
// before the finished one.
zorvane_scene::raster::Frame picture(Self& s, Args& a, bool shaded) {
  const std::string name = a.text("name");
  const std::uint64_t width = a.unsigned_whole("width");
  const std::uint64_t height = a.unsigned_whole("height");
  const std::string geometry_text = a.text("geometry", "visual");
  camera_index(s, name);
  const RenderGeometry geometry = geometry_of(geometry_text);
  if (width == 0 || height == 0) raise_value("width and height must be positive");
  if (width > zorvane_scene::raster::kMaxPictureSide || height > zorvane_scene::raster::kMaxPictureSide)
    raise_value("width and height must be at most 4096");
  World& w = open_world(s);
  // The shaded flag chooses between depth with ids and a colour picture; the world's render state
  // is reused across calls.
  auto frame = zorvane_scene::raster::live_picture(WorldView(w.live.rollout), w.render, name, width, height,
                                                   geometry, shaded);
  if (!frame) raise_value(std::move(frame.error()));
  warn_pictures(w.render);
  return std::move(*frame);
}

constexpr Callable kRender{"LiveRollout.render", "(name, width, height, geometry=\"visual\")",
                           "The camera's depth (float32, m along the optical axis, 0 for no\n"
                           "return) and segmentation ids (int32, 0 for the background), each\n"
                           "(height, width), row 0 at the top. A link whose visual mesh cannot\n"
                           "be read (COLLADA) is drawn by its collision shapes, with a warning\n"
                           "the first time."};
nb::object render(Self& s, Args& a) {
  // Depth and ids each become one (height, width) array, moved without copying.
  auto frame = picture(s, a, false);
  const std::array<std::size_t, 2> shape{frame.height, frame.width};
  return nb::make_tuple(numpy_array(std::move(frame.depth), shape), numpy_array(std::move(frame.ids), shape));
}

constexpr Callable kRenderRgb{"LiveRollout.render_rgb", "(name, width, height, geometry=\"visual\")",
                              "The camera's colour picture (uint8, (height, width, 3)) under the\n"
                              "rollout's lighting, black background; links drawn as `render` draws\n"
                              "them."};
nb::object render_rgb(Self& s, Args& a) {
  auto frame = picture(s, a, true);
  // A missing colour buffer raises an InternalError, not the ValueError of argument errors.
  if (!frame.rgb) throw zorvane_base::InternalError("a shaded picture carries colour");
  // The colour buffer holds height × width × 3 bytes. Example: 32 × 24 gives 2304 values.
  const std::array<std::size_t, 3> shape{frame.height, frame.width, 3};
  return numpy_array(std::move(*frame.rgb), shape);
}

constexpr Callable kRenderTriangles{"LiveRollout.render_triangles", "(geometry=\"visual\")",
                                    "The triangles of the built render scene of that geometry; None before\n"
                                    "its first picture."};
// None until a picture of that geometry has built its render scene.
nb::object render_triangles(const Self& s, Args& a) {
  const RenderGeometry geometry = geometry_of(a.text("geometry", "visual"));
  const auto n = open_world(s).render.triangle_count(geometry);
  return n ? nb::object(nb::int_(*n)) : nb::none();
}

constexpr Callable kCameraPose{"LiveRollout.camera_pose", "(name)", "The camera's world pose as the world stands."};
// The camera is found in the opening copy and posed in the live world; a mount that does not
// resolve raises.
nb::object camera_pose(const Self& s, Args& a) {
  const std::string name = a.text("name");
  const std::size_t camera = camera_index(s, name);
  const auto pose = WorldView(rollout_of(s)).camera_pose(camera);
  if (!pose) raise_value(cat("camera `", name, "`: mount does not resolve"));
  return pose_to_py(*pose);
}

constexpr Callable kCameraFov{"LiveRollout.camera_fov", "(name)", "The camera's horizontal field of view (degrees)."};
// Read from the opening copy without open_world, so it also answers after finish.
nb::object camera_fov(const Self& s, Args& a) {
  const std::string name = a.text("name");
  return nb::float_(s.scene.cameras[camera_index(s, name)].fov_deg);
}

constexpr Callable kSetLighting{"LiveRollout.set_lighting", "(light, ambient=0.35, shadows=False)",
                                "Lights colour pictures from the direction `light` (toward the light),\n"
                                "with `ambient` in [0, 1] and optional hard shadows."};
// The lighting is built by Lighting::make and stored in the render state; it applies to later
// colour pictures.
nb::object set_lighting(Self& s, Args& a) {
  const auto light = a.three("light");
  const double ambient = a.number("ambient", 0.35);
  const bool shadows = a.flag("shadows", false);
  const auto lighting =
      zorvane_scene::raster::Lighting::make(Eigen::Vector3d(light[0], light[1], light[2]), ambient, shadows);
  open_world(s).render.set_lighting(lighting);
  return nb::none();
}

constexpr Callable kSetRenderDecimate{"LiveRollout.set_render_decimate", "(cell)",
                                      "Cuts visual meshes by vertex clustering at `cell` metres (None: full\n"
                                      "detail); the render scenes are rebuilt at the next picture."};
// The negated test also rejects NaN and infinity; None clears decimation.
nb::object set_render_decimate(Self& s, Args& a) {
  const auto cell = a.opt_number("cell");
  if (cell && !(std::isfinite(*cell) && *cell > 0)) raise_value("decimate cell must be positive (or None)");
  open_world(s).render.set_decimate(cell);
  return nb::none();
}

constexpr Callable kLidar{"LiveRollout.lidar", "(name, stride=1, rings=None, noise=0.0, points=False)",
                          "One sweep of the lidar on the world as it stands: one range per beam\n"
                          "(float64, the maximum range for no return), or with `points` the hit\n"
                          "points (beams, 3) in the scanner's frame ((0, 0, 0) for no return).\n"
                          "`stride` (>= 1) reads every stride-th azimuth, `rings` the rings listed\n"
                          "(all by default); `noise` is a 1-sigma range error in metres (finite,\n"
                          ">= 0). Ctrl-C stops the sweep."};
// Arguments are converted, then the world is checked. Then the lidar is found in the opening copy,
// and stride, noise and rings are checked before any ray is cast.
nb::object lidar(const Self& s, Args& a) {
  const std::string name = a.text("name");
  const std::uint64_t stride = a.unsigned_whole("stride", 1);
  std::optional<std::vector<std::uint32_t>> rings;
  // Rings are read only when the argument is given; otherwise the selection stays none and every
  // ring is swept.
  if (a.given("rings")) rings = a.convert("rings", [](nb::handle o) { return to_list(o.ptr(), to_unsigned32); });
  const double noise = a.number("noise", 0.0);
  const bool points = a.flag("points", false);
  const World& w = open_world(s);
  std::optional<std::size_t> index;
  for (std::size_t i = 0; i < s.scene.lidars.size() && !index; ++i)
    if (s.scene.lidars[i].name == name) index = i;
  if (!index) raise_value(cat("unknown lidar `", name, "`"));
  // Refused as an observation spec's lidar channel refuses them.
  if (stride == 0) raise_value(cat("lidar `", name, "`: stride must be at least 1"));
  // Written as a negated test so that NaN noise is refused too.
  if (!(std::isfinite(noise) && noise >= 0)) raise_value(cat("lidar `", name, "`: noise must be finite and non-negative"));
  if (auto fault = zorvane_scene::seq::lidar_read_fault(s.scene.lidars[*index], rings ? &*rings : nullptr, stride))
    raise_value(std::move(*fault));
  zorvane_scene::scan::BeamSelection beams;
  beams.rings = std::move(rings);
  beams.stride = static_cast<std::size_t>(stride);
  // Lets Ctrl-C stop the sweep through raise_if_interrupted.
  const zorvane_base::InterruptScope interruptible(raise_if_interrupted);
  const auto scan = zorvane_scene::scan::lidar_scan_live(WorldView(w.live.rollout), *index, beams, noise, w.noise_seed);
  if (!scan) raise_value(cat("unknown lidar `", name, "`"));
  if (!points) {
    // Beams with no return read as the lidar's range[1], the maximum range.
    auto ranges = zorvane_scene::scan::ranges_or_max(*scan, s.scene.lidars[*index].range[1]);
    const std::array<std::size_t, 1> shape{ranges.size()};
    return numpy_array(std::move(ranges), shape);
  }
  const auto hits = zorvane_scene::scan::beam_points(*scan);
  std::vector<double> flat;
  // The hit points are flattened into one buffer of three values per beam. Example: 5 beams give
  // 15 doubles with shape (5, 3).
  flat.reserve(hits.size() * 3);
  for (const auto& p : hits) flat.insert(flat.end(), p.begin(), p.end());
  const std::array<std::size_t, 2> shape{hits.size(), 3};
  return numpy_array(std::move(flat), shape);
}

constexpr Callable kSetNoiseSeed{"LiveRollout.set_noise_seed", "(seed)",
                                 "The seed the lidar range noise is drawn from (with the tick)."};
nb::object set_noise_seed(Self& s, Args& a) {
  // Replaces the seed in the live world; a finished object refuses.
  const std::uint64_t seed = a.unsigned_whole("seed");
  open_world(s).noise_seed = seed;
  return nb::none();
}

}  // namespace
}  // namespace live_rollout_file

// Wraps an already opened live rollout and its renderer state. No scenario is stamped on its
// timelines, and there is no observation binding yet.
nb::object live_rollout_object(zorvane_scene::rollout::LiveRollout live, zorvane_scene::raster::LiveRender render,
                               std::uint64_t noise_seed, zorvane_scene::Scene scene, std::string label,
                               std::shared_ptr<hub::SceneHub> hub) {
  using namespace live_rollout_file;
  Self out{World{std::move(live), std::move(render), noise_seed, {}}, std::move(scene), std::move(label), std::nullopt,
           std::move(hub)};
  return nb::cast(std::move(out), nb::rv_policy::move);
}

void add_scene_live_methods(SceneClass& c) {
  using namespace live_rollout_file;
  // Adds open_rollout to the Scene class.
  c.method<kOpenRollout, open_rollout>();
}

void register_live_rollout(nb::module_& m) {
  using namespace live_rollout_file;
  // Registers the class with its three clock properties and its methods, in the same groups as the
  // functions above.
  ClassDef<Self>(m, "LiveRollout",
                 "A rollout advanced from Python one scan tick at a time — what\n"
                 "`Scene.open_rollout` returns. Between ticks, read the world and drive\n"
                 "a robot; `finish()` closes it into a `SequenceTimeline`.")
      .property<get_t>("t", "The rollout clock in seconds (ticks × dt).")
      .property<get_dt>("dt", "The scan period in seconds.")
      .property<get_finished>("finished", "Whether a bake would have stopped here.")
      .method<kTick, tick>()
      .method<kSteps, steps>()
      .method<kTimeline, timeline>()
      .method<kFinish, finish>()
      .method<kDrive, drive>()
      .method<kUndrive, undrive>()
      .method<kCommand, command>()
      .method<kCommandTorque, command_torque>()
      .method<kGravityTorques, gravity_torques>()
      .method<kSetControl, set_control>()
      .method<kAct, act>()
      .method<kSetObservation, set_observation>()
      .method<kObserve, observe>()
      .method<kDrag, drag>()
      .method<kRelease, release>()
      .method<kJointPositions, joint_positions>()
      .method<kJointVelocities, joint_velocities>()
      .method<kLinkPose, link_pose>()
      .method<kTcpPose, tcp_pose>()
      .method<kObjectPose, object_pose>()
      .method<kObjectVelocity, object_velocity>()
      .method<kIsDynamic, is_dynamic>()
      .method<kContacts, contacts>()
      .method<kCollisions, collisions>()
      .method<kClearance, clearance>()
      .method<kSignal, signal>()
      .method<kRender, render>()
      .method<kRenderRgb, render_rgb>()
      .method<kRenderTriangles, render_triangles>()
      .method<kCameraPose, camera_pose>()
      .method<kCameraFov, camera_fov>()
      .method<kSetLighting, set_lighting>()
      .method<kSetRenderDecimate, set_render_decimate>()
      .method<kLidar, lidar>()
      .method<kSetNoiseSeed, set_noise_seed>()
      .finish();
}

}  // namespace _core
