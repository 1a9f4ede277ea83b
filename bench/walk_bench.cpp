// Bake throughput of a walking cell: pybullet's Laikago mounted on a
// vehicle as its legs walks a 2 m route up three walkable stairs, the gait
// tick run at 100 Hz (the body placed over the vehicle's frame with its
// keyframes, bob and sway, every foot's state read from the plan, the legs
// solved, the waypoint recorded), per walk and per tick. Beside it, the
// peer measured in the same run: the same ticks' leg solves alone
// (solve_planted_legs for the same bodies and foot targets with warm data),
// the least any walking tick must do; the difference is what the gait
// runtime adds. Also timed: dispatching the route and planning the walk.

#include <optional>
#include <vector>

#include <benchmark/benchmark.h>

#include "zorvane_scene/gait/planted_legs.hpp"
#include "zorvane_scene/rollout/stages/locomotion.hpp"
#include "zorvane_scene/rollout/tests/walker_cell.hpp"

namespace {

using zorvane_base::Pose;
using namespace walker_cell;

struct Cell {
  Scene scene;
  // One recorded walk: per tick, the body and the foot targets.
  std::vector<Pose> bodies;
  std::vector<std::vector<Pose>> targets;
  std::vector<double> seed;
};

const std::optional<Cell>& cell() {
  static const std::optional<Cell> out = []() -> std::optional<Cell> {
    const gait_test::Walker w = gait_test::laikago();
    if (!w.file) return std::nullopt;
    auto model = zorvane_model::RobotModel::from_urdf_file(*w.file);
    if (!model) return std::nullopt;
    Cell c{laikago_cell(std::make_shared<const zorvane_model::RobotModel>(std::move(*model))), {}, {}, {}};
    if (!add_stairs(c.scene)) return std::nullopt;
    rollout::Rollout r = rollout::Rollout::make(c.scene, {}, {}, nullptr, {});
    const auto profile = laikago_route(r);
    if (!profile || !zorvane_scene::rollout::start_gaits(r.model(), r.state.clock, r.state.programs, r.state.robots,
                                                         r.state.poses, r.scratch.query, agv_in(r),
                                                         *profile)) return std::nullopt;
    const rollout::MountRuntime& m = *r.state.robots.runtimes[0].mount;
    c.seed = rollout::joints_of(r.state.poses, RobotIndex(0));
    for (int k = 1; k * 0.01 < m.plan->end; ++k) {
      if (!walk_tick(r, *profile, k * 0.01)) return std::nullopt;
      c.bodies.push_back(r.state.poses.world.X_WB[0]);
      c.targets.push_back(m.foot_targets);
    }
    return c;
  }();
  return out;
}

// A fresh rollout with the walk dispatched and planned.
std::optional<std::pair<rollout::Rollout, gait::BodyProfile>> dispatched(const Scene& scene) {
  rollout::Rollout r = rollout::Rollout::make(scene, {}, {}, nullptr, {});
  auto profile = laikago_route(r);
  if (!profile || !zorvane_scene::rollout::start_gaits(r.model(), r.state.clock, r.state.programs, r.state.robots,
                                                       r.state.poses, r.scratch.query, agv_in(r),
                                                       *profile)) return std::nullopt;
  return std::pair{std::move(r), std::move(*profile)};
}

void BM_WalkTicks(benchmark::State& state) {
  const auto& c = cell();
  if (!c) return state.SkipWithError("pybullet_data's laikago not found");
  std::size_t ticks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto walk = dispatched(c->scene);
    state.ResumeTiming();
    if (!walk) return state.SkipWithError("the walk does not plan");
    auto& [r, profile] = *walk;
    for (std::size_t k = 1; k <= c->bodies.size(); ++k) {
      if (!walk_tick(r, profile, static_cast<double>(k) * 0.01)) return state.SkipWithError("a tick failed");
    }
    ticks += c->bodies.size();
  }
  state.counters["ticks/s"] = benchmark::Counter(static_cast<double>(ticks), benchmark::Counter::kIsRate);
}

void BM_LegSolvesPeer(benchmark::State& state) {
  const auto& c = cell();
  if (!c) return state.SkipWithError("pybullet_data's laikago not found");
  const zorvane_scene::SceneRobot& sr = c->scene.robots[0];
  const auto g = gait::resolve_gait(*sr.model, *sr.mount->gait, sr.joint_positions);
  rollout::PlantedLegsData data(*sr.model, *g);
  std::vector<double> q;
  std::size_t ticks = 0;
  for (auto _ : state) {
    q = c->seed;
    for (std::size_t k = 0; k < c->bodies.size(); ++k) {
      auto solved = rollout::solve_planted_legs(*sr.model, *g, c->bodies[k], c->targets[k], q, data);
      if (!solved) return state.SkipWithError("a leg failed");
      q.assign(solved->begin(), solved->end());
    }
    ticks += c->bodies.size();
  }
  state.counters["ticks/s"] = benchmark::Counter(static_cast<double>(ticks), benchmark::Counter::kIsRate);
}

void BM_DispatchAndPlan(benchmark::State& state) {
  const auto& c = cell();
  if (!c) return state.SkipWithError("pybullet_data's laikago not found");
  for (auto _ : state) {
    auto walk = dispatched(c->scene);
    benchmark::DoNotOptimize(walk);
  }
}

BENCHMARK(BM_WalkTicks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LegSolvesPeer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DispatchAndPlan)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
