// The software renderer and the lidar scanner on a fixed scene: frames per
// second for depth with ids and for shaded colour at 640 x 480, and beams
// per second for a 16-ring sweep. raster_bench.py runs this beside
// pybullet's TinyRenderer (getCameraImage) and rayTestBatch on the same
// scene, in the same run.
//
// The scene (metres): a floor, two unit boxes, an upright cylinder and a
// sphere in front of a camera at (0, 0, 1) looking along +x; the scanner
// stands in a closed 4 x 6 x 2 room with a post.

#include <cmath>
#include <numbers>

#include <benchmark/benchmark.h>

#include "zorvane_scene/raster/render_scene.hpp"
#include "zorvane_scene/scan/lidar_scan.hpp"
#include "zorvane_scene/scene.hpp"

namespace {

using zorvane_base::Pose;
using zorvane_scene::Scene;
namespace raster = zorvane_scene::raster;

Pose at(double x, double y, double z, double yaw_deg = 0) {
  Pose p;
  p.translation = Eigen::Vector3d(x, y, z);
  p.rotation = Eigen::AngleAxisd(yaw_deg * std::numbers::pi / 180, Eigen::Vector3d::UnitZ());
  return p;
}

zorvane_model::Box box(double x, double y, double z) { return zorvane_model::Box{Eigen::Vector3d(x, y, z)}; }

struct Picture {
  Scene scene = Scene::empty();
  zorvane_scene::seq::Camera camera;
  Pose X_WC;
  raster::RenderScene built;
  Picture() {
    (void)scene.add_obstacle("box1", box(1, 1, 1), at(4, -1.2, 1));
    (void)scene.add_obstacle("box2", box(1, 1, 1), at(6.5, 1.6, 1.2, 30));
    (void)scene.add_obstacle("post", zorvane_model::Cylinder{0.4, 2}, at(5, 0.3, 1));
    (void)scene.add_obstacle("ball", zorvane_model::Sphere{0.6}, at(3, 1.1, 0.8));
    (void)scene.add_obstacle("floor", box(20, 20, 0.2), at(5, 0, -0.1));
    camera.name = "camera";
    camera.fov_deg = 60;
    camera.near = 0.05;
    camera.far = 30;
    Eigen::Matrix3d R;  // looking along +x, +z up: x_C = -y, y_C = +z, z_C = -x
    R << 0, 0, -1, -1, 0, 0, 0, 1, 0;
    X_WC.rotation = Eigen::Quaterniond(R);
    X_WC.translation = Eigen::Vector3d(0, 0, 1);
    built = raster::RenderScene::build(scene, raster::RenderGeometry::Visual, std::nullopt);
  }
};

void BM_depth_ids_640x480(benchmark::State& state) {
  const Picture p;
  for (auto _ : state) {
    auto frame = p.built.render(p.scene, p.camera, p.X_WC, 640, 480, nullptr);
    benchmark::DoNotOptimize(frame.depth.data());
  }
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_depth_ids_640x480)->Unit(benchmark::kMillisecond);

void BM_shaded_640x480(benchmark::State& state) {
  const Picture p;
  const raster::Lighting light;
  for (auto _ : state) {
    auto frame = p.built.render(p.scene, p.camera, p.X_WC, 640, 480, &light);
    benchmark::DoNotOptimize(frame.rgb->data());
  }
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_shaded_640x480)->Unit(benchmark::kMillisecond);

void BM_lidar_16_rings(benchmark::State& state) {
  Scene s = Scene::empty();
  (void)s.add_obstacle("east", box(0.2, 6.4, 2), at(2.1, 0, 0));
  (void)s.add_obstacle("west", box(0.2, 6.4, 2), at(-2.1, 0, 0));
  (void)s.add_obstacle("north", box(4, 0.2, 2), at(0, 3.1, 0));
  (void)s.add_obstacle("south", box(4, 0.2, 2), at(0, -3.1, 0));
  (void)s.add_obstacle("floor", box(4.4, 6.4, 0.2), at(0, 0, -1.1));
  (void)s.add_obstacle("ceiling", box(4.4, 6.4, 0.2), at(0, 0, 1.1));
  (void)s.add_obstacle("post", zorvane_model::Cylinder{0.25, 2}, at(1, 1, 0));
  zorvane_scene::seq::Lidar l;
  l.name = "rings";
  l.pose = at(0.3, -0.4, 0.2);
  l.fov_deg = 360;
  l.resolution_deg = 1;
  l.channels = 16;
  l.vfov_deg = 30;
  l.range = {0.05, 20};
  (void)s.upsert_lidar(l);
  std::size_t beams = 0;
  for (auto _ : state) {
    auto sweep = zorvane_scene::scan::lidar_scan(s, "rings", std::nullopt);
    beams += sweep->ranges.size();
    benchmark::DoNotOptimize(sweep->ranges.data());
  }
  state.counters["beams_per_s"] = benchmark::Counter(static_cast<double>(beams), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_lidar_16_rings)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
