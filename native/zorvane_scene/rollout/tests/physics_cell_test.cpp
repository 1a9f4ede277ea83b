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
#include "zorvane_scene/dynamics/resolve_dynamics.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/tests/equipment_test_support.hpp"
#include "zorvane_scene/tests/scene_test_support.hpp"

namespace {

using namespace zorvane_scene;
using namespace zorvane_scene::rollout;
using scene_test::at;
using A = seq::Action;
using C = seq::Condition;
using K = seq::DeviceKind;
using Cmd = seq::DeviceCommand;
using equipment_test::command;

constexpr double kCrateMass = 2.0;  // kg
constexpr double kSinkX = 2.55;     // where the sink's zone begins, m

seq::Step step(std::string name, std::vector<seq::Action> actions, C transition) {
  return seq::Step{std::move(name), std::move(actions), std::move(transition), {}};
}

seq::Action ramp(std::vector<std::pair<std::string, double>> targets, double duration) {
  return {A::StartRamp{std::nullopt, std::move(targets), duration, false}};
}

std::string joint(int i) { return "lbr_iiwa_joint_" + std::to_string(i); }

class PhysicsCell : public ::testing::Test {
 protected:
  void SetUp() override {
    ZV_REQUIRE_REAL_DATA(zorvane_test::pybullet_data_dir(), "pybullet_data");
    cell = Scene::empty();
    ASSERT_TRUE(cell.add_obstacle("belt_top", scene_test::box(3.0, 0.4, 0.1), at(1.5, 0, 0.45)));
    ASSERT_TRUE(cell.add_obstacle("parcel", scene_test::box(0.1, 0.1, 0.1), at(-2, 0, 0.05)));
    // Resting on the floor from the start, a millimetre into it so the
    // contact holds from the first substep: its span only ever carries the
    // crate's weight. Set exactly on the floor it would fall for one tick
    // before the contact forms, and that landing, stopped within one
    // substep, peaks near five times the weight.
    ASSERT_TRUE(cell.add_obstacle("crate", scene_test::box(0.2, 0.2, 0.2), at(1.0, -1.0, 0.099)));
    zorvane_physics::BodyProps heavy = zorvane_physics::default_body_props(zorvane_physics::BodyKind::Dynamic);
    heavy.mass = kCrateMass;
    ASSERT_TRUE(cell.set_obstacle_physics("crate", heavy));

    K::Source src;
    src.pool = {"parcel"};
    src.park = at(-2, 0, 0.05);
    src.pose = at(1.6, 0, 0.55);
    src.interval = 0;  // one parcel per start
    cell.upsert_device({"feed", {src}});
    cell.upsert_device({"belt", {K::Conveyor{at(1.5, 0, 0.55), {3.1, 0.4, 0.2}, {0.5, 0, 0}, true}}});
    cell.upsert_device({"drain", {K::Sink{at(kSinkX + 0.05, 0, 0.55), {0.1, 0.4, 0.2}, "feed"}}});

    cell.add_robot(scene_test::kuka(), "arm", at(0, 1.5, 0));
    ASSERT_TRUE(cell.set_robot_dynamics_with(RobotIndex(0), true, {}, std::nullopt));

    cell.upsert_sequence({"reach",
                          {step("out", {ramp({{joint(1), 0.6}, {joint(2), 0.5}, {joint(4), -1.0}}, 2.5)}, {C::Done{}}),
                           step("turn", {ramp({{joint(1), -0.2}, {joint(6), 0.8}}, 2.0)}, {C::Done{}}),
                           step("home", {ramp({{joint(1), 0}, {joint(2), 0}, {joint(4), 0}, {joint(6), 0}}, 2.5)},
                                {C::Done{}})}});
    cell.upsert_sequence({"line", {step("run", {command("feed", Cmd::Start{})}, {C::Elapsed{4.0}})}});
  }

  RolloutOptions options() const {
    RolloutOptions o;
    PhysicsOptions p;
    p.ground = 0.0;
    p.powered = true;
    o.physics = p;
    return o;
  }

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
  const RobotRuntime& arm = r->robots[0];
  double worst = 0;
  double travel = 0;
  int n = 0;
  while (!r->programs[0].finished()) {
    ASSERT_LT(++n, 1000) << "the program never ends";
    const std::vector<double> before = arm.positions;
    ASSERT_TRUE(r->tick());
    ASSERT_EQ(arm.positions.size(), arm.commanded.size());
    for (std::size_t j = 0; j < arm.positions.size(); ++j) {
      worst = std::max(worst, std::abs(arm.positions[j] - arm.commanded[j]));
      travel = std::max(travel, std::abs(arm.positions[j] - before[j]));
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
