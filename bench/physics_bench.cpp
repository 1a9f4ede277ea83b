// Rigid-body stepping through the physics adapter: 1,000 cubes of 0.1 m
// dropped onto a floor from a grid of heights and stepped at 240 Hz for
// 2.5 s (600 steps; they land, pile and come to rest), contacts drained
// every step as a rollout does. One iteration is the whole episode from
// reset. Counters: steps per second, and the bodies still awake at the end.
// bench/physics_bench.py runs the same drop in pybullet beside it.
//
//   physics_bench [benchmark flags]

#include <benchmark/benchmark.h>

#include "zorvane_physics_tarvex/tarvex_backend.hpp"
#include "zorvane_physics_tarvex/tests/worlds.hpp"

namespace {

using namespace zorvane_physics_tarvex;
using namespace zorvane_physics_tarvex::test;

constexpr int kSteps = 600;

void drop_boxes(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const WorldDesc world = pile(n, 0.12);
  TarvexBackend be;
  TickContacts contacts;
  long awake = 0;
  for (auto _ : state) {
    if (!be.reset(world)) state.SkipWithError("reset refused");
    for (int i = 0; i < kSteps; ++i) {
      (void)be.step(1.0 / 240);
      be.drain_contacts(contacts);
    }
    awake = 0;
    for (int b = 0; b < n; ++b) awake += be.is_sleeping(BodyId(static_cast<std::uint32_t>(b))) ? 0 : 1;
  }
  state.counters["steps_per_s"] = benchmark::Counter(static_cast<double>(kSteps) * state.iterations(),
                                                     benchmark::Counter::kIsRate);
  state.counters["awake"] = static_cast<double>(awake);
  state.counters["bodies"] = n;
}
BENCHMARK(drop_boxes)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
