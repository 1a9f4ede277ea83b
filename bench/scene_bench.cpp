// Scene figures: copying a cell of a KUKA iiwa and 100 box obstacles (the
// snapshot every rollout and studio bake takes), beside a copy that deep
// copies each obstacle's collision object instead of sharing it; and the
// validity test the planner calls for every configuration, with a few and
// with 100 obstacles and with a second arm beside the first, next to the
// full pair list and the clearance query; and planning a named motion whose
// joint segment must go around a post.
#include <cstdio>
#include <vector>

#include <benchmark/benchmark.h>

#include "scene_bench_support.hpp"
#include "zorvane_base/rng.hpp"
#include "zorvane_scene/motion/motion.hpp"
#include "zorvane_scene/scene.hpp"

namespace {

using scene_bench::at;
using scene_bench::kuka;
using zorvane_base::Pose;
using zorvane_scene::RobotIndex;
using zorvane_scene::Scene;

// The arm on a table with `n` boxes on a ring around it, 0.6 to 1.2 m out.
Scene cell(int n) {
  Scene scene = Scene::with_base(kuka(), Pose{});
  (void)scene.add_obstacle("table", zorvane_model::Box{Eigen::Vector3d(2, 2, 0.1)}, at(0, 0, -0.08));
  std::vector<zorvane_scene::ObstacleSpec> specs;
  for (int i = 0; i < n; ++i) {
    const double a = 6.283185307179586 * i / n;
    const double r = 0.6 + 0.6 * ((i * 7) % 10) / 10.0;
    zorvane_scene::ObstacleSpec s;
    s.name = "box";
    s.geometry = zorvane_model::Box{Eigen::Vector3d(0.1, 0.1, 0.1 + 0.02 * (i % 5))};
    s.pose = at(r * std::cos(a), r * std::sin(a), 0.1 + 0.05 * (i % 9));
    specs.push_back(std::move(s));
  }
  (void)scene.add_obstacles(std::move(specs));
  for (int i = 0; i < 10; ++i) scene.add_frame("frame" + std::to_string(i), at(i, 0, 0));
  return scene;
}

std::vector<std::vector<double>> samples(std::size_t count) {
  const auto [lower, upper] = kuka()->sampling_bounds();
  zorvane_base::XorShift64Star rng(0x9e3779b97f4a7c15ULL);
  std::vector<std::vector<double>> out(count, std::vector<double>(lower.size()));
  for (auto& q : out) {
    for (std::size_t i = 0; i < q.size(); ++i) q[i] = lower[i] + rng.next_f64() * (upper[i] - lower[i]);
  }
  return out;
}

void BM_SceneCopy100(benchmark::State& state) {
  if (!kuka()) return state.SkipWithError("pybullet_data not found");
  const Scene scene = cell(100);
  for (auto _ : state) {
    Scene copy = scene;
    benchmark::DoNotOptimize(copy);
  }
  state.counters["obstacles"] = static_cast<double>(scene.obstacles.size());
}
BENCHMARK(BM_SceneCopy100)->Unit(benchmark::kMicrosecond);

// The peer: the same copy with every collision object duplicated, as a
// scene holding its colliders by value would do.
void BM_SceneCopy100DeepColliders(benchmark::State& state) {
  if (!kuka()) return state.SkipWithError("pybullet_data not found");
  const Scene scene = cell(100);
  for (auto _ : state) {
    Scene copy = scene;
    std::vector<zorvane_collide::ObstacleCollider> deep;
    deep.reserve(scene.colliders.size());
    for (const auto& c : scene.colliders) deep.push_back(*c);
    zorvane_collide::RobotCollider robot = *scene.robots[0].collider;
    benchmark::DoNotOptimize(copy);
    benchmark::DoNotOptimize(deep);
    benchmark::DoNotOptimize(robot);
  }
}
BENCHMARK(BM_SceneCopy100DeepColliders)->Unit(benchmark::kMicrosecond);

void BM_ValidityQuery(benchmark::State& state) {
  if (!kuka()) return state.SkipWithError("pybullet_data not found");
  const Scene scene = cell(static_cast<int>(state.range(0)));
  const auto qs = samples(256);
  std::size_t i = 0, valid = 0;
  for (auto _ : state) {
    const bool ok = scene.is_state_valid_for(RobotIndex(0), qs[i++ % qs.size()]);
    valid += ok ? 1 : 0;
    benchmark::DoNotOptimize(ok);
  }
  state.counters["valid_share"] = static_cast<double>(valid) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ValidityQuery)->Arg(3)->Arg(100)->Unit(benchmark::kMicrosecond);

// Two arms among the same 100 boxes: the second, 1.6 m away facing the
// first at a fixed posture, adds its links to every pair search.
void BM_ValidityQueryTwoRobots100(benchmark::State& state) {
  if (!kuka()) return state.SkipWithError("pybullet_data not found");
  Scene scene = cell(100);
  Pose X_WB = at(1.6, 0, 0);
  X_WB.rotation = Eigen::Quaterniond(Eigen::AngleAxisd(3.141592653589793, Eigen::Vector3d::UnitZ()));
  scene.add_robot(kuka(), std::string("second"), X_WB);
  (void)scene.set_joint_positions_for(RobotIndex(1), {0.3, 0.6, 0, -1.0, 0, 0.8, 0});
  const auto qs = samples(256);
  std::size_t i = 0, valid = 0;
  for (auto _ : state) {
    const bool ok = scene.is_state_valid_for(RobotIndex(0), qs[i++ % qs.size()]);
    valid += ok ? 1 : 0;
    benchmark::DoNotOptimize(ok);
  }
  state.counters["obstacles"] = static_cast<double>(scene.obstacles.size());
  state.counters["valid_share"] = static_cast<double>(valid) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ValidityQueryTwoRobots100)->Unit(benchmark::kMicrosecond);

// A named motion of one joint segment from one side of a post to the other:
// the straight joint path meets the post, so the planner searches, then the
// path is timed. Planning is seeded, so every iteration does the same work.
void BM_NamedMotionAroundABox(benchmark::State& state) {
  if (!kuka()) return state.SkipWithError("pybullet_data not found");
  Scene scene = Scene::with_base(kuka(), Pose{});
  (void)scene.add_obstacle("floor", zorvane_model::Box{Eigen::Vector3d(2, 2, 0.1)}, at(0, 0, -0.08));
  (void)scene.add_obstacle("post", zorvane_model::Box{Eigen::Vector3d(0.15, 0.15, 1.4)}, at(0.55, 0, 0.7));
  (void)scene.set_joint_positions_for(RobotIndex(0), {1.2, 0.95, 0, -1.3, 0, 0.8, 0});
  zorvane_scene::motion::Segment around{zorvane_scene::motion::SegmentKind::Joint, {-1.2, 0.7, 0, -1.1, 0, 0.8, 0}, {}};
  if (!scene.add_segment_in_group(RobotIndex(0), std::nullopt, "around", around)) return state.SkipWithError("segment refused");
  const zorvane_traj::Limits limits = zorvane_scene::motion::traj_limits(*kuka());
  double duration = 0, waypoints = 0;
  for (auto _ : state) {
    auto planned = scene.plan_motion("around", zorvane_plan::PlanOptions{}, limits);
    if (!planned) return state.SkipWithError(planned.error().message().c_str());
    duration = planned->trajectory.duration();
    waypoints = static_cast<double>(planned->segments[0].waypoints.size());
    benchmark::DoNotOptimize(planned);
  }
  state.counters["duration_s"] = duration;
  state.counters["waypoints"] = waypoints;
}
BENCHMARK(BM_NamedMotionAroundABox)->Unit(benchmark::kMillisecond);

void BM_CheckCollisions(benchmark::State& state) {
  if (!kuka()) return state.SkipWithError("pybullet_data not found");
  Scene scene = cell(100);
  const auto qs = samples(64);
  std::vector<Scene> posed(qs.size(), scene);
  for (std::size_t k = 0; k < qs.size(); ++k) (void)posed[k].set_joint_positions_for(RobotIndex(0), qs[k]);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(posed[i++ % posed.size()].check_collisions());
}
BENCHMARK(BM_CheckCollisions)->Unit(benchmark::kMicrosecond);

void BM_MinObstacleDistance(benchmark::State& state) {
  if (!kuka()) return state.SkipWithError("pybullet_data not found");
  Scene scene = cell(100);
  for (auto _ : state) benchmark::DoNotOptimize(scene.min_obstacle_distance());
}
BENCHMARK(BM_MinObstacleDistance)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
