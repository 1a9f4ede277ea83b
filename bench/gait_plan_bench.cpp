// Gait planning on a real quadruped (Unitree A1 of pybullet's data, trot):
// planning a 20 m route (a straight, a quarter turn in place, a straight),
// and the per-tick evaluation of the plan a walking rollout makes, where
// every leg is and the swing pose of each swinging one, at 100 Hz along the
// route. Beside it, the peer measured in the same run: one forward
// kinematics pass of the same robot with warm working data, the least a
// tick that places the legs must do anyway.

#include <cmath>
#include <filesystem>
#include <numbers>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>

#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_scene/gait/gait_plan.hpp"
#include "zorvane_scene/gait/tests/gait_fixtures.hpp"
#include "zorvane_scene/records/rollout/routes/route_legs.hpp"

namespace {

using zorvane_base::Pose;
namespace gait = zorvane_scene::gait;
namespace rollout = zorvane_scene::rollout;

struct Bench {
  zorvane_model::RobotModel model;
  gait::ResolvedGait gait;
  gait::BodyProfile profile;
  std::vector<std::pair<Eigen::Vector3d, double>> feet;
};

// 10 m east, a quarter turn, 10 m north, at 0.3 m/s and 0.6 rad/s.
gait::BodyProfile route() {
  return gait_test::profile_of({rollout::Leg{rollout::Leg::Straight{{10, 0, 0}, {0.3, 0, 0}}},
                                rollout::Leg{rollout::Leg::Turn{std::numbers::pi / 2, 0.6}},
                                rollout::Leg{rollout::Leg::Straight{{10, 10, 0}, {0, 0.3, 0}}}},
                               Eigen::Vector3d::Zero(), 0.0, 0.0);
}

std::optional<Bench> make() {
  const gait_test::Walker w = gait_test::a1();
  if (!w.file || !std::filesystem::exists(*w.file)) return std::nullopt;
  Bench b{zorvane_test::load_file(*w.file), {}, route(), {}};
  auto g = gait::resolve_gait(b.model, w.gait, b.model.neutral_positions());
  if (!g) return std::nullopt;
  b.gait = std::move(*g);
  b.feet = gait::feet_at(b.model, b.gait, b.gait.stance, b.gait.stand_pose);
  return b;
}

gait::GaitPlan plan(const Bench& b) {
  return gait::plan_gait(b.gait, b.gait.stand_pose, b.profile, b.feet, {}, {}, {});
}

void BM_PlanGait20m(benchmark::State& state) {
  const auto b = make();
  if (!b) return state.SkipWithError("robot data not found (pybullet_data)");
  std::size_t footfalls = 0;
  for (auto _ : state) {
    const gait::GaitPlan p = plan(*b);
    footfalls = 0;
    for (const auto& leg : p.legs) {
      for (const auto& walk : leg.walks) footfalls += walk.footfalls.size();
    }
    benchmark::DoNotOptimize(p.end);
  }
  state.counters["footfalls"] = static_cast<double>(footfalls);
}

void BM_GaitTick(benchmark::State& state) {
  const auto b = make();
  if (!b) return state.SkipWithError("robot data not found (pybullet_data)");
  const gait::GaitPlan p = plan(*b);
  std::vector<Pose> targets(b->gait.legs.size());
  const double dt = 0.01;
  double t = 0;
  for (auto _ : state) {
    for (std::size_t leg = 0; leg < b->gait.legs.size(); ++leg) {
      const gait::LegState s = p.state(b->gait, leg, t);
      if (const auto* sw = std::get_if<gait::LegState::Swing>(&s.value)) {
        targets[leg] = gait::swing_pose(sw->from, sw->to, sw->height, sw->phase);
      } else if (const auto* f = std::get_if<gait::LegState::Planted>(&s.value)) {
        targets[leg] = f->foot;
      }
    }
    benchmark::DoNotOptimize(targets.data());
    t += dt;
    if (t > p.end) t = 0;
  }
  state.counters["legs"] = static_cast<double>(b->gait.legs.size());
}

// The peer: forward kinematics of the whole robot at its stance.
void BM_ForwardKinematicsPeer(benchmark::State& state) {
  const auto b = make();
  if (!b) return state.SkipWithError("robot data not found (pybullet_data)");
  zorvane_kin::FkData data(b->model);
  for (auto _ : state) {
    (void)zorvane_kin::forward_kinematics(b->model, b->gait.stance, b->gait.stand_pose, data);
    benchmark::DoNotOptimize(data.X_WL.data());
  }
}

BENCHMARK(BM_PlanGait20m)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GaitTick)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_ForwardKinematicsPeer)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
