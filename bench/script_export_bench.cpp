// A controller program exported from a bake: lowering plus rendering of one
// 200-step program (50 moves: planned motions and a few joint ramps, 10
// two-arm branches, signal writes and waits) of pybullet's xArm 6, beside the kinematic bake of the same cycle
// in the same run. There is no peer; the summary prints the export's share
// of the bake.
//
//   script_export_bench
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ratio_table.hpp"
#include "test_support/real_data.hpp"
#include "zorvane_export/urscript.hpp"
#include "zorvane_scene/records/motion/motion_error.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/prepare.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/script/program_export.hpp"

namespace {

using namespace zorvane_scene;
using A = seq::Action;
using C = seq::Condition;

constexpr int kSteps = 200;     // every step, arm steps included
constexpr int kBranches = 10;   // each with two arms of one step
constexpr int kRamps = 50;

seq::Step plain(std::string name, std::vector<A> actions, C transition) {
  return seq::Step{std::move(name), std::move(actions), std::move(transition), {}};
}

// The cycle: plain steps in a row, every third a move back and forth, the others writing a signal and waiting on it or on a short timer;
// every 17th a branch on a signal, each arm one step (one of them moving
// while the move budget lasts).
Scene cell() {
  const auto dir = zorvane_test::pybullet_data_dir();
  if (!dir) throw std::runtime_error("pybullet_data not found");
  auto model = zorvane_model::RobotModel::from_urdf_file(*dir / "xarm" / "xarm6_robot.urdf");
  if (!model) throw std::runtime_error(model.error().message());
  Scene s = Scene::empty();
  s.add_robot(std::make_shared<const zorvane_model::RobotModel>(std::move(*model)), "xarm", {});
  for (int i = 0; i < 8; ++i) s.define_signal("s" + std::to_string(i), false);

  std::vector<seq::Step> steps;
  int total = 0, ramps = 0, branches = 0;
  // Two taught poses the moves alternate between; every move is planned by
  // the bake (a named motion), one in ten is a joint ramp.
  const std::vector<double> pose_a{0.4, -0.3, -0.4, 0.2, 0.6, 0.1};
  const std::vector<double> pose_b{-0.4, -0.1, -0.6, -0.2, 0.4, -0.1};
  if (!s.add_segment_in_group(RobotIndex(0), std::nullopt, "to_a", {motion::SegmentKind::Joint, pose_a, {}}) ||
      !s.add_segment_in_group(RobotIndex(0), std::nullopt, "to_b", {motion::SegmentKind::Joint, pose_b, {}}))
    throw std::runtime_error("motion refused");
  auto ramp = [&](double target) {
    ++ramps;
    if (ramps % 10 == 0) return A{A::StartRamp{std::nullopt, {{"joint6", target}}, 0.05, false}};
    return A{A::StartMotion{ramps % 2 ? "to_a" : "to_b"}};
  };
  for (int i = 0; total < kSteps; ++i) {
    const std::string name = "step_" + std::to_string(i);
    const std::string sig = "s" + std::to_string(i % 8);
    if (branches < kBranches && i % 17 == 16) {
      std::vector<seq::Step> left{plain(name + "_l", {}, {C::Elapsed{0.01}})};
      std::vector<seq::Step> right{plain(name + "_r", {}, {C::Elapsed{0.01}})};
      if (ramps < kRamps) {
        left[0].actions.push_back(ramp(0.05));
        left[0].transition = {C::Done{}};
      }
      steps.push_back(seq::Step{name, {}, {C::Immediately{}},
                                {seq::SelectArm{{C::Signal{sig, true}}, left}, seq::SelectArm{{C::Immediately{}}, right}}});
      total += 3;
      ++branches;
    } else if (ramps < kRamps && i % 3 == 0) {
      steps.push_back(plain(name, {ramp(ramps % 2 ? 0.1 : -0.1)}, {C::Done{}}));
      ++total;
    } else {
      steps.push_back(plain(name, {{A::Set{sig, i % 3 != 0}}}, i % 2 ? C{C::Signal{sig, i % 3 != 0}} : C{C::Elapsed{0.01}}));
      ++total;
    }
  }
  s.upsert_sequence({"cycle", std::move(steps)});
  return s;
}

const Scene& the_cell() {
  static const Scene s = cell();
  return s;
}

rollout::SequenceTimeline bake(const Scene& s) {
  auto r = rollout::prepare_rollout(s, std::vector<std::string>{"cycle"}, {}, nullptr, {});
  if (!r) throw std::runtime_error(r.error().message());
  auto tl = std::move(*r).run();
  if (!tl) throw std::runtime_error(tl.error().message());
  return std::move(*tl);
}

script::SequenceIo ports() {
  std::map<std::string, std::uint32_t, std::less<>> io;
  for (std::uint32_t i = 0; i < 8; ++i) io.emplace("s" + std::to_string(i), i);
  return script::SequenceIo::from_ports(io, io);
}

void BM_Bake(benchmark::State& state) {
  const Scene& s = the_cell();
  for (auto _ : state) benchmark::DoNotOptimize(bake(s));
}
BENCHMARK(BM_Bake)->Name("cycle/bake/200")->Unit(benchmark::kMillisecond);

void BM_Export(benchmark::State& state) {
  const Scene& s = the_cell();
  const rollout::SequenceTimeline tl = bake(s);
  const std::vector<script::Run> runs{{"baseline", &tl}};
  const script::SequenceIo io = ports();
  const zorvane_export::urscript::UrScript backend;
  std::size_t bytes = 0, commands = 0;
  for (auto _ : state) {
    auto out = script::merged_sequence_program(s, runs, std::nullopt, io, {}, std::nullopt);
    if (!out) throw std::runtime_error(out.error());
    auto text = backend.emit(out->program);
    if (!text) throw std::runtime_error(text.error().message());
    bytes = text->size();
    commands = out->program.commands.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["script_bytes"] = static_cast<double>(bytes);
  state.counters["commands"] = static_cast<double>(commands);
}
BENCHMARK(BM_Export)->Name("cycle/export/200")->Unit(benchmark::kMillisecond);

// The two halves of the export on their own.
void BM_Lower(benchmark::State& state) {
  const Scene& s = the_cell();
  const rollout::SequenceTimeline tl = bake(s);
  const std::vector<script::Run> runs{{"baseline", &tl}};
  const script::SequenceIo io = ports();
  for (auto _ : state) benchmark::DoNotOptimize(script::merged_sequence_program(s, runs, std::nullopt, io, {}, std::nullopt));
}
BENCHMARK(BM_Lower)->Name("cycle/lower/200")->Unit(benchmark::kMillisecond);

void BM_Render(benchmark::State& state) {
  const Scene& s = the_cell();
  const rollout::SequenceTimeline tl = bake(s);
  const std::vector<script::Run> runs{{"baseline", &tl}};
  const auto out = script::merged_sequence_program(s, runs, std::nullopt, ports(), {}, std::nullopt);
  const zorvane_export::urscript::UrScript backend;
  for (auto _ : state) benchmark::DoNotOptimize(backend.emit(out->program));
}
BENCHMARK(BM_Render)->Name("cycle/render/200")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  {
    const auto tl = bake(the_cell());
    std::printf("cycle: %.2f s baked, %zu planned moves, %zu branch decisions\n", tl.duration,
                tl.robots.front().planned.size(), tl.branches.size());
  }
  bench_ratio::Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  // Both figures in milliseconds; repetitions report their iterations too.
  auto figure = [&](const std::string& name) -> double {
    const auto it = recorder.seconds.find(name);
    return it == recorder.seconds.end() ? 0 : it->second;
  };
  const double bake = figure("cycle/bake/200"), exported = figure("cycle/export/200");
  if (bake > 0 && exported > 0) {
    std::printf("\nexport (lowering + rendering) / bake of the same cycle: %.2f%%\n", 100.0 * exported / bake);
  }
  benchmark::Shutdown();
}
