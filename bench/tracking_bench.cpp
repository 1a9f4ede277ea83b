// Part tracking and live ticks of the rollout engine on pybullet's KUKA
// iiwa. One iteration of each figure is one scan tick:
//   track/ours       the arm latched onto a box that moves 1 mm per tick of
//                    0.01 s (0.1 m/s), while its program waits: the whole
//                    tick, world advance with one warm-started IK solve
//                    per tick, scan and waypoint;
//   track/ik         the peer measured in the same run: the same IK solve
//                    alone (same settings, warm data), chasing a target
//                    that moves 1 mm per call;
//   live/ours        a live rollout with the arm under a drive that a
//                    command sends back and forth: the world advance of the
//                    drive, the driven-robot collision check, the scan;
//   live/fk          its peer: one forward kinematics pass of the arm.
// Counter: ticks (or solves) per second. Rollouts are rebuilt every 200
// ticks outside the timing, so their recorded paths stay short.
//
//   tracking_bench [benchmark flags]

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "test_support/real_data.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_kin/ik.hpp"
#include "zorvane_kin/ik_presets.hpp"
#include "zorvane_scene/rollout/live_rollout.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/prepare.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/stages/control.hpp"

namespace {

using namespace zorvane_scene;
using zorvane_base::Pose;
using C = seq::Condition;

constexpr int kRebuild = 200;
const std::vector<double> kQ0{0.1, 0.7, 0.0, -1.3, 0.0, 0.9, 0.2};

zorvane_model::RobotModelPtr kuka() {
  const auto data = zorvane_test::pybullet_data_dir();
  if (!data) return nullptr;
  auto m = zorvane_model::RobotModel::from_urdf_file(data->string() + "/kuka_iiwa/model.urdf");
  if (!m) return nullptr;
  return std::make_shared<const zorvane_model::RobotModel>(std::move(*m));
}

// The KUKA bent clear of its singularity, a box in front of it, and a
// program that holds whatever its step does for 1000 s.
Scene cell(const zorvane_model::RobotModelPtr& model, std::vector<seq::Action> actions) {
  Scene s = Scene::empty();
  s.add_robot(model, "kuka", Pose::identity());
  (void)s.set_joint_positions_for(RobotIndex(0), kQ0);
  Pose X_WO;
  X_WO.translation = Eigen::Vector3d(0.6, 0.0, 0.2);
  (void)s.add_obstacle("part", zorvane_model::Box{Eigen::Vector3d(0.1, 0.1, 0.1)}, X_WO);
  s.upsert_sequence({"p", {seq::Step{"hold", std::move(actions), {C::Elapsed{1000}}, {}}}});
  return s;
}

rollout::RolloutOptions long_run() {
  rollout::RolloutOptions o;
  o.max_duration = 2000;
  return o;
}

void BM_TrackTick(benchmark::State& state) {
  const auto model = kuka();
  if (!model) return state.SkipWithError("pybullet_data not found");
  const Scene s = cell(model, {{seq::Action::Track{std::nullopt, "part", std::nullopt, std::nullopt}}});
  const std::vector<std::string> names{"p"};
  std::optional<rollout::Rollout> r;
  int k = kRebuild;
  for (auto _ : state) {
    if (k == kRebuild) {
      state.PauseTiming();
      r.emplace(std::move(*rollout::prepare_rollout(s, names, long_run(), nullptr, {})));
      (void)r->start();
      k = 0;
      state.ResumeTiming();
    }
    // Out and back, 0.1 m each way.
    Pose moved = r->state.poses.world.X_WO[0];
    moved.translation.x() += (k < kRebuild / 2) ? 0.001 : -0.001;
    rollout::move_obstacle(r->cell(), r->state.poses, ObstacleIndex(0), moved);
    if (auto t = r->tick(); !t) return state.SkipWithError(t.error().message().c_str());
    ++k;
  }
  state.counters["ticks/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_TrackIkPeer(benchmark::State& state) {
  const auto model = kuka();
  if (!model) return state.SkipWithError("pybullet_data not found");
  const auto link = model->link_index("lbr_iiwa_link_7");
  zorvane_kin::ik::IkOptions o = zorvane_kin::ik::presets::part_tracking();
  o.mask.emplace(kQ0.size(), true);
  zorvane_kin::ik::IkData data(*model);
  zorvane_kin::ik::IkResult result;
  result.q = kQ0;
  const Pose start = (*zorvane_kin::forward_kinematics_with_base(*model, kQ0, Pose::identity()))[link->value()];
  std::vector<double> seed = kQ0;
  int k = 0;
  for (auto _ : state) {
    Pose target = start;
    const int leg = k % kRebuild;
    target.translation.x() += 0.001 * (leg < kRebuild / 2 ? leg : kRebuild - leg);
    seed = result.q;
    (void)zorvane_kin::ik::solve_ik_into(*model, *link, target, seed, o, data, result);
    benchmark::DoNotOptimize(result.q.data());
    ++k;
  }
  state.counters["solves/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_LiveDriveTick(benchmark::State& state) {
  const auto model = kuka();
  if (!model) return state.SkipWithError("pybullet_data not found");
  const Scene s = cell(model, {});
  const std::vector<std::string> names{"p"};
  std::vector<double> out = kQ0;
  out[0] += 0.5;
  std::optional<rollout::LiveRollout> live;
  int k = kRebuild;
  for (auto _ : state) {
    if (k == kRebuild) {
      state.PauseTiming();
      live.emplace(std::move(*rollout::open_rollout(s, names, long_run(), nullptr)));
      (void)live->drive(0, std::nullopt, std::nullopt);
      k = 0;
      state.ResumeTiming();
    }
    // A new target every 100 ticks, alternately out and back.
    if (k % 100 == 0) (void)zorvane_scene::rollout::command_robot(live->rollout.model(), live->rollout.state.clock, live->rollout.state.programs,
                                                  live->rollout.state.robots, 0, (k / 100) % 2 ? kQ0 : out);
    if (auto t = live->tick(); !t) return state.SkipWithError(t.error().message().c_str());
    ++k;
  }
  state.counters["ticks/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_LiveFkPeer(benchmark::State& state) {
  const auto model = kuka();
  if (!model) return state.SkipWithError("pybullet_data not found");
  zorvane_kin::FkData data(*model);
  for (auto _ : state) {
    (void)zorvane_kin::forward_kinematics(*model, kQ0, Pose::identity(), data);
    benchmark::DoNotOptimize(data.X_WL.data());
  }
}

BENCHMARK(BM_TrackTick)->Name("track/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TrackIkPeer)->Name("track/ik")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LiveDriveTick)->Name("live/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LiveFkPeer)->Name("live/fk")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
