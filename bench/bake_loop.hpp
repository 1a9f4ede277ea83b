#pragma once
// The timed loop of the bake benches: each iteration prepares the cell's
// rollout (every check) and bakes it to its timeline. Counters: simulated
// seconds per wall second, ticks per second at the bake's dt, and the cycle.

#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/prepare.hpp"

namespace zorvane_bench {

// Simulated seconds and ticks per wall second, and the cycle length, of the
// bakes a loop ran.
inline void report_bakes(benchmark::State& state, double simulated, double dt) {
  state.counters["sim_s_per_s"] = benchmark::Counter(simulated, benchmark::Counter::kIsRate);
  state.counters["ticks_per_s"] = benchmark::Counter(simulated / dt, benchmark::Counter::kIsRate);
  state.counters["cycle_s"] = simulated / static_cast<double>(state.iterations());
}

inline void bake_loop(benchmark::State& state, const zorvane_scene::Scene& cell, const std::vector<std::string>& names,
                      double dt = 0.01) {
  double simulated = 0;
  for (auto _ : state) {
    auto r = zorvane_scene::rollout::prepare_rollout(cell, names, {}, nullptr, {});
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    auto tl = std::move(*r).run();
    if (!tl) {
      state.SkipWithError(tl.error().message().c_str());
      return;
    }
    simulated += tl->duration;
    benchmark::DoNotOptimize(tl->step_spans.data());
  }
  report_bakes(state, simulated, dt);
}

// The same with the checks done once: each iteration starts a rollout over
// one model (Rollout::over) and bakes it.
inline void bake_over_model_loop(benchmark::State& state, const zorvane_scene::Scene& cell,
                                 const std::vector<std::string>& names, double dt = 0.01) {
  auto model = zorvane_scene::rollout::prepare_model(cell, names, {}, {});
  if (!model) {
    state.SkipWithError(model.error().message().c_str());
    return;
  }
  double simulated = 0;
  for (auto _ : state) {
    auto tl = zorvane_scene::rollout::Rollout::over(*model).run();
    if (!tl) {
      state.SkipWithError(tl.error().message().c_str());
      return;
    }
    simulated += tl->duration;
    benchmark::DoNotOptimize(tl->step_spans.data());
  }
  report_bakes(state, simulated, dt);
}

}  // namespace zorvane_bench
