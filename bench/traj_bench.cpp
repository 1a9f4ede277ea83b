// Time parameterisation and playback figures: parameterisation time per 100
// input waypoints (7 joints, the settings every caller uses), and the cost
// of sampling the result at 1 ms (a new vector per sample, and into a buffer).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "zorvane_base/rng.hpp"
#include "zorvane_traj/parameterize.hpp"

namespace {

using zorvane_traj::JointVector;

// A wandering 7-joint path: each waypoint a random step of up to 0.4 rad per
// joint from the previous one (a planner's shortened path looks like this).
std::vector<JointVector> random_path(std::size_t n, std::uint64_t seed) {
  zorvane_base::XorShift64Star rng(seed | 1);
  std::vector<JointVector> path;
  JointVector q(7, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    path.push_back(q);
    for (double& x : q) x += (rng.next_f64() - 0.5) * 0.8;
  }
  return path;
}

zorvane_traj::Limits panda_limits() {
  // Velocity limits of a Franka Panda; accelerations twice the velocity, as
  // the scene's timing limits are made.
  zorvane_traj::Limits l;
  l.velocity = {2.175, 2.175, 2.175, 2.175, 2.61, 2.61, 2.61};
  for (double v : l.velocity) l.acceleration.push_back(2 * v);
  return l;
}

void BM_Parameterize(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto path = random_path(n, 42);
  const auto limits = panda_limits();
  std::size_t knots = 0;
  for (auto _ : state) {
    auto r = zorvane_traj::parameterize_impl(path, limits, std::nullopt, zorvane_traj::kDefaultSweeps,
                                             zorvane_traj::kDefaultStep);
    knots = r->trajectory.times.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["knots"] = static_cast<double>(knots);
  // Seconds per call scaled to 100 waypoints (an inverted
  // iteration-invariant rate is seconds / (value x iterations)).
  state.counters["time_per_100_waypoints"] = benchmark::Counter(
      static_cast<double>(n) / 100.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Parameterize)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_SampleAt1ms(benchmark::State& state) {
  const auto path = random_path(100, 7);
  const auto r = zorvane_traj::parameterize_impl(path, panda_limits(), std::nullopt, zorvane_traj::kDefaultSweeps,
                                                 zorvane_traj::kDefaultStep);
  const auto& traj = r->trajectory;
  const double end = traj.duration();
  std::size_t samples = 0;
  for (auto _ : state) {
    samples = 0;
    for (double t = 0; t < end; t += 1e-3) {
      benchmark::DoNotOptimize(traj.sample(t));
      ++samples;
    }
  }
  state.counters["samples"] = static_cast<double>(samples);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * samples));
}
BENCHMARK(BM_SampleAt1ms)->Unit(benchmark::kMillisecond);

// Per-tick playback into a caller's buffer, as the rollout replays tracks:
// samples per second of 7 joints at 1 ms over a 100-waypoint path (one
// core; scene_plan_bench.py prints it beside SciPy's CubicHermiteSpline).
void BM_SampleInto7(benchmark::State& state) {
  const auto path = random_path(100, 7);
  const auto r = zorvane_traj::parameterize_impl(path, panda_limits(), std::nullopt, zorvane_traj::kDefaultSweeps,
                                                 zorvane_traj::kDefaultStep);
  const auto& traj = r->trajectory;
  const double end = traj.duration();
  std::vector<double> q(7);
  std::size_t samples = 0;
  for (auto _ : state) {
    samples = 0;
    for (double t = 0; t < end; t += 1e-3) {
      traj.sample_into(t, q);
      benchmark::DoNotOptimize(q.data());
      ++samples;
    }
  }
  state.counters["knots"] = static_cast<double>(traj.times.size());
  state.counters["samples_per_s"] =
      benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SampleInto7)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
