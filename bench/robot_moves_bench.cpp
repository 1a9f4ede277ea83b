// Bake throughput of a motion-heavy cell: pybullet's Franka Panda picking
// and placing (three planned motions, two finger ramps per cycle) beside a
// KUKA iiwa that swings between two poses, so that the robot-against-robot
// check runs every tick. One iteration prepares the rollout and bakes it.
// Beside it, in the same run:
// - the same programs with every move replaced by an Elapsed wait of the
//   same length: the scan alone, the baseline the moves add to;
// - the share of the bake's tick time that the robot-against-robot check
//   takes, from each tick timed and the same check replayed on the tick's
//   world through a warm query of its own.
// Counters: simulated seconds per wall second, ticks per second.
//
//   robot_moves_bench [benchmark flags]

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bake_loop.hpp"

#include "test_support/real_data.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/prepare.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/tests/pick_place_cell.hpp"
#include "zorvane_scene/scene_query.hpp"

namespace {

using namespace zorvane_scene;
using A = seq::Action;
using C = seq::Condition;

zorvane_model::RobotModelPtr load(const std::string& path) {
  auto m = zorvane_model::RobotModel::from_urdf_file(path);
  if (!m) return nullptr;
  return std::make_shared<const zorvane_model::RobotModel>(std::move(*m));
}

// The Panda's pick-and-place cell with a KUKA 1.5 m behind it swinging its
// first joint to and fro for as long.
Scene two_robot_cell(const std::string& data) {
  Scene s = pick_place::cell(load(data + "/franka_panda/panda.urdf"));
  zorvane_base::Pose X;
  X.translation.x() = -1.5;
  s.add_robot(load(data + "/kuka_iiwa/model.urdf"), "kuka", X);
  auto swing = [](double to) {
    return A{A::StartRamp{std::string("kuka"), {{"lbr_iiwa_joint_1", to}}, 1.5, false}};
  };
  seq::Sequence guard{"guard", {}};
  for (int i = 0; i < 3; ++i) {
    guard.steps.push_back(seq::Step{"out" + std::to_string(i), {swing(1.2)}, {C::Done{}}, {}});
    guard.steps.push_back(seq::Step{"in" + std::to_string(i), {swing(-1.2)}, {C::Done{}}, {}});
  }
  s.upsert_sequence(std::move(guard));
  return s;
}

// The same programs with each move's action replaced by nothing and its
// Done by an Elapsed of the move's baked length.
Scene waits_only(const Scene& cell, const rollout::SequenceTimeline& baked) {
  Scene s = cell;
  for (seq::Sequence& q : s.sequences) {
    for (seq::Step& st : q.steps) {
      double length = 0;
      for (const rollout::StepSpan& span : baked.step_spans) {
        if (span.sequence == q.name && span.name.ends_with(st.name)) length = span.end - span.start;
      }
      st.actions.clear();
      st.transition = C{C::Elapsed{length}};
    }
  }
  return s;
}

const std::vector<std::string> kNames{"cycle", "guard"};

void bake(benchmark::State& state, const Scene& cell) { zorvane_bench::bake_loop(state, cell, kNames); }

const Scene* moves_cell() {
  static const std::optional<Scene> cell = [] {
    const auto data = zorvane_test::pybullet_data_dir();
    return data ? std::optional<Scene>(two_robot_cell(data->string())) : std::nullopt;
  }();
  return cell ? &*cell : nullptr;
}

void bake_moves(benchmark::State& state) {
  const Scene* cell = moves_cell();
  if (cell == nullptr) return state.SkipWithError("pybullet_data not found");
  bake(state, *cell);
}
BENCHMARK(bake_moves)->Unit(benchmark::kMillisecond);

void bake_waits_only(benchmark::State& state) {
  const Scene* cell = moves_cell();
  if (cell == nullptr) return state.SkipWithError("pybullet_data not found");
  auto r = rollout::prepare_rollout(*cell, kNames, {}, nullptr, {});
  if (!r) return state.SkipWithError(r.error().message().c_str());
  auto tl = std::move(*r).run();
  if (!tl) return state.SkipWithError(tl.error().message().c_str());
  bake(state, waits_only(*cell, *tl));
}
BENCHMARK(bake_waits_only)->Unit(benchmark::kMillisecond);

// Each tick of the bake timed, and the robot check replayed on the world
// that tick left through a warm query of its own.
void robot_check_share(benchmark::State& state) {
  const Scene* cell = moves_cell();
  if (cell == nullptr) return state.SkipWithError("pybullet_data not found");
  using Clock = std::chrono::steady_clock;
  double ticking = 0;
  double checking = 0;
  double ticks = 0;
  for (auto _ : state) {
    auto r = rollout::prepare_rollout(*cell, kNames, {}, nullptr, {});
    if (!r || !r->start()) return state.SkipWithError("the cell does not start");
    SceneQuery query(rollout::scene_of(r->cell(), r->state.poses));
    while (!std::all_of(r->state.programs.runs.begin(), r->state.programs.runs.end(), [](const auto& p) { return p.finished(); })) {
      const auto t0 = Clock::now();
      if (!r->tick()) return state.SkipWithError("a tick failed");
      const auto t1 = Clock::now();
      benchmark::DoNotOptimize(query.check_cross_robot_collisions(r->state.poses.world).size());
      const auto t2 = Clock::now();
      ticking += std::chrono::duration<double>(t1 - t0).count();
      checking += std::chrono::duration<double>(t2 - t1).count();
      ticks += 1;
    }
  }
  state.counters["check_share"] = checking / ticking;
  state.counters["check_us_per_tick"] = 1e6 * checking / ticks;
  state.counters["tick_us"] = 1e6 * ticking / ticks;
}
BENCHMARK(robot_check_share)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
