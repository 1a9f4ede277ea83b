// Plan-view layouts and the generated script on a large cell: 10,000 box
// obstacles and 20 robots. The sheet build, its SVG and DXF writers
// (bytes per second), and the Python script of the same cell with 0.5 MB
// URDF texts, at full and half size to show it grows linearly.
// layout_bench.py writes the same DXF entities with ezdxf beside it.

#include <string>

#include <benchmark/benchmark.h>

#include "dump_main.hpp"
#include "zorvane_scene/layout/scene_layout.hpp"
#include "zorvane_scene/project/scene_project.hpp"
#include "zorvane_scene/project/script/python_script.hpp"
#include "zorvane_scene/scene.hpp"

namespace {

using zorvane_base::Pose;
namespace layout = zorvane_scene::layout;

// A two-joint arm whose text carries a comment of `padding` bytes, so the
// script embeds a URDF of realistic size.
std::string arm_urdf(std::size_t padding) {
  return "<robot name=\"arm\"><!-- " + std::string(padding, 'x') +
         " -->\n"
         "<link name=\"base\"><collision><geometry><box size=\"0.2 0.2 0.2\"/></geometry></collision></link>\n"
         "<link name=\"upper\"><collision><origin xyz=\"0 0 0.3\"/><geometry><cylinder radius=\"0.05\" "
         "length=\"0.6\"/></geometry></collision></link>\n"
         "<joint name=\"j1\" type=\"revolute\"><parent link=\"base\"/><child link=\"upper\"/><axis xyz=\"0 0 1\"/>"
         "<limit lower=\"-3\" upper=\"3\" velocity=\"1\" effort=\"1\"/></joint>\n</robot>\n";
}

zorvane_scene::Scene make_cell(std::size_t obstacles, std::size_t robots, std::size_t urdf_padding) {
  zorvane_scene::Scene scene;
  auto model = zorvane_model::RobotModel::from_urdf_str(arm_urdf(urdf_padding));
  if (!model) throw std::runtime_error(model.error().message());
  const auto shared = std::make_shared<const zorvane_model::RobotModel>(std::move(*model));
  for (std::size_t i = 0; i < robots; ++i) {
    Pose X;
    X.translation = Eigen::Vector3d(2.0 * static_cast<double>(i), -3, 0);
    scene.add_robot(shared, "robot" + std::to_string(i), X);
  }
  std::vector<zorvane_scene::ObstacleSpec> specs;
  for (std::size_t i = 0; i < obstacles; ++i) {
    zorvane_scene::ObstacleSpec s;
    s.name = "cell/rack" + std::to_string(i / 10) + "/shelf" + std::to_string(i % 10);
    s.geometry = zorvane_model::Box{Eigen::Vector3d(0.4, 0.3, 0.05 + 0.01 * static_cast<double>(i % 7))};
    s.pose.translation = Eigen::Vector3d(0.5 * static_cast<double>(i % 100), 0.5 * static_cast<double>(i / 100), 0.5);
    s.pose.rotation = Eigen::Quaterniond(Eigen::AngleAxisd(0.1 * static_cast<double>(i % 13), Eigen::Vector3d::UnitZ()));
    specs.push_back(std::move(s));
  }
  if (auto added = scene.add_obstacles(std::move(specs)); !added) throw std::runtime_error(added.error().message());
  return scene;
}

const zorvane_scene::Scene& cell() {
  static const zorvane_scene::Scene scene = make_cell(10000, 20, 1000);
  return scene;
}

const layout::LayoutSheet& sheet() {
  static const layout::LayoutSheet s = layout::scene_layout(cell(), layout::LayoutOptions{});
  return s;
}

void BM_SheetBuild(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(layout::scene_layout(cell(), layout::LayoutOptions{}));
  state.counters["items"] = static_cast<double>(sheet().items.size());
}
BENCHMARK(BM_SheetBuild)->Unit(benchmark::kMillisecond);

void BM_Svg(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string svg = sheet().to_svg(100);
    bytes += svg.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Svg)->Unit(benchmark::kMillisecond);

void BM_Dxf(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string dxf = sheet().to_dxf("mm");
    bytes += dxf.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Dxf)->Unit(benchmark::kMillisecond);

// The script of 20 robots with 0.5 MB URDFs among 10,000 obstacles (arg 1)
// and of half of each (arg 2).
void BM_Script(benchmark::State& state) {
  const std::size_t div = static_cast<std::size_t>(state.range(0));
  const auto scene = make_cell(10000 / div, 20 / div, 500000);
  auto project = zorvane_scene::project::to_project(scene);
  if (!project) {
    state.SkipWithError(project.error().message().c_str());
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string script = zorvane_scene::project::generate_python_impl(*project, false);
    bytes += script.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Script)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

const std::string& document() {
  static const std::string json = sheet().to_json();
  return json;
}

}  // namespace

int main(int argc, char** argv) { return zorvane_bench::run_with_dump(argc, argv, document); }
