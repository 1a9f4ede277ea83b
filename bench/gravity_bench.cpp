// Holding torques against gravity on real arms (pybullet's KUKA iiwa and
// Franka Panda, example-robot-data's UR5), from the link masses their
// inertials state, as the physics tick computes them every tick:
// "gravity" from link poses already known, "fk+gravity" posing the links
// first (reusable FkData), which is what pinocchio's
// computeGeneralizedGravity does in one pass.
//
//   gravity_bench [benchmark flags] [label=robot.urdf ...]
//
// bench/gravity_pinocchio.py runs this beside pinocchio and prints ratios.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support/robot_data.hpp"
#include "zorvane_base/rng.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/rollout/lowering/gravity_torques.hpp"
#include "zorvane_scene/rollout/lowering/tests/inertial_masses.hpp"

namespace {

using zorvane_base::Pose;
using zorvane_model::RobotModel;
using zorvane_scene::RobotIndex;
using zorvane_scene::rollout::LinkMass;

struct Robot {
  std::string label;
  RobotModel model;
  std::vector<LinkMass> masses;
};

std::vector<double> fixed_q(const RobotModel& m) {
  zorvane_base::XorShift64Star rng(7);
  return zorvane_test::random_q(m, rng);
}

const Eigen::Vector3d kGravity(0, 0, -9.81);

void gravity(benchmark::State& state, const Robot* r) {
  zorvane_kin::FkData fk(r->model);
  const std::vector<double> q = fixed_q(r->model);
  (void)zorvane_kin::forward_kinematics(r->model, q, Pose::identity(), fk);
  std::vector<double> tau(q.size());
  for (auto _ : state) {
    zorvane_scene::rollout::gravity_torques(r->model, fk.X_WL, kGravity, r->masses, RobotIndex(0), tau);
    benchmark::DoNotOptimize(tau.data());
    benchmark::ClobberMemory();
  }
}

void fk_gravity(benchmark::State& state, const Robot* r) {
  zorvane_kin::FkData fk(r->model);
  const std::vector<double> q = fixed_q(r->model);
  std::vector<double> tau(q.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(q.data());
    (void)zorvane_kin::forward_kinematics(r->model, q, Pose::identity(), fk);
    zorvane_scene::rollout::gravity_torques(r->model, fk.X_WL, kGravity, r->masses, RobotIndex(0), tau);
    benchmark::DoNotOptimize(tau.data());
    benchmark::ClobberMemory();
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::vector<std::pair<std::string, std::filesystem::path>> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto eq = a.find('=');
    if (eq != std::string::npos) files.emplace_back(a.substr(0, eq), a.substr(eq + 1));
  }
  if (files.empty()) {
    if (const auto pb = zorvane_test::pybullet_data_dir()) {
      files.emplace_back("iiwa7", *pb / "kuka_iiwa/model.urdf");
      files.emplace_back("panda9", *pb / "franka_panda/panda.urdf");
    }
    if (const auto erd = zorvane_test::example_robot_data_dir()) {
      files.emplace_back("ur5", *erd / "ur_description/urdf/ur5_robot.urdf");
    }
  }
  static std::vector<Robot> robots;
  robots.reserve(files.size());
  for (const auto& [label, path] : files) {
    RobotModel m = zorvane_test::load_file(path);
    std::vector<LinkMass> masses = zorvane_scene::rollout::test::inertial_masses(m);
    robots.push_back({label, std::move(m), std::move(masses)});
  }
  for (const Robot& r : robots) {
    benchmark::RegisterBenchmark(("gravity/" + r.label).c_str(), gravity, &r);
    benchmark::RegisterBenchmark(("fk_gravity/" + r.label).c_str(), fk_gravity, &r);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
