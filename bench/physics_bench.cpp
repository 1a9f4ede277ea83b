// Rigid-body stepping through the physics adapter: 1,000 cubes of 0.1 m
// dropped onto a floor from a grid of heights and stepped at 240 Hz for
// 2.5 s (600 steps; they land, pile and come to rest), contacts drained
// every step as a rollout does; once without restitution and once with
// cubes and floor of restitution 0.5 (they bounce before they rest). One
// iteration is the whole episode from reset. Counters: steps per second,
// the bodies still awake at the end, and those resting flat on the floor
// (centre within 2 mm of 0.05 m up). bench/physics_bench.py runs the same
// drops in pybullet beside it.
//
// Also the faces of every link hull of pybullet's iiwa and xArm 6, which a
// world finds when two bodies with hulls first meet, beside Bullet's own
// initializePolyhedralFeatures on the same hulls (the same polyhedra, bit
// for bit).
//
//   physics_bench [benchmark flags]

#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include <BulletCollision/CollisionShapes/btConvexHullShape.h>

#include "test_support/real_data.hpp"
#include "test_support/robot_data.hpp"
#include "zorvane_collide/collider.hpp"
#include "zorvane_physics_tarvex/detail/hull_features.hpp"
#include "zorvane_physics_tarvex/tarvex_backend.hpp"
#include "zorvane_physics_tarvex/tests/worlds.hpp"

namespace {

using namespace zorvane_physics_tarvex;
using namespace zorvane_physics_tarvex::test;

constexpr int kSteps = 600;

void drop_boxes(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  WorldDesc world = pile(n, 0.12);
  for (auto& b : world.bodies) b.props.restitution = static_cast<double>(state.range(1)) / 100;
  TarvexBackend be;
  TickContacts contacts;
  long awake = 0, resting = 0;
  for (auto _ : state) {
    if (!be.reset(world)) state.SkipWithError("reset refused");
    for (int i = 0; i < kSteps; ++i) {
      (void)be.step(1.0 / 240);
      be.drain_contacts(contacts);
    }
    awake = 0;
    resting = 0;
    for (int b = 0; b < n; ++b) {
      const BodyId id(static_cast<std::uint32_t>(b));
      awake += be.is_sleeping(id) ? 0 : 1;
      resting += std::abs(be.body_pose(id).translation.z() - 0.05) < 2e-3 ? 1 : 0;
    }
  }
  state.counters["steps_per_s"] = benchmark::Counter(static_cast<double>(kSteps) * state.iterations(),
                                                     benchmark::Counter::kIsRate);
  state.counters["awake"] = static_cast<double>(awake);
  state.counters["resting"] = static_cast<double>(resting);
  state.counters["bodies"] = n;
}
// Arguments: the cubes, the restitution in hundredths.
BENCHMARK(drop_boxes)->Args({1000, 0})->Args({1000, 50})->Unit(benchmark::kMillisecond)->Iterations(3);

using zorvane_collide::Shape;
using zorvane_collide::ShapeHandle;

void collect_hulls(const ShapeHandle& shape, std::vector<ShapeHandle>& out) {
  if (shape->kind() == Shape::Kind::ConvexPolyhedron) out.push_back(shape);
  if (shape->kind() == Shape::Kind::Compound)
    for (const auto& child : shape->children()) collect_hulls(child.shape, out);
}

// The link hulls of both arms; none without pybullet_data.
const std::vector<ShapeHandle>& arm_hulls() {
  static const std::vector<ShapeHandle> hulls = [] {
    std::vector<ShapeHandle> out;
    const auto data = zorvane_test::pybullet_data_dir();
    if (!data) return out;
    for (const char* urdf : {"kuka_iiwa/model.urdf", "xarm/xarm6_robot.urdf"}) {
      const auto collider = zorvane_collide::RobotCollider::from_model(zorvane_test::load_file(*data / urdf)).first;
      for (const auto& link : collider.links)
        for (const auto& part : link) collect_hulls(part.shape, out);
    }
    return out;
  }();
  return hulls;
}

template <bool kBullet>
void hull_faces(benchmark::State& state) {
  const auto& hulls = arm_hulls();
  if (hulls.empty()) state.SkipWithError("pybullet_data is not installed");
  for (auto _ : state) {
    for (const auto& hull : hulls) {
      const auto pts = hull->points();
      btConvexHullShape shape(reinterpret_cast<const btScalar*>(pts.data()), static_cast<int>(pts.size()),
                              sizeof(Eigen::Vector3d));
      if constexpr (kBullet)
        shape.initializePolyhedralFeatures();
      else
        detail::initialize_hull_features(shape);
      benchmark::DoNotOptimize(shape.getConvexPolyhedron());
    }
  }
  state.counters["hulls"] = static_cast<double>(hulls.size());
}
BENCHMARK(hull_faces<false>)->Name("hull_faces")->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(hull_faces<true>)->Name("hull_faces_bullet")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
