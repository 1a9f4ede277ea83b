// The clearance replay of a baked cycle: two KUKA iiwa arms among 50 boxes,
// the first carrying a part on its flange all along, both moving through a
// 10 s cycle sampled every 0.01 s (1,001 samples). Figures per replayed cycle:
//   replay/ours/50     timeline_min_clearance: a scene copy posed
//                      sample by sample, one warm SceneQuery
//   replay/one_off/50  the same replay with Scene::min_obstacle_distance,
//                      which builds its collision world for every call
//   replay/fcl/50      FCL on the very same shapes: joints sampled and
//                      links posed by our forward kinematics, objects
//                      placed in AABB tree managers, one distance query of
//                      the arms and the part against the boxes per sample
// The counter sim_s_per_s is simulated seconds replayed per wall second.
// After the table: the heap allocations of one warm sample (0 expected)
// and peer time / our time.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "ratio_table.hpp"
#include "scene_bench_support.hpp"
#include "test_support/alloc_counter.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_scene/analysis/clearance.hpp"
#include "zorvane_scene/analysis/track_pose.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/scene_query.hpp"

#ifdef ZV_HAVE_FCL
#include "fcl_peer.hpp"
#endif

namespace {

namespace fs = std::filesystem;
using scene_bench::at;
using scene_bench::kuka;
using zorvane_base::Pose;
using zorvane_scene::RobotIndex;
using zorvane_scene::Scene;
using zorvane_scene::SceneQuery;
using S = zorvane_scene::rollout::TrackSpan;

constexpr double kCycle = 10.0;
constexpr double kDt = 0.01;

// The cell and its cycle, built once.
struct Cell {
  Scene scene;
  zorvane_scene::rollout::SequenceTimeline timeline;
};

zorvane_scene::rollout::RobotTrack swing(const std::string& name, std::vector<double> a, std::vector<double> b) {
  zorvane_scene::rollout::RobotTrack track;
  track.name = name;
  const std::vector<double> zero(a.size(), 0.0);
  track.times = {0.0, 2.0, 5.0, 8.0, kCycle};
  track.positions = {a, a, b, a, a};
  track.velocities = {zero, zero, zero, zero, zero};
  return track;
}

const Cell& cell() {
  static const Cell c = [] {
    Cell c;
    c.scene = Scene::with_base(kuka(), Pose{});
    Pose X_WB = at(1.4, 0, 0);
    X_WB.rotation = Eigen::Quaterniond(Eigen::AngleAxisd(3.141592653589793, Eigen::Vector3d::UnitZ()));
    c.scene.add_robot(kuka(), std::string("second"), X_WB);
    std::vector<zorvane_scene::ObstacleSpec> specs;
    for (int i = 0; i < 50; ++i) {
      const double a = 6.283185307179586 * i / 50;
      const double r = 1.0 + 0.5 * ((i * 7) % 10) / 10.0;
      zorvane_scene::ObstacleSpec s;
      s.name = "box";
      s.geometry = zorvane_model::Box{Eigen::Vector3d(0.1, 0.1, 0.1 + 0.02 * (i % 5))};
      s.pose = at(0.7 + r * std::cos(a), r * std::sin(a), 0.1 + 0.08 * (i % 9));
      specs.push_back(std::move(s));
    }
    (void)c.scene.add_obstacles(std::move(specs));
    const auto flange = *kuka()->link_index("lbr_iiwa_link_7");
    const Pose X_LO = at(0, 0, 0.1);
    const std::vector<double> a{-0.5, 0.8, 0, -1.2, 0, 0.6, 0}, b{0.6, 0.5, 0.2, -1.5, 0.1, -0.3, 0.8};
    const auto X_WL = zorvane_kin::forward_kinematics_with_base(*kuka(), a, Pose{}).value();
    (void)c.scene.add_obstacle("part", zorvane_model::Box{Eigen::Vector3d(0.05, 0.05, 0.08)},
                               X_WL[flange.value()] * X_LO);
    c.timeline.duration = kCycle;
    c.timeline.robots = {swing("kuka", a, b), swing("second", b, a)};
    c.timeline.objects = {zorvane_scene::rollout::ObjectTrack{
        "part", {{S::OnLink{0, kCycle, RobotIndex(0), flange, X_LO}}}}};
    return c;
  }();
  return c;
}

std::map<std::string, double> g_warm_allocations;

void replay_ours(benchmark::State& state) {
  const Cell& c = cell();
  double metres = 0;
  for (auto _ : state) {
    auto r = zorvane_scene::analysis::timeline_min_clearance(c.scene, c.timeline, kDt);
    benchmark::DoNotOptimize(r);
    metres = r && r->has_value() ? (*r)->distance : -1;
  }
  state.counters["metres"] = metres;
  state.counters["sim_s_per_s"] = benchmark::Counter(kCycle * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);

  // One warm sample (the part already riding): the replay's posing and its
  // distance query.
  Scene copy = c.scene;
  zorvane_scene::analysis::ReplayState replay(copy, c.timeline);
  SceneQuery query(copy);
  double t = 0.5;
  const auto sample = [&] {
    (void)zorvane_scene::analysis::apply_state(copy, c.timeline, replay, t);
    benchmark::DoNotOptimize(query.min_obstacle_distance(copy));
    t += kDt;
  };
  sample();
  const long before = zorvane_test::allocations();
  for (int i = 0; i < 64; ++i) sample();
  g_warm_allocations["replay sample"] = static_cast<double>(zorvane_test::allocations() - before) / 64.0;
}

void replay_one_off(benchmark::State& state) {
  const Cell& c = cell();
  const auto n = static_cast<std::size_t>(std::ceil(kCycle / kDt));
  double best = 0;
  for (auto _ : state) {
    Scene copy = c.scene;
    zorvane_scene::analysis::ReplayState replay(copy, c.timeline);
    best = 1e9;
    for (std::size_t k = 0; k <= n; ++k) {
      (void)zorvane_scene::analysis::apply_state(copy, c.timeline, replay, std::min(k * kDt, kCycle));
      best = std::min(best, copy.min_obstacle_distance().value_or(1e9));
    }
    benchmark::DoNotOptimize(best);
  }
  state.counters["metres"] = best;
}

#ifdef ZV_HAVE_FCL
void replay_fcl(benchmark::State& state) {
  const Cell& c = cell();
  const Scene& scene = c.scene;
  std::vector<const zorvane_collide::ObstacleCollider*> boxes;
  std::vector<Pose> X_WO;
  for (std::size_t i = 0; i + 1 < scene.obstacles.size(); ++i) {  // the part is last
    boxes.push_back(scene.colliders[i].get());
    X_WO.push_back(scene.obstacles[i].pose);
  }
  fcl_peer::Obstacles obstacles(boxes, X_WO);
  fcl_peer::Robot first(*scene.robots[0].collider, 0), second(*scene.robots[1].collider, 1);
  // The part rides the first arm's flange: one more object of its manager.
  const auto flange = *kuka()->link_index("lbr_iiwa_link_7");
  const Pose X_LO = std::get<S::OnLink>(c.timeline.objects[0].spans[0].value).offset;
  fcl::CollisionObjectd part(fcl_peer::shape(*scene.colliders.back()->parts[0].shape));
  first.manager.registerObject(&part);
  const auto n = static_cast<std::size_t>(std::ceil(kCycle / kDt));
  std::vector<double> q(7);
  zorvane_kin::FkData fk0(*kuka()), fk1(*kuka());
  double best = 0;
  for (auto _ : state) {
    best = 1e9;
    for (std::size_t k = 0; k <= n; ++k) {
      const double t = std::min(k * kDt, kCycle);
      zorvane_scene::analysis::sample_joints_into(c.timeline.robots[0], t, q);
      (void)zorvane_kin::forward_kinematics(*kuka(), q, scene.robots[0].base_pose, fk0);
      zorvane_scene::analysis::sample_joints_into(c.timeline.robots[1], t, q);
      (void)zorvane_kin::forward_kinematics(*kuka(), q, scene.robots[1].base_pose, fk1);
      part.setTransform(fcl_peer::to_fcl(fk0.X_WL[flange.value()] * X_LO));
      part.computeAABB();
      first.place(fk0.X_WL);
      second.place(fk1.X_WL);
      for (fcl_peer::Robot* robot : {&first, &second}) {
        fcl::DefaultDistanceData<double> data;
        robot->manager.distance(&obstacles.manager, &data, fcl::DefaultDistanceFunction<double>);
        best = std::min(best, std::max(data.result.min_distance, 0.0));
      }
    }
    benchmark::DoNotOptimize(best);
  }
  state.counters["metres"] = best;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!kuka()) {
    std::fprintf(stderr, "pybullet_data not found\n");
    return 1;
  }
  // A cache of the run's own, so the robots' meshes are decomposed here.
  const fs::path cache = fs::temp_directory_path() / ("zorvane_analysis_bench_" + std::to_string(::getpid()));
  ::setenv("ZORVANE_CACHE_DIR", cache.c_str(), 1);

  const auto ms = benchmark::kMillisecond;
  benchmark::RegisterBenchmark("replay/ours/50", replay_ours)->Unit(ms);
  benchmark::RegisterBenchmark("replay/one_off/50", replay_one_off)->Unit(ms);
#ifdef ZV_HAVE_FCL
  benchmark::RegisterBenchmark("replay/fcl/50", replay_fcl)->Unit(ms);
#endif

  bench_ratio::Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();

  std::printf("\nHeap allocations of one warm replay sample\n");
  for (const auto& [figure, count] : g_warm_allocations) std::printf("  %-16s %8.2f\n", figure.c_str(), count);
  recorder.print_ratios("one_off");
#ifdef ZV_HAVE_FCL
  recorder.print_ratios("fcl");
#endif
  std::error_code ec;
  fs::remove_all(cache, ec);
  return 0;
}
