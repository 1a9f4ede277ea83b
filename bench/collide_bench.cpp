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
#include <random>
#include <set>
#include <string>
#include <vector>

#include "test_support/robot_data.hpp"
#include "zorvane_collide/acm/acm.hpp"
#include "zorvane_collide/check.hpp"
#include "zorvane_collide/collision_world.hpp"
#include "zorvane_collide/distance.hpp"
#include "zorvane_collide/mesh/collision_mesh.hpp"
#include "zorvane_kin/forward_kinematics.hpp"

#ifdef ZV_HAVE_FCL
#include <fcl/fcl.h>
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
    const auto r = min_robot_obstacle_distance(world, poses, data);
    d = r.value_or(-1);
    benchmark::DoNotOptimize(d);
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

fcl::Transform3d to_fcl(const Pose& X) {
  fcl::Transform3d T = fcl::Transform3d::Identity();
  T.linear() = X.rotation.toRotationMatrix();
  T.translation() = X.translation;
  return T;
}

std::shared_ptr<fcl::CollisionGeometryd> fcl_shape(const Shape& s) {
  switch (s.kind()) {
    case Shape::Kind::Cuboid:
      return std::make_shared<fcl::Boxd>(2.0 * s.half_extents());
    case Shape::Kind::Ball:
      return std::make_shared<fcl::Sphered>(s.radius());
    default: {
      auto verts = std::make_shared<std::vector<fcl::Vector3d>>(s.points().begin(), s.points().end());
      auto faces = std::make_shared<std::vector<int>>();
      for (const auto& loop : s.faces()) {
        faces->push_back(static_cast<int>(loop.size()));
        for (auto v : loop) faces->push_back(static_cast<int>(v));
      }
      return std::make_shared<fcl::Convexd>(verts, static_cast<int>(s.faces().size()), faces);
    }
  }
}

// Link index of every robot object travels in its user data.
struct FclRobot {
  std::vector<std::unique_ptr<fcl::CollisionObjectd>> objects;
  std::vector<std::size_t> link_of;
  std::vector<Pose> X_LP;  // each object in its link
};

FclRobot fcl_robot() {
  FclRobot r;
  for (std::size_t l = 0; l < g_world->collider.links.size(); ++l)
    for (const auto& part : g_world->collider.links[l]) {
      const auto add = [&](const Pose& X_LS, const Shape& s) {
        r.objects.push_back(std::make_unique<fcl::CollisionObjectd>(fcl_shape(s)));
        r.link_of.push_back(l);
        r.X_LP.push_back(X_LS);
      };
      if (part.shape->kind() == Shape::Kind::Compound) {
        for (const auto& c : part.shape->children()) add(part.pose * c.pose, *c.shape);
      } else {
        add(part.pose, *part.shape);
      }
    }
  for (std::size_t i = 0; i < r.objects.size(); ++i) r.objects[i]->setUserData(&r.link_of[i]);
  return r;
}

struct PairData {
  std::set<std::pair<std::size_t, std::size_t>> pairs;
};

bool collect_pairs(fcl::CollisionObjectd* a, fcl::CollisionObjectd* b, void* data) {
  auto* d = static_cast<PairData*>(data);
  const auto* la = static_cast<std::size_t*>(a->getUserData());
  const auto* lb = static_cast<std::size_t*>(b->getUserData());
  if (la && lb) {
    if (*la == *lb || g_world->acm.contains(zorvane_model::LinkIndex(*la), zorvane_model::LinkIndex(*lb))) return false;
    if (d->pairs.count({std::min(*la, *lb), std::max(*la, *lb)})) return false;
  }
  fcl::CollisionRequestd req;
  fcl::CollisionResultd res;
  fcl::collide(a, b, req, res);
  if (res.isCollision()) {
    if (la && lb) {
      d->pairs.insert({std::min(*la, *lb), std::max(*la, *lb)});
    } else {
      d->pairs.insert({la ? *la : *lb, SIZE_MAX});
    }
  }
  return false;  // keep going: every pair, as our check reports them all
}

// The robot's objects and n boxes at the given poses, each side in its own
// dynamic AABB tree manager.
struct FclScene {
  FclRobot robot = fcl_robot();
  std::vector<std::unique_ptr<fcl::CollisionObjectd>> obstacles;
  fcl::DynamicAABBTreeCollisionManagerd robot_mgr, obstacle_mgr;

  FclScene(const std::vector<Pose>& box_poses, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      obstacles.push_back(std::make_unique<fcl::CollisionObjectd>(fcl_shape(*g_world->boxes[i].parts[0].shape),
                                                                  to_fcl(box_poses[i])));
      obstacles.back()->setUserData(nullptr);  // FCL leaves it uninitialised
      obstacle_mgr.registerObject(obstacles.back().get());
    }
    obstacle_mgr.setup();
    for (auto& o : robot.objects) robot_mgr.registerObject(o.get());
  }

  // Places the links as a query would, so each timed pass pays for it.
  void place_robot() {
    for (std::size_t i = 0; i < robot.objects.size(); ++i) {
      robot.objects[i]->setTransform(to_fcl(g_world->poses[robot.link_of[i]] * robot.X_LP[i]));
      robot.objects[i]->computeAABB();
    }
    robot_mgr.update();
  }
};

void fcl_check(benchmark::State& state, std::size_t n) {
  FclScene scene(g_world->near_poses, n);
  std::size_t pairs = 0;
  for (auto _ : state) {
    // Self and obstacle passes.
    scene.place_robot();
    PairData data;
    scene.robot_mgr.collide(&data, collect_pairs);
    if (n) scene.robot_mgr.collide(&scene.obstacle_mgr, &data, collect_pairs);
    pairs = data.pairs.size();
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
    scene.robot_mgr.distance(&scene.obstacle_mgr, &data, min_distance);
    benchmark::DoNotOptimize(data);
    d = data.best;
  }
  state.counters["metres"] = d;
}
#endif

// Keeps each run's time per iteration so the summary can divide them.
class Recorder : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration) seconds[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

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
  const std::vector<double> ready = {0, -0.785, 0, -2.356, 0, 1.571, 0.785, 0.02};
  w.poses = *zorvane_kin::forward_kinematics_with_base(w.model, ready, Pose::identity());
  std::mt19937_64 rng(2024);
  std::uniform_real_distribution<double> u(0, 1);
  for (int i = 0; i < 100; ++i) {
    w.boxes.push_back(ObstacleCollider::from_shape(
        Shape::cuboid(Vector3d(0.02 + 0.08 * u(rng), 0.02 + 0.08 * u(rng), 0.02 + 0.08 * u(rng)))));
    const Pose spin = Pose::from_xyz_rpy({0, 0, 0}, {u(rng) * 3, u(rng) * 3, u(rng) * 3});
    Pose near = spin, far = spin;
    near.translation = Vector3d(-1 + 2 * u(rng), -1 + 2 * u(rng), 1.3 * u(rng));
    const double angle = 2 * M_PI * u(rng), radius = 0.6 + 0.6 * u(rng);
    far.translation = Vector3d(radius * std::cos(angle), radius * std::sin(angle), 1.2 * u(rng));
    w.near_poses.push_back(near);
    w.far_poses.push_back(far);
  }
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

  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();

  std::printf("\nHeap allocations of one warm check through CollisionData\n");
  for (const auto& [n, count] : g_warm_allocations) std::printf("  check/%-8zu %6ld\n", n, count);
  std::printf("\nFCL time / our time (above 1: ours is faster)\n");
  for (const auto& [name, ours] : recorder.seconds) {
    const auto at = name.find("/ours/");
    if (at == std::string::npos) continue;
    // check_lists/ours/10 is compared with check/fcl/10.
    const std::string figure = name.substr(0, at), count = name.substr(at + 6);
    const auto it = recorder.seconds.find(figure.substr(0, figure.find('_')) + "/fcl/" + count);
    if (it != recorder.seconds.end())
      std::printf("  %-18s %6.2f\n", (figure + "/" + count).c_str(), it->second / ours);
  }
  std::error_code ec;
  fs::remove_all(cache, ec);
  return 0;
}
