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

#include "zorvane_base/rng.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_model/tests/robot_data.hpp"

namespace {

namespace fs = std::filesystem;
using zorvane_model::RobotModel;

struct Robot {
  std::string label;
  std::optional<fs::path> file;  // none for the composed two-arm robot
  RobotModel model;
};

std::optional<fs::path> pybullet_data() { return zorvane_test::pybullet_data_dir(); }

// Two copies of an arm on a common body link, 0.4 m apart, names prefixed
// "left_" and "right_".
RobotModel two_arms(const RobotModel& arm) {
  std::vector<zorvane_model::Link> links(1);
  links[0].name = "body";
  std::vector<zorvane_model::Joint> joints;
  for (int side = 0; side < 2; ++side) {
    const std::string prefix = side ? "right_" : "left_";
    const std::size_t link0 = links.size();
    for (auto l : arm.links) {
      l.name = prefix + l.name;
      links.push_back(std::move(l));
    }
    const std::size_t joint0 = joints.size();
    for (auto j : arm.joints) {
      j.name = prefix + j.name;
      j.parent = zorvane_model::LinkIndex(j.parent + link0);
      j.child = zorvane_model::LinkIndex(j.child + link0);
      if (j.mimic) j.mimic->joint = zorvane_model::JointIndex(j.mimic->joint + joint0);
      joints.push_back(std::move(j));
    }
    zorvane_model::Joint mount;
    mount.name = prefix + "mount";
    mount.joint_type = zorvane_model::JointType::Fixed;
    mount.parent = zorvane_model::LinkIndex(0);
    mount.child = zorvane_model::LinkIndex(link0 + arm.root);
    mount.origin.translation = Eigen::Vector3d(0, side ? -0.2 : 0.2, 0);
    joints.push_back(std::move(mount));
  }
  auto m = RobotModel::from_parts(arm.name + "_dual", std::move(links), std::move(joints), arm.source);
  if (!m) throw std::runtime_error(m.error().message());
  return *m;
}

std::vector<double> random_q(const RobotModel& m, std::uint64_t seed) {
  zorvane_base::XorShift64Star rng(seed | 1);
  const auto [lo, hi] = m.sampling_bounds();
  std::vector<double> q(lo.size());
  for (std::size_t k = 0; k < q.size(); ++k) q[k] = lo[k] + (hi[k] - lo[k]) * rng.next_f64();
  return q;
}

// The hot path: reusable data, no allocation.
void fk(benchmark::State& state, const Robot* r) {
  zorvane_kin::FkData data(r->model);
  const std::vector<double> q = random_q(r->model, 7);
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
  const std::vector<double> q = random_q(r->model, 7);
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
    const auto data = pybullet_data();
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
