// Confirms trajectory playback: exact ends and knots, Hermite interpolation
// between knots (checked against a cubic it must reproduce), resampling
// times, and deep copies.
#include "zorvane_traj/joint_trajectory.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/alloc_counter.hpp"

namespace joint_trajectory_test_file {
namespace {

using zorvane_traj::JointTrajectory;
using zorvane_traj::JointVector;

// Knots of p(t) = (t^3, 1 - 2t) with their exact derivatives: cubic Hermite
// interpolation reproduces a cubic, so samples must equal the polynomial.
JointTrajectory cubic() {
  JointTrajectory t;
  // The knot gaps are 0.5, 0.75 and 0.75, so pieces of unequal length are exercised.
  for (double x : {0.0, 0.5, 1.25, 2.0}) {
    t.times.push_back(x);
    t.positions.push_back({x * x * x, 1 - 2 * x});
    // At x = 0.5 the first joint's velocity is 3 * 0.25 = 0.75, the slope of t^3 there; the second
    // joint always moves at -2.
    t.velocities.push_back({3 * x * x, -2});
  }
  return t;
}

TEST(Sample, EndsAndKnotsAreExact) {
  const JointTrajectory t = cubic();
  struct Case {
    double time;
    std::size_t knot;
  };
  // Times before the first knot or after the last, the infinities included, give the end knots'
  // positions. Every case is compared exactly, with no tolerance.
  const Case cases[] = {{-1.0, 0}, {0.0, 0}, {0.5, 1}, {1.25, 2}, {2.0, 3}, {7.0, 3},
                        {std::numeric_limits<double>::infinity(), 3}, {-std::numeric_limits<double>::infinity(), 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    EXPECT_EQ(t.sample(c.time), t.positions[c.knot]);
  }
}

TEST(Sample, HermiteReproducesACubic) {
  const JointTrajectory t = cubic();
  // Stepping by 0.037 from 0.01 puts samples inside all three pieces; the 1e-12 tolerance allows
  // only rounding.
  for (double x = 0.01; x < 2.0; x += 0.037) {
    SCOPED_TRACE(x);
    const JointVector p = t.sample(x);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_NEAR(p[0], x * x * x, 1e-12);
    EXPECT_NEAR(p[1], 1 - 2 * x, 1e-12);
  }
}

TEST(Sample, IntoABufferAllocatesNothingAndMatches) {
  const JointTrajectory t = cubic();
  std::vector<double> buf(2);
  // These calls run before the allocation count is read, so any first-use allocation is not
  // counted.
  for (int tick = 0; tick < 10; ++tick) t.sample_into(0.013 * tick, buf);  // warm-up
  const long before = zorvane_test::allocations();
  double sink = 0;
  for (int tick = 0; tick < 100; ++tick) {
    // Times run from -0.1 to 2.177, covering the clamped start, the interior and past the end.
    t.sample_into(-0.1 + 0.023 * tick, buf);
    sink += buf[0];
  }
  EXPECT_EQ(zorvane_test::allocations(), before);
  EXPECT_TRUE(std::isfinite(sink));
  // The buffer form must match the allocating form at clamped and interior times.
  for (double x : {-1.0, 0.3, 0.5, 1.9, 3.0}) {
    t.sample_into(x, buf);
    EXPECT_EQ(buf, t.sample(x));
  }
}

TEST(Sample, RepeatedTimeFromAJoinAnswersTheEarlierKnot) {
  JointTrajectory t;
  // Time 1 appears twice, with a jump from 1 to 5. At exactly 1 the earlier knot answers; with
  // zero end velocities, the midpoint 1.5 of the piece from 5 to 6 gives their mean, 5.5.
  t.times = {0, 1, 1, 2};
  t.positions = {{0}, {1}, {5}, {6}};
  t.velocities = {{0}, {0}, {0}, {0}};
  EXPECT_EQ(t.sample(1.0), JointVector{1});
  EXPECT_EQ(t.sample(1.5), JointVector{5.5});
}

TEST(Sample, DegenerateTrajectories) {
  JointTrajectory none;
  // No knots give an empty sample, one knot gives its position at any time, and a NaN time gives
  // NaN in each joint.
  EXPECT_TRUE(none.sample(0.3).empty());
  JointTrajectory one;
  one.times = {0};
  one.positions = {{1, 2}};
  one.velocities = {{0, 0}};
  EXPECT_EQ(one.sample(-5), (JointVector{1, 2}));
  EXPECT_EQ(one.sample(5), (JointVector{1, 2}));
  const JointVector nan = cubic().sample(std::numeric_limits<double>::quiet_NaN());
  ASSERT_EQ(nan.size(), 2u);
  EXPECT_TRUE(std::isnan(nan[0]) && std::isnan(nan[1]));
}

TEST(Resample, TimesAccumulateAndEndAtTheDuration) {
  JointTrajectory t;
  t.times = {0, 0.3};
  t.positions = {{0}, {1}};
  t.velocities = {{0}, {0}};
  // 0.1 + 0.1 + 0.1 is 0.30000000000000004, not below 0.3: no fourth sample
  // before the end.
  const auto r = t.resample(0.1);
  EXPECT_EQ(r.times, (std::vector<double>{0, 0.1, 0.2, 0.3}));
  ASSERT_EQ(r.positions.size(), 4u);
  EXPECT_EQ(r.positions[0], JointVector{0});
  EXPECT_EQ(r.positions[1], t.sample(0.1));
  EXPECT_EQ(r.positions[3], JointVector{1});

  // A step longer than the 0.3 s duration leaves only the start and the end.
  const auto wide = t.resample(5.0);
  EXPECT_EQ(wide.times, (std::vector<double>{0, 0.3}));
  EXPECT_EQ(wide.positions, (std::vector<JointVector>{{0}, {1}}));
}

TEST(Resample, WithoutDurationOnlyTheEnd) {
  JointTrajectory none;
  const auto r0 = none.resample(0.1);
  // Even with no knots, one sample at time 0 comes back, holding an empty vector.
  EXPECT_EQ(r0.times, std::vector<double>{0});
  EXPECT_EQ(r0.positions, std::vector<JointVector>{JointVector{}});

  JointTrajectory one;
  one.times = {0};
  one.positions = {{4}};
  one.velocities = {{0}};
  const auto r1 = one.resample(0.1);
  EXPECT_EQ(r1.times, std::vector<double>{0});
  EXPECT_EQ(r1.positions, std::vector<JointVector>{{4}});
}

TEST(Clone, IsDeep) {
  const JointTrajectory a = cubic();
  JointTrajectory b = a.clone();
  b.positions[1][0] = 99;
  b.times[1] = 0.6;
  // The original keeps 0.125, which is 0.5^3.
  EXPECT_EQ(a.positions[1][0], 0.125);
  EXPECT_EQ(a.times[1], 0.5);
}

}  // namespace
}  // namespace joint_trajectory_test_file
