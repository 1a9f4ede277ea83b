// The timeline message: its 30 Hz sample grid (whole timelines and stream
// windows), link poses by forward kinematics from the baked base, objects
// evaluated on the same grid and compacted, and the copied records.

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvane_base/error.hpp"
#include "zorvane_base/json/record.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/records/cloth/cloth_track.hpp"
#include "zorvane_scene/wire/rope_track.hpp"
#include "zorvane_session/timeline_message.hpp"

namespace timeline_message_test_file {
namespace {

using zorvane_base::Pose;
using zorvane_scene::Scene;
using zorvane_scene::rollout::ObjectTrack;
using zorvane_scene::rollout::RobotTrack;
using zorvane_scene::rollout::TrackSpan;
using zorvane_session::SequenceTimeline;
using zorvane_session::timeline_fits;
using zorvane_session::timeline_msg;
using zorvane_session::timeline_msg_times;
using zorvane_session::timeline_window_msg;

constexpr const char* kLever = R"(<robot name="lever">
  <link name="base"/><link name="arm"/>
  <joint name="swing" type="revolute"><parent link="base"/><child link="arm"/>
    <origin xyz="0 0 0.3"/><axis xyz="0 0 1"/><limit lower="-3" upper="3" effort="1" velocity="1"/></joint>
</robot>)";

// A lever that turns from 0 to 1 rad over `end` seconds, 2 m along x.
std::pair<Scene, SequenceTimeline> lever(double end) {
  Scene scene = Scene::empty();
  auto model =
      std::make_shared<const zorvane_model::RobotModel>(zorvane_model::RobotModel::from_urdf_str(kLever).value());
  // Pose is default-constructed here and then moved 2 m along x; the riding-object test below
  // expects every world position shifted by exactly this 2 m.
  Pose X_WB;
  X_WB.translation.x() = 2.0;
  scene.add_robot(model, "lever", X_WB);
  SequenceTimeline tl;
  RobotTrack track;
  track.name = "lever";
  // Two knots with zero velocities at both ends, and the duration set to the last knot, so the
  // whole turn lies inside the cycle.
  track.times = {0.0, end};
  track.positions = {{0.0}, {1.0}};
  track.velocities = {{0.0}, {0.0}};
  tl.robots.push_back(track);
  tl.duration = end;
  return {std::move(scene), std::move(tl)};
}

TEST(TimelineMessage, WithoutRobotsTheGridSpreadsEvenlyOverTheDuration) {
  const Scene scene = Scene::empty();
  SequenceTimeline tl;
  // Expected grid sizes: 31 times for 1 s, 32 for 1.01 s (the extra 0.01 s does not fit in 30
  // steps), and still 2 for a zero duration.
  for (const auto& [duration, count] : std::vector<std::pair<double, std::size_t>>{{1.0, 31}, {1.01, 32}, {0.0, 2}}) {
    tl.duration = duration;
    // One Hold span over the whole duration at the identity, so the box never moves.
    ObjectTrack box{"box", {TrackSpan{TrackSpan::Hold{0, duration, Pose::identity()}}}};
    tl.objects = {box};
    // A vehicle track with no spans at all, to check that an empty span list still yields a pose.
    tl.vehicles = {ObjectTrack{"cart", {}}};
    const auto msg = timeline_msg(scene, tl);
    EXPECT_EQ(timeline_msg_times(tl).size(), count);
    // A box that never moves is sent as one pose, without `visible`.
    ASSERT_EQ(msg.objects.size(), 1u);
    EXPECT_EQ(msg.objects[0].poses.size(), 1u) << duration;
    EXPECT_TRUE(msg.objects[0].visible.empty());
    // A vehicle without spans stands at the identity.
    ASSERT_EQ(msg.vehicles[0].poses.size(), 1u);
    // A window from -1/30 starts just after that grid point, so it takes t = 0. It uses the 1/30
    // grid, not the evenly spread one: 1.01 s gives floor(30.3) + 1 = 31 poses here against 32
    // whole-timeline times. The 1e-9 keeps a product that lands a hair under a whole number from
    // losing a point.
    const auto window = timeline_window_msg(scene, tl, -1.0 / 30.0);
    EXPECT_EQ(window.objects[0].poses.size(), static_cast<std::size_t>(std::floor(30 * duration + 1e-9)) + 1)
        << duration;
  }
  tl.duration = 1.01;
  tl.objects.clear();
  const auto msg = timeline_msg(scene, tl);
  // With no physics name set, the message carries none.
  EXPECT_FALSE(msg.physics);
  EXPECT_TRUE(msg.robots.empty());
}

TEST(TimelineMessage, ARobotsResampledTrackSetsTheGridAndItsLinksFollowForwardKinematics) {
  auto [scene, tl] = lever(1.0);
  const auto msg = timeline_msg(scene, tl);
  ASSERT_EQ(msg.robots.size(), 1u);
  const auto& traj = msg.robots[0].trajectory;
  // Thirty additions of 1/30 stay below 1.0, and 1.0 follows them.
  ASSERT_EQ(traj.times.size(), 32u);
  EXPECT_LT(traj.times[30], 1.0);
  EXPECT_EQ(traj.times[31], 1.0);
  // The standalone time list must agree exactly with the grid the robot's trajectory was sampled
  // on.
  EXPECT_EQ(timeline_msg_times(tl), traj.times);
  EXPECT_EQ(traj.joint_positions.back(), std::vector<double>{1.0});
  ASSERT_TRUE(traj.link_poses);
  ASSERT_EQ(traj.link_poses->size(), 32u);
  const auto& model = *scene.robots[0].model;
  // Checks every seventh frame (0, 7, 14, 21, 28) against forward kinematics from the scene's base
  // pose.
  for (std::size_t f = 0; f < traj.times.size(); f += 7) {
    const auto want =
        zorvane_kin::forward_kinematics_with_base(model, traj.joint_positions[f], scene.robots[0].base_pose).value();
    for (std::size_t l = 0; l < want.size(); ++l) {
      // Exact equality, not near: the message's link poses must come from the same forward
      // kinematics with the same base, with no rounding in between.
      EXPECT_EQ((*traj.link_poses)[f][l].position, want[l].xyz());
      EXPECT_EQ((*traj.link_poses)[f][l].quaternion, want[l].quat_xyzw());
    }
  }
  EXPECT_TRUE(msg.robots[0].base.empty());  // bolted down: no base list
}

TEST(TimelineMessage, ATrackThatOutlivesTheCycleIsSampledOnlyToTheCycleEnd) {
  // The lever's turn takes 1e4 s but the cycle ended at 0.5 s: the grid
  // stops there (the message's size follows the cycle), and the last sample
  // is the track at the end, not its last knot.
  auto [scene, tl] = lever(1e4);
  tl.duration = 0.5;
  const auto msg = timeline_msg(scene, tl);
  const auto& traj = msg.robots[0].trajectory;
  ASSERT_EQ(traj.times.size(), 16u);  // 0, 1/30, ..., 14/30, then 0.5 once
  EXPECT_EQ(traj.times.back(), 0.5);
  EXPECT_LT(traj.times[14], 0.5);
  EXPECT_EQ(timeline_msg_times(tl), traj.times);
  // At 0.5 s of a 1e4 s turn a straight-line blend would give 5e-5, which is above this bound. The
  // bound therefore checks that the track starts slowly from its zero end velocity, and that it
  // has not yet reached its last knot.
  EXPECT_GT(traj.joint_positions.back()[0], 0.0);
  EXPECT_LT(traj.joint_positions.back()[0], 1e-6);
  ASSERT_TRUE(traj.link_poses);
  EXPECT_EQ(traj.link_poses->size(), 16u);
}

TEST(TimelineMessage, AWindowStartsAfterItsGridPointAndMayBeEmpty) {
  auto [scene, tl] = lever(1.02);
  const auto on_grid = timeline_window_msg(scene, tl, 0.5);
  ASSERT_FALSE(on_grid.robots[0].trajectory.times.empty());
  // 0.5 is grid point 15/30, and a window starts strictly after its starting grid point, so the
  // first time is 16/30.
  EXPECT_DOUBLE_EQ(on_grid.robots[0].trajectory.times.front(), 16.0 / 30.0);
  const auto past = timeline_window_msg(scene, tl, 1.0);
  EXPECT_TRUE(past.robots[0].trajectory.times.empty());
  // An object in a window has one pose per grid time, even when still.
  tl.objects = {ObjectTrack{"box", {TrackSpan{TrackSpan::Hold{0, 1.02, Pose::identity()}}}}};
  // The still box is not compacted in a window: its pose count must match the robot's window times
  // one for one.
  EXPECT_EQ(timeline_window_msg(scene, tl, 0.5).objects[0].poses.size(), on_grid.robots[0].trajectory.times.size());
}

TEST(TimelineMessage, ObjectsRidingALinkAndHiddenStretchesAreSampled) {
  auto [scene, tl] = lever(1.0);
  Pose offset;
  // The part sits 0.5 m along the arm's x axis from the arm frame.
  offset.translation.x() = 0.5;
  // Hidden for the first half, then riding the lever's arm.
  tl.objects = {ObjectTrack{"part", {TrackSpan{TrackSpan::Hidden{0, 0.5, Pose::identity()}},
                                    TrackSpan{TrackSpan::OnLink{0.5, 1.0, zorvane_scene::RobotIndex{0},
                                                                zorvane_model::LinkIndex{1}, offset}}}}};
  // The 0.2 is the value the window cut compares against: a window from 0.2 drops this contact,
  // and one from 0.1 keeps it.
  tl.contacts = {{"lever/arm", "post", 0.2, 0.4, Eigen::Vector3d(1, 2, 3), 5.0}};
  // The physics name is passed through as given.
  tl.physics = "tarvex";
  const auto msg = timeline_msg(scene, tl);
  const auto& part = msg.objects[0];
  // Visibility is sampled on the same 32-point grid as the robot, because one span hides the part.
  ASSERT_EQ(part.visible.size(), 32u);
  EXPECT_FALSE(part.visible[0].value);
  EXPECT_TRUE(part.visible[31].value);
  // At the end the arm has turned 1 rad about z at (2, 0, 0.3).
  EXPECT_NEAR(part.poses[31].position[0], 2.0 + 0.5 * std::cos(1.0), 1e-12);
  EXPECT_NEAR(part.poses[31].position[1], 0.5 * std::sin(1.0), 1e-12);
  EXPECT_NEAR(part.poses[31].position[2], 0.3, 1e-12);
  EXPECT_EQ(msg.physics, "tarvex");
  ASSERT_EQ(msg.contacts.size(), 1u);
  // A window drops the contacts that began before it.
  EXPECT_TRUE(timeline_window_msg(scene, tl, 0.2).contacts.empty());
  EXPECT_EQ(timeline_window_msg(scene, tl, 0.1).contacts.size(), 1u);
}

// Rope tracks go out whole, or in a window from the last sample before
// its start; the key is left out without them.
TEST(TimelineMessage, RopeTracksAndTheirWindowCut) {
  const Scene scene = Scene::empty();
  SequenceTimeline tl;
  tl.duration = 0.3;
  // With no rope tracks, the compact JSON has no "ropes" key at all, not even an empty list.
  EXPECT_EQ(zorvane_base::json::to_compact(timeline_msg(scene, tl)).find("\"ropes\""), std::string::npos);
  zorvane_scene::wire::RopeTrack rope;
  rope.name = "cable";
  rope.segments = {{0, 1}};
  rope.times = {0, 0.1, 0.2, 0.3};
  for (double t : rope.times) {
    // Each sample places its two points at height t, so a cut's first sample can be told apart by
    // its time.
    rope.points.push_back({{0, 0, t}, {1, 0, t}});
    rope.held.push_back({});
  }
  rope.events.push_back({"grip", "r/hand", false, 0, 0, 1, std::nullopt});
  // The connector carries four poses, one per rope sample; the cut must trim them in step with the
  // times.
  rope.connectors.push_back({"plug", "sphere", {0.02}, 0.01, std::vector<zorvane_scene::wire::PoseMsg>(4)});
  tl.ropes.push_back(std::make_shared<const zorvane_scene::wire::RopeTrack>(rope));
  EXPECT_EQ(timeline_msg(scene, tl).ropes, std::vector{rope});
  // Pairs of window start and expected first time. A cut begins at the last sample strictly before
  // the start: 0.25 gives 0.2, and 0.2 gives 0.1 because a sample equal to the start does not
  // count. With no earlier sample, as for 0.05 and -1, the cut begins at the first sample.
  for (const auto& [from, first] : std::vector<std::pair<double, double>>{{0.25, 0.2}, {0.2, 0.1}, {0.05, 0.0}, {-1, 0.0}}) {
    const auto cut = timeline_window_msg(scene, tl, from).ropes.at(0);
    EXPECT_EQ(cut.times.front(), first) << from;
    EXPECT_EQ(cut.points.size(), cut.times.size());
    EXPECT_EQ(cut.held.size(), cut.times.size());
    EXPECT_EQ(cut.connectors[0].poses.size(), cut.times.size());
    // Events are copied whole, never cut by the window.
    EXPECT_EQ(cut.events, rope.events);
  }
  const std::string text = zorvane_base::json::to_compact(rope.events[0]);
  // Field order is fixed, and an absent anchor is written as null rather than left out.
  EXPECT_EQ(text, "{\"signal\":\"grip\",\"body\":\"r/hand\",\"closed\":false,\"source_time_s\":0.0,"
                  "\"applied_time_s\":0.0,\"particle\":1,\"local_anchor_m\":null}");
}

TEST(TimelineMessage, ClothTracksAndTheirWindowCut) {
  const Scene scene = Scene::empty();
  SequenceTimeline tl;
  tl.duration = 1.0;
  zorvane_scene::cloth::ClothTrack cloth;
  cloth.name = "towel";
  cloth.triangles = {{0, 1, 2}};
  // The third time lies 5e-10 after the second, inside the 1e-9 slack the window uses.
  cloth.times = {0.0, 0.5, 0.5 + 5e-10, 1.0};
  const std::vector<std::array<float, 3>> shape{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  cloth.positions = {shape, shape, shape, shape};
  cloth.held = {{}, {}, {}, {}};
  cloth.landmarks = {{"center", 1}};
  // The warnings and the failure are set only to show that neither reaches the wire.
  cloth.warnings = {"gripper 0 closed on nothing at 0.50 s"};
  cloth.failure.emplace(1.0, "stopped");
  tl.cloths.push_back(std::make_shared<const zorvane_scene::cloth::ClothTrack>(cloth));

  // No held list names a vertex: `held` stays out; warnings and failure
  // never go.
  const auto whole = timeline_msg(scene, tl);
  ASSERT_EQ(whole.cloths.size(), 1u);
  EXPECT_EQ(whole.cloths[0].times, cloth.times);
  EXPECT_EQ(whole.cloths[0].points.size(), 4u);
  EXPECT_TRUE(whole.cloths[0].held.empty());
  const std::string text = zorvane_base::json::to_compact(whole);
  EXPECT_EQ(text.find("warn"), std::string::npos);
  EXPECT_EQ(text.find("stopped"), std::string::npos);

  // A window after 0.5 s drops the samples up to 0.5 + 1e-9.
  cloth.held[3] = {2};
  tl.cloths[0] = std::make_shared<const zorvane_scene::cloth::ClothTrack>(cloth);
  const auto window = zorvane_session::cloth_track_msg(cloth, 0.5);
  // From 0.5 the samples at 0.5 and at 0.5 + 5e-10 both fall within the slack, leaving only 1.0.
  EXPECT_EQ(window.times, std::vector<double>{1.0});
  EXPECT_EQ(window.points.size(), 1u);
  EXPECT_EQ(window.held, std::vector<std::vector<std::uint32_t>>{{2}});
  EXPECT_EQ(window.landmarks.at("center"), 1u);
  // The timeline window builds its cloth entry from the same cut as `cloth_track_msg`.
  EXPECT_EQ(timeline_window_msg(scene, tl, 0.5).cloths, std::vector{window});
}

TEST(TimelineMessage, ATimelineThatIsNotTheScenesIsRefusedBeforeAnythingIsRead) {
  // Each case breaks one thing the builders index by; the error names it,
  // and the builders themselves never read such a timeline.
  const std::string tail = " (was the scene edited after the rollout?) \u2014 re-simulate and show it again";
  struct Case {
    const char* name;
    std::function<void(Scene&, SequenceTimeline&)> breaks;
    std::string message;
  };
  const Case cases[] = {
      {"a robot too many", [](Scene&, SequenceTimeline& tl) { tl.robots.push_back(tl.robots[0]); },
       "timeline has 2 robot tracks, the scene 1 robot" + tail},
      {"no track", [](Scene&, SequenceTimeline& tl) { tl.robots.clear(); },
       "timeline has 0 robot tracks, the scene 1 robot" + tail},
      {"another robot", [](Scene&, SequenceTimeline& tl) { tl.robots[0].name = "crane"; },
       "timeline robot track 0 is `crane`, the scene's robot 0 is `lever`" + tail},
      {"no knots",
       [](Scene&, SequenceTimeline& tl) {
         // All three lists are cleared together so that only the no-knots rule fires, not the
         // count mismatch.
         tl.robots[0].times.clear();
         tl.robots[0].positions.clear();
         tl.robots[0].velocities.clear();
       },
       "timeline robot `lever` has no knots" + tail},
      {"velocities missing", [](Scene&, SequenceTimeline& tl) { tl.robots[0].velocities.clear(); },
       "timeline robot `lever` has 2 knot times, 2 joint vectors and 0 velocity vectors" + tail},
      {"a joint too many", [](Scene&, SequenceTimeline& tl) { tl.robots[0].positions[1] = {1.0, 0.0}; },
       "timeline robot `lever` has 2 joint values at knot 1, the robot has 1" + tail},
      {"a short velocity", [](Scene&, SequenceTimeline& tl) { tl.robots[0].velocities[0].clear(); },
       "timeline robot `lever` has 0 joint values at knot 0, the robot has 1" + tail},
      {"a link the lever lacks",
       [](Scene&, SequenceTimeline& tl) {
         // The lever has links 0 and 1 only, so link 2 is out of range.
         tl.objects = {ObjectTrack{"part", {TrackSpan{TrackSpan::OnLink{0, 1, zorvane_scene::RobotIndex{0},
                                                                        zorvane_model::LinkIndex{2}, Pose{}}}}}};
       },
       "timeline object `part` rides link 2 of robot 0, which the scene does not have" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [scene, tl] = lever(1.0);
    // The untouched timeline must fit first, so each failure comes from the one change the case
    // makes.
    ASSERT_TRUE(timeline_fits(scene, tl));
    c.breaks(scene, tl);
    const auto fits = timeline_fits(scene, tl);
    ASSERT_FALSE(fits);
    EXPECT_EQ(fits.error().message(), c.message);
    // Both builders throw rather than index into a timeline that does not fit.
    EXPECT_THROW(timeline_msg(scene, tl), zorvane_base::InternalError);
    EXPECT_THROW(timeline_window_msg(scene, tl, 0.5), zorvane_base::InternalError);
  }
}

}  // namespace
}  // namespace timeline_message_test_file
