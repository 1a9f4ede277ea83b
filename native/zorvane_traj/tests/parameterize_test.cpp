// Confirms the time parameterisation: its refusals with their exact texts,
// densification and segment ends, velocity-bound and floor-bound piece
// times, the acceleration sweep cap, the matched stretch on dense paths,
// and determinism.
#include "zorvane_traj/parameterize.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace parameterize_test_file {
namespace {

using zorvane_traj::JointVector;
using zorvane_traj::Limits;
using zorvane_traj::parameterize_impl;
using zorvane_traj::TrajError;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

auto run(const std::vector<JointVector>& path, const Limits& limits,
         std::optional<std::vector<double>> floors = std::nullopt, unsigned sweeps = 64) {
  std::optional<std::span<const double>> f;
  if (floors) f = std::span<const double>(*floors);
  return parameterize_impl(path, limits, f, sweeps, 0.15);
}

TEST(Parameterize, RefusalsInCheckOrder) {
  // Each case breaks the inputs in one way (or several, to pin the order in
  // which the checks run) and expects the first failing check's text.
  struct Case {
    std::string name;
    std::vector<JointVector> path;
    Limits limits;
    std::optional<std::vector<double>> floors;
    std::string message;
  };
  const Limits ok2{{1, 1}, {2, 2}};
  const std::vector<Case> cases = {
      {"empty path", {}, ok2, std::nullopt, "path is empty"},
      {"empty path before bad limits", {}, {{0}, {0}}, std::vector<double>{1, 2}, "path is empty"},
      {"short waypoint", {{0, 0}, {1, 1}, {1}}, ok2, std::nullopt, "expected 2 joint values, got 1 at waypoint 2"},
      {"first bad waypoint wins", {{0, 0}, {1, 1, 1}, {1}}, ok2, std::nullopt,
       "expected 2 joint values, got 3 at waypoint 1"},
      {"length before limits", {{0, 0}, {1}}, {{0, 0}, {0, 0}}, std::nullopt,
       "expected 2 joint values, got 1 at waypoint 1"},
      {"zero velocity limit", {{0, 0}, {1, 1}}, {{1, 0}, {2, 2}}, std::nullopt,
       "velocity/acceleration limits must be positive"},
      {"negative acceleration limit", {{0, 0}, {1, 1}}, {{1, 1}, {2, -2}}, std::nullopt,
       "velocity/acceleration limits must be positive"},
      {"NaN limit", {{0, 0}, {1, 1}}, {{kNaN, 1}, {2, 2}}, std::nullopt,
       "velocity/acceleration limits must be positive"},
      {"velocity list one short", {{0, 0}, {1, 1}}, {{1}, {2, 2}}, std::nullopt,
       "velocity/acceleration limits must be positive"},
      {"acceleration list one long", {{0, 0}, {1, 1}}, {{1, 1}, {2, 2, 2}}, std::nullopt,
       "velocity/acceleration limits must be positive"},
      {"limits before floors", {{0, 0}, {1, 1}}, {{0, 1}, {2, 2}}, std::vector<double>{},
       "velocity/acceleration limits must be positive"},
      {"too few floors", {{0, 0}, {1, 1}, {2, 2}}, ok2, std::vector<double>{1},
       "expected 2 segment duration floors, got 1"},
      {"floors for a single waypoint", {{0, 0}}, ok2, std::vector<double>{1},
       "expected 0 segment duration floors, got 1"},
      {"NaN coordinate", {{0, 0}, {1, kNaN}}, ok2, std::nullopt,
       "waypoint 1 holds a value that is not a finite number"},
      {"infinite coordinate", {{kInf, 0}, {1, 1}}, ok2, std::nullopt,
       "waypoint 0 holds a value that is not a finite number"},
      {"infinite floor", {{0, 0}, {1, 1}, {2, 2}}, ok2, std::vector<double>{0, kInf},
       "duration floor 1 is not a finite number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run(c.path, c.limits, c.floors);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(Parameterize, DebugForms) {
  EXPECT_EQ(TrajError::waypoint_length(6, 5, 2).debug(), "WaypointLength { expected: 6, got: 5, waypoint: 2 }");
  EXPECT_EQ(TrajError::empty_path().debug(), "EmptyPath");
  EXPECT_EQ(TrajError::floor_count(3, 1).debug(), "FloorCount { expected: 3, got: 1 }");
}

TEST(Parameterize, IdenticalWaypointsGiveOneRestingKnot) {
  const auto r = run({{0.5, -1}, {0.5, -1}}, {{1, 1}, {2, 2}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->trajectory.times, std::vector<double>{0.0});
  EXPECT_EQ(r->trajectory.positions, (std::vector<JointVector>{{0.5, -1}}));
  EXPECT_EQ(r->trajectory.velocities, (std::vector<JointVector>{{0, 0}}));
  EXPECT_EQ(r->segment_ends, (std::vector<std::size_t>{0, 0}));
}

TEST(Parameterize, ShortMoveIsSplitAtTheStepAndRestsAtBothEnds) {
  // 0.3 in one joint at step 0.15: two pieces of 0.15 s each at 1 rad/s; the
  // start/stop acceleration 2 * 1 / 0.15 = 13.3 is within 100.
  const auto r = run({{0, 0}, {0.3, 0}}, {{1, 1}, {100, 100}});
  ASSERT_TRUE(r.has_value());
  const auto& t = r->trajectory;
  EXPECT_EQ(t.times, (std::vector<double>{0, 0.15, 0.3}));
  EXPECT_EQ(t.positions, (std::vector<JointVector>{{0, 0}, {0.15, 0}, {0.3, 0}}));
  EXPECT_EQ(t.velocities.front(), (JointVector{0, 0}));
  EXPECT_EQ(t.velocities.back(), (JointVector{0, 0}));
  EXPECT_EQ(t.velocities[1], (JointVector{1, 0}));
  EXPECT_EQ(r->segment_ends, (std::vector<std::size_t>{0, 2}));
}

TEST(Parameterize, SegmentEndsSkipCoincidentWaypoints) {
  // A repeated waypoint (also one within 1e-12) shares its predecessor's knot;
  // 0.4 needs ceil(0.4 / 0.15) = 3 pieces.
  const auto r = run({{0}, {0}, {0.3}, {0.3 + 1e-13}, {0.7}}, {{1}, {100}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->segment_ends, (std::vector<std::size_t>{0, 0, 2, 2, 5}));
  EXPECT_EQ(r->trajectory.positions.size(), 6u);
  EXPECT_EQ(r->trajectory.positions[5], JointVector{0.7});
}

TEST(Parameterize, SlowestJointSetsThePieceTime) {
  // Joint 1 moves 0.1 at 0.5 rad/s (0.2 s), joint 0 moves 0.1 at 1 rad/s.
  const auto r = run({{0, 0}, {0.1, 0.1}}, {{1, 0.5}, {1e6, 1e6}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->trajectory.times, (std::vector<double>{0, 0.2}));
}

TEST(Parameterize, TinyPiecesTakeAtLeastATenthOfAMillisecond) {
  const auto r = run({{0}, {1e-9}}, {{1}, {1e12}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->trajectory.times, (std::vector<double>{0, 1e-4}));
}

TEST(Parameterize, FloorsAreMinimumPieceTimes) {
  // Segment 0 (0.3 long, 2 pieces) must take 3 s: 1.5 s per piece. Segment 1
  // (one piece) has floor 0 and stays velocity-bound at 1 rad/s.
  const auto r = run({{0}, {0.3}, {0.4}}, {{1}, {1e6}}, std::vector<double>{3.0, 0.0});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->trajectory.times, (std::vector<double>{0, 1.5, 3.0, 3.0 + (0.4 - 0.3)}));
  EXPECT_EQ(r->segment_ends, (std::vector<std::size_t>{0, 2, 3}));
}

TEST(Parameterize, SweepsStopAtTheCapWithTheLastSweepsDurations) {
  // One piece of 0.1 at 1 rad/s (0.1 s) against an absurdly low acceleration
  // limit: each sweep visits knot 0 and knot 1 twice (forward and back), and
  // each visit stretches the one piece by the cap 1.5, so after n sweeps the
  // duration is 0.1 * 1.5^(4n) (the ratio sqrt(a / a_max) stays far above
  // 1.5 throughout).
  for (unsigned sweeps : {1u, 64u, 65u}) {
    SCOPED_TRACE(sweeps);
    const auto r = run({{0}, {0.1}}, {{1}, {1e-100}}, std::nullopt, sweeps);
    ASSERT_TRUE(r.has_value());
    double expect = 0.1;
    for (unsigned i = 0; i < 4 * sweeps; ++i) expect *= 1.5;
    EXPECT_EQ(r->trajectory.times.back(), expect);
  }
}

TEST(Parameterize, ConvergedSweepsMeetTheKnotAccelerationBound) {
  // An independent look at the result of a long multi-joint path: the knot
  // accelerations computed from the final times must be within the 0.1 %
  // slack once the sweeps have settled.
  std::vector<JointVector> path;
  for (int i = 0; i < 12; ++i) {
    path.push_back({std::sin(0.7 * i), std::cos(0.4 * i) * 2.0, 0.3 * i});
  }
  const Limits lim{{1.0, 2.0, 0.5}, {3.0, 1.0, 2.0}};
  const auto r = run(path, lim);
  ASSERT_TRUE(r.has_value());
  const auto& t = r->trajectory;
  const std::size_t n = t.times.size();
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t j = 0; j < 3; ++j) {
      const double v_in = k > 0 ? (t.positions[k][j] - t.positions[k - 1][j]) / (t.times[k] - t.times[k - 1]) : 0;
      const double v_out =
          k + 1 < n ? (t.positions[k + 1][j] - t.positions[k][j]) / (t.times[k + 1] - t.times[k]) : 0;
      double span, factor = 1;
      if (k == 0) {
        span = t.times[1] - t.times[0];
        factor = 2;
      } else if (k + 1 == n) {
        span = t.times[k] - t.times[k - 1];
        factor = 2;
      } else {
        span = std::min(t.times[k] - t.times[k - 1], t.times[k + 1] - t.times[k]);
      }
      // Times are running sums, so the piece lengths read back from them
      // differ from the stored durations in the last bits.
      EXPECT_LE(std::fabs((v_out - v_in) * factor / span), 1.001 * lim.acceleration[j] * (1 + 1e-9))
          << "knot " << k << " joint " << j;
      EXPECT_LE(std::fabs(v_out), lim.velocity[j] * (1 + 1e-9));
      EXPECT_LE(std::fabs(t.velocities[k][j]), lim.velocity[j]);
    }
  }
  // Every input waypoint lies at its reported knot.
  for (std::size_t w = 0; w < path.size(); ++w) EXPECT_EQ(t.positions[r->segment_ends[w]], path[w]);
}

// The largest knot acceleration of a timed path over its limit, read back
// from the knot times as the sweeps measure it.
double worst_knot_acceleration(const zorvane_traj::JointTrajectory& t, const Limits& lim) {
  double worst = 0;
  const std::size_t n = t.times.size();
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t j = 0; j < lim.acceleration.size(); ++j) {
      const double v_in = k > 0 ? (t.positions[k][j] - t.positions[k - 1][j]) / (t.times[k] - t.times[k - 1]) : 0;
      const double v_out =
          k + 1 < n ? (t.positions[k + 1][j] - t.positions[k][j]) / (t.times[k + 1] - t.times[k]) : 0;
      const bool end = k == 0 || k + 1 == n;
      const double span = k == 0       ? t.times[1] - t.times[0]
                          : k + 1 == n ? t.times[k] - t.times[k - 1]
                                       : std::min(t.times[k] - t.times[k - 1], t.times[k + 1] - t.times[k]);
      worst = std::max(worst, std::fabs(v_out - v_in) * (end ? 2 : 1) / span / lim.acceleration[j]);
    }
  }
  return worst;
}

TEST(Parameterize, MatchedStretchTimesADensePathLikeASparseOne) {
  // The same curve at 40 and at 4,000 waypoints, each segment floored at
  // 0.4 rad/s along it. The capped stretch copies every slow-down on to the
  // dense path's later pieces; the matched one lets them speed up again at
  // the limit, so both samplings take about as long, within the limits. A
  // curve that turns back on itself (a reversal) is timed sanely too.
  struct Case {
    const char* name;
    double (*y)(double);
  };
  const Case cases[] = {
      {"straight", [](double) { return 0.0; }},
      {"curve", [](double x) { return 0.3 * std::sin(3 * x); }},
      {"there and back", [](double x) { return 0.5 - std::fabs(x - 0.5); }},
  };
  const Limits lim{{1, 1}, {2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double duration[2] = {0, 0};
    for (int dense = 0; dense < 2; ++dense) {
      const int n = dense ? 4000 : 40;
      std::vector<JointVector> path;
      std::vector<double> floors;
      for (int i = 0; i <= n; ++i) {
        const double x = static_cast<double>(i) / n;
        path.push_back({x, c.y(x)});
        if (i > 0) floors.push_back(std::hypot(x - path[i - 1][0], c.y(x) - path[i - 1][1]) / 0.4);
      }
      const auto matched = parameterize_impl(path, lim, std::span<const double>(floors), 64, 0.15,
                                             zorvane_traj::Stretch::Matched);
      ASSERT_TRUE(matched.has_value());
      EXPECT_LE(worst_knot_acceleration(matched->trajectory, lim), 1.001 * (1 + 1e-9));
      duration[dense] = matched->trajectory.duration();
      if (dense) {
        const auto capped = parameterize_impl(path, lim, std::span<const double>(floors), 64, 0.15);
        ASSERT_TRUE(capped.has_value());
        EXPECT_GT(capped->trajectory.duration(), 1.1 * duration[dense]);
      }
    }
    EXPECT_NEAR(duration[1], duration[0], 0.02 * duration[0]);
  }
}

TEST(Parameterize, MatchedStretchLetsAFlooredPieceBeShorterThanATenthOfAMillisecond) {
  // Without a floor the tenth of a millisecond still holds.
  const std::vector<JointVector> path{{0}, {1e-9}};
  const Limits lim{{1}, {1e12}};
  const std::vector<double> floor{5e-5};
  const auto floored =
      parameterize_impl(path, lim, std::span<const double>(floor), 64, 0.15, zorvane_traj::Stretch::Matched);
  const auto bare = parameterize_impl(path, lim, std::nullopt, 64, 0.15, zorvane_traj::Stretch::Matched);
  ASSERT_TRUE(floored.has_value() && bare.has_value());
  EXPECT_EQ(floored->trajectory.times, (std::vector<double>{0, 5e-5}));
  EXPECT_EQ(bare->trajectory.times, (std::vector<double>{0, 1e-4}));
}

TEST(Parameterize, AgreesBitForBitWithTheReferenceImplementation) {
  // Expected values printed by parameterize_reference.py beside this file:
  // three joints, a repeated waypoint, floors, sweeps that stretch pieces.
  const std::vector<JointVector> path = {
      {0.0, 0.0, 0.0}, {0.4, -0.2, 0.1}, {0.4, -0.2, 0.1}, {0.9, 0.3, -0.5}, {1.0, 0.35, -0.45}};
  const auto r = run(path, {{1.0, 0.8, 1.5}, {2.0, 1.5, 3.0}}, std::vector<double>{0.0, 0.0, 1.2, 0.5});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->segment_ends, (std::vector<std::size_t>{0, 4, 4, 11, 12}));
  const std::vector<double> times = {
      0x0.0p+0, 0x1.43d136248490fp-2, 0x1.e9d403f72a15fp-2, 0x1.44d35f9555306p-1, 0x1.c902d8bf4959fp-1,
      0x1.42dbb2624e430p+0, 0x1.6ebe708e31013p+0, 0x1.9aa12eba13bf6p+0, 0x1.c683ece5f67d9p+0,
      0x1.f266ab11d93bcp+0, 0x1.0f24b49eddfcfp+1, 0x1.277e6c2da6c9bp+1, 0x1.677e6c2da6c9bp+1};
  EXPECT_EQ(r->trajectory.times, times);
  const std::vector<JointVector> velocities = {
      {0x0.0p+0, 0x0.0p+0, 0x0.0p+0},
      {0x1.ac23ec88eb0ecp-2, -0x1.ac23ec88eb0ecp-3, 0x1.ac23ec88eb0ecp-4},
      {0x1.41d0157062a07p-1, -0x1.41d0157062a07p-2, 0x1.41d0157062a07p-3},
      {0x1.ee6292d8bddcfp-2, -0x1.ee6292d8bddcfp-3, 0x1.ee6292d8bddcfp-4},
      {0x1.1816c5eee742ap-2, 0x1.1816c5eee742dp-5, -0x1.8ccaedbd1cf3dp-4},
      {0x1.0ee71843f5e28p-2, 0x1.0ee71843f5e27p-2, -0x1.451550518d761p-2},
      {0x1.aaaaaaaaaaaabp-2, 0x1.aaaaaaaaaaaa8p-2, -0x1.ffffffffffffdp-2},
      {0x1.aaaaaaaaaaaa5p-2, 0x1.aaaaaaaaaaaa8p-2, -0x1.ffffffffffffcp-2},
      {0x1.aaaaaaaaaaaa5p-2, 0x1.aaaaaaaaaaaa9p-2, -0x1.ffffffffffffcp-2},
      {0x1.aaaaaaaaaaaaap-2, 0x1.aaaaaaaaaaaadp-2, -0x1.0000000000002p-1},
      {0x1.947a0f4d5ff98p-2, 0x1.947a0f4d5ff96p-2, -0x1.e55f45900cc50p-2},
      {0x1.fca4fbfb11ad8p-3, 0x1.684a327c81dadp-3, -0x1.a7ded1fbe410fp-5},
      {0x0.0p+0, 0x0.0p+0, 0x0.0p+0},
  };
  EXPECT_EQ(r->trajectory.velocities, velocities);
}

TEST(Parameterize, SameInputsSameBits) {
  std::vector<JointVector> path;
  for (int i = 0; i < 30; ++i) path.push_back({std::sin(0.3 * i), std::cos(0.2 * i), 0.1 * i, -0.05 * i});
  const Limits lim{{1, 1.5, 2, 0.7}, {2, 3, 1, 4}};
  const auto a = run(path, lim);
  const auto b = run(path, lim);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->trajectory.times, b->trajectory.times);
  EXPECT_EQ(a->trajectory.positions, b->trajectory.positions);
  EXPECT_EQ(a->trajectory.velocities, b->trajectory.velocities);
}

}  // namespace
}  // namespace parameterize_test_file
