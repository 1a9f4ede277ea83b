// Bake throughput of the rollout engine: a two-robot cell (pybullet's KUKA
// iiwa and Franka Panda) whose two programs hand-shake over declared
// signals for 50 cycles (ready / taken with Rising, Falling and Elapsed
// waits; about 75 s of cell time) at dt 0.01. One iteration prepares the
// rollout (every check) and runs it to the baked timeline. Counters:
// simulated seconds per wall second, and scan ticks per second.
// bench/rollout_bench.py runs the same hand-shake scan as a plain Python
// loop beside it. Also: one arm and two arms ramping on their own programs,
// whose ticks per second show what a second robot adds to a tick, and the
// second arm ramping alone.
//
//   rollout_bench [benchmark flags]

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bake_loop.hpp"

#include "test_support/real_data.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/rollout.hpp"

namespace {

using namespace zorvane_scene;
using A = seq::Action;
using C = seq::Condition;

constexpr int kCycles = 50;

seq::Step step(std::string name, std::vector<seq::Action> actions, C transition) {
  return seq::Step{std::move(name), std::move(actions), std::move(transition), {}};
}
seq::Action set(const char* signal, bool value) { return {A::Set{signal, value}}; }

zorvane_model::RobotModelPtr load(const std::string& path) {
  auto m = zorvane_model::RobotModel::from_urdf_file(path);
  if (!m) return nullptr;
  return std::make_shared<const zorvane_model::RobotModel>(std::move(*m));
}

// pybullet_data's folder, or nothing with the benchmark marked skipped.
std::optional<std::string> robot_data(benchmark::State& state) {
  if (const auto data = zorvane_test::pybullet_data_dir()) return data->string();
  state.SkipWithError("pybullet_data not found");
  return std::nullopt;
}

// The cell and its programs; the same cycle as rollout_bench.py's peer.
Scene handshake_cell(const std::string& data) {
  Scene s = Scene::empty();
  zorvane_base::Pose X;
  s.add_robot(load(data + "/kuka_iiwa/model.urdf"), "kuka", X);
  X.translation.x() = 1.2;
  s.add_robot(load(data + "/franka_panda/panda.urdf"), "panda", X);
  s.define_signal("ready", false);
  s.define_signal("taken", false);
  seq::Sequence feeder{"feeder", {}};
  seq::Sequence picker{"picker", {}};
  for (int i = 0; i < kCycles; ++i) {
    const std::string n = std::to_string(i);
    feeder.steps.push_back(step("present" + n, {set("ready", true)}, {C::Rising{"taken"}}));
    feeder.steps.push_back(step("withdraw" + n, {set("ready", false)}, {C::Elapsed{0.5}}));
    picker.steps.push_back(step("wait" + n, {}, {C::Rising{"ready"}}));
    picker.steps.push_back(step("work" + n, {}, {C::Elapsed{1.0}}));
    picker.steps.push_back(step("ack" + n, {set("taken", true)}, {C::Falling{"ready"}}));
    picker.steps.push_back(step("reset" + n, {set("taken", false)}, {C::Immediately{}}));
  }
  s.upsert_sequence(std::move(feeder));
  s.upsert_sequence(std::move(picker));
  return s;
}

void bake_handshake(benchmark::State& state) {
  const auto data = robot_data(state);
  if (!data) return;
  const Scene cell = handshake_cell(*data);
  zorvane_bench::bake_loop(state, cell, {"feeder", "picker"});
}
BENCHMARK(bake_handshake)->Unit(benchmark::kMillisecond);

// The per-tick cost of a second robot: one or two arms (the KUKA, then the
// Panda beside it), each with its own program ramping one joint out and
// back for 20 cycles (40 s of cell time). The same cycle either way, so the
// ticks per second of the two runs compare what one tick costs per robot.
// The Panda alone, in its place beside where the KUKA stands, splits the
// two-arm tick into each arm's own share and what the pair adds.
Scene ramp_cell(const std::string& data, int arms, int first = 0) {
  Scene s = Scene::empty();
  zorvane_base::Pose X;
  X.translation.x() += 1.2 * first;
  const std::pair<const char*, const char*> robots[] = {{"/kuka_iiwa/model.urdf", "lbr_iiwa_joint_2"},
                                                        {"/franka_panda/panda.urdf", "panda_joint2"}};
  for (int a = first; a < first + arms; ++a) {
    const std::string name = "arm" + std::to_string(a);
    s.add_robot(load(data + robots[a].first), name, X);
    X.translation.x() += 1.2;
    seq::Sequence program{name, {}};
    for (int i = 0; i < 20; ++i) {
      const std::string n = std::to_string(i);
      program.steps.push_back(step("out" + n, {{A::StartRamp{name, {{robots[a].second, 0.5}}, 1.0}}}, {C::Done{}}));
      program.steps.push_back(step("back" + n, {{A::StartRamp{name, {{robots[a].second, 0.0}}, 1.0}}}, {C::Done{}}));
    }
    s.upsert_sequence(std::move(program));
  }
  return s;
}

void bake_ramping_arms(benchmark::State& state) {
  const auto data = robot_data(state);
  if (!data) return;
  const int arms = static_cast<int>(state.range(0));
  const Scene cell = ramp_cell(*data, arms);
  std::vector<std::string> names;
  for (int a = 0; a < arms; ++a) names.push_back("arm" + std::to_string(a));
  zorvane_bench::bake_loop(state, cell, names);
}
BENCHMARK(bake_ramping_arms)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void bake_ramping_second_arm_alone(benchmark::State& state) {
  const auto data = robot_data(state);
  if (!data) return;
  const Scene cell = ramp_cell(*data, 1, 1);
  zorvane_bench::bake_loop(state, cell, {"arm1"});
}
BENCHMARK(bake_ramping_second_arm_alone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
