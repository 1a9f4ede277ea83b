// The USD export of a baked cycle: 2 robots of 10 links (a box per link)
// and 20 boxes, half of them sliding. Three figures: the studio's latency
// (bake_timeline + to_usda of 3 s at 60 fps, meshes inline), a 10-minute
// cycle to a crate in memory, and a 1M-triangle STL made into its side
// layer. usd_export_bench.py authors the same prims with usd-core
// (--dump-usda=, --dump-long-usda=) and times its writes. Two more: the
// one-frame simulation stage of 5 arms of 7 joints and 200 boxes written
// by export_simulation_usd (--dump-sim-usda=), and stage_package of the
// visual-asset stage the Python side lays out (--package-stage=). The
// 10-minute crate and the STL's side layer are written for the Python side
// to weigh beside usd-core's crates of the same layers (--dump-long-usdc=,
// --dump-stl-usdc=).

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "dump_main.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_physics/body.hpp"
#include "zorvane_scene/records/rollout/options/physics_options.hpp"
#include "zorvane_scene/records/rollout/timeline/timeline.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_session/usd_export.hpp"
#include "zorvane_usd/layer/usda.hpp"
#include "zorvane_usd/stage/stage_files.hpp"
#include "zorvane_usd/stage_export/stage_export.hpp"

namespace {

using zorvane_base::Pose;
using zorvane_scene::rollout::ObjectTrack;
using zorvane_scene::rollout::RobotTrack;
using zorvane_scene::rollout::SequenceTimeline;
using zorvane_scene::rollout::TrackSpan;
namespace se = zorvane_usd::stage_export;

// Builds a 10-link serial chain as URDF text. Link l0 is the root, and each of links l1 to l9
// hangs 0.2 m above the previous one on a revolute joint about y. That makes 9 actuated joints,
// which is why each knot in cell() carries 9 positions. Every link's only geometry is one 0.1 ×
// 0.1 × 0.2 visual box.
std::string chain_urdf() {
  std::string u = "<robot name=\"chain\"><link name=\"l0\"><visual><geometry><box size=\"0.1 0.1 0.2\"/></geometry></visual></link>";
  for (int i = 1; i < 10; ++i) {
    const std::string n = std::to_string(i), p = std::to_string(i - 1);
    u += "<link name=\"l" + n + "\"><visual><geometry><box size=\"0.1 0.1 0.2\"/></geometry></visual></link>";
    u += "<joint name=\"j" + n + "\" type=\"revolute\"><parent link=\"l" + p + "\"/><child link=\"l" + n +
         "\"/><origin xyz=\"0 0 0.2\"/><axis xyz=\"0 1 0\"/><limit lower=\"-3\" upper=\"3\" effort=\"1\" "
         "velocity=\"1\"/></joint>";
  }
  return u + "</robot>";
}

// Holds a scene and the timeline that moves it. The timeline's robot and object tracks use the
// same names the scene gives its robots and boxes.
struct Cell {
  zorvane_scene::Scene scene = zorvane_scene::Scene::empty();
  SequenceTimeline timeline;
};

// A cycle of `seconds`: each robot swings with a knot every 0.5 s; the even
// boxes slide for the whole cycle, the odd ones stand.
Cell cell(double seconds) {
  // Both robots share one parsed model and sit 2 m apart along x. Knots fall every 0.5 s up to and
  // including `seconds`, so 3 s gives 7 knots and 600 s gives 1201.
  Cell c;
  auto model = std::make_shared<const zorvane_model::RobotModel>(
      zorvane_model::RobotModel::from_urdf_str(chain_urdf()).value());
  for (int r = 0; r < 2; ++r) {
    Pose base;
    base.translation.x() = 2.0 * r;
    c.scene.add_robot(model, "robot_" + std::to_string(r), base);
    RobotTrack track;
    track.name = "robot_" + std::to_string(r);
    for (int k = 0; k * 0.5 <= seconds; ++k) {
      track.times.push_back(k * 0.5);
      // All nine joints take the same angle at a knot, 0.3·sin(0.7k + r), and every velocity is
      // zero. For example, robot 1 at k = 2 holds every joint at 0.3·sin(2.4) ≈ 0.20 rad.
      track.positions.emplace_back(9, 0.3 * std::sin(0.7 * k + r));
      track.velocities.emplace_back(9, 0.0);
    }
    c.timeline.robots.push_back(std::move(track));
  }
  // The 20 boxes stand 0.3 m apart along x on the line y = 1. Only the even ones get a track: one
  // slide from their own pose at 0.01 m/s along x for the whole cycle, which is 6 m over the 600 s
  // cycle. The odd boxes have no track.
  for (int o = 0; o < 20; ++o) {
    Pose at;
    at.translation = Eigen::Vector3d(0.3 * o, 1.0, 0.05);
    const std::string name = "box_" + std::to_string(o);
    (void)c.scene.add_obstacle(name, zorvane_model::Box{Eigen::Vector3d(0.1, 0.1, 0.1)}, at);
    if (o % 2 == 0)
      c.timeline.objects.push_back(
          ObjectTrack{name, {TrackSpan{TrackSpan::Slide{0, seconds, at, Eigen::Vector3d(0.01, 0, 0)}}}});
  }
  c.timeline.duration = seconds;
  return c;
}

// The function-local statics build each cell once, on first call. That first call comes before the
// timed loop in every benchmark that uses them, so building the cell is never timed.
const Cell& studio_cell() {
  static const Cell c = cell(3.0);
  return c;
}
const Cell& long_cell() {
  static const Cell c = cell(600.0);
  return c;
}

// Bakes the cell at 60 fps and renders the layer as USDA text. `mesh_layers` is passed through
// with the frame rate.
std::string usda_of(const Cell& c, bool mesh_layers) {
  auto a = zorvane_session::usd::bake_timeline(c.scene, c.timeline, {60.0, mesh_layers}, std::nullopt, std::nullopt, "b");
  return *se::to_usda(*a);
}

// Cached studio text for --dump-usda=, baked with mesh_layers false to match the timed studio
// figures.
const std::string& studio_usda() {
  static const std::string text = usda_of(studio_cell(), false);
  return text;
}
// Cached 10-minute text for --dump-long-usda=, baked with mesh_layers true like the long-cycle
// figures.
const std::string& long_usda() {
  static const std::string text = usda_of(long_cell(), true);
  return text;
}

// The studio's end-to-end figure: each iteration bakes the 3 s cycle and then renders it to text.
void BM_StudioBakeToUsda(benchmark::State& state) {
  const Cell& c = studio_cell();
  for (auto _ : state) {
    auto a = zorvane_session::usd::bake_timeline(c.scene, c.timeline, {60.0, false}, std::nullopt, std::nullopt, "b");
    benchmark::DoNotOptimize(se::to_usda(*a));
  }
}

// The two halves of the studio's figure.
void BM_StudioBake(benchmark::State& state) {
  const Cell& c = studio_cell();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        zorvane_session::usd::bake_timeline(c.scene, c.timeline, {60.0, false}, std::nullopt, std::nullopt, "b"));
}
// The bake runs once outside the loop, so this figure times only the text rendering.
void BM_StudioText(benchmark::State& state) {
  const Cell& c = studio_cell();
  const auto a = zorvane_session::usd::bake_timeline(c.scene, c.timeline, {60.0, false}, std::nullopt, std::nullopt, "b");
  for (auto _ : state) benchmark::DoNotOptimize(se::to_usda(*a));
}

// The 10-minute bake is cached so the timed crate write and the --dump-long-usdc= dump both reuse
// one layer.
const zorvane_usd::Layer& long_layer() {
  static const zorvane_usd::Layer layer = [] {
    const Cell& c = long_cell();
    return zorvane_session::usd::bake_timeline(c.scene, c.timeline, {60.0, true}, std::nullopt, std::nullopt, "b")
        ->layer;
  }();
  return layer;
}

void BM_LongCycleBake(benchmark::State& state) {
  const Cell& c = long_cell();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        zorvane_session::usd::bake_timeline(c.scene, c.timeline, {60.0, true}, std::nullopt, std::nullopt, "b"));
}
// Times serialising the cached layer to crate bytes in memory. Nothing is written to disk.
void BM_LongCycleCrateWrite(benchmark::State& state) {
  const auto& layer = long_layer();
  for (auto _ : state) benchmark::DoNotOptimize(se::crate_bytes(layer));
}

// A binary STL of a 1000 × 500 grid of quads: 1M triangles.
const std::filesystem::path& big_stl() {
  // Writes the file once, on first use, and caches its path. A binary STL is an 80-byte zero
  // header, a uint32 triangle count, then 50 bytes per triangle: a normal, three vertices and a
  // 2-byte attribute. Here that is 84 + 50,000,000 bytes.
  static const std::filesystem::path path = [] {
    const auto p = std::filesystem::temp_directory_path() / "zorvane_usd_export_bench_1m.stl";
    constexpr int kW = 1000, kH = 500;
    std::string bytes(80, '\0');
    // 2 triangles × 1000 × 500 cells = 1,000,000.
    const std::uint32_t n = 2u * kW * kH;
    bytes.append(reinterpret_cast<const char*>(&n), 4);
    const auto put = [&](float x, float y, float z) {
      const float v[3] = {x, y, z};
      bytes.append(reinterpret_cast<const char*>(v), 12);
    };
    // The cells are 1 mm squares covering 1 m × 0.5 m at z = 0, and every normal points to +z.
    // Each cell splits along its diagonal into two triangles, both wound counterclockwise when
    // seen from +z.
    for (int i = 0; i < kW; ++i)
      for (int j = 0; j < kH; ++j)
        for (int t = 0; t < 2; ++t) {
          put(0, 0, 1);
          const float x = 0.001f * i, y = 0.001f * j, d = 0.001f;
          if (t == 0) {
            put(x, y, 0), put(x + d, y, 0), put(x + d, y + d, 0);
          } else {
            put(x, y, 0), put(x + d, y + d, 0), put(x, y + d, 0);
          }
          bytes.append(2, '\0');
        }
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }();
  return path;
}

// Writes the crate bytes of the cached 10-minute layer for --dump-long-usdc=.
void write_long_usdc(const std::string& path) {
  std::ofstream(path, std::ios::binary) << se::crate_bytes(long_layer()).value();
}

// Authors the STL as a mesh under /World/part with unit scale and a default pose. It writes the
// second member of the first layer pair that MeshLayers hands back.
void write_stl_usdc(const std::string& path) {
  zorvane_usd::LayerBuilder b;
  se::MeshLayers layers("b", false);
  (void)layers.author(b, "/World/part", "part", big_stl().string(), {1, 1, 1}, zorvane_usd::BuilderPose{}, std::nullopt);
  std::ofstream(path, std::ios::binary) << std::move(layers).take_layers().at(0).second;
}

// The STL file is created by big_stl() before the loop. Each iteration then authors the mesh with
// a fresh builder and MeshLayers.
void BM_StlSideLayer(benchmark::State& state) {
  const std::string path = big_stl().string();
  for (auto _ : state) {
    zorvane_usd::LayerBuilder b;
    se::MeshLayers layers("b", false);
    benchmark::DoNotOptimize(layers.author(b, "/World/part", "part", path, {1, 1, 1}, zorvane_usd::BuilderPose{}, std::nullopt));
  }
}

// ---- The one-frame simulation stage -------------------------------------------

// A 7-joint arm whose links carry a box, an inertia with products and a
// collision box.
std::string arm_urdf() {
  // Gives every link a 2 kg mass, an inertial frame shifted and rotated from the link origin,
  // nonzero products of inertia, and matching visual and collision boxes.
  const auto link = [](const std::string& n) {
    return "<link name=\"" + n +
           "\"><inertial><origin xyz=\"0 0 0.1\" rpy=\"0.1 0 0.2\"/><mass value=\"2\"/><inertia ixx=\"0.02\" "
           "ixy=\"0.001\" ixz=\"0.002\" iyy=\"0.03\" iyz=\"0.003\" izz=\"0.01\"/></inertial><visual><geometry>"
           "<box size=\"0.1 0.1 0.2\"/></geometry></visual><collision><geometry><box size=\"0.1 0.1 0.2\"/>"
           "</geometry></collision></link>";
  };
  std::string u = "<robot name=\"arm\">" + link("l0");
  // Joints j1 to j7 alternate axes: the odd ones turn about z, the even ones about y.
  for (int i = 1; i <= 7; ++i) {
    const std::string n = std::to_string(i), p = std::to_string(i - 1);
    u += link("l" + n);
    u += "<joint name=\"j" + n + "\" type=\"revolute\"><parent link=\"l" + p + "\"/><child link=\"l" + n +
         "\"/><origin xyz=\"0 0 0.2\"/><axis xyz=\"" + (i % 2 ? "0 0 1" : "0 1 0") +
         "\"/><limit lower=\"-3\" upper=\"3\" effort=\"50\" velocity=\"2\"/></joint>";
  }
  return u + "</robot>";
}

// 5 arms and 200 boxes, every second one a dynamic body of 1 kg.
const zorvane_scene::Scene& sim_scene() {
  // Built once and cached. Five arms stand 1.5 m apart along x. The 200 boxes fill 20 columns and
  // 10 rows at 0.2 m spacing, starting at y = 2. For example, o = 45 lands at x = 1.0, y = 2.8 and
  // is static.
  static const zorvane_scene::Scene scene = [] {
    zorvane_scene::Scene s = zorvane_scene::Scene::empty();
    auto model = std::make_shared<const zorvane_model::RobotModel>(
        zorvane_model::RobotModel::from_urdf_str(arm_urdf()).value());
    for (int r = 0; r < 5; ++r) {
      Pose base;
      base.translation.x() = 1.5 * r;
      s.add_robot(model, "arm_" + std::to_string(r), base);
    }
    for (int o = 0; o < 200; ++o) {
      Pose at;
      at.translation = Eigen::Vector3d(0.2 * (o % 20), 2.0 + 0.2 * (o / 20), 0.05);
      const std::string name = "box_" + std::to_string(o);
      (void)s.add_obstacle(name, zorvane_model::Box{Eigen::Vector3d(0.1, 0.1, 0.1)}, at);
      // Odd boxes get the static body defaults; even boxes are dynamic with their mass set to 1
      // kg.
      auto props = zorvane_physics::default_body_props(o % 2 ? zorvane_physics::BodyKind::Static
                                                             : zorvane_physics::BodyKind::Dynamic);
      if (o % 2 == 0) props.mass = 1.0;
      (void)s.set_obstacle_physics(name, props);
    }
    return s;
  }();
  return scene;
}

zorvane_scene::rollout::PhysicsOptions sim_options() {
  // Starts from the whole-cell physics preset and puts the ground at height 0, the plane the
  // boxes' z = 0.05 centres are measured from.
  zorvane_scene::rollout::PhysicsOptions o = zorvane_scene::rollout::PhysicsOptions::whole_cell();
  o.ground = 0.0;
  return o;
}

void write_sim_usda(const std::string& path) {
  (void)zorvane_session::usd::export_simulation_usd(sim_scene(), path, sim_options());
}

// Each iteration exports the one-frame stage to the same temporary path, overwriting the previous
// file.
void BM_SimulationStage(benchmark::State& state) {
  const auto& scene = sim_scene();
  const auto path = std::filesystem::temp_directory_path() / "zorvane_usd_export_bench_sim.usda";
  for (auto _ : state) benchmark::DoNotOptimize(zorvane_session::usd::export_simulation_usd(scene, path, sim_options()));
}

// The visual-asset stage usd_export_bench.py lays out (--package-stage=).
std::string& package_stage() {
  // Empty until main handles --package-stage=, which stores the given path here.
  static std::string path;
  return path;
}

void BM_PackageVisualStage(benchmark::State& state) {
  // Without a path there is no stage to package, so the figure is skipped.
  if (package_stage().empty()) {
    state.SkipWithError("no --package-stage= given");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(zorvane_usd::stage_package(package_stage()));
}

// Benchmarks are registered here in the order they are listed.
BENCHMARK(BM_SimulationStage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackageVisualStage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StudioBakeToUsda)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StudioBake)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StudioText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongCycleBake)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongCycleCrateWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StlSideLayer)->Unit(benchmark::kMillisecond);

}  // namespace

// Pairs each dump flag with its writer. The text dumps wrap the cached-text getters, so they reuse
// the same bakes the benchmarks use.
int main(int argc, char** argv) {
  return zorvane_bench::run_with_dumps(argc, argv,
                                       {{"--dump-usda=", zorvane_bench::text_file(&studio_usda)},
                                        {"--dump-long-usda=", zorvane_bench::text_file(&long_usda)},
                                        {"--dump-sim-usda=", &write_sim_usda},
                                        {"--dump-long-usdc=", &write_long_usdc},
                                        {"--dump-stl-usdc=", &write_stl_usdc},
                                        {"--package-stage=", [](const std::string& p) { package_stage() = p; }}});
}
