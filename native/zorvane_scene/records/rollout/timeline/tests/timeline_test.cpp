// Closed-form evaluation of timeline pose tracks: the span lookup with its
// tolerance and fallback, every variant's pose (a carried object against
// forward kinematics of a real arm), Sampled interpolation with its snaps,
// spans' intervals and extend_to.

#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/alloc_counter.hpp"
#include "test_support/poses.hpp"
#include "test_support/require_data.hpp"
#include "test_support/robot_data.hpp"
#include "zorvane_base/error.hpp"
#include "zorvane_base/rng.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_scene/records/rollout/timeline/timeline.hpp"

namespace timeline_test_file {
namespace {

using namespace zorvane_scene::rollout;
using Eigen::AngleAxisd;
using Eigen::Quaterniond;
using Eigen::Vector3d;
using std::numbers::pi;
using zorvane_scene::RobotIndex;
using S = TrackSpan;

using zorvane_test::at;
using zorvane_test::yaw;

void expect_pose_near(const Pose& got, const Pose& want, double tol = 1e-12) {
  EXPECT_NEAR((got.translation - want.translation).norm(), 0.0, tol);
  EXPECT_NEAR(got.rotation.angularDistance(want.rotation), 0.0, tol);
}

Pose eval(const std::vector<TrackSpan>& spans, double t) {
  const auto pose = SequenceTimeline::span_pose(spans, {}, t);
  EXPECT_TRUE(pose.has_value());
  return pose.value_or(Pose{});
}

TEST(SpanLookup, ToleranceAndTheLastSpanFallback) {
  EXPECT_EQ(SequenceTimeline::span_pose({}, {}, 0.0), std::nullopt);
  EXPECT_EQ(lookup_span({}, 0.0), nullptr);

  // A slide over [1, 2], a gap, a hold over [3, 4].
  const std::vector<TrackSpan> spans{{S::Slide{1, 2, at(0, 0, 0), Vector3d(1, 0, 0)}}, {S::Hold{3, 4, at(5, 5, 5)}}};
  expect_pose_near(eval(spans, 1.5), at(0.5, 0, 0));
  expect_pose_near(eval(spans, 2 + 1e-9), at(1, 0, 0));   // still the slide, clamped to its end
  expect_pose_near(eval(spans, 1 - 1e-9), at(0, 0, 0));   // and before its start
  expect_pose_near(eval(spans, 2.5), at(5, 5, 5));        // a gap: the last span, not a neighbour
  expect_pose_near(eval(spans, 0.0), at(5, 5, 5));        // before the first span: the last span
  expect_pose_near(eval(spans, 99.0), at(5, 5, 5));       // past the end
  EXPECT_EQ(lookup_span(spans, 2 + 2e-9), &spans[1]);
  EXPECT_EQ(lookup_span(spans, 3 - 1e-9), &spans[1]);
}

TEST(SpanPose, ClosedFormsClampIntoTheirIntervals) {
  const Pose start = at(1, 0, 0.5, yaw(0.3));
  const std::vector<TrackSpan> slide{{S::Slide{1, 3, start, Vector3d(0, 2, 0)}}};
  expect_pose_near(eval(slide, 0.0), start);
  expect_pose_near(eval(slide, 2.0), at(1, 2, 0.5, yaw(0.3)));
  expect_pose_near(eval(slide, 10.0), at(1, 4, 0.5, yaw(0.3)));

  // A quarter turn a second about the vertical through (0, 0): (1, 0)
  // swings to (0, 1) and the heading turns with it.
  const std::vector<TrackSpan> turn{{S::Turn{0, 1, start, Vector3d(0, 0, 7), pi / 2}}};
  expect_pose_near(eval(turn, -1.0), start);
  expect_pose_near(eval(turn, 1.0), at(0, 1, 0.5, yaw(0.3 + pi / 2)));
  expect_pose_near(eval(turn, 5.0), at(0, 1, 0.5, yaw(0.3 + pi / 2)));
  expect_pose_near(eval(turn, 0.5), at(std::sqrt(0.5), std::sqrt(0.5), 0.5, yaw(0.3 + pi / 4)));

  const std::vector<TrackSpan> hidden{{S::Hidden{0, 1, start}}};
  expect_pose_near(eval(hidden, 0.5), start);
}

TEST(SpanPose, SpinRollsOnItsInnerSpanAndKeepsItsFinalAngle) {
  // A wheel of radius 0.1 whose axle (y) passes 0.1 above the visual's
  // origin, riding a slide of 1 m/s over [0, 1] at 10 rad/s.
  const Vector3d pivot(0, 0, 0.1);
  const TrackSpan wheel{S::Spin{Vector3d::UnitY(), pivot, 0.2, 10.0, TrackSpan{S::Slide{0, 1, at(0, 0, 0), Vector3d(1, 0, 0)}}}};
  const auto expected = [&](double x, double phi) {
    const Quaterniond Q(AngleAxisd(phi, Vector3d::UnitY()));
    return at(x, 0, 0) * at(0, 0, 0.1) * Pose{Q, Vector3d::Zero()} * at(0, 0, -0.1);
  };
  expect_pose_near(eval({wheel}, 0.5), expected(0.5, 0.2 + 5.0));
  // After the inner span ends the angle stays where it was at the end.
  expect_pose_near(eval({wheel}, 3.0), expected(1.0, 0.2 + 10.0));
  expect_pose_near(eval({wheel}, -1.0), expected(0.0, 0.2));

  // A Spin inside a Spin: the inner turn first, then the outer, both timed
  // by the innermost interval.
  const TrackSpan twice{S::Spin{Vector3d::UnitZ(), Vector3d::Zero(), 0.0, 1.0, wheel}};
  const Pose once = eval({wheel}, 0.5);
  expect_pose_near(eval({twice}, 0.5), once * Pose{Quaterniond(AngleAxisd(0.5, Vector3d::UnitZ())), Vector3d::Zero()});
  EXPECT_EQ(twice.interval(), std::make_pair(0.0, 1.0));
}

TEST(SpanPose, SampledInterpolatesWithSnapsAndShortArcSlerp) {
  const std::vector<TrackSpan> one{{S::Sampled{2.0, 0.1, {at(1, 2, 3, yaw(1))}}}};
  expect_pose_near(eval(one, 0.0), at(1, 2, 3, yaw(1)), 0);
  expect_pose_near(eval(one, 9.0), at(1, 2, 3, yaw(1)), 0);

  // The second sample's quaternion is written with the opposite sign: the
  // interpolation still takes the short way.
  const Quaterniond q1 = yaw(0.8);
  const Pose a = at(0, 0, 0, yaw(0.2));
  const Pose b = at(2, 4, 0, Quaterniond(-q1.w(), -q1.x(), -q1.y(), -q1.z()));
  const std::vector<TrackSpan> two{{S::Sampled{1.0, 0.5, {a, b, at(9, 9, 9)}}}};
  const Pose mid = eval(two, 1.25);
  EXPECT_NEAR((mid.translation - Vector3d(1, 2, 0)).norm(), 0.0, 1e-15);
  EXPECT_NEAR(mid.rotation.angularDistance(yaw(0.5)), 0.0, 1e-12);
  // Within 1e-12 of a sample the sample itself, bit for bit.
  EXPECT_EQ(eval(two, 1.0 + 0.5 * 1e-13), a);
  EXPECT_EQ(eval(two, 1.5 - 0.5 * 1e-13), b);
  EXPECT_EQ(eval(two, 0.0), a);
  EXPECT_EQ(eval(two, 100.0), at(9, 9, 9));
  // Equal quaternions interpolate to the first.
  const std::vector<TrackSpan> still{{S::Sampled{0.0, 1.0, {at(0, 0, 0, yaw(0.4)), at(1, 0, 0, yaw(0.4))}}}};
  EXPECT_EQ(eval(still, 0.5).rotation.coeffs(), yaw(0.4).coeffs());

  EXPECT_EQ(two[0].interval(), std::make_pair(1.0, 2.0));
  EXPECT_EQ((TrackSpan{S::Sampled{3.0, 0.5, {}}}.interval()), std::make_pair(3.0, 3.0));
}

TEST(TrackSpan, ExtendToStretchesTheInnermostSpanOnly) {
  TrackSpan hold{S::Hold{0, 1, at(0, 0, 0)}};
  hold.extend_to(0.5);
  EXPECT_EQ(hold.end(), 1.0);
  hold.extend_to(2.5);
  EXPECT_EQ(hold.end(), 2.5);

  TrackSpan spin{S::Spin{Vector3d::UnitY(), Vector3d::Zero(), 0, 1, TrackSpan{S::Turn{0, 1, at(0, 0, 0), Vector3d::Zero(), 1}}}};
  spin.extend_to(4.0);
  EXPECT_EQ(spin.end(), 4.0);
  EXPECT_EQ(std::get<S::Turn>(spin.innermost().value).end, 4.0);

  TrackSpan sampled{S::Sampled{0, 0.5, {at(0, 0, 0), at(1, 0, 0)}}};
  sampled.extend_to(10.0);
  EXPECT_EQ(sampled.end(), 0.5);

  // A copy of a Spin owns its own inner span.
  TrackSpan copy = spin;
  copy.extend_to(8.0);
  EXPECT_EQ(spin.end(), 4.0);
  EXPECT_EQ(copy.end(), 8.0);
  EXPECT_NE(copy, spin);
}

TEST(SpanPose, OnLinkRidesTheLinkOfARealArm) {
  ZV_REQUIRE_REAL_DATA(zorvane_test::pybullet_data_dir(), "pybullet_data");
  const auto model = zorvane_test::load_file(*zorvane_test::pybullet_data_dir() / "kuka_iiwa/model.urdf");
  const auto link = zorvane_test::L(model, "lbr_iiwa_link_6");
  const Pose X_LO = at(0.02, -0.01, 0.13, Quaterniond(AngleAxisd(0.7, Vector3d(1, 2, 3).normalized())));
  const Pose X_WB = at(0.5, -0.2, 0.8, yaw(1.1));
  const std::vector<TrackSpan> spans{{S::Hold{0, 1, at(0, 0, 0)}}, {S::OnLink{1, 2, RobotIndex(1), link, X_LO}}};

  zorvane_base::XorShift64Star rng(7);
  for (int trial = 0; trial < 5; ++trial) {
    SCOPED_TRACE(trial);
    const std::vector<double> q = zorvane_test::random_q(model, rng);
    auto X_WL = zorvane_kin::forward_kinematics_with_base(model, q, X_WB);
    ASSERT_TRUE(X_WL);
    // The object rides robot 1; robot 0 has no links at all here.
    const std::vector<std::vector<Pose>> link_poses{{}, *X_WL};
    const auto pose = SequenceTimeline::span_pose(spans, link_poses, 1.5);
    ASSERT_TRUE(pose);
    const Pose& L = (*X_WL)[link.value()];
    expect_pose_near(*pose, Pose{L.rotation * X_LO.rotation, L.translation + L.rotation * X_LO.translation}, 1e-15);
  }
  // Link poses that do not hold the named robot or link are an internal
  // fault, never a read past the end.
  EXPECT_THROW((void)SequenceTimeline::span_pose(spans, std::vector<std::vector<Pose>>{{}}, 1.5),
               zorvane_base::InternalError);
}

// Evaluating tracks is what every reader does per frame or per tick: once
// the tracks exist, it allocates nothing, spins and samples included.
TEST(SpanPose, EvaluationAllocatesNothing) {
  const TrackSpan wheel{S::Spin{Vector3d::UnitY(), Vector3d::Zero(), 0, 3,
                                TrackSpan{S::Spin{Vector3d::UnitX(), Vector3d::Zero(), 0, 1,
                                                  TrackSpan{S::Slide{0.5, 1.5, at(0, 0, 0), Vector3d(1, 0, 0)}}}}}};
  const std::vector<TrackSpan> spans{
      {S::Hold{0, 0.5, at(0, 0, 0)}}, wheel, {S::Sampled{2, 0.01, std::vector<Pose>(100, at(1, 1, 1, yaw(0.1)))}},
      {S::Turn{3, 4, at(1, 0, 0), Vector3d::Zero(), 1}}};
  double sum = 0;
  for (int tick = 0; tick < 5; ++tick) sum += eval(spans, 0.01 * tick).translation.x();  // warm-up
  const long before = zorvane_test::allocations();
  for (int tick = 0; tick < 100; ++tick) {
    const auto pose = SequenceTimeline::span_pose(spans, {}, 0.045 * tick);
    sum += pose->translation.x();
  }
  EXPECT_EQ(zorvane_test::allocations() - before, 0);
  EXPECT_TRUE(std::isfinite(sum));
}

TEST(Timeline, NamesOfScopesAndLanes) {
  EXPECT_EQ(physics_scope_name(PhysicsScope::Declared), "declared");
  EXPECT_EQ(physics_scope_name(PhysicsScope::World), "world");
  EXPECT_EQ(lane_kind_name(LaneKind::Signal), "signal");
  EXPECT_EQ(lane_kind_name(LaneKind::Sensor), "sensor");
  EXPECT_EQ(lane_kind_name(LaneKind::Device), "device");
}

}  // namespace
}  // namespace timeline_test_file
