// Leg inverse kinematics of walkers, per call: the four legs of a real
// quadruped (Unitree A1 and Laikago of pybullet's data, point feet) and
// the two six-joint sole legs of TALOS (example-robot-data) solved for
// planted feet while the body sways through a cycle of 64 poses, each call
// seeded with the previous answer as a rollout tick is. Beside it, the
// peer measured in the same run: the same legs solved by the plain IK
// entry, one solve_ik per leg with fresh working data, as a caller without
// the walker's data object would.

#include <cmath>
#include <filesystem>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>

#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_kin/ik.hpp"
#include "zorvane_scene/gait/planted_legs.hpp"
#include "zorvane_scene/gait/tests/gait_fixtures.hpp"

namespace {

using zorvane_base::Pose;
namespace gait = zorvane_scene::gait;
namespace rollout = zorvane_scene::rollout;

struct Bench {
  zorvane_model::RobotModel model;
  gait::ResolvedGait gait;
  std::vector<Pose> planted;  // the stance feet at the standing pose
  std::vector<Pose> bodies;   // one sway cycle of body poses
};

std::optional<Bench> make(gait_test::Walker (*walker)()) {
  const gait_test::Walker w = walker();
  if (!w.file || !std::filesystem::exists(*w.file)) return std::nullopt;
  Bench b{zorvane_test::load_file(*w.file), {}, {}, {}};
  auto g = gait::resolve_gait(b.model, w.gait, b.model.neutral_positions());
  if (!g) return std::nullopt;
  b.gait = std::move(*g);
  const auto X_WL = *zorvane_kin::forward_kinematics_with_base(b.model, b.gait.stance, b.gait.stand_pose);
  for (const gait::ResolvedLeg& leg : b.gait.legs) b.planted.push_back(X_WL[leg.foot_link.value()]);
  for (int k = 0; k < 64; ++k) {
    const double s = 2 * 3.141592653589793 * k / 64;
    Pose X_WB = b.gait.stand_pose;
    X_WB.translation += Eigen::Vector3d(0.02 * std::sin(s), 0.015 * std::cos(s), -0.03 + 0.02 * std::sin(2 * s));
    X_WB.rotation = Eigen::AngleAxisd(0.05 * std::sin(s), Eigen::Vector3d::UnitZ()) *
                    Eigen::AngleAxisd(0.04 * std::cos(s), Eigen::Vector3d::UnitY());
    b.bodies.push_back(X_WB);
  }
  return b;
}

void BM_SolvePlantedLegs(benchmark::State& state, gait_test::Walker (*walker)()) {
  const auto b = make(walker);
  if (!b) return state.SkipWithError("robot data not found (pybullet_data, example-robot-data)");
  rollout::PlantedLegsData data(b->model, b->gait);
  std::vector<double> q = b->gait.stance;
  std::size_t k = 0, failed = 0;
  for (auto _ : state) {
    auto r = rollout::solve_planted_legs(b->model, b->gait, b->bodies[k++ % b->bodies.size()], b->planted, q, data);
    if (r) std::copy(r->begin(), r->end(), q.begin());
    else ++failed;
  }
  state.counters["legs"] = static_cast<double>(b->gait.legs.size());
  state.counters["failed"] = static_cast<double>(failed);
}

// The peer: per leg, the target in the body frame and one solve_ik call
// with fresh working data, the legs written back in turn.
void BM_SolveIkPerLegFreshData(benchmark::State& state, gait_test::Walker (*walker)()) {
  const auto b = make(walker);
  if (!b) return state.SkipWithError("robot data not found (pybullet_data, example-robot-data)");
  std::vector<double> q = b->gait.stance;
  std::size_t k = 0, failed = 0;
  for (auto _ : state) {
    const Pose X_BW = b->bodies[k++ % b->bodies.size()].inverse();
    for (std::size_t i = 0; i < b->gait.legs.size(); ++i) {
      const gait::ResolvedLeg& leg = b->gait.legs[i];
      auto r = zorvane_kin::ik::solve_ik(b->model, leg.foot_link, X_BW * b->planted[i], q, leg.ik);
      if (!r || (!r->converged && r->pos_error > 1e-4)) {
        ++failed;
        continue;
      }
      for (auto d : leg.joints) q[d.value()] = r->q[d.value()];
    }
  }
  state.counters["legs"] = static_cast<double>(b->gait.legs.size());
  state.counters["failed"] = static_cast<double>(failed);
}

BENCHMARK_CAPTURE(BM_SolvePlantedLegs, a1, &gait_test::a1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SolveIkPerLegFreshData, a1, &gait_test::a1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SolvePlantedLegs, laikago, &gait_test::laikago)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SolveIkPerLegFreshData, laikago, &gait_test::laikago)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SolvePlantedLegs, talos, &gait_test::talos)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SolveIkPerLegFreshData, talos, &gait_test::talos)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
