// A cell baked under physics as a user would bake it: pybullet's KUKA iiwa,
// dynamic and servoed, follows a program of joint ramps while a source
// feeds a parcel onto a running belt that carries it into a sink, and a
// crate rests on the floor beside the line. The arm tracks its commands at
// every tick, the parcel reaches the sink, the crate's contact carries its
// weight, and two bakes give the same timeline.

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/require_data.hpp"
#include "zorvane_physics_tarvex/tarvex_backend.hpp"
#include "zorvane_scene/records/dynamics/resolve_dynamics.hpp"
#include "zorvane_scene/rollout/prepare.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/tests/bake_cells.hpp"
#include "zorvane_scene/rollout/tests/equipment_test_support.hpp"
#include "zorvane_scene/tests/scene_test_support.hpp"

namespace physics_cell_test_file {
namespace {

using namespace zorvane_scene;
using namespace zorvane_scene::rollout;
using scene_test::at;
using A = seq::Action;
using C = seq::Condition;
using K = seq::DeviceKind;
using Cmd = seq::DeviceCommand;
using equipment_test::command;

constexpr double kCrateMass = bake_cells::kCrateMass;
constexpr double kSinkX = bake_cells::kPhysicsSinkX;

class PhysicsCell : public ::testing::Test {
 protected:
  void SetUp() override {
    ZV_REQUIRE_REAL_DATA(zorvane_test::pybullet_data_dir(), "pybullet_data");
    cell = bake_cells::physics();
  }

  RolloutOptions options() const { return bake_cells::physics_options(); }

  Result<Rollout, SeqError> prepared() const {
    const std::vector<std::string> programs{"reach", "line"};
    return prepare_rollout(cell, programs, options(), std::make_unique<zorvane_physics_tarvex::TarvexBackend>(), {});
  }

  SequenceTimeline baked() const {
    auto r = prepared();
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return {};
    auto tl = std::move(*r).run();
    EXPECT_TRUE(tl) << tl.error().message();
    if (!tl) return {};
    return std::move(*tl);
  }

  Scene cell;
};

// At every tick of the program the joints the engine reads back lie within
// 1e-2 rad of what the ramps command. The servos' velocity law runs about
// one tick ahead of a ramp (its proportional term acts on the whole step
// the feed-forward already covers), so the error is near the joint speed
// times the tick: the ramps peak below 0.7 rad/s.
TEST_F(PhysicsCell, ArmTracksItsRampsAtEveryTick) {
  auto r = prepared();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->start());
  const RobotRuntime& arm = r->state.robots.runtimes[0];
  double worst = 0;
  double travel = 0;
  int n = 0;
  while (!r->state.programs.runs[0].finished()) {
    ASSERT_LT(++n, 1000) << "the program never ends";
    const std::vector<double> before = r->state.poses.world.q[0];
    ASSERT_TRUE(r->tick());
    ASSERT_EQ(r->state.poses.world.q[0].size(), arm.commanded.size());
    for (std::size_t j = 0; j < r->state.poses.world.q[0].size(); ++j) {
      worst = std::max(worst, std::abs(r->state.poses.world.q[0][j] - arm.commanded[j]));
      travel = std::max(travel, std::abs(r->state.poses.world.q[0][j] - before[j]));
    }
  }
  EXPECT_LT(worst, 1e-2);
  EXPECT_GT(travel, 1e-3);  // the arm did move
  // Seven seconds of ramps at 10 ms ticks.
  EXPECT_NEAR(n, 700, 3);
}

TEST_F(PhysicsCell, BakesTheLineAndRepeatsExactly) {
  const SequenceTimeline first = baked();
  ASSERT_EQ(first.physics, std::optional<std::string>("tarvex"));

  // The parcel is fed onto the belt, carried 0.95 m at 0.5 m/s until it stands in the sink zone and taken
  // by the sink, which parks it hidden again.
  const ObjectTrack* parcel = nullptr;
  for (const auto& t : first.objects) {
    if (t.name == "parcel") parcel = &t;
  }
  ASSERT_NE(parcel, nullptr);
  const auto fed = std::find_if(parcel->spans.begin(), parcel->spans.end(),
                                [](const TrackSpan& s) { return std::holds_alternative<TrackSpan::Hold>(s.value); });
  ASSERT_NE(fed, parcel->spans.end());
  const auto sunk = std::find_if(fed, parcel->spans.end(),
                                 [](const TrackSpan& s) { return std::holds_alternative<TrackSpan::Hidden>(s.value); });
  ASSERT_NE(sunk, parcel->spans.end());
  const double feed_t = fed->interval().first;
  const double sink_t = sunk->interval().first;
  EXPECT_NEAR(sink_t - feed_t, (kSinkX - 1.6) / 0.5, 0.03);
  const Pose last = std::prev(sunk)->pose_at({}, sink_t);
  EXPECT_GE(last.translation.x(), kSinkX - 0.006);

  // The crate's floor contact holds its weight.
  const ContactSpan* floor = nullptr;
  for (const auto& c : first.contacts) {
    if (c.a == "crate" || c.b == "crate") floor = &c;
  }
  ASSERT_NE(floor, nullptr);
  EXPECT_NEAR(floor->peak_force, kCrateMass * 9.81, 0.01 * kCrateMass * 9.81);
  EXPECT_NEAR(floor->end, first.duration, 1e-9);
  for (const auto& c : first.contacts) {
    EXPECT_TRUE(std::isfinite(c.peak_force) && c.peak_force >= 0) << c.a << " / " << c.b;
  }

  const SequenceTimeline second = baked();
  EXPECT_EQ(first.duration, second.duration);
  EXPECT_EQ(first.contacts, second.contacts);
  EXPECT_EQ(first.signals, second.signals);
  ASSERT_EQ(first.objects.size(), second.objects.size());
  for (std::size_t i = 0; i < first.objects.size(); ++i) EXPECT_EQ(first.objects[i], second.objects[i]);
  ASSERT_EQ(first.robots.size(), second.robots.size());
  for (std::size_t i = 0; i < first.robots.size(); ++i) {
    EXPECT_EQ(first.robots[i].times, second.robots[i].times);
    EXPECT_EQ(first.robots[i].positions, second.robots[i].positions);
    EXPECT_EQ(first.robots[i].velocities, second.robots[i].velocities);
  }
}

}  // namespace
}  // namespace physics_cell_test_file
