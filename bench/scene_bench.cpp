// Scene figures, each through the scene's own API, beside a peer measured in
// the same run on the very same shapes and poses:
//   copy/<who>/100        copying a cell of a KUKA iiwa and 100 boxes (the
//                         snapshot every rollout and studio bake takes);
//                         peer "deep": a copy that also duplicates every
//                         collision object instead of sharing it
//   check/<who>/<n>       the full check of pybullet's Panda (its meshes
//                         decomposed into hulls) among n boxes, the boxes
//                         of collide_bench: a SceneQuery kept warm ("ours"),
//                         Scene::check_collisions building its model for
//                         the call ("one_off"), FCL's AABB tree managers on
//                         the same hulls and boxes ("fcl")
//   validity/<who>/<n>    the planner's validity test of one KUKA among n
//                         boxes on a ring, at random joint samples
//   validity2/<who>/100   the same with a second KUKA facing the first:
//                         the planner's and the rollout's inner loop with
//                         two robots among 100 obstacles; FCL tests the
//                         arm's self pairs and its pairs with the other
//                         arm and the boxes
//   distance/<who>/100    the clearance of the KUKA to the 100 boxes
//   named_motion/ours/1   planning a named motion whose joint segment must
//                         go around a post (ms)
// FCL objects are placed from poses computed outside the timed call; ours
// include forward kinematics of every robot. After the table: the heap
// allocations of one warm query (0 expected) and peer time / our time.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "panda_boxes.hpp"
#include "ratio_table.hpp"
#include "scene_bench_support.hpp"
#include "test_support/alloc_counter.hpp"
#include "zorvane_base/rng.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_scene/motion/motion.hpp"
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

// ---- Cells ---------------------------------------------------------------------

// The arm on a table with `n` boxes on a ring around it, 0.6 to 1.2 m out.
Scene kuka_cell(int n) {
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

// kuka_cell(100) with a second arm 1.6 m away facing the first at a fixed
// posture.
Scene two_kuka_cell() {
  Scene scene = kuka_cell(100);
  Pose X_WB = at(1.6, 0, 0);
  X_WB.rotation = Eigen::Quaterniond(Eigen::AngleAxisd(3.141592653589793, Eigen::Vector3d::UnitZ()));
  scene.add_robot(kuka(), std::string("second"), X_WB);
  (void)scene.set_joint_positions_for(RobotIndex(1), {0.3, 0.6, 0, -1.0, 0, 0.8, 0});
  return scene;
}

// The Panda at its ready posture among the first n boxes of collide_bench.
Scene panda_cell(std::size_t n) {
  static const zorvane_model::RobotModelPtr panda = [] {
    const auto dir = zorvane_test::pybullet_data_dir();
    return scene_bench::load(dir ? std::optional(*dir / "franka_panda" / "panda.urdf") : std::nullopt);
  }();
  Scene scene = Scene::with_base(panda, Pose{});
  (void)scene.set_joint_positions_for(RobotIndex(0), panda_boxes::kReady);
  const panda_boxes::Boxes boxes = panda_boxes::boxes();
  for (std::size_t i = 0; i < n; ++i)
    (void)scene.add_obstacle("box", zorvane_model::Box{2.0 * boxes.half_extents[i]}, boxes.near[i]);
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

// Heap allocations of one warm query, by figure.
std::map<std::string, double> g_warm_allocations;

// Runs `query` 64 times after a warm-up and keeps the allocations per call.
template <class Query>
void count_allocations(const std::string& figure, Query query) {
  query();
  const long before = zorvane_test::allocations();
  for (int i = 0; i < 64; ++i) query();
  g_warm_allocations[figure] = static_cast<double>(zorvane_test::allocations() - before) / 64.0;
}

// ---- Copies ----------------------------------------------------------------------

void copy_ours(benchmark::State& state) {
  const Scene scene = kuka_cell(100);
  for (auto _ : state) {
    Scene copy = scene;
    benchmark::DoNotOptimize(copy);
  }
  state.counters["obstacles"] = static_cast<double>(scene.obstacles.size());
}

// The peer: the same copy with every collision object duplicated, as a
// scene holding its colliders by value would do.
void copy_deep(benchmark::State& state) {
  const Scene scene = kuka_cell(100);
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

// ---- Full check ------------------------------------------------------------------

void check_ours(benchmark::State& state, std::size_t n) {
  const Scene scene = panda_cell(n);
  SceneQuery query(scene);
  std::size_t pairs = 0;
  count_allocations("check/" + std::to_string(n), [&] { pairs = query.check_collisions(scene).size(); });
  for (auto _ : state) {
    const auto found = query.check_collisions(scene);
    pairs = found.size();
    benchmark::DoNotOptimize(found.data());
  }
  state.counters["pairs"] = static_cast<double>(pairs);
}

void check_one_off(benchmark::State& state, std::size_t n) {
  const Scene scene = panda_cell(n);
  std::size_t pairs = 0;
  for (auto _ : state) {
    const auto found = scene.check_collisions();
    pairs = found.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["pairs"] = static_cast<double>(pairs);
}

// ---- Validity --------------------------------------------------------------------

void validity_ours(benchmark::State& state, const Scene& scene, const std::string& figure) {
  const auto qs = samples(256);
  SceneQuery query(scene);
  std::size_t i = 0, valid = 0;
  count_allocations(figure, [&] { (void)query.is_state_valid_for(scene, RobotIndex(0), qs[i++ % qs.size()]); });
  i = 0;
  for (auto _ : state) {
    const bool ok = query.is_state_valid_for(scene, RobotIndex(0), qs[i++ % qs.size()]);
    valid += ok ? 1 : 0;
    benchmark::DoNotOptimize(ok);
  }
  state.counters["valid_share"] = static_cast<double>(valid) / static_cast<double>(state.iterations());
}

void validity_one_off(benchmark::State& state, const Scene& scene) {
  const auto qs = samples(256);
  std::size_t i = 0, valid = 0;
  for (auto _ : state) {
    const bool ok = scene.is_state_valid_for(RobotIndex(0), qs[i++ % qs.size()]);
    valid += ok ? 1 : 0;
    benchmark::DoNotOptimize(ok);
  }
  state.counters["valid_share"] = static_cast<double>(valid) / static_cast<double>(state.iterations());
}

// ---- Clearance and planning --------------------------------------------------------

void distance_ours(benchmark::State& state) {
  const Scene scene = kuka_cell(100);
  SceneQuery query(scene);
  double d = 0;
  count_allocations("distance/100", [&] { d = query.min_obstacle_distance(scene).value_or(-1); });
  for (auto _ : state) {
    auto r = query.min_obstacle_distance(scene);
    // The result, not the double kept for the counter: GCC 12 may clobber
    // a double handed to DoNotOptimize's register-or-memory operand.
    benchmark::DoNotOptimize(r);
    d = r.value_or(-1);
  }
  state.counters["metres"] = d;
}

void distance_one_off(benchmark::State& state) {
  const Scene scene = kuka_cell(100);
  for (auto _ : state) benchmark::DoNotOptimize(scene.min_obstacle_distance());
}

// A named motion of one joint segment from one side of a post to the other:
// the straight joint path meets the post, so the planner searches, then the
// path is timed. Planning is seeded, so every iteration does the same work.
void named_motion(benchmark::State& state) {
  Scene scene = Scene::with_base(kuka(), Pose{});
  (void)scene.add_obstacle("floor", zorvane_model::Box{Eigen::Vector3d(2, 2, 0.1)}, at(0, 0, -0.08));
  (void)scene.add_obstacle("post", zorvane_model::Box{Eigen::Vector3d(0.15, 0.15, 1.4)}, at(0.55, 0, 0.7));
  (void)scene.set_joint_positions_for(RobotIndex(0), {1.2, 0.95, 0, -1.3, 0, 0.8, 0});
  zorvane_scene::motion::Segment around{zorvane_scene::motion::SegmentKind::Joint, {-1.2, 0.7, 0, -1.1, 0, 0.8, 0}, {}};
  if (!scene.add_segment_in_group(RobotIndex(0), std::nullopt, "around", around)) return state.SkipWithError("segment refused");
  const zorvane_traj::Limits limits = zorvane_scene::motion::traj_limits(*kuka());
  double duration = 0, waypoints = 0;
  for (auto _ : state) {
    auto planned = zorvane_scene::motion::plan_motion(scene, "around", zorvane_plan::PlanOptions{}, limits);
    if (!planned) return state.SkipWithError(planned.error().message().c_str());
    duration = planned->trajectory.duration();
    waypoints = static_cast<double>(planned->segments[0].waypoints.size());
    benchmark::DoNotOptimize(planned);
  }
  state.counters["duration_s"] = duration;
  state.counters["waypoints"] = waypoints;
}

#ifdef ZV_HAVE_FCL
// ---- FCL on the same shapes and poses ------------------------------------------------

std::vector<const zorvane_collide::ObstacleCollider*> free_colliders(const Scene& scene, std::vector<Pose>& X_WO) {
  std::vector<const zorvane_collide::ObstacleCollider*> out;
  for (std::size_t i = 0; i < scene.obstacles.size(); ++i) {
    out.push_back(scene.colliders[i].get());
    X_WO.push_back(scene.obstacles[i].pose);
  }
  return out;
}

void check_fcl(benchmark::State& state, std::size_t n) {
  const Scene scene = panda_cell(n);
  std::vector<Pose> X_WO;
  const auto colliders = free_colliders(scene, X_WO);
  fcl_peer::Robot robot(*scene.robots[0].collider, 0);
  fcl_peer::Obstacles obstacles(colliders, X_WO);
  const std::vector<Pose> X_WL = scene.link_poses_for(RobotIndex(0));
  const zorvane_collide::acm::Acm* acms[1] = {scene.robots[0].acm.get()};
  std::size_t pairs = 0;
  for (auto _ : state) {
    robot.place(X_WL);
    fcl_peer::Pairs found{acms, {}};
    robot.manager.collide(&found, fcl_peer::collect);
    if (n) robot.manager.collide(&obstacles.manager, &found, fcl_peer::collect);
    pairs = found.found.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["pairs"] = static_cast<double>(pairs);
}

// The first arm at each sample against itself, the second arm and the
// boxes; valid when no pair is found (the samples lie within the limits).
void validity2_fcl(benchmark::State& state) {
  const Scene scene = two_kuka_cell();
  std::vector<Pose> X_WO;
  const auto colliders = free_colliders(scene, X_WO);
  fcl_peer::Robot first(*scene.robots[0].collider, 0), second(*scene.robots[1].collider, 1);
  second.place(scene.link_poses_for(RobotIndex(1)));
  fcl_peer::Obstacles obstacles(colliders, X_WO);
  const zorvane_collide::acm::Acm* acms[2] = {scene.robots[0].acm.get(), scene.robots[1].acm.get()};
  const auto qs = samples(256);
  std::vector<std::vector<Pose>> X_WL;
  for (const auto& q : qs) X_WL.push_back(*zorvane_kin::forward_kinematics_with_base(*kuka(), q, Pose{}));
  std::size_t i = 0, valid = 0;
  for (auto _ : state) {
    first.place(X_WL[i++ % X_WL.size()]);
    fcl_peer::Pairs found{acms, {}};
    first.manager.collide(&found, fcl_peer::collect);
    first.manager.collide(&second.manager, &found, fcl_peer::collect);
    first.manager.collide(&obstacles.manager, &found, fcl_peer::collect);
    valid += found.found.empty() ? 1 : 0;
    benchmark::DoNotOptimize(found);
  }
  state.counters["valid_share"] = static_cast<double>(valid) / static_cast<double>(state.iterations());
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
  const fs::path cache = fs::temp_directory_path() / ("zorvane_scene_bench_" + std::to_string(::getpid()));
  ::setenv("ZORVANE_CACHE_DIR", cache.c_str(), 1);

  const auto us = benchmark::kMicrosecond;
  benchmark::RegisterBenchmark("copy/ours/100", copy_ours)->Unit(us);
  benchmark::RegisterBenchmark("copy/deep/100", copy_deep)->Unit(us);
  for (std::size_t n : {0, 10, 100}) {
    const std::string size = std::to_string(n);
    benchmark::RegisterBenchmark(("check/ours/" + size).c_str(), check_ours, n)->Unit(us);
    benchmark::RegisterBenchmark(("check/one_off/" + size).c_str(), check_one_off, n)->Unit(us);
#ifdef ZV_HAVE_FCL
    benchmark::RegisterBenchmark(("check/fcl/" + size).c_str(), check_fcl, n)->Unit(us);
#endif
  }
  static const Scene kuka3 = kuka_cell(3), kuka100 = kuka_cell(100), two = two_kuka_cell();
  benchmark::RegisterBenchmark("validity/ours/3", validity_ours, kuka3, "validity/3")->Unit(us);
  benchmark::RegisterBenchmark("validity/one_off/3", validity_one_off, kuka3)->Unit(us);
  benchmark::RegisterBenchmark("validity/ours/100", validity_ours, kuka100, "validity/100")->Unit(us);
  benchmark::RegisterBenchmark("validity/one_off/100", validity_one_off, kuka100)->Unit(us);
  benchmark::RegisterBenchmark("validity2/ours/100", validity_ours, two, "validity2/100")->Unit(us);
  benchmark::RegisterBenchmark("validity2/one_off/100", validity_one_off, two)->Unit(us);
#ifdef ZV_HAVE_FCL
  benchmark::RegisterBenchmark("validity2/fcl/100", validity2_fcl)->Unit(us);
#endif
  benchmark::RegisterBenchmark("distance/ours/100", distance_ours)->Unit(us);
  benchmark::RegisterBenchmark("distance/one_off/100", distance_one_off)->Unit(us);
  benchmark::RegisterBenchmark("named_motion/ours/1", named_motion)->Unit(benchmark::kMillisecond);

  bench_ratio::Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();

  std::printf("\nHeap allocations of one warm query through a SceneQuery\n");
  for (const auto& [figure, count] : g_warm_allocations) std::printf("  %-16s %8.2f\n", figure.c_str(), count);
  recorder.print_ratios("one_off");
  recorder.print_ratios("deep");
#ifdef ZV_HAVE_FCL
  recorder.print_ratios("fcl");
#endif
  std::error_code ec;
  fs::remove_all(cache, ec);
  return 0;
}
