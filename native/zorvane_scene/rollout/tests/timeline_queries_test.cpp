// Queries of baked timelines: a walker's base pose with its profiles, bob
// and sway; visibility; a vehicle's airborne time; merged process spans;
// conveyor stalls over a stopper scenario.

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/poses.hpp"
#include "zorvane_scene/records/rollout/timeline/timeline.hpp"
#include "zorvane_scene/rollout/timeline_queries.hpp"
#include "zorvane_scene/scene.hpp"

namespace timeline_queries_test_file {
namespace {

using namespace zorvane_scene::rollout;
using Eigen::AngleAxisd;
using Eigen::Quaterniond;
using Eigen::Vector3d;
using std::numbers::pi;
using zorvane_scene::gait::BodyRise;
using S = TrackSpan;

using zorvane_test::at;
using zorvane_test::yaw;

double smooth(double s) { return s * s * (3 - 2 * s); }

RobotTrack walker(std::vector<TrackSpan> base) {
  RobotTrack track;
  track.name = "dog";
  track.base = std::move(base);
  return track;
}

TEST(BasePose, SpansThenProfilesThenPitch) {
  // A robot bolted to the floor has no base pose.
  EXPECT_EQ(SequenceTimeline::base_pose(RobotTrack{}, 1.0), std::nullopt);
  EXPECT_EQ(SequenceTimeline::base_pose(walker({}), 1.0), std::nullopt);

  // Base spans that end before t hold the last span's end pose; the height
  // profile still reads at t.
  RobotTrack track = walker({{S::Slide{0, 2, at(0, 0, 0.4, yaw(0.3)), Vector3d(0.5, 0, 0)}}});
  track.height = {BodyRise{1, 3, 0, 0.1}, BodyRise{5, 5, 0.1, -0.2}};
  const auto late = SequenceTimeline::base_pose(track, 4.0);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->translation, Vector3d(1.0, 0, 0.5));  // 0.4 + the first keyframe's end value
  EXPECT_EQ(late->rotation.coeffs(), yaw(0.3).coeffs());  // no pitch profile: the rotation untouched

  struct Case {
    const char* name;
    double t;
    double height;
  };
  const Case cases[] = {
      {"before the first keyframe", 0.5, 0.0},
      {"at the first keyframe's start", 1.0, 0.0},
      {"eased inside the keyframe", 1.5, 0.1 * smooth(0.25)},
      {"in the gap: the next keyframe's start value", 4.0, 0.1},
      {"past every keyframe: the last end value", 5.5, -0.2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto X_WB = SequenceTimeline::base_pose(track, c.t);
    ASSERT_TRUE(X_WB);
    EXPECT_NEAR(X_WB->translation.z(), 0.4 + c.height, 1e-15);
  }

  // A first keyframe of zero length jumps to its end value only once t
  // passes it.
  track.height = {BodyRise{5, 5, 0.1, -0.2}};
  EXPECT_NEAR(SequenceTimeline::base_pose(track, 5.0)->translation.z(), 0.5, 1e-15);
  EXPECT_NEAR(SequenceTimeline::base_pose(track, 5.0 + 1e-9)->translation.z(), 0.2, 1e-15);

  // A pitch p turns the body by −p about its own y axis, after its yaw.
  track.height.clear();
  track.pitch = {BodyRise{0, 1, 0.2, 0.2}};
  const auto pitched = SequenceTimeline::base_pose(track, 0.5);
  ASSERT_TRUE(pitched);
  const Quaterniond want = yaw(0.3) * Quaterniond(AngleAxisd(-0.2, Vector3d::UnitY()));
  EXPECT_NEAR(pitched->rotation.angularDistance(want), 0.0, 1e-15);
  // A pitch of exactly 0 leaves the rotation bit for bit.
  track.pitch = {BodyRise{0, 1, 0.0, 0.0}};
  EXPECT_EQ(SequenceTimeline::base_pose(track, 0.5)->rotation.coeffs(), yaw(0.3).coeffs());
}

TEST(BasePose, WalkBobAndSwayFadeInTheBaseFrame) {
  // Facing +y (a quarter turn): the sway, along the base's y, goes along
  // world −x.
  RobotTrack track = walker({{S::Hold{0, 10, at(1, 2, 0.5, yaw(pi / 2))}}});
  const WalkWindow w{1.0, 5.0, 0.8, 0.1, 0.02, 0.03, -1.0};
  track.walk_windows = {w};
  const auto offset = [&](double t) -> Vector3d {
    return SequenceTimeline::base_pose(track, t).value().translation - Vector3d(1, 2, 0.5);
  };

  // Strictly inside the window only: at its edges the body is still.
  EXPECT_EQ(offset(1.0), Vector3d::Zero());
  EXPECT_EQ(offset(5.0), Vector3d::Zero());
  EXPECT_EQ(offset(0.5), Vector3d::Zero());

  for (const double t : {1.1, 2.3, 4.8}) {
    SCOPED_TRACE(t);
    const double theta = (2 * pi * (t - w.start) - pi * w.lag) / w.period;
    const double fade = smooth(std::clamp((t - w.start) / 0.4, 0.0, 1.0)) * smooth(std::clamp((w.end - t) / 0.4, 0.0, 1.0));
    const double bob = w.bob * std::cos(2 * theta) * fade;
    const double sway = w.sway * w.side * std::cos(theta) * fade;
    const Vector3d got = offset(t);
    EXPECT_NEAR(got.x(), -sway, 1e-15);
    EXPECT_NEAR(got.y(), 0.0, 1e-15);
    EXPECT_NEAR(got.z(), bob, 1e-15);
  }
  // Half a period in, the fade has fully opened.
  const double theta = (2 * pi * 0.4 - pi * w.lag) / w.period;
  EXPECT_NEAR(offset(1.4).z(), w.bob * std::cos(2 * theta), 1e-15);
}

TEST(ObjectVisible, OnlyAHiddenSpanHides) {
  EXPECT_TRUE(SequenceTimeline::object_visible(ObjectTrack{"part", {}}, 3.0));
  const ObjectTrack parked{"part", {{S::Hold{0, 1, at(0, 0, 0)}}, {S::Hidden{1, 2, at(0, 0, -1)}}}};
  EXPECT_TRUE(SequenceTimeline::object_visible(parked, 0.5));
  EXPECT_FALSE(SequenceTimeline::object_visible(parked, 1.5));
  EXPECT_FALSE(SequenceTimeline::object_visible(parked, 9.0));  // after the cycle: the last span still answers
  // A spin over a hidden span hides too.
  const ObjectTrack wheel{"wheel", {{S::Spin{Vector3d::UnitY(), Vector3d::Zero(), 0, 1, S{S::Hidden{0, 2, at(0, 0, 0)}}}}}};
  EXPECT_FALSE(SequenceTimeline::object_visible(wheel, 1.0));
}

TEST(VehicleAirborne, MovingSpansAndStillSpansAboveTheStart) {
  struct Case {
    const char* name;
    std::vector<TrackSpan> spans;
    double seconds;
  };
  const Pose pad = at(0, 0, 0.1);
  const Case cases[] = {
      {"a ground vehicle that drove 10 s and waited 5 s",
       {{S::Slide{0, 10, pad, Vector3d(1, 0, 0)}}, {S::Hold{10, 15, at(10, 0, 0.1)}}},
       10.0},
      {"a lift up, 3 s hovering at a station, and down",
       {{S::Slide{0, 2, pad, Vector3d(0, 0, 0.5)}}, {S::Hold{2, 5, at(0, 0, 1.1)}},
        {S::Slide{5, 7, at(0, 0, 1.1), Vector3d(0, 0, -0.5)}}, {S::Hold{7, 9, pad}}},
       7.0},
      {"a turn on the spot, then a still turn and a still slide at the pad",
       {{S::Turn{0, 4, pad, Vector3d::Zero(), 0.5}}, {S::Turn{4, 6, pad, Vector3d::Zero(), 0.0}},
        {S::Slide{6, 7, pad, Vector3d::Zero()}}},
       4.0},
      {"a vehicle that never drove", {{S::Hold{0, 3, at(0, 0, 2.0)}}}, 0.0},
      {"sampled, carried and spinning spans count whole",
       {{S::Sampled{0, 0.5, {pad, pad, pad}}}, {S::OnLink{1, 2, zorvane_scene::RobotIndex(0), zorvane_model::LinkIndex(0), Pose{}}},
        {S::Spin{Vector3d::UnitY(), Vector3d::Zero(), 0, 1, S{S::Hold{2, 4.5, pad}}}}},
       4.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SequenceTimeline timeline;
    timeline.vehicles = {ObjectTrack{"other", {}}, ObjectTrack{"agv", c.spans}, ObjectTrack{"agv", {}}};
    const auto seconds = timeline.vehicle_airborne("agv");
    ASSERT_TRUE(seconds);
    EXPECT_NEAR(*seconds, c.seconds, 1e-12);
    EXPECT_EQ(timeline.vehicle_airborne("other"), std::nullopt);  // a track without spans
    EXPECT_EQ(timeline.vehicle_airborne("part"), std::nullopt);   // no such track
  }
}

TEST(ProcessSpans, MergedPerBrushWithinTheTolerance) {
  SequenceTimeline timeline;
  timeline.robots.resize(2);
  EXPECT_EQ(timeline.process_spans(0), std::nullopt);  // no toolpath ran
  EXPECT_EQ(timeline.process_spans(2), std::nullopt);  // no such robot

  PlannedMove approach;  // an ordinary move: its spans still count once a toolpath ran
  approach.process = {ProcessSpan{"red", 9.0, 9.5}};
  PlannedMove coat;
  coat.feed.emplace();
  coat.process = {ProcessSpan{"red", 1.0, 2.0}, ProcessSpan{"red", 2.0 + 1e-10, 3.0}, ProcessSpan{"blue", 3.0, 4.0},
                  ProcessSpan{std::nullopt, 4.0, 5.0}, ProcessSpan{std::nullopt, 4.5, 4.8},
                  ProcessSpan{"red", 0.2, 0.4}};
  timeline.robots[1].planned = {approach, coat};
  const auto spans = timeline.process_spans(1);
  ASSERT_TRUE(spans);
  const std::vector<ProcessSpan> want{{"red", 0.2, 0.4}, {"red", 1.0, 3.0}, {"blue", 3.0, 4.0},
                                      {std::nullopt, 4.0, 5.0}, {"red", 9.0, 9.5}};
  EXPECT_EQ(*spans, want);
}

// A belt along +x at 0.3 m/s over x in [0, 2]; a part rides it from
// x = 0.2, seats against a stopper at t = 2.02 and is let go at t = 6.02.
class ConveyorStalls : public ::testing::Test {
 protected:
  void SetUp() override {
    zorvane_scene::seq::DeviceKind::Conveyor belt;
    belt.zone_pose = at(1, 0, 0.05);
    belt.zone_size = Vector3d(2, 0.5, 0.1);
    belt.velocity = Vector3d(0.3, 0, 0);
    belt.running = true;
    scene.devices.push_back(zorvane_scene::seq::Device{"belt", {belt}});
    timeline.duration = 8.0;
    timeline.signals = {BoolTrack{"belt", {{0.0, true}}, LaneKind::Signal},  // a signal of that name is no lane
                        BoolTrack{"belt", {{0.0, true}}, LaneKind::Device}};
    const Pose seated = at(0.2 + 0.3 * 2.02, 0, 0.05);
    timeline.objects = {ObjectTrack{"part",
                                    {{S::Slide{0, 2.02, at(0.2, 0, 0.05), belt.velocity}},
                                     {S::Hold{2.02, 6.02, seated}},
                                     {S::Slide{6.02, 8, seated, belt.velocity}}}}};
  }
  zorvane_scene::Scene scene;
  SequenceTimeline timeline;
};

TEST_F(ConveyorStalls, AStopperGivesOneStallOfItsWindows) {
  // Windows stall from the first a whose second of travel is under a
  // quarter of the belt speed (a > 1.77) to the last (a + 1 < 6.27).
  const auto stalls = conveyor_stalls(timeline, scene);
  ASSERT_EQ(stalls.size(), 1u);
  EXPECT_EQ(stalls[0].object, "part");
  EXPECT_EQ(stalls[0].device, "belt");
  EXPECT_NEAR(stalls[0].start, 1.80, 1e-9);
  EXPECT_NEAR(stalls[0].end, 6.25, 1e-9);
}

TEST_F(ConveyorStalls, NothingStallsOffTheRunningBelt) {
  struct Case {
    const char* name;
    std::function<void(zorvane_scene::Scene&, SequenceTimeline&)> change;
  };
  const Case cases[] = {
      {"a cycle shorter than a window", [](auto&, auto& t) { t.duration = 0.99; }},
      {"the belt's lane stays low", [](auto&, auto& t) { t.signals[1].edges = {{0.0, false}}; }},
      {"the belt has no lane", [](auto&, auto& t) { t.signals.pop_back(); }},
      {"a still belt", [](auto& s, auto&) { std::get<zorvane_scene::seq::DeviceKind::Conveyor>(s.devices[0].kind.value).velocity.setZero(); }},
      {"the part waits beside the belt",
       [](auto&, auto& t) { t.objects[0].spans[1] = S{S::Hold{2.02, 6.02, at(0.8, 0.3, 0.05)}}; }},
      {"a robot holds the part",
       [](auto&, auto& t) {
         t.objects[0].spans[1] = S{S::OnLink{2.02, 6.02, zorvane_scene::RobotIndex(0), zorvane_model::LinkIndex(3), Pose{}}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zorvane_scene::Scene s = scene;
    SequenceTimeline t = timeline;
    c.change(s, t);
    EXPECT_TRUE(conveyor_stalls(t, s).empty());
  }
}

// A program slows, stops or reverses the belt at t = 2: progress is measured
// against what the belt was driven at, so a part that follows it never
// stalls, and one held while the belt crawls still does.
TEST_F(ConveyorStalls, ProgressIsMeasuredAgainstTheDrivenBelt) {
  const Vector3d v(0.3, 0, 0);
  const Pose start = at(0.2, 0, 0.05);
  const Pose at_two = at(0.8, 0, 0.05);
  struct Case {
    const char* name;
    Vector3d after;  // the belt from t = 2 on
    std::vector<TrackSpan> spans;
    std::vector<Stall> want;
  };
  const Case cases[] = {
      {"slowed to 0.05 m/s", Vector3d(0.05, 0, 0),
       {{S::Slide{0, 2, start, v}}, {S::Slide{2, 8, at_two, Vector3d(0.05, 0, 0)}}}, {}},
      {"commanded to speed 0", Vector3d::Zero(), {{S::Slide{0, 2, start, v}}, {S::Hold{2, 8, at_two}}}, {}},
      {"reversed", -v, {{S::Slide{0, 2, start, v}}, {S::Slide{2, 8, at_two, -v}}}, {}},
      // Held at 3 while the belt crawls: a window stalls once less than a
      // quarter of its 0.05 m ran under a moving part (a > 2.75).
      {"slowed, then held by a stopper", Vector3d(0.05, 0, 0),
       {{S::Slide{0, 2, start, v}}, {S::Slide{2, 3, at_two, Vector3d(0.05, 0, 0)}}, {S::Hold{3, 8, at(0.85, 0, 0.05)}}},
       {Stall{"part", "belt", 2.80, 8.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SequenceTimeline t = timeline;
    t.belts = {BeltTrack{"belt", {{0.0, v}, {2.0, c.after}}}};
    t.objects[0].spans = c.spans;
    const auto stalls = conveyor_stalls(t, scene);
    ASSERT_EQ(stalls.size(), c.want.size());
    for (std::size_t i = 0; i < stalls.size(); ++i) {
      EXPECT_EQ(stalls[i].object, c.want[i].object);
      EXPECT_NEAR(stalls[i].start, c.want[i].start, 1e-9);
      EXPECT_NEAR(stalls[i].end, c.want[i].end, 1e-9);
    }
  }
}

}  // namespace
}  // namespace timeline_queries_test_file
