// The knots a recorded path plays: ticks joined straight (holds, ramps,
// reversals, a gap between ticks), every sample between the two ticks
// around it; knots a move states kept as they are; and a move starting at
// a recorded tick stating how it leaves it.

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "zorvane_scene/rollout/recorded_path.hpp"
#include "zorvane_scene/rollout/rollout_state.hpp"
#include "zorvane_traj/joint_trajectory.hpp"

namespace recorded_path_test_file {
namespace {

using zorvane_scene::rollout::join_ticks;
using zorvane_scene::rollout::kCornerSpan;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Three joints stepped 100 ticks of 10 ms by a seeded walk through rates
// of -10..10 rad/s that each hold for a few ticks (ramps, holds, reversals,
// a rate doubling), then a 2 s hold recorded as its last tick only, then
// 20 ticks more: every sample lies between the two ticks around it, on the
// straight line between them outside the corners' spans.
TEST(RecordedPath, TicksPlayStraightBetweenThem) {
  std::mt19937_64 random(7);
  std::uniform_int_distribution<int> rate(-2, 2);
  std::uniform_int_distribution<int> run(1, 6);
  std::vector<double> times{0};
  std::vector<std::vector<double>> positions{{0, 0, 0}};
  std::vector<int> rates(3, 0), left(3, 0);
  auto tick = [&](double t) {
    std::vector<double> q = positions.back();
    for (std::size_t j = 0; j < 3; ++j) {
      if (left[j]-- <= 0) {
        rates[j] = 5 * rate(random);
        left[j] = run(random);
      }
      q[j] += 0.01 * rates[j];
    }
    times.push_back(t);
    positions.push_back(q);
  };
  for (int k = 1; k <= 100; ++k) tick(0.01 * k);
  times.push_back(3.0);  // the hold's last tick
  positions.push_back(positions.back());
  for (int k = 1; k <= 20; ++k) tick(3.0 + 0.01 * k);
  std::vector<std::vector<double>> velocities(times.size(), std::vector<double>(3, kNaN));

  const std::vector<double> ticks = times;
  const std::vector<std::vector<double>> stepped = positions;
  join_ticks(times, positions, velocities);
  const zorvane_traj::JointTrajectory track{times, positions, velocities};
  ASSERT_TRUE(std::is_sorted(times.begin(), times.end()));
  for (int n = 0; n <= 32000; ++n) {
    const double t = 1e-4 * n;
    const std::size_t i = std::min<std::size_t>(
        std::upper_bound(ticks.begin(), ticks.end(), t) - ticks.begin(), ticks.size() - 1);
    const double t0 = ticks[i - 1], t1 = ticks[i];
    const bool in_corner = t - t0 < kCornerSpan || t1 - t < kCornerSpan;
    const std::vector<double> q = track.sample(t);
    for (std::size_t j = 0; j < 3; ++j) {
      const double a = stepped[i - 1][j], b = stepped[i][j];
      EXPECT_GE(q[j], std::min(a, b) - 1e-12) << t << " joint " << j;
      EXPECT_LE(q[j], std::max(a, b) + 1e-12) << t << " joint " << j;
      if (!in_corner) EXPECT_NEAR(q[j], a + (b - a) * (t - t0) / (t1 - t0), 1e-12) << t << " joint " << j;
    }
  }
  // Every tick is a knot, played exactly; a corner's span lies just beside it.
  for (std::size_t k = 0; k < ticks.size(); ++k) EXPECT_EQ(track.sample(ticks[k]), stepped[k]) << ticks[k];
  EXPECT_GT(times.size(), ticks.size());
}

// A knot a move states is kept as it is, and the ticks beside it read their
// rates from it; a lone tick rests.
TEST(RecordedPath, StatedKnotsStayAsTheyAre) {
  std::vector<double> times{0, 1, 2, 2.5};
  std::vector<std::vector<double>> positions{{0}, {1}, {1}, {2}};
  std::vector<std::vector<double>> velocities{{kNaN}, {0.0}, {kNaN}, {0.3}};
  join_ticks(times, positions, velocities);
  // The tick at 2 s holds on the way in and leaves at 2 rad/s.
  EXPECT_EQ(times, (std::vector<double>{0, 1, 2, 2 + kCornerSpan, 2.5}));
  EXPECT_EQ(velocities, (std::vector<std::vector<double>>{{1}, {0}, {0}, {2}, {0.3}}));
  EXPECT_EQ(positions[3], (std::vector<double>{1 + 2 * kCornerSpan}));

  std::vector<double> lone{4};
  std::vector<std::vector<double>> at{{0.5}}, rest{{kNaN}};
  join_ticks(lone, at, rest);
  EXPECT_EQ(rest, (std::vector<std::vector<double>>{{0}}));
}

// A move that starts at a recorded tick states how it leaves it; a second
// tick at that time changes nothing.
TEST(RecordedPath, AMoveStartingAtATickStatesItsVelocity) {
  zorvane_scene::rollout::RobotRuntime rt;
  const std::vector<double> q{0.25};
  rt.append_tick(q, 0.5);
  rt.append_waypoint(q, std::vector<double>{0.0}, 0.5);
  rt.append_tick(std::vector<double>{1.0}, 0.5 + 1e-10);
  EXPECT_EQ(rt.times, (std::vector<double>{0.5}));
  EXPECT_EQ(rt.path_velocities.vectors(), (std::vector<std::vector<double>>{{0.0}}));
}

}  // namespace
}  // namespace recorded_path_test_file
