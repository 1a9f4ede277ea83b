// Forward kinematics and URDF load figures on real robots: a 6-axis arm
// (xArm 6), a 7-axis arm (KUKA iiwa) and a 14-DOF two-arm robot (two iiwas
// on one body).
//
//   fk_bench [benchmark flags] [label=robot.urdf ...]
//
// Without robot arguments the robots come from pybullet's data (found by
// asking python3), the two-arm robot composed here from the iiwa.
// bench/fk_pinocchio.py runs this with its own robot files and prints the
// ratios against pinocchio.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support/robot_data.hpp"
#include "zorvane_base/rng.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_model/compose.hpp"
#include "zorvane_model/robot_model.hpp"

namespace {

namespace fs = std::filesystem;
using zorvane_model::RobotModel;

struct Robot {
  std::string label;
  std::optional<fs::path> file;  // none for the composed two-arm robot
  RobotModel model;
};

// Two copies of an arm on a common body link, 0.4 m apart, names prefixed
// "left_" and "right_".
RobotModel two_arms(const RobotModel& arm) {
  const auto at_y = [](double y) { return zorvane_base::Pose::from_xyz_rpy({0, y, 0}, {0, 0, 0}); };
  auto m = zorvane_model::dual_arm(nullptr, arm, arm, std::nullopt, at_y(0.2), std::nullopt, at_y(-0.2));
  if (!m) throw std::runtime_error(m.error().message());
  return *m;
}

// The same configuration for every run of a robot's benchmarks.
std::vector<double> fixed_q(const RobotModel& m) {
  zorvane_base::XorShift64Star rng(7);
  return zorvane_test::random_q(m, rng);
}

// The hot path: reusable data, no allocation.
void fk(benchmark::State& state, const Robot* r) {
  zorvane_kin::FkData data(r->model);
  const std::vector<double> q = fixed_q(r->model);
  const zorvane_base::Pose X_WB = zorvane_base::Pose::identity();
  for (auto _ : state) {
    benchmark::DoNotOptimize(q.data());
    (void)zorvane_kin::forward_kinematics(r->model, q, X_WB, data);
    benchmark::DoNotOptimize(data.X_WL.data());
    benchmark::ClobberMemory();
  }
  state.counters["dof"] = static_cast<double>(r->model.actuated.size());
  state.counters["links"] = static_cast<double>(r->model.links.size());
}

// The allocating entry point: a fresh pose list per call.
void fk_list(benchmark::State& state, const Robot* r) {
  const std::vector<double> q = fixed_q(r->model);
  for (auto _ : state) {
    auto poses = zorvane_kin::forward_kinematics_with_base(r->model, q, zorvane_base::Pose::identity());
    benchmark::DoNotOptimize(poses->data());
  }
}

void load(benchmark::State& state, const Robot* r) {
  for (auto _ : state) {
    auto m = RobotModel::from_urdf_file(*r->file);
    benchmark::DoNotOptimize(m->links.data());
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  static std::vector<Robot> robots;
  robots.reserve(8);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::size_t eq = arg.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "expected label=robot.urdf, got %s\n", arg.c_str());
      return 2;
    }
    const fs::path file = arg.substr(eq + 1);
    auto m = RobotModel::from_urdf_file(file);
    if (!m) {
      std::fprintf(stderr, "%s: %s\n", file.c_str(), m.error().message().c_str());
      return 1;
    }
    robots.push_back({arg.substr(0, eq), file, std::move(*m)});
  }
  if (robots.empty()) {
    const auto data = zorvane_test::pybullet_data_dir();
    if (!data) {
      std::fprintf(stderr, "pybullet_data not found; pass label=robot.urdf arguments\n");
      return 1;
    }
    for (const auto& [label, rel] : {std::pair{"xarm6", "xarm/xarm6_robot.urdf"}, {"iiwa7", "kuka_iiwa/model.urdf"}}) {
      auto m = RobotModel::from_urdf_file(*data / rel);
      if (!m) {
        std::fprintf(stderr, "%s: %s\n", rel, m.error().message().c_str());
        return 1;
      }
      robots.push_back({label, *data / rel, std::move(*m)});
    }
    robots.push_back({"dual_iiwa14", std::nullopt, two_arms(robots[1].model)});
  }
  for (const Robot& r : robots) {
    benchmark::RegisterBenchmark(("fk/" + r.label).c_str(), fk, &r);
    benchmark::RegisterBenchmark(("fk_list/" + r.label).c_str(), fk_list, &r);
    if (r.file) benchmark::RegisterBenchmark(("urdf_load/" + r.label).c_str(), load, &r)->Unit(benchmark::kMicrosecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
