// Wheel turns in baked timelines: the rolling rate of ordinary and mecanum
// wheels over hand-worked motions, the angle carried across spans, and a
// cross-check that the rim point touching the ground does not slip, read
// from the timeline's own span evaluation.

#include <cmath>
#include <numbers>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/poses.hpp"
#include "zorvane_scene/records/rollout/timeline/timeline.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/wheels/wheel_turns.hpp"

namespace wheel_turns_test_file {
namespace {

using zorvane_base::Pose;
using zorvane_scene::Scene;
using zorvane_scene::rollout::ObjectTrack;
using zorvane_scene::rollout::SequenceTimeline;
using zorvane_scene::rollout::TrackSpan;
namespace seq = zorvane_scene::seq;
namespace wheels = zorvane_scene::wheels;
using Eigen::Vector3d;

using zorvane_test::at;

// A scene whose vehicle "cart" has the given wheels, on visuals named by
// their objects (the visuals need not exist for the animation).
Scene cart_with(std::vector<wheels::VehicleWheel> list) {
  Scene scene;
  seq::DeviceKind::Vehicle v;
  for (const auto& w : list) v.body.push_back(w.object);
  v.wheels = std::move(list);
  scene.upsert_device(seq::Device{"belt", {seq::DeviceKind::Conveyor{}}});
  scene.upsert_device(seq::Device{"cart", {v}});
  return scene;
}

wheels::VehicleWheel wheel(std::string object, Vector3d axis, double lateral = 0, Vector3d pivot = {0, 0, 0}) {
  return wheels::VehicleWheel{std::move(object), 0.1, axis, pivot, lateral};
}

const TrackSpan::Spin& spin(const TrackSpan& span) { return std::get<TrackSpan::Spin>(span.value); }

TEST(AnimateWheels, RollingRatesFollowTheTravelAcrossTheAxleAndTheMecanumCoupling) {
  struct Case {
    std::string_view name;
    wheels::VehicleWheel wheel;
    Pose start;
    Vector3d velocity;
    double rate;
  };
  const double half = std::sqrt(0.5);
  const Case cases[] = {
      {"axle +y driving +x", wheel("w", {0, 1, 0}), at(0, 0, 0.1), {1, 0, 0}, 10},
      {"a longer axle is the same axle", wheel("w", {0, 2, 0}), at(0, 0, 0.1), {1, 0, 0}, 10},
      {"driving along the axle", wheel("w", {0, 1, 0}), at(0, 0, 0.1), {0, 1, 0}, 0},
      {"mecanum -1 driving along the axle", wheel("w", {0, 1, 0}, -1), at(0, 0, 0.1), {0, 1, 0}, -10},
      {"mecanum +1 driving along the axle", wheel("w", {0, 1, 0}, 1), at(0, 0, 0.1), {0, 1, 0}, 10},
      {"visual turned 90° about z, driving +y", wheel("w", {0, 1, 0}),
       Pose{Eigen::Quaterniond(half, 0, 0, half), {0, 0, 0.1}}, {0, 1, 0}, 10},
      {"climbing does not roll faster", wheel("w", {0, 1, 0}), at(0, 0, 0.1), {1, 0, 0.5}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene = cart_with({c.wheel});
    std::vector<ObjectTrack> tracks = {{"w", {TrackSpan{TrackSpan::Slide{0, 2, c.start, c.velocity}}}}};
    wheels::animate(scene, tracks);
    ASSERT_EQ(tracks[0].spans.size(), 1u);
    const auto& s = spin(tracks[0].spans[0]);
    EXPECT_NEAR(s.rate, c.rate, 1e-12);
    EXPECT_NEAR((s.axis - c.wheel.axis.normalized()).norm(), 0, 1e-15);
    EXPECT_EQ(s.angle, 0);
    EXPECT_EQ(*s.inner, (TrackSpan{TrackSpan::Slide{0, 2, c.start, c.velocity}}));
  }
}

TEST(AnimateWheels, TheAngleCarriesOnAcrossHeldAndMovingSpans) {
  Scene scene = cart_with({wheel("w", {0, 1, 0})});
  const Pose p = at(0, 0, 0.1);
  std::vector<ObjectTrack> tracks = {
      {"other", {TrackSpan{TrackSpan::Slide{0, 1, p, {1, 0, 0}}}}},
      {"w",
       {TrackSpan{TrackSpan::Hold{0, 1, p}}, TrackSpan{TrackSpan::Slide{1, 2, p, {1, 0, 0}}},
        TrackSpan{TrackSpan::Hold{2, 3, at(1, 0, 0.1)}}, TrackSpan{TrackSpan::Slide{3, 3.5, at(1, 0, 0.1), {-2, 0, 0}}},
        TrackSpan{TrackSpan::Sampled{3.5, 0.1, {at(0, 0, 0.1), at(0.1, 0, 0.1)}}}}},
      {"w", {TrackSpan{TrackSpan::Slide{0, 1, p, {1, 0, 0}}}}},  // only the first track of a name turns
  };
  wheels::animate(scene, tracks);
  EXPECT_TRUE(std::holds_alternative<TrackSpan::Slide>(tracks[0].spans[0].value));
  EXPECT_TRUE(std::holds_alternative<TrackSpan::Slide>(tracks[2].spans[0].value));
  const auto& spans = tracks[1].spans;
  const double angles[] = {0, 0, 10, 10, 0};
  const double rates[] = {0, 10, 0, -20, 0};
  for (std::size_t k = 0; k < spans.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(spin(spans[k]).angle, angles[k], 1e-12);
    EXPECT_NEAR(spin(spans[k]).rate, rates[k], 1e-12);
  }
  // Held, the wheel keeps the angle it reached.
  const auto mid_hold = SequenceTimeline::span_pose(spans, {}, 2.5);
  const auto end_slide = SequenceTimeline::span_pose(spans, {}, 2.0);
  ASSERT_TRUE(mid_hold && end_slide);
  EXPECT_NEAR(mid_hold->rotation.angularDistance(end_slide->rotation), 0, 1e-12);
}

// The velocity of the rim point that touches the ground at t, from the
// timeline's own evaluation of the track (central differences).
double contact_slip(const std::vector<TrackSpan>& spans, double t, const Vector3d& pivot, double radius) {
  const Pose X = *SequenceTimeline::span_pose(spans, {}, t);
  const Vector3d contact = X * pivot - Vector3d(0, 0, radius);
  const Vector3d m_O = X.inverse() * contact;  // the material point of the rim
  const double h = 1e-5;
  const Vector3d a = *SequenceTimeline::span_pose(spans, {}, t - h) * m_O;
  const Vector3d b = *SequenceTimeline::span_pose(spans, {}, t + h) * m_O;
  return ((b - a) / (2 * h)).norm();
}

TEST(AnimateWheels, TheGroundContactDoesNotSlipOnStraightsAndTurns) {
  // A wheel visual 0.3 m to the right of a vehicle frame, its axle centre
  // 0.05 m further in along the axle (the vehicle's y): it drives 1 s
  // straight along +x, then the vehicle turns on the spot at 0.5 rad/s, so
  // the wheel, 0.25 m from the turning axis, rolls forwards.
  const Vector3d pivot(0, 0.05, 0);
  Scene scene = cart_with({wheel("w", {0, 1, 0}, 0, pivot)});
  const Pose start = at(0, -0.3, 0.1);
  const Pose after = at(1, -0.3, 0.1);
  std::vector<ObjectTrack> tracks = {
      {"w",
       {TrackSpan{TrackSpan::Slide{0, 1, start, {1, 0, 0}}},
        TrackSpan{TrackSpan::Turn{1, 3, after, {1, 0, 0}, 0.5}}}},
  };
  wheels::animate(scene, tracks);
  // Rolling about its own axle: the rate is the centre's speed over the radius.
  EXPECT_NEAR(spin(tracks[0].spans[0]).rate, 10, 1e-12);
  EXPECT_NEAR(spin(tracks[0].spans[1]).rate, 0.5 * 0.25 / 0.1, 1e-12);
  for (double t : {0.3, 0.9, 1.4, 2.7}) {
    SCOPED_TRACE(t);
    EXPECT_LT(contact_slip(tracks[0].spans, t, pivot, 0.1), 1e-6);
  }
}

}  // namespace
}  // namespace wheel_turns_test_file
