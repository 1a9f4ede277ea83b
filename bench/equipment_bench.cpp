// Equipment figures: teaching a close on the Franka hand of
// example-robot-data (one sweep of 256 steps per end and up to 40 halvings,
// each a forward kinematics pass and a signed distance per finger link), and
// the contact queries a rollout asks every tick of a KUKA iiwa among 100
// boxes: the links touching the obstacles devices move, what a riding robot
// touches, and the belt loads; beside the general pair query of the whole
// scene on the same cell, and the warm scene query the rollout's checks ask
// instead (built once, then only poses change).
#include <cmath>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "scene_bench_support.hpp"
#include "zorvane_scene/motion/grasp_close.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/scene_query.hpp"

namespace {

using scene_bench::at;
using scene_bench::kuka;
using zorvane_base::Pose;
using zorvane_scene::RobotIndex;
using zorvane_scene::Scene;

const zorvane_model::RobotModelPtr& panda() {
  static const auto model = [] {
    const auto dir = zorvane_test::example_robot_data_dir();
    return scene_bench::load(dir ? std::optional(*dir / "panda_description" / "urdf" / "panda.urdf") : std::nullopt);
  }();
  return model;
}

// The open hand over a 40 mm cube between its pads.
Scene hand_cell() {
  Scene scene = Scene::with_base(panda(), Pose{});
  const auto& model = *scene.robots[0].model;
  std::vector<double> q = scene.robots[0].joint_positions;
  q[model.joints[model.joint_index("panda_finger_joint1")->value()].q_index->value()] = 0.04;
  (void)scene.set_joint_positions_for(RobotIndex(0), q);
  Pose X_HC;
  X_HC.translation = Eigen::Vector3d(0, 0, 0.0584 + 0.04525);
  const Pose X_WH = scene.link_poses_for(RobotIndex(0))[(*model.link_index("panda_hand")).value()];
  (void)scene.add_obstacle("cube", zorvane_model::Box{Eigen::Vector3d(0.04, 0.04, 0.04)}, X_WH * X_HC);
  return scene;
}

// The arm with `n` boxes on a ring around it and a conveyor under half of
// them.
Scene arm_cell(int n, std::vector<std::string>& names) {
  Scene scene = Scene::with_base(kuka(), Pose{});
  std::vector<zorvane_scene::ObstacleSpec> specs;
  for (int i = 0; i < n; ++i) {
    const double a = 6.283185307179586 * i / n;
    const double r = 0.4 + 0.6 * ((i * 7) % 10) / 10.0;
    zorvane_scene::ObstacleSpec s;
    s.name = "box";
    s.geometry = zorvane_model::Box{Eigen::Vector3d(0.1, 0.1, 0.1)};
    s.pose = at(r * std::cos(a), r * std::sin(a), 0.1 + 0.1 * (i % 9));
    specs.push_back(std::move(s));
  }
  auto added = scene.add_obstacles(std::move(specs));
  if (added) names = *added;
  zorvane_scene::seq::DeviceKind::Conveyor belt;
  belt.zone_pose = at(0, 0.8, 0.2);
  belt.zone_size = Eigen::Vector3d(2, 0.6, 0.1);
  scene.upsert_device(zorvane_scene::seq::Device{"belt", {belt}});
  return scene;
}

void BM_GraspCloseFrankaHand(benchmark::State& state) {
  if (!panda()) return state.SkipWithError("example-robot-data not found");
  const Scene scene = hand_cell();
  for (auto _ : state) benchmark::DoNotOptimize(zorvane_scene::motion::grasp_close(
      scene, RobotIndex(0), "cube", std::nullopt, std::nullopt, -0.0005));
}
BENCHMARK(BM_GraspCloseFrankaHand)->Unit(benchmark::kMillisecond);

void BM_RobotContactsAmong(benchmark::State& state) {
  if (!kuka()) return state.SkipWithError("pybullet_data not found");
  std::vector<std::string> names;
  const Scene scene = arm_cell(static_cast<int>(state.range(0)), names);
  for (auto _ : state) benchmark::DoNotOptimize(scene.robot_contacts_among(RobotIndex(0), names));
}
BENCHMARK(BM_RobotContactsAmong)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_RiderObstacleContacts(benchmark::State& state) {
  if (!kuka()) return state.SkipWithError("pybullet_data not found");
  std::vector<std::string> names;
  const Scene scene = arm_cell(static_cast<int>(state.range(0)), names);
  for (auto _ : state) benchmark::DoNotOptimize(scene.rider_obstacle_contacts(RobotIndex(0), {}));
}
BENCHMARK(BM_RiderObstacleContacts)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

// What the rollout's rider, vehicle and device checks ask per tick: every
// link and carried object against the obstacles through one warm query, the
// obstacles moved a little each time so that their poses are read again.
void BM_WarmObstacleQuery(benchmark::State& state) {
  if (!kuka()) return state.SkipWithError("pybullet_data not found");
  std::vector<std::string> names;
  Scene scene = arm_cell(static_cast<int>(state.range(0)), names);
  zorvane_scene::SceneQuery query(scene);
  double shift = 0;
  for (auto _ : state) {
    shift = shift > 0 ? -1e-6 : 1e-6;
    scene.obstacles[0].pose.translation.x() += shift;
    benchmark::DoNotOptimize(query.check_against_obstacles(scene).size());
  }
}
BENCHMARK(BM_WarmObstacleQuery)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

// The peer: every pair of the same cell through the general scene query.
void BM_CheckCollisionsSameCell(benchmark::State& state) {
  if (!kuka()) return state.SkipWithError("pybullet_data not found");
  std::vector<std::string> names;
  const Scene scene = arm_cell(static_cast<int>(state.range(0)), names);
  for (auto _ : state) benchmark::DoNotOptimize(scene.check_collisions());
}
BENCHMARK(BM_CheckCollisionsSameCell)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_BeltObstacles(benchmark::State& state) {
  if (!kuka()) return state.SkipWithError("pybullet_data not found");
  std::vector<std::string> names;
  const Scene scene = arm_cell(100, names);
  std::size_t loads = 0;
  for (auto _ : state) {
    const auto found = scene.belt_obstacles(0.005);
    loads = found.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["loads"] = static_cast<double>(loads);
}
BENCHMARK(BM_BeltObstacles)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
