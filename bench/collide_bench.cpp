// Collision figures on a real arm (pybullet's Panda, its link meshes
// decomposed into convex hulls), beside FCL on the very same hulls and
// boxes in the same run:
//   check/<n>         full-robot check (self pairs and robot against n
//                     boxes) through a CollisionWorld built once and a warm
//                     CollisionData: the planner's validity test
//   check_lists/<n>   the same check through the list-based entry point,
//                     which builds its world for the call
//   distance/<n>      clearance to n boxes (min over links, early stop),
//                     through the world and data
//   decompose         convex decomposition of a 12.5k-triangle mesh (cold)
//   cache_hit         the same mesh loaded through the warm decomposition cache
// FCL peers use its dynamic AABB tree managers, with the same allowed
// pairs, and place the robot's objects on every pass as a query would.
// After the table a summary prints the heap allocations of one warm check
// and FCL time / our time per figure (above 1: ours is faster).
// bench/collide_bench.py adds pybullet's V-HACD beside the decomposition
// figure.
//
//   collide_bench [benchmark flags]

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "test_support/robot_data.hpp"
#include "zorvane_collide/acm/acm.hpp"
#include "zorvane_collide/check.hpp"
#include "zorvane_collide/collision_world.hpp"
#include "zorvane_collide/distance.hpp"
#include "zorvane_collide/mesh/collision_mesh.hpp"
#include "zorvane_kin/forward_kinematics.hpp"

#include "panda_boxes.hpp"
#include "ratio_table.hpp"

#ifdef ZV_HAVE_FCL
#include "fcl_peer.hpp"
#endif

// Every heap allocation of the process is counted, to show that a warm
// check through CollisionData makes none.
namespace {
std::atomic<long> g_allocations{0};
}
// GCC cannot see that this operator new pairs with the free() below.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;
using namespace zorvane_collide;
using Eigen::Vector3d;

struct World {
  zorvane_model::RobotModel model;
  RobotCollider collider;
  acm::Acm acm;
  std::vector<Pose> poses;  // X_WL at the ready pose
  std::vector<ObstacleCollider> boxes;
  std::vector<Pose> near_poses;  // boxes scattered through the arm's reach
  std::vector<Pose> far_poses;   // boxes on a ring 0.6 to 1.2 m out
  fs::path mesh;                 // 12.5k-triangle mesh for the decomposition
};

World* g_world = nullptr;

std::vector<PosedObstacle> posed(const std::vector<Pose>& poses, std::size_t n) {
  std::vector<PosedObstacle> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({poses[i], &g_world->boxes[i]});
  return out;
}

// The robot among the first n boxes at the given poses, as a scene would
// build it once per revision. The pointers borrow g_world's colliders.
CollisionWorld world_of(const std::vector<Pose>& poses, std::size_t n) {
  CollisionWorldSpec spec;
  spec.robots.push_back({std::shared_ptr<const RobotCollider>(std::shared_ptr<const RobotCollider>(), &g_world->collider),
                         std::shared_ptr<const acm::Acm>(std::shared_ptr<const acm::Acm>(), &g_world->acm)});
  for (std::size_t i = 0; i < n; ++i)
    spec.obstacles.push_back(
        {std::shared_ptr<const ObstacleCollider>(std::shared_ptr<const ObstacleCollider>(), &g_world->boxes[i]), poses[i]});
  return CollisionWorld(spec);
}

// Heap allocations of one warm check through the world, by obstacle count.
std::map<std::size_t, long> g_warm_allocations;

void check(benchmark::State& state, std::size_t n) {
  const CollisionWorld world = world_of(g_world->near_poses, n);
  CollisionData data(world);
  const std::span<const Pose> links[1] = {g_world->poses};
  const WorldPoses poses{links};
  std::size_t pairs = check_scene(world, poses, data).size();  // warm-up
  const long before = g_allocations.load();
  benchmark::DoNotOptimize(check_scene(world, poses, data));
  g_warm_allocations[n] = g_allocations.load() - before;
  for (auto _ : state) {
    const auto found = check_scene(world, poses, data);
    pairs = found.size();
    benchmark::DoNotOptimize(found.data());
  }
  state.counters["pairs"] = static_cast<double>(pairs);
}

void check_lists(benchmark::State& state, std::size_t n) {
  const RobotQuery query{&g_world->collider, g_world->poses, &g_world->acm};
  const auto obstacles = posed(g_world->near_poses, n);
  const ContactAllowance allowance = ContactAllowance::empty(0);
  std::size_t pairs = 0;
  for (auto _ : state) {
    auto found = check_scene(std::span(&query, 1), {}, obstacles, {}, allowance);
    pairs = found.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["pairs"] = static_cast<double>(pairs);
}

void distance(benchmark::State& state, std::size_t n) {
  const CollisionWorld world = world_of(g_world->far_poses, n);
  CollisionData data(world);
  const std::span<const Pose> links[1] = {g_world->poses};
  const WorldPoses poses{links};
  double d = 0;
  for (auto _ : state) {
    auto r = min_robot_obstacle_distance(world, poses, data);
    // The result, not the double kept for the counter: GCC 12 may clobber
    // a double handed to DoNotOptimize's register-or-memory operand.
    benchmark::DoNotOptimize(r);
    d = r.value_or(-1);
  }
  state.counters["metres"] = d;
}

void decompose_mesh(benchmark::State& state) {
  const auto mesh = mesh::load_mesh_data(g_world->mesh, Vector3d(1, 1, 1));
  std::size_t hulls = 0;
  for (auto _ : state) {
    const auto parts = mesh::decompose(*mesh);
    hulls = parts.size();
    benchmark::DoNotOptimize(parts);
  }
  state.counters["hulls"] = static_cast<double>(hulls);
  state.counters["triangles"] = static_cast<double>(mesh->triangles.size());
}

void cache_hit(benchmark::State& state) {
  (void)mesh::load_mesh_compound(g_world->mesh, Vector3d(1, 1, 1));  // warm the cache
  for (auto _ : state) {
    auto c = mesh::load_mesh_compound(g_world->mesh, Vector3d(1, 1, 1));
    benchmark::DoNotOptimize(c);
  }
}

#ifdef ZV_HAVE_FCL
// ---- FCL on the same hulls and boxes --------------------------------------

// The robot's objects and n boxes at the given poses, each side in its own
// dynamic AABB tree manager.
struct FclScene {
  fcl_peer::Robot robot{g_world->collider, 0};
  fcl_peer::Obstacles obstacles;

  FclScene(const std::vector<Pose>& box_poses, std::size_t n) : obstacles(boxes(n), box_poses) {}

  static std::vector<const ObstacleCollider*> boxes(std::size_t n) {
    std::vector<const ObstacleCollider*> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(&g_world->boxes[i]);
    return out;
  }

  void place_robot() { robot.place(g_world->poses); }
};

void fcl_check(benchmark::State& state, std::size_t n) {
  FclScene scene(g_world->near_poses, n);
  const acm::Acm* acms[1] = {&g_world->acm};
  std::size_t pairs = 0;
  for (auto _ : state) {
    // Self and obstacle passes.
    scene.place_robot();
    fcl_peer::Pairs data{acms, {}};
    scene.robot.manager.collide(&data, fcl_peer::collect);
    if (n) scene.robot.manager.collide(&scene.obstacles.manager, &data, fcl_peer::collect);
    pairs = data.found.size();
    benchmark::DoNotOptimize(data);
  }
  state.counters["pairs"] = static_cast<double>(pairs);
}

struct MinDistance {
  double best = INFINITY;
};

// Keeps the smallest pair distance; the manager prunes with the value it
// gets back.
bool min_distance(fcl::CollisionObjectd* a, fcl::CollisionObjectd* b, void* data, double& dist) {
  auto* d = static_cast<MinDistance*>(data);
  fcl::DistanceRequestd req;
  fcl::DistanceResultd res;
  fcl::distance(a, b, req, res);
  d->best = std::min(d->best, std::max(res.min_distance, 0.0));
  dist = d->best;
  return d->best <= 0;
}

void fcl_distance(benchmark::State& state, std::size_t n) {
  FclScene scene(g_world->far_poses, n);
  double d = 0;
  for (auto _ : state) {
    scene.place_robot();
    MinDistance data;
    scene.robot.manager.distance(&scene.obstacles.manager, &data, min_distance);
    benchmark::DoNotOptimize(data);
    d = data.best;
  }
  state.counters["metres"] = d;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const auto data = zorvane_test::pybullet_data_dir();
  if (!data) {
    std::fprintf(stderr, "pybullet_data not found\n");
    return 1;
  }
  // A fresh cache, so the decomposition figure is cold and the robot's
  // meshes are decomposed once here.
  const fs::path cache = fs::temp_directory_path() / ("zorvane_collide_bench_" + std::to_string(::getpid()));
  ::setenv("ZORVANE_CACHE_DIR", cache.c_str(), 1);

  World w;
  w.model = *zorvane_model::RobotModel::from_urdf_file(*data / "franka_panda/panda.urdf");
  w.collider = RobotCollider::from_model(w.model).first;
  w.acm = acm::Acm::adjacent(w.model);
  for (auto [a, b] : w.model.allowed_pairs) w.acm.insert(a, b);
  for (auto [a, b] : acm::detect_always_colliding(w.model, w.collider, w.acm, 256, 0.95)) w.acm.insert(a, b);
  w.poses = *zorvane_kin::forward_kinematics_with_base(w.model, panda_boxes::kReady, Pose::identity());
  const panda_boxes::Boxes boxes = panda_boxes::boxes();
  for (std::size_t i = 0; i < boxes.half_extents.size(); ++i)
    w.boxes.push_back(ObstacleCollider::from_shape(Shape::cuboid(boxes.half_extents[i])));
  w.near_poses = boxes.near;
  w.far_poses = boxes.far;
  w.mesh = *data / "franka_panda/meshes/visual/link1.obj";
  g_world = &w;

  for (std::size_t n : {0, 10, 100}) {
    benchmark::RegisterBenchmark(("check/ours/" + std::to_string(n)).c_str(), check, n)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("check_lists/ours/" + std::to_string(n)).c_str(), check_lists, n)
        ->Unit(benchmark::kMicrosecond);
#ifdef ZV_HAVE_FCL
    benchmark::RegisterBenchmark(("check/fcl/" + std::to_string(n)).c_str(), fcl_check, n)->Unit(benchmark::kMicrosecond);
#endif
  }
  for (std::size_t n : {10, 100}) {
    benchmark::RegisterBenchmark(("distance/ours/" + std::to_string(n)).c_str(), distance, n)->Unit(benchmark::kMicrosecond);
#ifdef ZV_HAVE_FCL
    benchmark::RegisterBenchmark(("distance/fcl/" + std::to_string(n)).c_str(), fcl_distance, n)->Unit(benchmark::kMicrosecond);
#endif
  }
  benchmark::RegisterBenchmark("decompose/ours", decompose_mesh)->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::RegisterBenchmark("cache_hit/ours", cache_hit)->Unit(benchmark::kMicrosecond);

  bench_ratio::Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();

  std::printf("\nHeap allocations of one warm check through CollisionData\n");
  for (const auto& [n, count] : g_warm_allocations) std::printf("  check/%-8zu %6ld\n", n, count);
  recorder.print_ratios("fcl");
  std::error_code ec;
  fs::remove_all(cache, ec);
  return 0;
}
