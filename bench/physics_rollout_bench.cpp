// The physics tick of a rollout: 200 cubes of 0.1 m declared dynamic,
// dropped onto a ground from a grid of heights, baked with no program for
// 2 s at dt 0.01 s and four substeps (800 engine steps): they land, pile and
// come to rest, their tracks and contact spans recorded. One iteration is
// the whole bake from the lowering. Counters: rollout ticks per second, the
// share of the time spent in the engine's own steps (the rest is the tick:
// read-back, tracks, contacts), and the simulated seconds per wall second.
// bench/physics_rollout_bench.py steps the same world in pybullet beside it.
//
// A conveyor cell: pybullet's KUKA iiwa, dynamic and servoed, follows 7 s
// of joint ramps while a source feeds a parcel onto a running belt that
// carries it into a sink, and a 2 kg crate rests on the floor. One
// iteration is the whole bake: the lowering, then the ticks until the
// programs end. Counters: simulated seconds per wall second (of the ticks,
// and with the lowering), the lowering's time, and the tick's cost split
// between the engine's steps and the rest of the tick (servos, read-back,
// waypoints, equipment, programs, tracks).
//
//   physics_rollout_bench [benchmark flags]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "scene_bench_support.hpp"
#include "zorvane_model/geometry.hpp"
#include "zorvane_physics_tarvex/tarvex_backend.hpp"
#include "zorvane_scene/records/dynamics/resolve_dynamics.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/prepare.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/scene.hpp"

namespace {

using zorvane_base::Pose;
using zorvane_physics::BodyId;
using zorvane_physics::PhysicsBackend;
using zorvane_physics::PhysicsError;
using zorvane_physics::Result;

constexpr int kCubes = 200;
constexpr double kDuration = 2.0;

// The adapter, with the time spent in its steps counted.
class TimedBackend final : public PhysicsBackend {
 public:
  double stepping = 0;  // s

  std::string_view name() const override { return m_inner.name(); }
  Result<void, PhysicsError> reset(const zorvane_physics::WorldDesc& w) override { return m_inner.reset(w); }
  Result<void, PhysicsError> set_kinematic_pose(BodyId id, const Pose& X) override {
    return m_inner.set_kinematic_pose(id, X);
  }
  Result<void, PhysicsError> set_body_kind(BodyId id, zorvane_physics::BodyKind kind,
                                           const std::optional<zorvane_physics::BodyVelocity>& v) override {
    return m_inner.set_body_kind(id, kind, v);
  }
  void set_body_group(BodyId id, std::uint32_t g) override { m_inner.set_body_group(id, g); }
  Result<void, PhysicsError> set_zone(std::size_t z, const Eigen::Vector3d& v, bool active) override {
    return m_inner.set_zone(z, v, active);
  }
  Result<void, PhysicsError> step(double dt) override {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = m_inner.step(dt);
    stepping += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return r;
  }
  Pose body_pose(BodyId id) const override { return m_inner.body_pose(id); }
  bool is_sleeping(BodyId id) const override { return m_inner.is_sleeping(id); }
  zorvane_physics::BodyVelocity body_velocity(BodyId id) const override { return m_inner.body_velocity(id); }
  bool is_dynamic_body(BodyId id) const override { return m_inner.is_dynamic_body(id); }
  double body_mass(BodyId id) const override { return m_inner.body_mass(id); }
  Result<void, PhysicsError> set_force_at(BodyId id, const Eigen::Vector3d& f, const Eigen::Vector3d& p) override {
    return m_inner.set_force_at(id, f, p);
  }
  void clear_force(BodyId id) override { m_inner.clear_force(id); }
  void drain_contacts(zorvane_physics::TickContacts& out) override { m_inner.drain_contacts(out); }
  Result<void, PhysicsError> set_joint_target(std::size_t j, double q) override { return m_inner.set_joint_target(j, q); }
  double joint_position(std::size_t j) const override { return m_inner.joint_position(j); }
  Result<void, PhysicsError> set_joint_velocity(std::size_t j, double v) override {
    return m_inner.set_joint_velocity(j, v);
  }
  void set_joint_torque(std::size_t j, std::optional<double> t) override { m_inner.set_joint_torque(j, t); }
  Result<void, PhysicsError> set_joint_motor(std::size_t j, const zorvane_physics::JointMotor& m) override {
    return m_inner.set_joint_motor(j, m);
  }

 private:
  zorvane_physics_tarvex::TarvexBackend m_inner;
};

// The cube grid of physics_rollout_bench.py.
zorvane_scene::Scene cubes() {
  zorvane_scene::Scene scene = zorvane_scene::Scene::empty();
  const int side = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(kCubes))));
  const zorvane_physics::BodyProps p = zorvane_physics::default_body_props(zorvane_physics::BodyKind::Dynamic);
  for (int i = 0; i < kCubes; ++i) {
    const std::string name = "cube" + std::to_string(i);
    const double x = (i % side - side / 2) * 0.12, y = (i / side - side / 2) * 0.12;
    (void)scene.add_obstacle(name, zorvane_model::Box{Eigen::Vector3d(0.1, 0.1, 0.1)},
                             Pose::from_xyz_quat({x, y, 0.3 + 0.01 * (i % 7)}, {0, 0, 0, 1}));
    (void)scene.set_obstacle_physics(name, p);
  }
  return scene;
}

void bake_falling_cubes(benchmark::State& state) {
  const zorvane_scene::Scene scene = cubes();
  zorvane_scene::rollout::RolloutOptions options;
  options.physics = zorvane_scene::rollout::PhysicsOptions{};
  options.physics->ground = 0.0;
  double stepping = 0, total = 0;
  std::size_t contacts = 0;
  for (auto _ : state) {
    auto engine = std::make_unique<TimedBackend>();
    TimedBackend* timed = engine.get();
    auto r = zorvane_scene::rollout::idle_rollout(scene, kDuration, options, std::move(engine));
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto tl = std::move(*r).run();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!tl) {
      state.SkipWithError(tl.error().message().c_str());
      return;
    }
    stepping += timed->stepping;
    contacts = tl->contacts.size();
  }
  const double ticks = kDuration / options.dt * static_cast<double>(state.iterations());
  state.counters["ticks_per_s"] = ticks / total;
  state.counters["engine_share"] = stepping / total;
  state.counters["realtime_x"] = kDuration * static_cast<double>(state.iterations()) / total;
  state.counters["contact_spans"] = static_cast<double>(contacts);
}
BENCHMARK(bake_falling_cubes)->Unit(benchmark::kMillisecond)->Iterations(3);

// The conveyor cell of physics_rollout_bench.py.
zorvane_scene::Scene conveyor_cell() {
  using namespace zorvane_scene;
  using A = seq::Action;
  using C = seq::Condition;
  using K = seq::DeviceKind;
  const auto at = [](double x, double y, double z) { return Pose::from_xyz_quat({x, y, z}, {0, 0, 0, 1}); };
  const auto box = [](double x, double y, double z) { return zorvane_model::Box{Eigen::Vector3d(x, y, z)}; };
  Scene cell = Scene::empty();
  (void)cell.add_obstacle("belt_top", box(3.0, 0.4, 0.1), at(1.5, 0, 0.45));
  (void)cell.add_obstacle("parcel", box(0.1, 0.1, 0.1), at(-2, 0, 0.05));
  (void)cell.add_obstacle("crate", box(0.2, 0.2, 0.2), at(1.0, -1.0, 0.1));
  zorvane_physics::BodyProps crate = zorvane_physics::default_body_props(zorvane_physics::BodyKind::Dynamic);
  crate.mass = 2.0;
  (void)cell.set_obstacle_physics("crate", crate);
  K::Source src;
  src.pool = {"parcel"};
  src.park = at(-2, 0, 0.05);
  src.pose = at(1.6, 0, 0.55);
  cell.upsert_device({"feed", {src}});
  cell.upsert_device({"belt", {K::Conveyor{at(1.5, 0, 0.55), {3.1, 0.4, 0.2}, {0.5, 0, 0}, true}}});
  cell.upsert_device({"drain", {K::Sink{at(2.6, 0, 0.55), {0.1, 0.4, 0.2}, "feed"}}});
  cell.add_robot(scene_bench::kuka(), "arm", at(0, 1.5, 0));
  (void)cell.set_robot_dynamics_with(RobotIndex(0), true, {}, std::nullopt);
  const auto j = [](int i) { return "lbr_iiwa_joint_" + std::to_string(i); };
  const auto ramp = [](std::vector<std::pair<std::string, double>> targets, double duration) {
    return seq::Action{A::StartRamp{std::nullopt, std::move(targets), duration, false}};
  };
  const auto step = [](std::string name, std::vector<seq::Action> actions, C transition) {
    return seq::Step{std::move(name), std::move(actions), std::move(transition), {}};
  };
  cell.upsert_sequence({"reach",
                        {step("out", {ramp({{j(1), 0.6}, {j(2), 0.5}, {j(4), -1.0}}, 2.5)}, {C::Done{}}),
                         step("turn", {ramp({{j(1), -0.2}, {j(6), 0.8}}, 2.0)}, {C::Done{}}),
                         step("home", {ramp({{j(1), 0}, {j(2), 0}, {j(4), 0}, {j(6), 0}}, 2.5)}, {C::Done{}})}});
  cell.upsert_sequence(
      {"line", {step("run", {seq::Action{A::Device{"feed", {seq::DeviceCommand::Start{}}}}}, {C::Elapsed{4.0}})}});
  return cell;
}

// The conveyor cell under powered physics on a ground plane.
zorvane_scene::rollout::RolloutOptions conveyor_options() {
  zorvane_scene::rollout::RolloutOptions options;
  options.physics = zorvane_scene::rollout::PhysicsOptions{};
  options.physics->ground = 0.0;
  options.physics->powered = true;
  return options;
}

void bake_conveyor_cell(benchmark::State& state) {
  if (!scene_bench::kuka()) return state.SkipWithError("pybullet_data not found");
  const zorvane_scene::Scene scene = conveyor_cell();
  const zorvane_scene::rollout::RolloutOptions options = conveyor_options();
  const std::vector<std::string> programs{"reach", "line"};
  double stepping = 0, lowering = 0, ticking = 0, ticks = 0;
  for (auto _ : state) {
    auto engine = std::make_unique<TimedBackend>();
    TimedBackend* timed = engine.get();
    auto r = zorvane_scene::rollout::prepare_rollout(scene, programs, options, std::move(engine), {});
    if (!r) return state.SkipWithError(r.error().message().c_str());
    // The start lowers the cell into the engine (the arm's convex hulls
    // are most of it); the ticks follow until both programs end.
    const auto t0 = std::chrono::steady_clock::now();
    if (auto s = r->start(); !s) return state.SkipWithError(s.error().message().c_str());
    const auto t1 = std::chrono::steady_clock::now();
    const auto running = [&] {
      return std::any_of(r->state.programs.runs.begin(), r->state.programs.runs.end(), [](const auto& p) { return !p.finished(); });
    };
    while (running()) {
      if (auto t = r->tick(); !t) return state.SkipWithError(t.error().message().c_str());
      ticks += 1;
    }
    const auto t2 = std::chrono::steady_clock::now();
    lowering += std::chrono::duration<double>(t1 - t0).count();
    ticking += std::chrono::duration<double>(t2 - t1).count();
    stepping += timed->stepping;
  }
  const double simulated = ticks * options.dt;
  const double n = static_cast<double>(state.iterations());
  state.counters["ticks_per_s"] = ticks / ticking;
  state.counters["realtime_x"] = simulated / ticking;
  state.counters["realtime_x_with_lowering"] = simulated / (ticking + lowering);
  state.counters["lowering_ms"] = 1e3 * lowering / n;
  state.counters["engine_us_per_tick"] = 1e6 * stepping / ticks;
  state.counters["rest_us_per_tick"] = 1e6 * (ticking - stepping) / ticks;
}
BENCHMARK(bake_conveyor_cell)->Unit(benchmark::kMillisecond)->Iterations(5);

// The conveyor cell's start alone (the lowering and the engine's reset),
// with a model prepared for each rollout (arg 0) or every rollout started
// over one model prepared before the loop (arg 1). Counter: lowering_ms per
// start.
void start_conveyor_cell(benchmark::State& state) {
  if (!scene_bench::kuka()) return state.SkipWithError("pybullet_data not found");
  const zorvane_scene::Scene scene = conveyor_cell();
  const zorvane_scene::rollout::RolloutOptions options = conveyor_options();
  const std::vector<std::string> programs{"reach", "line"};
  auto model = zorvane_scene::rollout::prepare_model(scene, programs, options, {});
  if (!model) return state.SkipWithError(model.error().message().c_str());
  const bool over_one_model = state.range(0) == 1;
  double lowering = 0;
  for (auto _ : state) {
    auto engine = std::make_unique<zorvane_physics_tarvex::TarvexBackend>();
    auto r = over_one_model ? zorvane_scene::rollout::Rollout::over(*model, std::move(engine))
                            : zorvane_scene::rollout::Rollout::over(
                                  *zorvane_scene::rollout::prepare_model(scene, programs, options, {}),
                                  std::move(engine));
    const auto t0 = std::chrono::steady_clock::now();
    if (auto s = r.start(); !s) return state.SkipWithError(s.error().message().c_str());
    lowering += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["lowering_ms"] = 1e3 * lowering / static_cast<double>(state.iterations());
}
BENCHMARK(start_conveyor_cell)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
