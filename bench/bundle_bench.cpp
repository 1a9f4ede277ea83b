// The archive work of a project bundle: pybullet's KUKA and xArm (their
// URDF meshes carried) saved as a bundle, and the bundle opened into a
// fresh cache and into one that already holds it. bundle_bench.py runs it
// beside Python's zipfile writing and extracting the same entries.
//
//   bundle_bench [--dump=path]   # also writes the bundle to path
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "dump_main.hpp"

#include "_core/bundle/project_bundle.hpp"
#include "test_support/real_data.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/project/scene_project.hpp"
#include "zorvane_scene/scene.hpp"

namespace fs = std::filesystem;
namespace bundle = _core::bundle;
namespace project = zorvane_scene::project;

namespace {

// The mesh file, with its material file beside it for an OBJ, as the
// package's `_mesh_package` gives them.
zorvane_base::Result<bundle::MeshPackage, std::string> package(const std::string& reference) {
  const fs::path file(reference);
  bundle::MeshPackage p{file.parent_path(), file, {file}};
  if (file.extension() == ".obj" && fs::exists(fs::path(file).replace_extension(".mtl")))
    p.files.push_back(fs::path(file).replace_extension(".mtl"));
  return p;
}

const project::ProjectFile& document() {
  static const project::ProjectFile doc = [] {
    const auto pb = zorvane_test::pybullet_data_dir();
    if (!pb) {
      std::fprintf(stderr, "%s\n", zorvane_test::missing_data_message("pybullet_data").c_str());
      std::exit(1);
    }
    zorvane_scene::Scene scene = zorvane_scene::Scene::empty();
    for (const char* urdf : {"kuka_iiwa/model.urdf", "xarm/xarm6_robot.urdf"}) {
      auto model = zorvane_model::RobotModel::from_urdf_file(*pb / urdf).value();
      scene.add_robot(std::make_shared<const zorvane_model::RobotModel>(std::move(model)), std::nullopt,
                      zorvane_base::Pose::identity());
    }
    return project::to_project(scene).value();
  }();
  return doc;
}

const std::string& packed() {
  static const std::string bytes = bundle::pack_project(document(), package).value().bytes;
  return bytes;
}

void BM_Save(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bundle::pack_project(document(), package));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packed().size()));
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);

// Every iteration into a cache of its own: the whole unpack.
void BM_OpenFresh(benchmark::State& state) {
  const fs::path base = fs::temp_directory_path() / zorvane_base::cat("zv-bundle-bench-", static_cast<long long>(::getpid()));
  std::atomic<int> n{0};
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path cache = base / std::to_string(n++);
    ::setenv("ZORVANE_CACHE_DIR", cache.c_str(), 1);
    state.ResumeTiming();
    benchmark::DoNotOptimize(bundle::open_bundle(packed()));
  }
  fs::remove_all(base);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packed().size()));
}
BENCHMARK(BM_OpenFresh)->Unit(benchmark::kMillisecond);

// The same bundle again: read, hashed, nothing unpacked.
void BM_OpenAgain(benchmark::State& state) {
  const fs::path cache = fs::temp_directory_path() / zorvane_base::cat("zv-bundle-again-", static_cast<long long>(::getpid()));
  ::setenv("ZORVANE_CACHE_DIR", cache.c_str(), 1);
  (void)bundle::open_bundle(packed()).value();
  for (auto _ : state) benchmark::DoNotOptimize(bundle::open_bundle(packed()));
  fs::remove_all(cache);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packed().size()));
}
BENCHMARK(BM_OpenAgain)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return zorvane_bench::run_with_dump(argc, argv, &packed); }
