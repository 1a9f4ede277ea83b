#pragma once
// Cells that the rollout's suites bake as a user would, shared by their
// own tests and by the golden test that keeps their timelines byte for
// byte: the line cell (source, belt, stopper, sink, a ring AGV carrying an
// arm, a lift), the hand-shake cell (two arms over declared signals, a
// branch), the physics cell (a servoed arm, a belt, a resting crate) and a
// walker (Laikago climbing three stairs on its vehicle's route). Every cell
// needs pybullet's data; a failed edit throws.

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "test_support/real_data.hpp"
#include "zorvane_scene/records/dynamics/resolve_dynamics.hpp"
#include "zorvane_scene/records/rollout/options/rollout_options.hpp"
#include "zorvane_scene/rollout/tests/walker_cell.hpp"
#include "zorvane_scene/scene.hpp"

namespace bake_cells {

using zorvane_base::Pose;
using zorvane_scene::MountOptions;
using zorvane_scene::RobotIndex;
using zorvane_scene::Scene;
namespace seq = zorvane_scene::seq;
using A = seq::Action;
using C = seq::Condition;
using K = seq::DeviceKind;
using Cmd = seq::DeviceCommand;

inline Pose at(double x, double y, double z) {
  Pose p;
  p.translation = Eigen::Vector3d(x, y, z);
  return p;
}
inline zorvane_model::Geometry box(double x, double y, double z) {
  return zorvane_model::Box{Eigen::Vector3d(x, y, z)};
}

// A robot of pybullet's data, by its path below the data folder.
inline zorvane_model::RobotModelPtr pybullet_robot(const std::string& relative) {
#ifdef ZV_TEST_CACHE_DIR
  // The suites share one cache of convex decompositions under the build tree.
  ::setenv("ZORVANE_CACHE_DIR", ZV_TEST_CACHE_DIR, 1);
#endif
  const auto dir = zorvane_test::pybullet_data_dir();
  if (!dir) throw std::runtime_error("pybullet_data not found");
  auto model = zorvane_model::RobotModel::from_urdf_file((*dir / relative).string());
  if (!model) throw std::runtime_error("cannot load " + relative + ": " + model.error().message());
  return std::make_shared<const zorvane_model::RobotModel>(std::move(*model));
}
inline zorvane_model::RobotModelPtr kuka() {
  static const zorvane_model::RobotModelPtr model = pybullet_robot("kuka_iiwa/model.urdf");
  return model;
}

inline seq::Action command(std::string device, seq::DeviceCommand::Variant cmd) {
  return {A::Device{std::move(device), {std::move(cmd)}}};
}

constexpr double kLineBelt = 0.25;     // m/s, the line cell's belt
constexpr double kCrateMass = 2.0;     // kg, the physics cell's crate
constexpr double kPhysicsSinkX = 2.55;  // where the physics cell's sink zone begins, m

template <class R>
void must(const R& result) {
  if (!result) throw std::runtime_error("cell edit refused: " + result.error().message());
}

inline seq::Step step(std::string name, std::vector<seq::Action> actions, C transition,
                      std::vector<seq::SelectArm> select = {}) {
  return seq::Step{std::move(name), std::move(actions), std::move(transition), std::move(select)};
}

// A source feeds three boxes every 2 s onto a belt past a beam, a stopper
// axis and a zone into a sink that returns them; an AGV carrying the KUKA
// and a tote drives a square ring between two stations; a lift raises a
// crate past a zone sensor. Programs "line", "loop" and "hoist".
inline Scene line() {
  Scene s = Scene::empty();
  const auto cube = box(0.1, 0.1, 0.1);
  must(s.add_obstacle("belt_top", box(3.0, 0.4, 0.1), at(1.5, 0, 0.45)));
  for (int j = 0; j < 3; ++j) must(s.add_obstacle("b" + std::to_string(j), cube, at(-2 + 0.2 * j, 0, 0.05)));
  must(s.add_obstacle("pin", box(0.02, 0.3, 0.1), at(1.8, 0, 0.3)));
  must(s.add_obstacle("agv_body", box(0.6, 0.4, 0.3), at(0, 2, 0.15)));
  must(s.add_obstacle("tote", box(0.2, 0.2, 0.1), at(-0.15, 2, 0.36)));
  must(s.add_obstacle("car_floor", box(1, 1, 0.02), at(5, 0, 0.01)));
  must(s.add_obstacle("crate", cube, at(5, 0, 0.07)));

  K::Source src;
  src.pool = {"b0", "b1", "b2"};
  src.park = at(-2, 0, 0.05);
  src.pitch = {0.2, 0, 0};
  src.pose = at(0, 0, 0.55);
  src.interval = 2.0;
  s.upsert_device({"feed", {src}});
  s.upsert_device({"belt", {K::Conveyor{at(1.5, 0, 0.55), {3.1, 0.4, 0.2}, {kLineBelt, 0, 0}, true}}});
  s.upsert_device({"stopper", {K::LinearAxis{{"pin"}, {0, 0, 1}, 0.1, 0.0, {0, 0.05}, {{"down", 0.0}, {"up", 0.05}}}}});
  s.upsert_device({"drain", {K::Sink{at(2.6013, 0, 0.55), {0.1, 0.4, 0.2}, "feed"}}});
  K::Vehicle agv;
  agv.path.waypoints = {{0, 2, 0}, {2, 2, 0}, {2, 4, 0}, {0, 4, 0}};
  agv.path.stations = {{"a", 0}, {"b", 2}};
  agv.path.ring = true;
  agv.body = {"agv_body"};
  agv.tray = seq::Tray{at(-0.15, 0, 0.36), {0.25, 0.35, 0.1}};
  agv.speed = 0.5;
  agv.turn_speed = 1.0;
  agv.start = "a";
  s.upsert_device({"agv", {agv}});
  K::Lift lift;
  lift.car = {"car_floor"};
  lift.zone_pose = at(5, 0, 0.25);
  lift.zone_size = {1, 1, 0.5};
  lift.speed = 0.5;
  lift.stops = {{"low", 0.0}, {"high", 1.0}};
  lift.start = "low";
  s.upsert_device({"lift", {lift}});

  using W = seq::SensorWatch;
  must(s.upsert_sensor(seq::Sensor{"beam", {seq::SensorKind::Beam{{1.0013, -0.3, 0.55}, {1.0013, 0.3, 0.55}, 0.005}},
                                   {W::Objects{{"b0", "b1", "b2"}}}, {}}));
  must(s.upsert_sensor(
      seq::Sensor{"at_end", {seq::SensorKind::Zone{at(2.2513, 0, 0.56), {0.1, 0.4, 0.1}}}, {W::AllObjects{}}, {}}));
  must(s.upsert_sensor(
      seq::Sensor{"lift_top", {seq::SensorKind::Zone{at(5, 0, 1.0513), {0.4, 0.4, 0.1}}}, {W::Objects{{"crate"}}}, {}}));

  s.add_robot(kuka(), "arm", at(0, 0, 0));
  MountOptions mount;
  mount.offset = at(0.15, 0, 0.3);
  must(s.mount_robot_with_gear(RobotIndex(0), "agv", mount));

  s.upsert_sequence({"line",
                     {step("start", {command("feed", Cmd::Start{})}, {C::Rising{"beam"}}),
                      step("stop", {command("stopper", Cmd::MoveToStop{"up"})}, {C::DeviceDone{"stopper"}}),
                      step("run", {}, {C::Elapsed{4.0}})}});
  s.upsert_sequence({"loop",
                     {step("out", {command("agv", Cmd::Goto{"b"})}, {C::DeviceDone{"agv"}}),
                      step("back", {command("agv", Cmd::Goto{"a"})}, {C::DeviceDone{"agv"}})}});
  s.upsert_sequence({"hoist", {step("up", {command("lift", Cmd::MoveToStop{"high"})}, {C::DeviceDone{"lift"}})}});
  return s;
}

inline seq::Action set_signal(std::string signal, bool value) { return {A::Set{std::move(signal), value}}; }
inline seq::Action ramp_joint(std::string robot, std::string joint, double value, double duration, bool check) {
  return {A::StartRamp{std::move(robot), {{std::move(joint), value}}, duration, check}};
}

// pybullet's KUKA iiwa and Franka Panda, two programs ("feeder",
// "picker") that hand-shake over declared signals with Elapsed and
// Rising, the picker choosing a branch, both ramping a joint.
inline Scene handshake() {
  Scene s = Scene::empty();
  s.add_robot(kuka(), "kuka", at(0, 0, 0));
  s.add_robot(pybullet_robot("franka_panda/panda.urdf"), "panda",
              at(1.2, 0, 0));
  // The Panda's fingers touch at its zero joints, so its finger ramp goes
  // unchecked; the KUKA's swing is checked against the cell.
  s.define_signal("ready", false);
  s.define_signal("taken", false);
  s.define_signal("mode_b", true);
  // The feeder presents a part and waits for the picker to take it, then
  // withdraws, swinging its second joint clear.
  s.upsert_sequence(
      {"feeder",
       {step("present", {set_signal("ready", true)}, {C::Rising{"taken"}}),
        step("withdraw", {set_signal("ready", false), ramp_joint("kuka", "lbr_iiwa_joint_2", 0.3, 0.5, true)},
             {C::All{{{C::Elapsed{0.3}}, {C::Done{}}}}})}});
  // The picker waits for the part, picks it slowly or quickly by mode,
  // then acknowledges.
  std::vector<seq::Step> slow{step("slow", {}, {C::Elapsed{1.0}})};
  std::vector<seq::Step> fast{
      step("fast", {ramp_joint("panda", "panda_finger_joint1", 0.04, 0.2, false)}, {C::Done{}})};
  s.upsert_sequence({"picker",
                     {step("wait", {}, {C::Rising{"ready"}}),
                      step("choose", {}, {C::Immediately{}},
                           {seq::SelectArm{{C::Signal{"mode_b", false}}, slow},
                            seq::SelectArm{{C::Signal{"mode_b", true}}, fast}}),
                      step("ack", {set_signal("taken", true)}, {C::Elapsed{0.1}})}});
  return s;
}

inline std::string iiwa_joint(int i) { return "lbr_iiwa_joint_" + std::to_string(i); }
inline seq::Action ramp_joints(std::vector<std::pair<std::string, double>> targets, double duration) {
  return {A::StartRamp{std::nullopt, std::move(targets), duration, false}};
}

// pybullet's KUKA iiwa, dynamic and servoed, follows joint ramps
// ("reach") while a source feeds a parcel onto a running belt into a sink
// ("line"), and a crate rests on the floor beside the line. Baked with
// physics_options() on the tarvex engine.
inline Scene physics() {
  Scene s = Scene::empty();
  must(s.add_obstacle("belt_top", box(3.0, 0.4, 0.1), at(1.5, 0, 0.45)));
  must(s.add_obstacle("parcel", box(0.1, 0.1, 0.1), at(-2, 0, 0.05)));
  // Resting on the floor from the start, a millimetre into it so the
  // contact holds from the first substep: its span only ever carries the
  // crate's weight. Set exactly on the floor it would fall for one tick
  // before the contact forms, and that landing, stopped within one
  // substep, peaks near five times the weight.
  must(s.add_obstacle("crate", box(0.2, 0.2, 0.2), at(1.0, -1.0, 0.099)));
  zorvane_physics::BodyProps heavy = zorvane_physics::default_body_props(zorvane_physics::BodyKind::Dynamic);
  heavy.mass = kCrateMass;
  must(s.set_obstacle_physics("crate", heavy));

  K::Source src;
  src.pool = {"parcel"};
  src.park = at(-2, 0, 0.05);
  src.pose = at(1.6, 0, 0.55);
  src.interval = 0;  // one parcel per start
  s.upsert_device({"feed", {src}});
  s.upsert_device({"belt", {K::Conveyor{at(1.5, 0, 0.55), {3.1, 0.4, 0.2}, {0.5, 0, 0}, true}}});
  s.upsert_device({"drain", {K::Sink{at(kPhysicsSinkX + 0.05, 0, 0.55), {0.1, 0.4, 0.2}, "feed"}}});

  s.add_robot(kuka(), "arm", at(0, 1.5, 0));
  must(s.set_robot_dynamics_with(RobotIndex(0), true, {}, std::nullopt));

  s.upsert_sequence(
      {"reach",
       {step("out", {ramp_joints({{iiwa_joint(1), 0.6}, {iiwa_joint(2), 0.5}, {iiwa_joint(4), -1.0}}, 2.5)},
             {C::Done{}}),
        step("turn", {ramp_joints({{iiwa_joint(1), -0.2}, {iiwa_joint(6), 0.8}}, 2.0)}, {C::Done{}}),
        step("home",
             {ramp_joints({{iiwa_joint(1), 0}, {iiwa_joint(2), 0}, {iiwa_joint(4), 0}, {iiwa_joint(6), 0}}, 2.5)},
             {C::Done{}})}});
  s.upsert_sequence({"line", {step("run", {command("feed", Cmd::Start{})}, {C::Elapsed{4.0}})}});
  return s;
}

// The physics cell's settings: a powered floor at z = 0.
inline zorvane_scene::rollout::RolloutOptions physics_options() {
  zorvane_scene::rollout::RolloutOptions o;
  zorvane_scene::rollout::PhysicsOptions p;
  p.ground = 0.0;
  p.powered = true;
  o.physics = p;
  return o;
}

// pybullet's Laikago as the legs of a vehicle that its program ("walk")
// sends 2 m along x, over three walkable stairs.
inline Scene walker() {
  Scene s = walker_cell::laikago_cell(pybullet_robot("laikago/laikago_toes_zup.urdf"));
  if (!walker_cell::add_stairs(s)) throw std::runtime_error("no stair placement clears the walk's footfalls");
  s.upsert_sequence({"walk", {step("go", {command("agv", Cmd::Goto{"b"})}, {C::DeviceDone{"agv"}})}});
  return s;
}

}  // namespace bake_cells
