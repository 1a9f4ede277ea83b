// A line cell baked as a user would: a source feeds boxes onto a belt that
// runs them past a beam, a stopper axis and a zone into a sink, which
// returns them to the source's magazine; an AGV carrying pybullet's KUKA
// and a tote drives a square loop between two stations; a lift raises a
// crate past a zone sensor. Sensor edges, arrivals and the stopper's lanes
// are checked against times computed here from speeds and distances; two
// bakes give the same timeline; and the equipment tick allocates nothing
// once warm.

#include <cmath>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/alloc_counter.hpp"
#include "test_support/require_data.hpp"
#include "zorvane_scene/gait/tests/gait_fixtures.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/prepare.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/stages/vehicles.hpp"
#include "zorvane_scene/rollout/tests/bake_cells.hpp"
#include "zorvane_scene/rollout/tests/equipment_test_support.hpp"
#include "zorvane_scene/tests/scene_test_support.hpp"

namespace line_cell_test_file {
namespace {

using namespace zorvane_scene;
using namespace zorvane_scene::rollout;
using scene_test::at;
using A = seq::Action;
using C = seq::Condition;
using K = seq::DeviceKind;
using Cmd = seq::DeviceCommand;
using equipment_test::command;
using equipment_test::Edges;
using equipment_test::expect_edges;

constexpr double kDt = 0.01;
constexpr double kBelt = bake_cells::kLineBelt;

// The first tick (counted from a box's feed) after which a box moved by the
// belt from x = 0 lies beyond `x`.
int ticks_past(double x) { return static_cast<int>(std::floor(x / (kBelt * kDt))) + 1; }
double tick_time(int n) { return n * kDt; }

class LineCell : public ::testing::Test {
 protected:
  void SetUp() override {
    ZV_REQUIRE_REAL_DATA(zorvane_test::pybullet_data_dir(), "pybullet_data");
    cell = bake_cells::line();
  }

  Result<Rollout, SeqError> prepared(std::vector<std::string> programs = {"line", "loop", "hoist"}) const {
    return prepare_rollout(cell, programs, {}, nullptr, {});
  }

  // The heap allocations of ticks 31 to 130 of the programs' bake (-1 when
  // the bake fails).
  long warm_tick_allocations(std::vector<std::string> programs) const {
    auto r = prepared(std::move(programs));
    if (!r || !r->start()) return -1;
    for (int i = 0; i < 30; ++i) {
      if (!r->tick()) return -1;
    }
    const long before = zorvane_test::allocations();
    for (int i = 0; i < 100; ++i) {
      if (!r->tick()) return -1;
    }
    return zorvane_test::allocations() - before;
  }

  Scene cell;
};

Edges lane(const SequenceTimeline& tl, std::string_view name) { return equipment_test::lane(tl.signals, name); }


TEST_F(LineCell, BakesAtTheTimesItsSpeedsGive) {
  auto r = prepared();
  ASSERT_TRUE(r) << r.error().message();
  auto tl = std::move(*r).run();
  ASSERT_TRUE(tl) << tl.error().message();

  // Boxes are fed at 0.01 and every 2 s after; each meets the beam (x =
  // 1.0013 ± 0.005) with its 5 cm half.
  const double feeds[] = {0.01, 2.01, 4.01};
  Edges beam{{0, false}};
  for (double f : feeds) {
    beam.emplace_back(f + tick_time(ticks_past(1.0013 - 0.005 - 0.05)), true);
    beam.emplace_back(f + tick_time(ticks_past(1.0013 + 0.005 + 0.05)), false);
  }
  const Edges got_beam = lane(*tl, "beam");
  ASSERT_GE(got_beam.size(), beam.size());
  expect_edges(Edges(got_beam.begin(), got_beam.begin() + static_cast<long>(beam.size())), beam);
  const Edges got_end = lane(*tl, "at_end");
  ASSERT_GE(got_end.size(), 3u);
  EXPECT_NEAR(got_end[1].first, 0.01 + tick_time(ticks_past(2.2013 - 0.05)), 1e-9);
  EXPECT_NEAR(got_end[2].first, 0.01 + tick_time(ticks_past(2.3013 + 0.05)), 1e-9);

  // The stopper rises 5 cm at 0.1 m/s from the first beam edge.
  const double raised = beam[1].first + 0.5;
  expect_edges(lane(*tl, "stopper/up"), {{0, false}, {raised, true}});
  expect_edges(lane(*tl, "stopper/down"), {{0, true}, {beam[1].first + kDt, false}});

  // The AGV: 2 m, a quarter turn, 2 m to b; then a quarter turn, 2 m, a
  // quarter turn and 2 m back to a; each arrival on the tick that ends it.
  const double out = std::ceil((4.0 + std::numbers::pi / 2 + 4.0) / kDt - 1e-9) * kDt;
  const double back = out + std::ceil((8.0 + std::numbers::pi) / kDt - 1e-9) * kDt;
  expect_edges(lane(*tl, "agv"), {{0, false}, {0, true}, {out, false}, {out, true}, {back, false}});

  // The lift: 1 m at 0.5 m/s; the crate reaches the top zone on the way.
  expect_edges(lane(*tl, "lift"), {{0, false}, {0, true}, {2.0, false}});
  expect_edges(lane(*tl, "lift_top"), {{0, false}, {tick_time(static_cast<int>(std::floor((0.9513 - 0.07) / 0.005)) + 1), true}});

  // The first box was caught by the sink the tick after its origin entered
  // the sink's zone, and went back to its slot hidden; every carrier's track
  // stays a handful of spans.
  for (const ObjectTrack& o : tl->objects) {
    if (o.name.size() == 2 && o.name[0] == 'b') {
      EXPECT_LE(o.spans.size(), 12u) << o.name;
    }
  }
  const ObjectTrack* b0 = nullptr;
  for (const ObjectTrack& o : tl->objects) {
    if (o.name == "b0") b0 = &o;
  }
  ASSERT_TRUE(b0);
  bool returned = false;
  const double caught = 0.01 + tick_time(ticks_past(2.5513) + 1);
  for (const TrackSpan& s : b0->spans) {
    if (std::holds_alternative<TrackSpan::Hidden>(s.value) && std::abs(s.interval().first - caught) < 1e-9) {
      returned = true;
    }
  }
  EXPECT_TRUE(returned);
  EXPECT_NEAR(tl->duration, back, 1e-9);

  // Back at a, the AGV faces −y (it came down from (0, 4)): the KUKA's base
  // is the mount offset turned with it, and its track ends at rest there.
  ASSERT_EQ(tl->robots.size(), 1u);
  ASSERT_TRUE(tl->robots[0].base);
  const auto& rest = std::get<TrackSpan::Hold>(tl->robots[0].base->back().value);
  EXPECT_LT((rest.pose.translation - Eigen::Vector3d(0, 2 - 0.15, 0.3)).norm(), 1e-9);
  EXPECT_LT(rest.pose.rotation.angularDistance(Eigen::Quaterniond(Eigen::AngleAxisd(-std::numbers::pi / 2,
                                                                                     Eigen::Vector3d::UnitZ()))),
            1e-9);
}

TEST_F(LineCell, TwoBakesGiveTheSameTimeline) {
  auto a = std::move(*prepared()).run();
  auto b = std::move(*prepared()).run();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->signals, b->signals);
  EXPECT_EQ(a->objects, b->objects);
  EXPECT_EQ(a->vehicles, b->vehicles);
}

// Mid-cycle, with the belt carrying a box, the source counting down and the
// sensors watching, a tick touches the heap only when a track or a lane
// grows.
TEST_F(LineCell, EquipmentTickAllocatesNothingOnceWarm) {
  // Ticks 31 to 130 (t = 0.31 to 1.30): no feed, catch or edge.
  EXPECT_EQ(warm_tick_allocations({"line"}), 0);
}

// The AGV driving a straight leg of its route with the arm on board and the
// tote in its tray, while the lift hoists its crate and a zone watches the
// robots: the checks of riders, of the vehicle's sweep and of the lift's
// push, and the sensor's link poses, run every tick and touch the heap only
// when a track grows.
TEST_F(LineCell, MovingEquipmentTickAllocatesNothingOnceWarm) {
  ASSERT_TRUE(cell.upsert_sensor(seq::Sensor{
      "aisle", {seq::SensorKind::Zone{at(-1, 3, 0.5), {0.4, 0.4, 0.4}}}, {seq::SensorWatch::All{}}, {}}));
  EXPECT_EQ(warm_tick_allocations({"loop", "hoist"}), 0);
}

// Two walkers ride one vehicle, each with a crate on its back (the first's
// in the vehicle's tray, which rides on the first walker); a lift ride
// moves the vehicle and both crates follow their walkers' bodies, not only
// the first walker's. The tray's load is handed to its walker every tick of
// the ride, and a steady load touches the heap only when a track grows.
TEST(Riders, EveryWalkerKeepsWhatItCarries) {
  ZV_REQUIRE_REAL_DATA(zorvane_test::pybullet_data_dir(), "pybullet_data");
  Scene s = Scene::empty();
  ASSERT_TRUE(s.add_obstacle("chassis", scene_test::box(1.6, 0.5, 0.2), at(0, 2, 0.1)));
  seq::DeviceKind::Vehicle agv;
  agv.path.waypoints = {{0, 2, 0}, {3, 2, 0}};
  agv.path.stations = {{"a", 0}, {"b", 1}};
  agv.body = {"chassis"};
  agv.speed = 0.5;
  agv.turn_speed = 0.5;
  agv.start = "a";
  agv.tray = seq::Tray{at(-0.45, 0, 0.65), {0.3, 0.3, 0.2}};  // on the first walker's back
  s.upsert_device({"agv", {agv}});
  K::Lift lift;
  // The vehicle and the first walker's half; the second walker's crate
  // stands outside, so only its walker can take it along.
  lift.zone_pose = at(-0.25, 2, 0.5);
  lift.zone_size = {0.9, 2, 1.0};
  lift.speed = 0.5;
  lift.stops = {{"low", 0.0}, {"high", 1.0}};
  lift.start = "low";
  s.upsert_device({"lift", {lift}});
  const seq::GaitSpec gait = gait_test::a1_deep_stance_gait();
  const auto a1 = scene_test::load_urdf_file(scene_test::pybullet_data() + "/a1/a1.urdf");
  for (int i = 0; i < 2; ++i) {
    s.add_robot(a1, i == 0 ? "rex" : "fido", at(0, 2, 0.4));
    MountOptions mount;
    mount.gait = gait;
    mount.offset = at(i == 0 ? -0.45 : 0.45, 0, 0.5);
    ASSERT_TRUE(s.mount_robot_with_gear(RobotIndex(i), "agv", mount));
    const Pose back = s.robots[i].base_pose * at(0, 0, 0.15);
    ASSERT_TRUE(s.add_obstacle(i == 0 ? "crate0" : "crate1", scene_test::box(0.1, 0.1, 0.05), back));
  }
  s.upsert_sequence({"p", {seq::Step{"up", {command("lift", Cmd::MoveToStop{"high"})}, {C::Elapsed{100}}, {}}}});
  Rollout r = Rollout::make(s, {*s.sequence("p")}, {}, nullptr, {});
  ASSERT_TRUE(r.start());
  for (int i = 0; i < 2; ++i) {
    const std::vector<ObstacleIndex> crate{*r.cell().obstacle_index(i == 0 ? "crate0" : "crate1")};
    carry_on_body(r.model(), r.state.clock, r.state.poses, r.state.robots, r.state.recording, RobotIndex(i), crate);
  }
  const double z0 = r.state.poses.world.X_WO[r.cell().obstacle_index("crate0")->value()].translation.z();
  const double z1 = r.state.poses.world.X_WO[r.cell().obstacle_index("crate1")->value()].translation.z();
  for (int i = 0; i < 10; ++i) {
    auto ok = r.tick();
    ASSERT_TRUE(ok) << ok.error().message();
  }
  EXPECT_NEAR(r.state.poses.world.X_WO[r.cell().obstacle_index("crate0")->value()].translation.z(), z0 + 0.05, 1e-9);
  EXPECT_NEAR(r.state.poses.world.X_WO[r.cell().obstacle_index("crate1")->value()].translation.z(), z1 + 0.05, 1e-9);

  const long before = zorvane_test::allocations();
  for (int i = 0; i < 100; ++i) {
    auto ok = r.tick();
    ASSERT_TRUE(ok) << ok.error().message();
  }
  EXPECT_EQ(zorvane_test::allocations() - before, 0);
  ASSERT_EQ(r.state.robots.runtimes[0].mount->carried.size(), 1u);
  EXPECT_NEAR(r.state.poses.world.X_WO[r.cell().obstacle_index("crate0")->value()].translation.z(), z0 + 0.55, 1e-9);
}

}  // namespace
}  // namespace line_cell_test_file
