// Planner figures on real arms around boxes: plan time, validity calls per
// plan, success and joint-space path length. "iiwa_window" is the narrow
// passage (a KUKA iiwa reaching through a 0.4 m window in a wall);
// "panda_post" a Franka Panda swinging around a post under a shelf.
//
// Built twice from this file: as a Google Benchmark executable, and (with
// ZORVANE_PLAN_BENCH_LIBRARY) as a shared library with a small C interface,
// so that plan_bench.py can hand the very same validity function to OMPL's
// RRTConnect and compare the two planners in one run.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "zorvane_plan/planner.hpp"
#include "zorvane_plan/tests/arm_scenes.hpp"

namespace {

using zorvane_plan_test::ArmScene;

// Planning pads every ball by 5 cm because edges are only checked every
// 0.05 rad (see the real-arm test).
constexpr double kMargin = 0.05;

struct Bench {
  ArmScene scene;
  std::function<bool(std::span<const double>)> valid;
  std::vector<double> weights;  // the planner's link weights for the padded balls
};

Bench* open_scene(const std::string& name) {
  static std::map<std::string, std::unique_ptr<Bench>> cache;
  if (auto it = cache.find(name); it != cache.end()) return it->second.get();
  std::optional<ArmScene> s;
  if (name == "iiwa_window") s = zorvane_plan_test::iiwa_window();
  if (name == "panda_post") s = zorvane_plan_test::panda_post();
  if (!s) return nullptr;
  auto b = std::make_unique<Bench>(Bench{std::move(*s), {}, {}});
  b->valid = b->scene.callback(kMargin);
  b->weights = b->scene.link_weights(kMargin);
  return (cache[name] = std::move(b)).get();
}

struct Outcome {
  bool ok = false;
  double ms = 0;
  double check_ms = 0;  // time spent inside the validity callback
  std::uint64_t calls = 0;
  double length = 0;
  std::size_t waypoints = 0;
};

// With a positive link step every edge the search tries is checked so that
// no ball moves more than that between two checks (by the scene's weights).
Outcome run_plan(const Bench& b, std::uint64_t seed, std::size_t max_iters, bool time_checks, double link_step = 0) {
  Outcome o;
  auto counted = [&](std::span<const double> q) {
    ++o.calls;
    if (!time_checks) return b.valid(q);
    const auto t = std::chrono::steady_clock::now();
    const bool ok = b.valid(q);
    o.check_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
    return ok;
  };
  zorvane_plan::PlanOptions opt;
  opt.seed = seed;
  opt.max_iters = max_iters;
  if (link_step > 0) {
    opt.link_weights = b.weights;
    opt.link_step = link_step;
  }
  const auto t0 = std::chrono::steady_clock::now();
  const auto r = zorvane_plan::plan(b.scene.lower, b.scene.upper, b.scene.start, b.scene.goal, counted, opt);
  o.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  o.ok = r.has_value();
  if (o.ok) {
    o.waypoints = r->size();
    for (std::size_t i = 0; i + 1 < r->size(); ++i) {
      double sq = 0;
      for (std::size_t j = 0; j < (*r)[i].size(); ++j) sq += ((*r)[i + 1][j] - (*r)[i][j]) * ((*r)[i + 1][j] - (*r)[i][j]);
      o.length += std::sqrt(sq);
    }
  }
  return o;
}

}  // namespace

#ifdef ZORVANE_PLAN_BENCH_LIBRARY

extern "C" {

// A scene by name, or null when it is unknown or pybullet's data is missing.
void* zv_bench_open(const char* name) { return open_scene(name); }

int zv_bench_dim(void* h) { return static_cast<int>(static_cast<Bench*>(h)->scene.start.size()); }

void zv_bench_problem(void* h, double* lower, double* upper, double* start, double* goal) {
  const ArmScene& s = static_cast<Bench*>(h)->scene;
  const std::size_t n = s.start.size();
  std::memcpy(lower, s.lower.data(), n * sizeof(double));
  std::memcpy(upper, s.upper.data(), n * sizeof(double));
  std::memcpy(start, s.start.data(), n * sizeof(double));
  std::memcpy(goal, s.goal.data(), n * sizeof(double));
}

// The validity test the planner uses (balls padded by the margin).
int zv_bench_valid(void* h, const double* q) {
  const Bench& b = *static_cast<Bench*>(h);
  return b.valid(std::span<const double>(q, b.scene.start.size())) ? 1 : 0;
}

// The planner's link weights of the scene (one per planned joint).
void zv_bench_weights(void* h, double* out) {
  const Bench& b = *static_cast<Bench*>(h);
  std::memcpy(out, b.weights.data(), b.weights.size() * sizeof(double));
}

// One plan with this seed: 1 on success. `out` receives the time in ms, the
// validity calls, the path length, the number of waypoints and (when
// `time_checks` is set; it costs two clock reads per call) the ms spent
// inside the validity callback. A positive `link_step` (m) weighs every
// edge by the scene's link weights.
int zv_bench_plan(void* h, std::uint64_t seed, std::uint64_t max_iters, int time_checks, double link_step,
                  double* out) {
  const Outcome o = run_plan(*static_cast<Bench*>(h), seed, max_iters, time_checks != 0, link_step);
  out[0] = o.ms;
  out[1] = static_cast<double>(o.calls);
  out[2] = o.length;
  out[3] = static_cast<double>(o.waypoints);
  out[4] = o.check_ms;
  return o.ok ? 1 : 0;
}

}  // extern "C"

#else

#include <benchmark/benchmark.h>

namespace {

// Each iteration plans with the next odd seed, so the figures average over
// seeds (0 and 1 seed the generator alike).
void BM_Plan(benchmark::State& state, const char* name) {
  Bench* b = open_scene(name);
  if (!b) {
    state.SkipWithError("pybullet_data not found");
    return;
  }
  std::uint64_t seed = 1;
  double ok = 0, calls = 0, length = 0;
  for (auto _ : state) {
    const Outcome o = run_plan(*b, seed, 10000, false);
    seed += 2;
    ok += o.ok;
    calls += static_cast<double>(o.calls);
    if (o.ok) length += o.length;
  }
  state.counters["success"] = benchmark::Counter(ok, benchmark::Counter::kAvgIterations);
  state.counters["validity_calls"] = benchmark::Counter(calls, benchmark::Counter::kAvgIterations);
  state.counters["path_length"] = ok > 0 ? length / ok : 0.0;
}
BENCHMARK_CAPTURE(BM_Plan, iiwa_window, "iiwa_window")->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Plan, panda_post, "panda_post")->Iterations(30)->Unit(benchmark::kMillisecond);

// The same with every edge the search tries checked at a 2 mm link step.
void BM_PlanWeighed(benchmark::State& state, const char* name) {
  Bench* b = open_scene(name);
  if (!b) {
    state.SkipWithError("pybullet_data not found");
    return;
  }
  std::uint64_t seed = 1;
  double ok = 0, calls = 0;
  for (auto _ : state) {
    const Outcome o = run_plan(*b, seed, 10000, false, 0.002);
    seed += 2;
    ok += o.ok;
    calls += static_cast<double>(o.calls);
  }
  state.counters["success"] = benchmark::Counter(ok, benchmark::Counter::kAvgIterations);
  state.counters["validity_calls"] = benchmark::Counter(calls, benchmark::Counter::kAvgIterations);
}
BENCHMARK_CAPTURE(BM_PlanWeighed, iiwa_window, "iiwa_window")->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlanWeighed, panda_post, "panda_post")->Iterations(10)->Unit(benchmark::kMillisecond);

// The cost of one validity call (forward kinematics and the ball checks).
void BM_Validity(benchmark::State& state, const char* name) {
  Bench* b = open_scene(name);
  if (!b) {
    state.SkipWithError("pybullet_data not found");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(b->valid(b->scene.start));
}
BENCHMARK_CAPTURE(BM_Validity, iiwa_window, "iiwa_window");

}  // namespace

BENCHMARK_MAIN();

#endif
