// A bake of a real cell, as a user would run one: pybullet's KUKA iiwa and
// Franka Panda, two programs that hand-shake over declared signals with
// Elapsed and Rising, one of them choosing a branch and both ramping a
// joint. The timeline's lane edges, step spans, branch and joint tracks are
// checked against the cycle worked out by hand; two bakes write the same
// timeline bytes; and the scan allocates nothing while programs wait.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/alloc_counter.hpp"
#include "test_support/require_data.hpp"
#include "zorvane_base/json/record.hpp"
#include "zorvane_scene/gait/tests/gait_fixtures.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/prepare.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/stages/actions.hpp"
#include "zorvane_scene/rollout/stages/vehicles.hpp"
#include "zorvane_scene/rollout/tests/bake_cells.hpp"
#include "zorvane_scene/tests/scene_test_support.hpp"
#include "zorvane_scene/wire/timeline_msg.hpp"

namespace rollout_cell_test_file {
namespace {

using namespace zorvane_scene;
using namespace zorvane_scene::rollout;
using scene_test::at;
using A = seq::Action;
using C = seq::Condition;
using Edges = std::vector<std::pair<double, bool>>;

seq::Step step(std::string name, std::vector<seq::Action> actions, C transition,
               std::vector<seq::SelectArm> select = {}) {
  return seq::Step{std::move(name), std::move(actions), std::move(transition), std::move(select)};
}
seq::Action set(std::string signal, bool value) { return {A::Set{std::move(signal), value}}; }

class HandshakeCell : public ::testing::Test {
 protected:
  void SetUp() override {
    ZV_REQUIRE_REAL_DATA(zorvane_test::pybullet_data_dir(), "pybullet_data");
    cell = bake_cells::handshake();
  }

  Result<SequenceTimeline, SeqError> bake() const {
    auto r = prepare_rollout(cell, std::vector<std::string>{"feeder", "picker"}, {}, nullptr, {});
    if (!r) return std::unexpected(std::move(r.error()));
    return std::move(*r).run();
  }

  Scene cell;
};

// The cycle by hand (dt 0.01, the clock dt × ticks): at 0 the feeder
// raises ready and the picker, seeing the edge in its first scan, takes
// the "mode_b" arm into "fast" (a 0.2 s finger ramp); at tick 20 it enters
// "ack" and raises taken, which the feeder, scanned first, sees at tick
// 21: it drops ready and ramps 0.5 s, finishing at tick 71; the picker
// finishes its 0.1 s ack at tick 30.
TEST_F(HandshakeCell, BakesTheCycleWorkedOutByHand) {
  auto tl = bake();
  ASSERT_TRUE(tl) << tl.error().message();
  const double t20 = 0.01 * 20, t21 = 0.01 * 21, t30 = 0.01 * 30, t71 = 0.01 * 71;
  EXPECT_EQ(tl->duration, t71);
  EXPECT_EQ(tl->sequences, (std::vector<std::string>{"feeder", "picker"}));

  ASSERT_EQ(tl->signals.size(), 3u);
  EXPECT_EQ(tl->signals[0].edges, (Edges{{0, false}, {0, true}, {t21, false}}));
  EXPECT_EQ(tl->signals[1].edges, (Edges{{0, false}, {t20, true}}));
  EXPECT_EQ(tl->signals[2].edges, (Edges{{0, true}}));

  struct Span {
    std::string name;
    double start, end;
    std::size_t step;
  };
  const std::vector<Span> spans{{"feeder/present", 0, t21, 0}, {"picker/wait", 0, 0, 0},
                                {"picker/choose", 0, 0, 1},    {"picker/fast", 0, t20, 3},
                                {"picker/ack", t20, t30, 4},   {"feeder/withdraw", t21, t71, 1}};
  ASSERT_EQ(tl->step_spans.size(), spans.size());
  for (std::size_t i = 0; i < spans.size(); ++i) {
    SCOPED_TRACE(spans[i].name);
    EXPECT_EQ(tl->step_spans[i].name, spans[i].name);
    EXPECT_NEAR(tl->step_spans[i].start, spans[i].start, 1e-12);
    EXPECT_NEAR(tl->step_spans[i].end, spans[i].end, 1e-12);
    EXPECT_EQ(tl->step_spans[i].step, spans[i].step);
  }
  EXPECT_EQ(tl->branches, (std::vector<BranchTaken>{{"picker", "choose", 0, 1}}));

  // Joint tracks: the ramps' ends are in the baked paths, the moves named.
  const RobotTrack& kuka = tl->robots[0];
  EXPECT_EQ(kuka.name, "kuka");
  EXPECT_NEAR(kuka.times.back(), t71, 1e-12);
  EXPECT_EQ(kuka.positions.back()[1], 0.3);
  ASSERT_EQ(kuka.moves.size(), 1u);
  EXPECT_EQ(kuka.moves[0].name, "ramp");
  EXPECT_NEAR(kuka.moves[0].end, t21 + 0.5, 1e-12);
  ASSERT_EQ(kuka.planned.size(), 1u);
  EXPECT_EQ(kuka.planned[0].segments[0].waypoints[1][1], 0.3);
  const RobotTrack& panda = tl->robots[1];
  EXPECT_EQ(panda.moves[0].sequence, "picker");
  const zorvane_model::RobotModel& arm = *cell.robots[1].model;
  const std::size_t finger = arm.joints[arm.joint_index("panda_finger_joint1")->value()].q_index->value();
  EXPECT_EQ(panda.positions.back()[finger], 0.04);
  for (const RobotTrack& r : tl->robots) {
    for (std::size_t k = 1; k < r.times.size(); ++k) EXPECT_GT(r.times[k], r.times[k - 1]);
  }
}

// The timeline as the studio's timeline record carries it: joint knots,
// step spans, lanes and branches.
wire::TimelineMsg record_of(const SequenceTimeline& tl) {
  wire::TimelineMsg m;
  m.duration = tl.duration;
  for (const RobotTrack& r : tl.robots) {
    wire::RobotTimelineMsg rm;
    rm.name = r.name;
    rm.trajectory.duration = r.times.empty() ? 0 : r.times.back();
    rm.trajectory.times = r.times;
    rm.trajectory.joint_positions = r.positions;
    for (const StepSpan& s : r.moves) rm.moves.push_back({s.name, s.start, s.end, s.sequence, s.step, s.group});
    m.robots.push_back(std::move(rm));
  }
  for (const StepSpan& s : tl.step_spans) m.step_spans.push_back({s.name, s.start, s.end, s.sequence, s.step, {}});
  for (const BoolTrack& b : tl.signals) {
    wire::SignalTrackMsg sm;
    sm.name = b.name;
    for (const auto& [t, level] : b.edges) {
      sm.times.push_back(t);
      sm.values.push_back({level});
    }
    sm.kind = static_cast<wire::LaneKindMsg>(b.kind);
    m.signals.push_back(std::move(sm));
  }
  for (const BranchTaken& b : tl.branches) m.branches.push_back({b.sequence, b.step, b.select, b.arm});
  return m;
}

TEST_F(HandshakeCell, TwoBakesWriteTheSameBytes) {
  auto a = bake();
  auto b = bake();
  ASSERT_TRUE(a && b);
  const std::string first = zorvane_base::json::to_compact(record_of(*a));
  EXPECT_EQ(first, zorvane_base::json::to_compact(record_of(*b)));
  EXPECT_NE(first.find("\"feeder/withdraw\""), std::string::npos);
  for (std::size_t r = 0; r < a->robots.size(); ++r) EXPECT_EQ(a->robots[r].velocities, b->robots[r].velocities);
}

// While every program waits on a lane or a timer, a tick does its whole
// scan (world, robot pair check, sensors, every program) without touching
// the heap.
TEST_F(HandshakeCell, WaitingTicksAllocateNothing) {
  cell.upsert_sequence({"feeder", {step("present", {set("ready", true)}, {C::Rising{"taken"}})}});
  cell.upsert_sequence({"picker", {step("wait", {}, {C::Any{{{C::Elapsed{1000}}, {C::Falling{"ready"}}}}})}});
  RolloutOptions o;
  o.max_duration = 2000;
  auto r = prepare_rollout(cell, std::vector<std::string>{"feeder", "picker"}, o, nullptr, {});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->start());
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(r->tick());
  const long before = zorvane_test::allocations();
  for (int i = 0; i < 1000; ++i) {
    if (!r->tick()) break;
  }
  EXPECT_EQ(zorvane_test::allocations() - before, 0);
  EXPECT_EQ(r->state.clock.ticks, 1100u);
  EXPECT_EQ(r->state.programs.runs[1].cursor, 0u);
}

// A walker on a vehicle: its gait is resolved again for the run, its legs
// are the joints its own locomotion drives, a crouch holds them against
// claims, and objects ride on its body link from the tick they are named.
TEST(WalkerCell, MountRuntimeAndBodyRiders) {
  ZV_REQUIRE_REAL_DATA(zorvane_test::pybullet_data_dir(), "pybullet_data");
  Scene s = Scene::empty();
  ASSERT_TRUE(s.add_obstacle("chassis", scene_test::box(0.6, 0.4, 0.2), at(0, 2, 0.1)));
  ASSERT_TRUE(s.add_obstacle("crate", scene_test::box(0.1, 0.1, 0.1), at(0.1, 2, 0.6)));
  seq::DeviceKind::Vehicle agv;
  agv.path.waypoints = {{0, 2, 0}, {3, 2, 0}};
  agv.path.stations = {{"a", 0}, {"b", 1}};
  agv.body = {"chassis"};
  agv.speed = 0.5;
  agv.turn_speed = 0.5;
  agv.start = agv.path.stations.front().first;
  s.upsert_device({"agv", {agv}});
  s.add_robot(scene_test::load_urdf_file(scene_test::pybullet_data() + "/a1/a1.urdf"), "dog", at(0, 2, 0.4));
  const seq::GaitSpec gait = gait_test::a1_deep_stance_gait();
  MountOptions mount;
  mount.gait = gait;
  ASSERT_TRUE(s.mount_robot_with_gear(RobotIndex(0), "agv", mount));

  Rollout r = Rollout::make(s, {}, {}, nullptr, {});
  const RobotRuntime& dog = r.state.robots.runtimes[0];
  ASSERT_TRUE(dog.mount && dog.mount->gait);
  EXPECT_EQ(dog.mount->vehicle, "agv");
  const std::vector<DofIndex> legs = dog.mount_driven_joints();
  EXPECT_EQ(legs, dog.mount->gait->leg_joints());
  EXPECT_EQ(legs.size(), 12u);

  r.state.robots.runtimes[0].mount->crouch.value = CrouchState::Crouching{0, 1.25, 0.1, 0};
  const zorvane_model::RobotModel& a1 = *s.robots[0].model;
  const std::string first_leg = a1.joints[a1.actuated[legs[0].value()].value()].name;
  EXPECT_EQ(zorvane_scene::rollout::claim_joints(r.model(), r.state.clock, r.state.programs, r.state.robots, RobotIndex(0), legs, "ramp").error().message(),
            "step 0 (`physics`): `ramp` cannot start: joint `" + first_leg +
                "` of `dog` is a leg, driven by a crouch until t = 1.25s; wait for it first (done, or robot_done)");

  const std::vector<ObstacleIndex> riders{*r.cell().obstacle_index("crate")};
  r.state.clock.now = 0.5;
  carry_on_body(r.model(), r.state.clock, r.state.poses, r.state.robots, r.state.recording, RobotIndex(0), riders);
  ASSERT_EQ(r.state.recording.objects.size(), 1u);
  ASSERT_EQ(r.state.recording.objects[0].spans.size(), 2u);  // held where it stood until now, then riding
  EXPECT_EQ(r.state.recording.objects[0].spans[0], (TrackSpan{TrackSpan::Hold{0, 0.5, at(0.1, 2, 0.6)}}));
  r.state.clock.now = 0.75;
  carry_on_body(r.model(), r.state.clock, r.state.poses, r.state.robots, r.state.recording, RobotIndex(0), riders);
  ASSERT_EQ(r.state.recording.objects[0].spans.size(), 2u);
  const auto& on = std::get<TrackSpan::OnLink>(r.state.recording.objects[0].spans[1].value);
  EXPECT_EQ(on.start, 0.5);
  EXPECT_EQ(on.end, 0.75);
  EXPECT_EQ(on.link, dog.mount->gait->body_link);
  // The offset puts the crate back where it stood.
  const Pose X_WB = link_poses(r.cell(), r.state.poses.world, RobotIndex(0))[on.link.value()];
  EXPECT_TRUE(scene_test::near(X_WB * on.offset, at(0.1, 2, 0.6), 1e-12));
  ASSERT_EQ(dog.mount->carried.size(), 1u);
}

}  // namespace
}  // namespace rollout_cell_test_file
