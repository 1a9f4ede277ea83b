// Bake throughput of a line cell: a source feeds boxes onto a 5 m belt at
// 1 m/s that runs them past a beam and a zone sensor into a sink, which
// returns them to the source's magazine; the feed period keeps 10, 50 or
// 100 parts in flight. One iteration prepares the rollout (every check) and
// bakes 20 s of cell time at dt 0.01. Counter: simulated seconds per wall
// second, and how it grows with the part count.
//
// The peer, measured in the same run, is the same line as a bare loop over
// arrays: the boxes' positions moved by the belt, the zone tests of the
// belt, the sink and the two sensors, the feed countdown and the magazine,
// with no tracks, no lanes and no checks.
//
//   line_bake_bench [benchmark flags]

#include <cmath>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bake_loop.hpp"

#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/rollout.hpp"

namespace {

using namespace zorvane_scene;
using A = seq::Action;
using C = seq::Condition;
using K = seq::DeviceKind;

constexpr double kDt = 0.01;
constexpr double kDuration = 20.0;
constexpr double kLength = 5.0;  // m of belt from the feed to the sink
constexpr double kSpeed = 1.0;   // m/s

zorvane_base::Pose at(double x, double y, double z) {
  zorvane_base::Pose p;
  p.translation = {x, y, z};
  return p;
}

double period_for(int in_flight) { return kLength / (kSpeed * in_flight); }

Scene line_cell(int in_flight) {
  Scene s = Scene::empty();
  const zorvane_model::Geometry box = zorvane_model::Box{{0.04, 0.04, 0.04}};
  K::Source src;
  src.park = at(-2, 0, 0.02);
  src.pitch = {0, 0.05, 0};
  src.pose = at(0, 0, 0.52);
  src.interval = period_for(in_flight);
  src.running = true;
  for (int j = 0; j < in_flight + 10; ++j) {
    const std::string name = "box" + std::to_string(j);
    (void)s.add_obstacle(name, box, at(-2, 0.05 * j, 0.02));
    src.pool.push_back(name);
  }
  s.upsert_device({"feed", {src}});
  s.upsert_device({"belt", {K::Conveyor{at(kLength / 2, 0, 0.52), {kLength + 0.2, 0.2, 0.1}, {kSpeed, 0, 0}, true}}});
  s.upsert_device({"drain", {K::Sink{at(kLength + 0.05, 0, 0.52), {0.1, 0.2, 0.1}, "feed"}}});
  (void)s.upsert_sensor(seq::Sensor{"beam", {seq::SensorKind::Beam{{2.5, -0.2, 0.52}, {2.5, 0.2, 0.52}, 0.005}},
                                    {seq::SensorWatch::AllObjects{}}, {}});
  (void)s.upsert_sensor(seq::Sensor{"end", {seq::SensorKind::Zone{at(4.5, 0, 0.52), {0.2, 0.2, 0.1}}},
                                    {seq::SensorWatch::AllObjects{}}, {}});
  s.upsert_sequence({"line", {seq::Step{"run", {}, {C::Elapsed{kDuration}}, {}}}});
  return s;
}

void bake_line(benchmark::State& state) {
  zorvane_bench::bake_loop(state, line_cell(static_cast<int>(state.range(0))), {"line"}, kDt);
}
BENCHMARK(bake_line)->Arg(10)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);

// The peer: the same line as arrays and a loop.
void loop_line(benchmark::State& state) {
  const int in_flight = static_cast<int>(state.range(0));
  const int pool = in_flight + 10;
  double simulated = 0;
  for (auto _ : state) {
    std::vector<double> x(pool, -2.0);
    std::vector<char> parked(pool, 1);
    double countdown = 0;
    int beam_edges = 0;
    int end_edges = 0;
    bool beam = false;
    bool end = false;
    const auto ticks = static_cast<long>(std::llround(kDuration / kDt));
    for (long t = 1; t <= ticks; ++t) {
      std::vector<int> caught;
      for (int j = 0; j < pool; ++j) {
        if (parked[j]) continue;
        if (std::abs(x[j] - kLength / 2) <= (kLength + 0.2) / 2) x[j] += kSpeed * kDt;
        if (std::abs(x[j] - (kLength + 0.05)) <= 0.05) caught.push_back(j);
      }
      for (int j : caught) {
        parked[j] = 1;
        x[j] = -2.0;
      }
      countdown -= kDt;
      if (countdown <= 1e-12) {
        for (int j = 0; j < pool; ++j) {
          if (!parked[j]) continue;
          parked[j] = 0;
          x[j] = 0;
          countdown = period_for(in_flight);
          break;
        }
        if (countdown <= 1e-12) countdown = 0;
      }
      bool b = false;
      bool e = false;
      for (int j = 0; j < pool; ++j) {
        if (parked[j]) continue;
        b |= std::abs(x[j] - 2.5) <= 0.02 + 0.005;
        e |= std::abs(x[j] - 4.5) <= 0.1 + 0.02;
      }
      beam_edges += b != beam;
      end_edges += e != end;
      beam = b;
      end = e;
    }
    simulated += kDuration;
    benchmark::DoNotOptimize(beam_edges + end_edges);
  }
  state.counters["sim_s_per_s"] = benchmark::Counter(simulated, benchmark::Counter::kIsRate);
}
BENCHMARK(loop_line)->Arg(10)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
