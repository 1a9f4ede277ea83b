// Saving and loading a large project: a cell of two robots, 1,000 obstacles
// and 20 programs. Save is the scene converted to its document and written
// as checked indented text; load is the text read, the robots rebuilt from
// their sources and the document applied to a fresh scene, each part also
// timed alone. project_bench.py runs it beside Python's json (and orjson)
// writing and reading the same text. SetParts applies 250, 500 and 1,000
// pinnings (a nine-tool stack and the controller row of each of 25, 50 and
// 100 arms), as a project load does: the time should grow linearly.
//
//   project_bench [--dump=path]   # also writes the document to path
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "dump_main.hpp"

#include "zorvane_model/compose.hpp"
#include "zorvane_scene/project/scene_project.hpp"
#include "zorvane_scene/records/part/part.hpp"
#include "zorvane_scene/scene.hpp"

namespace project = zorvane_scene::project;
namespace seq = zorvane_scene::seq;
using zorvane_base::Pose;
using zorvane_scene::Scene;

namespace {

// A two-joint arm (a shoulder turning about z, an elbow about y) with box collisions only, so that
// rebuilding it from its source during a load stays cheap.
const char* const kArm = R"(<robot name="arm">
  <link name="base_link"><collision><geometry><box size="0.1 0.1 0.1"/></geometry></collision></link>
  <link name="upper"><collision><origin xyz="0 0 0.15"/><geometry><box size="0.05 0.05 0.3"/></geometry></collision></link>
  <link name="fore"><collision><origin xyz="0.1 0 0"/><geometry><box size="0.2 0.04 0.04"/></geometry></collision></link>
  <joint name="shoulder" type="revolute"><parent link="base_link"/><child link="upper"/><origin xyz="0 0 0.05"/>
    <axis xyz="0 0 1"/><limit lower="-3" upper="3" velocity="2" effort="40"/></joint>
  <joint name="elbow" type="revolute"><parent link="upper"/><child link="fore"/><origin xyz="0 0 0.3"/>
    <axis xyz="0 1 0"/><limit lower="-2" upper="2" velocity="2" effort="20"/></joint>
</robot>)";

// Every call fails, so a robot source that would need this loader fails instead of loading.
const project::UsdLoader kNoUsd = [](const std::string&, const std::string&)
    -> zorvane_base::Result<zorvane_model::RobotModel, std::string> { return std::unexpected(std::string()); };

// The fixed seed makes the cell, and so the document text, the same on every run.
Scene make_cell() {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-5, 5);
  Scene s = Scene::empty();
  auto arm = std::make_shared<const zorvane_model::RobotModel>(zorvane_model::RobotModel::from_urdf_str(kArm).value());
  s.add_robot(arm, std::string("left"), Pose::from_xyz_quat({0, 1, 0}, {0, 0, 0, 1}));
  s.add_robot(arm, std::string("right"), Pose::from_xyz_quat({0, -1, 0}, {0, 0, 0, 1}));
  std::vector<zorvane_scene::ObstacleSpec> specs;
  for (int i = 0; i < 1000; ++i) {
    zorvane_scene::ObstacleSpec o;
    o.name = "obstacle_" + std::to_string(i);
    const double a = u(rng);
    // The quaternion turns each obstacle by a about z; the absolute value keeps its height between
    // 0 and 5.
    o.pose = Pose::from_xyz_quat({u(rng), u(rng), std::abs(u(rng))}, {0, 0, std::sin(a / 2), std::cos(a / 2)});
    // Shapes cycle box, cylinder, sphere: 334 boxes and 333 of each other shape.
    switch (i % 3) {
      case 0: o.geometry = zorvane_model::Box{Eigen::Vector3d(0.2, 0.3, 0.4)}; break;
      case 1: o.geometry = zorvane_model::Cylinder{0.1, 0.5}; break;
      default: o.geometry = zorvane_model::Sphere{0.15}; break;
    }
    // Only odd obstacles get a colour (500 of them), so the document holds obstacles both with and
    // without one.
    if (i % 2) o.color = std::array<float, 3>{0.25f, 0.5f, 0.75f};
    specs.push_back(std::move(o));
  }
  (void)s.add_obstacles(std::move(specs)).value();
  for (int i = 0; i < 50; ++i) s.define_signal("sig_" + std::to_string(i), i % 2 == 0);
  for (int p = 0; p < 20; ++p) {
    seq::Sequence program{"program_" + std::to_string(p), {}};
    for (int k = 0; k < 10; ++k) {
      seq::Step step{"step_" + std::to_string(k), {}, {}, {}};
      // Each step sets signal (p + k) % 50: program 3, step 9 sets sig_12.
      step.actions.push_back({seq::Action::Set{"sig_" + std::to_string((p + k) % 50), k % 2 == 0}});
      step.actions.push_back(
          {seq::Action::StartRamp{std::string(p % 2 ? "left" : "right"), {{"shoulder", u(rng) / 5}, {"elbow", 0.3}},
                                  1.5, false}});
      // Odd steps wait for a rising edge of sig_k and even steps for a time of 0.5 + k s: step 4
      // waits 4.5 s.
      step.transition.value = k % 2 ? seq::Condition::Variant{seq::Condition::Rising{"sig_" + std::to_string(k)}}
                                    : seq::Condition::Variant{seq::Condition::Elapsed{0.5 + k}};
      program.steps.push_back(std::move(step));
    }
    s.upsert_sequence(std::move(program));
  }
  return s;
}

// Built once and shared, so no benchmark times the cell's construction.
const Scene& cell() {
  static const Scene s = make_cell();
  return s;
}

// The reference text: BM_Save's byte count and every load benchmark use it, so saves and loads are
// measured on the same size.
const std::string& document() {
  static const std::string text = project::to_project(cell()).value().to_json_checked().value();
  return text;
}

void BM_Save(benchmark::State& state) {
  for (auto _ : state) {
    auto text = project::to_project(cell()).value().to_json_checked();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) {
  for (auto _ : state) {
    // The parse is inside the loop, so BM_Load times the whole load from text to scene.
    auto doc = project::ProjectFile::from_json(document()).value();
    auto scene = project::scene_from_project(doc, kNoUsd);
    benchmark::DoNotOptimize(scene);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

// The three parts of a load, alone.
void BM_LoadParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(project::ProjectFile::from_json(document()));
}
BENCHMARK(BM_LoadParse)->Unit(benchmark::kMillisecond);

void BM_LoadRebuild(benchmark::State& state) {
  // Parsed once, outside the loop, so only the model rebuilds are timed.
  const auto doc = project::ProjectFile::from_json(document()).value();
  for (auto _ : state)
    for (const auto& robot : doc.robots) benchmark::DoNotOptimize(project::model_from_source(robot.source, kNoUsd));
}
BENCHMARK(BM_LoadRebuild)->Unit(benchmark::kMillisecond);

void BM_LoadApply(benchmark::State& state) {
  const auto doc = project::ProjectFile::from_json(document()).value();
  // The robots are added with no name, so each apply supplies the robots' entries from the
  // document.
  Scene robots = Scene::empty();
  for (const auto& r : cell().robots) robots.add_robot(r.model, std::nullopt, Pose::identity());
  for (auto _ : state) {
    // Each iteration applies to a fresh copy holding only the robots; the copy's time is part of
    // the figure.
    Scene scene = robots;
    benchmark::DoNotOptimize(project::apply_project(scene, doc));
  }
}
BENCHMARK(BM_LoadApply)->Unit(benchmark::kMillisecond);

// Arms each carrying nine stacked tools, and one pinning per tool row and
// controller row: ten per arm.
struct PinnedCell {
  Scene scene = Scene::empty();
  std::vector<zorvane_scene::part::PartEntry> parts;
};

// Each arm gets nine tool rows, "/tool" and then "/tool2" to "/tool9", plus one "/controller" row.
PinnedCell pinned_cell(int arms) {
  namespace part = zorvane_scene::part;
  const char* const kTool =
      R"(<robot name="t"><link name="t"><collision><geometry><box size="0.02 0.02 0.02"/></geometry></collision>)"
      R"(</link></robot>)";
  const auto tool = zorvane_model::RobotModel::from_urdf_str(kTool).value();
  auto stack = zorvane_model::RobotModel::from_urdf_str(kArm).value();
  std::string flange = "fore";
  // Each tool is attached to the previous tool's link ("k0_t", then "k1_t", and so on), giving a
  // chain of nine on the forearm.
  for (int k = 0; k < 9; ++k) {
    const std::string prefix = "k" + std::to_string(k) + "_";
    zorvane_model::AttachToolOptions at;
    at.flange = flange;
    at.prefix = prefix;
    stack = zorvane_model::attach_tool(stack, tool, Pose::identity(), at).value();
    flange = prefix + "t";
  }
  // One shared model serves every arm, so the cell's size grows only by the scene entries.
  const auto model = std::make_shared<const zorvane_model::RobotModel>(std::move(stack));
  PinnedCell c;
  for (int i = 0; i < arms; ++i) {
    const std::string name = "r" + std::to_string(i);
    // Arms stand 2 m apart along x.
    c.scene.add_robot(model, name, Pose::from_xyz_quat({2.0 * i, 0, 0}, {0, 0, 0, 1}));
    for (int k = 1; k <= 9; ++k) {
      part::Part p;
      p.manufacturer = "Schunk";
      p.model = "T-" + std::to_string(k);
      p.attributes.emplace("mass_kg", 0.4);
      c.parts.push_back({name + (k == 1 ? "/tool" : "/tool" + std::to_string(k)), part::PartTargetKind::Tool, p});
    }
    part::Part controller;
    controller.catalog = part::CatalogRef{"kr-c4", "2"};
    c.parts.push_back({name + "/controller", part::PartTargetKind::IoNode, controller});
  }
  return c;
}

void BM_SetParts(benchmark::State& state) {
  // The argument counts pinnings at ten per arm: 250 gives 25 arms.
  PinnedCell c = pinned_cell(static_cast<int>(state.range(0)) / 10);
  // The first application, outside the timing, checks that every pinning is accepted; the loop
  // then re-applies the same list.
  if (!c.scene.set_parts(c.parts)) state.SkipWithError("a pinning was refused");
  for (auto _ : state) benchmark::DoNotOptimize(c.scene.set_parts(c.parts));
  // Items are pinnings, so a flat rate across 250, 500 and 1,000 means the time grows linearly.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * c.parts.size()));
}
BENCHMARK(BM_SetParts)->Arg(250)->Arg(500)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

// document is handed over as the text that --dump writes.
int main(int argc, char** argv) { return zorvane_bench::run_with_dump(argc, argv, &document); }
