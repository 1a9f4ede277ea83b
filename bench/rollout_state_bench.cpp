// Bake throughput of three cells, and what one rollout's state weighs.
//
// Throughput (simulated seconds per wall second, one iteration preparing
// and baking the whole cycle at dt 0.01; the ...OverModel lines start each
// bake over one model prepared before the loop): the one-arm cell (pybullet's
// Panda reaching, carrying and placing through named motions, every tick
// checked against the cell), the line cell (source, belt, stopper, sink, a
// ring AGV carrying the KUKA, a lift, three sensors) and the walker
// (Laikago climbing three stairs on its vehicle's route). The peer in the
// same run is the line cell's programs waiting out the same cycle with no
// device moving, the scan loop's own share of a tick.
//
// Weight: sizeof(RolloutState) and the heap bytes one copy of the line
// cell's state, and of the walker's, holds after 100 warm ticks (a counting
// operator new over the copy), the figure a batch of states over one cell
// multiplies; beside it sizeof(Rollout) and the heap bytes of a fork of the
// same rollout (its state and what the rollout keeps besides).
//
//   rollout_state_bench [benchmark flags]

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bake_loop.hpp"

#include "test_support/real_data.hpp"
#include "zorvane_scene/rollout/prepare.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/tests/bake_cells.hpp"
#include "zorvane_scene/rollout/tests/pick_place_cell.hpp"

namespace {

std::atomic<long> g_bytes{0};

}  // namespace

// Counts the bytes every allocation asks for; the weight figure reads the
// difference across one copy. Every plain, array and nothrow form is
// replaced, so that no allocation escapes the count or pairs with another
// allocator's free. GCC cannot see that these pair with the free() below.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_bytes.fetch_add(static_cast<long>(n), std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  g_bytes.fetch_add(static_cast<long>(n), std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace zorvane_scene;

bool have_data() { return zorvane_test::pybullet_data_dir().has_value(); }

void BM_BakeOneArm(benchmark::State& state) {
  if (!have_data()) return state.SkipWithError("pybullet_data not found");
  static const Scene cell = pick_place::cell(bake_cells::pybullet_robot("franka_panda/panda.urdf"));
  zorvane_bench::bake_loop(state, cell, {"cycle"});
}
BENCHMARK(BM_BakeOneArm)->Unit(benchmark::kMillisecond);

// The same cell's states started over one model prepared once: what a
// sweep or a batch of states pays per bake once the checks are done.
void BM_BakeOneArmOverModel(benchmark::State& state) {
  if (!have_data()) return state.SkipWithError("pybullet_data not found");
  static const Scene cell = pick_place::cell(bake_cells::pybullet_robot("franka_panda/panda.urdf"));
  zorvane_bench::bake_over_model_loop(state, cell, {"cycle"});
}
BENCHMARK(BM_BakeOneArmOverModel)->Unit(benchmark::kMillisecond);

void BM_BakeLineCell(benchmark::State& state) {
  if (!have_data()) return state.SkipWithError("pybullet_data not found");
  static const Scene cell = bake_cells::line();
  zorvane_bench::bake_loop(state, cell, {"line", "loop", "hoist"});
}
BENCHMARK(BM_BakeLineCell)->Unit(benchmark::kMillisecond);

void BM_BakeLineCellOverModel(benchmark::State& state) {
  if (!have_data()) return state.SkipWithError("pybullet_data not found");
  static const Scene cell = bake_cells::line();
  zorvane_bench::bake_over_model_loop(state, cell, {"line", "loop", "hoist"});
}
BENCHMARK(BM_BakeLineCellOverModel)->Unit(benchmark::kMillisecond);

// The peer: the line cell with every device left standing, its programs
// only waiting out the line's cycle.
void BM_BakeLineCellIdle(benchmark::State& state) {
  if (!have_data()) return state.SkipWithError("pybullet_data not found");
  static const Scene cell = [] {
    Scene s = bake_cells::line();
    s.upsert_sequence({"wait", {bake_cells::step("wait", {}, {seq::Condition::Elapsed{20.73}})}});
    return s;
  }();
  zorvane_bench::bake_loop(state, cell, {"wait"});
}
BENCHMARK(BM_BakeLineCellIdle)->Unit(benchmark::kMillisecond);

void BM_BakeWalker(benchmark::State& state) {
  if (!have_data()) return state.SkipWithError("pybullet_data not found");
  static const Scene cell = bake_cells::walker();
  zorvane_bench::bake_loop(state, cell, {"walk"});
}
BENCHMARK(BM_BakeWalker)->Unit(benchmark::kMillisecond);

// The weight of a copy of the cell's state after 100 warm ticks.
void state_weight(benchmark::State& state, const Scene& cell, const std::vector<std::string>& names) {
  auto r = rollout::prepare_rollout(cell, names, {}, nullptr, {});
  if (!r || !r->start()) return state.SkipWithError("the cell does not start");
  for (int i = 0; i < 100; ++i) {
    if (!r->tick()) return state.SkipWithError("the cell does not tick");
  }
  const rollout::RolloutState& warm = r->state;
  long heap = 0;
  for (auto _ : state) {
    const long before = g_bytes.load();
    rollout::RolloutState copy = warm;
    heap = g_bytes.load() - before;
    benchmark::DoNotOptimize(copy.clock);
  }
  const long before_fork = g_bytes.load();
  auto fork = r->fork();
  const long fork_heap = g_bytes.load() - before_fork;
  if (!fork) return state.SkipWithError("the cell does not fork");
  state.counters["sizeof_state"] = static_cast<double>(sizeof(rollout::RolloutState));
  state.counters["heap_bytes"] = static_cast<double>(heap);
  state.counters["sizeof_rollout"] = static_cast<double>(sizeof(rollout::Rollout));
  state.counters["fork_heap_bytes"] = static_cast<double>(fork_heap);
}

void BM_LineCellStateWeight(benchmark::State& state) {
  if (!have_data()) return state.SkipWithError("pybullet_data not found");
  state_weight(state, bake_cells::line(), {"line", "loop", "hoist"});
}
BENCHMARK(BM_LineCellStateWeight)->Unit(benchmark::kMicrosecond);

void BM_WalkerStateWeight(benchmark::State& state) {
  if (!have_data()) return state.SkipWithError("pybullet_data not found");
  state_weight(state, bake_cells::walker(), {"walk"});
}
BENCHMARK(BM_WalkerStateWeight)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
