// Plans on real arms (pybullet's Franka Panda and KUKA iiwa) around boxes,
// times the path with the limits the scene uses (URDF velocity, twice that
// as acceleration), and checks the result sample by sample at 1 ms with its
// own arithmetic: every sample collision-free, every finite-difference
// velocity within its limit, the knot accelerations within the 0.1 % slack
// the sweeps allow. The planner checks edges only every 0.05 rad, so it
// plans with a 5 cm margin on the balls and the samples are checked without
// it.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/require_data.hpp"
#include "zorvane_plan/planner.hpp"
#include "zorvane_plan/tests/arm_scenes.hpp"
#include "zorvane_traj/parameterize.hpp"

namespace real_arm_test_file {
namespace {

using zorvane_plan_test::ArmScene;

constexpr double kPlanMargin = 0.05;

zorvane_traj::Limits scene_limits(const ArmScene& s) {
  zorvane_traj::Limits lim;
  for (std::size_t k : s.planned) {
    const auto& joint = s.model->joints[s.model->actuated[k].value()];
    const double v = joint.limits && joint.limits->velocity > 0 ? joint.limits->velocity : 1.0;
    lim.velocity.push_back(v);
    lim.acceleration.push_back(2 * v);
  }
  return lim;
}

struct Case {
  std::string name;
  std::optional<ArmScene> (*make)();
  std::uint64_t seed;
};

class RealArm : public ::testing::TestWithParam<Case> {};

TEST_P(RealArm, PlannedAndTimedMotionHoldsAtEveryMillisecond) {
  const Case& c = GetParam();
  const auto scene = c.make();
  ZV_REQUIRE_REAL_DATA(scene, "pybullet_data");
  const ArmScene& s = *scene;
  const auto padded = s.callback(kPlanMargin);
  const auto exact = s.callback(0.0);

  // The scene is a real detour: the straight edge is blocked.
  ASSERT_TRUE(padded(s.start) && padded(s.goal));
  ASSERT_FALSE(zorvane_plan::edge_valid(s.start, s.goal, padded, 0.05));

  zorvane_plan::PlanOptions opt;
  opt.seed = c.seed;
  const auto path = zorvane_plan::plan(s.lower, s.upper, s.start, s.goal, padded, opt);
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(path->front(), s.start);
  EXPECT_EQ(path->back(), s.goal);
  const auto again = zorvane_plan::plan(s.lower, s.upper, s.start, s.goal, padded, opt);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *path);

  const zorvane_traj::Limits lim = scene_limits(s);
  const auto timed = zorvane_traj::parameterize_impl(*path, lim, std::nullopt, zorvane_traj::kDefaultSweeps,
                                                     zorvane_traj::kDefaultStep);
  ASSERT_TRUE(timed.has_value()) << timed.error().message();
  const auto& traj = timed->trajectory;
  ASSERT_EQ(timed->segment_ends.size(), path->size());
  for (std::size_t w = 0; w < path->size(); ++w) EXPECT_EQ(traj.positions[timed->segment_ends[w]], (*path)[w]);

  // Knot accelerations, computed here from the knot times.
  const std::size_t n = traj.times.size();
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t j = 0; j < lim.velocity.size(); ++j) {
      auto piece_v = [&](std::size_t i) {
        return (traj.positions[i + 1][j] - traj.positions[i][j]) / (traj.times[i + 1] - traj.times[i]);
      };
      const double v_in = k > 0 ? piece_v(k - 1) : 0.0;
      const double v_out = k + 1 < n ? piece_v(k) : 0.0;
      const bool end = k == 0 || k + 1 == n;
      const double span = k == 0       ? traj.times[1] - traj.times[0]
                          : k + 1 == n ? traj.times[k] - traj.times[k - 1]
                                       : std::min(traj.times[k] - traj.times[k - 1], traj.times[k + 1] - traj.times[k]);
      const double a = std::fabs((v_out - v_in) * (end ? 2.0 : 1.0) / span);
      EXPECT_LE(a, 1.001 * lim.acceleration[j] * (1 + 1e-9)) << "knot " << k << " joint " << j;
    }
  }

  // 1 ms samples: validity without margin, finite-difference velocities.
  // The Hermite curve between knots is not what the sweeps bound: its
  // acceleration peaks above the knot estimate (up to about three times the
  // limit at a piece that starts from rest), so only a gross excess fails.
  const double dt = 1e-3;
  std::size_t samples = 0;
  double peak_v = 0, peak_a = 0;
  std::vector<double> prev = traj.sample(-dt), cur = traj.sample(0.0);
  for (double t = 0.0; t <= traj.duration(); t += dt, ++samples) {
    ASSERT_TRUE(exact(cur)) << "collision at t = " << t;
    const std::vector<double> next = traj.sample(t + dt);
    for (std::size_t j = 0; j < cur.size(); ++j) {
      const double v = (next[j] - cur[j]) / dt;
      const double a = (next[j] - 2 * cur[j] + prev[j]) / (dt * dt);
      peak_v = std::max(peak_v, std::fabs(v) / lim.velocity[j]);
      peak_a = std::max(peak_a, std::fabs(a) / lim.acceleration[j]);
    }
    prev = std::move(cur);
    cur = next;
  }
  EXPECT_GT(samples, 500u);
  EXPECT_LE(peak_v, 1.0);
  EXPECT_LE(peak_a, 4.0);
  RecordProperty("samples", static_cast<int>(samples));
  RecordProperty("peak_velocity_ratio", std::to_string(peak_v));
  RecordProperty("peak_sampled_acceleration_ratio", std::to_string(peak_a));
}

INSTANTIATE_TEST_SUITE_P(Scenes, RealArm,
                         ::testing::Values(Case{"panda_post", zorvane_plan_test::panda_post, 0x0a3c5e71},
                                           Case{"iiwa_window", zorvane_plan_test::iiwa_window, 7}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace real_arm_test_file
