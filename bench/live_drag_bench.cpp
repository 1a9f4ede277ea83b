// A live rollout under physics with the drag hand, as the studio's mouse
// drives it: 100 cubes of 0.1 m rest on a ground in a grid, and the hand
// holds one of them by its centre and swings it around a 0.3 m circle at
// 0.5 m height, one turn per 2 s, the target moved by a drag call before
// every tick (dt 0.01 s, four engine substeps). The same rollout ticks with
// the hand idle beside it, so the drag's own cost per tick shows. One
// iteration is 200 ticks after 300 warm ones (by then the grid has gone to
// sleep and the held cube flies its circle). Counters: live ticks per
// second, and microseconds per tick.
// bench/live_drag_bench.py drags the same cube through pybullet beside it.
//
//   live_drag_bench [benchmark flags]

#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>

#include <benchmark/benchmark.h>

#include "zorvane_model/geometry.hpp"
#include "zorvane_physics_tarvex/tarvex_backend.hpp"
#include "zorvane_scene/rollout/live_rollout.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/scene.hpp"

namespace {

using zorvane_base::Pose;

constexpr int kCubes = 100;
constexpr int kWarm = 300;
constexpr int kTicks = 200;

// The grid of live_drag_bench.py: cubes 0.12 m apart, resting on the ground.
zorvane_scene::Scene resting_cubes() {
  zorvane_scene::Scene scene = zorvane_scene::Scene::empty();
  const zorvane_physics::BodyProps p = zorvane_physics::default_body_props(zorvane_physics::BodyKind::Dynamic);
  for (int i = 0; i < kCubes; ++i) {
    const std::string name = "cube" + std::to_string(i);
    const double x = (i % 10 - 5) * 0.12, y = (i / 10 - 5) * 0.12;
    (void)scene.add_obstacle(name, zorvane_model::Box{Eigen::Vector3d(0.1, 0.1, 0.1)},
                             Pose::from_xyz_quat({x, y, 0.05}, {0, 0, 0, 1}));
    (void)scene.set_obstacle_physics(name, p);
  }
  return scene;
}

Eigen::Vector3d circle(double t) {
  const double a = std::numbers::pi * t;  // one turn per 2 s
  return {0.3 * std::cos(a), 0.3 * std::sin(a), 0.5};
}

void live_ticks(benchmark::State& state, bool dragging) {
  const zorvane_scene::Scene scene = resting_cubes();
  zorvane_scene::rollout::RolloutOptions options;
  options.physics = zorvane_scene::rollout::PhysicsOptions{};
  options.physics->ground = 0.0;
  const std::string held = "cube55";
  double ticking = 0;
  for (auto _ : state) {
    auto live = zorvane_scene::rollout::open_physics_rollout(
        scene, 1000, options, std::make_unique<zorvane_physics_tarvex::TarvexBackend>());
    if (!live) return state.SkipWithError(live.error().message().c_str());
    const auto tick = [&]() -> bool {
      if (dragging) {
        auto held_now = live->drag(held, Eigen::Vector3d::Zero(), circle(live->rollout.state.clock.now));
        if (!held_now || !*held_now) return false;
      }
      return live->tick().has_value();
    };
    for (int i = 0; i < kWarm; ++i) {
      if (!tick()) return state.SkipWithError("a warm tick failed");
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kTicks; ++i) {
      if (!tick()) return state.SkipWithError("a tick failed");
    }
    ticking += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double ticks = kTicks * static_cast<double>(state.iterations());
  state.counters["ticks_per_s"] = ticks / ticking;
  state.counters["us_per_tick"] = 1e6 * ticking / ticks;
}

void live_drag(benchmark::State& state) { live_ticks(state, true); }
void live_idle_hand(benchmark::State& state) { live_ticks(state, false); }
BENCHMARK(live_drag)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(live_idle_hand)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
