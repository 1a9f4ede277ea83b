// The equipment in the world advance, tick by tick on small cells: belts
// carrying and indexing, axis stop lanes, sources feeding with their period
// rules and sinks returning carriers, lift rides, vehicles driving their
// legs and the collision checks of moving equipment; then the sensors.

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "zorvane_collide/check.hpp"
#include "zorvane_collide/collider.hpp"
#include "zorvane_collide/shape.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/prepare.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/stages/sensors.hpp"
#include "zorvane_scene/rollout/tests/equipment_test_support.hpp"
#include "zorvane_scene/tests/scene_test_support.hpp"
#include "zorvane_traj/joint_trajectory.hpp"

namespace equipment_test_file {
namespace {

using namespace zorvane_scene;
using namespace zorvane_scene::rollout;
using scene_test::at;
using A = seq::Action;
using C = seq::Condition;
using K = seq::DeviceKind;
using Cmd = seq::DeviceCommand;
using equipment_test::command;
using equipment_test::fire;
using equipment_test::Edges;
using equipment_test::expect_edges;


// A rollout of one program "p" that fires `actions` at t = 0 and then waits.
Rollout started(Scene s, std::vector<seq::Action> actions = {}) {
  s.upsert_sequence({"p", {seq::Step{"go", std::move(actions), {C::Elapsed{1000}}, {}}}});
  RolloutOptions o;
  o.max_duration = 2000;
  Rollout r = Rollout::make(s, {*s.sequence("p")}, o, nullptr, {});
  auto ok = r.start();
  EXPECT_TRUE(ok) << ok.error().message();
  return r;
}

void ticks(Rollout& r, int n) {
  for (int i = 0; i < n; ++i) {
    auto ok = r.tick();
    ASSERT_TRUE(ok) << ok.error().message();
  }
}

Edges lane(const Rollout& r, std::string_view name) { return equipment_test::lane(r.state.programs.signals, name); }

const ObjectTrack* track(const std::vector<ObjectTrack>& tracks, std::string_view name) {
  for (const ObjectTrack& t : tracks) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

Eigen::Vector3d where(const Rollout& r, std::string_view name) {
  return r.state.poses.world.X_WO[r.cell().obstacle_index(name)->value()].translation;
}


Scene belt_cell(bool running) {
  Scene s = Scene::empty();
  EXPECT_TRUE(s.add_obstacle("box", scene_test::box(0.1, 0.1, 0.1), at(0, 0, 0.1)));
  EXPECT_TRUE(s.add_obstacle("edge", scene_test::box(0.1, 0.1, 0.1), at(-1, 0, 0.1)));  // on the zone's face
  EXPECT_TRUE(s.add_obstacle("aside", scene_test::box(0.1, 0.1, 0.1), at(0, 2, 0.1)));
  s.upsert_device({"belt", {K::Conveyor{at(0, 0, 0.1), {2, 0.4, 0.2}, {0.2, 0, 0}, running}}});
  return s;
}

// A running belt moves what lies in its zone 2 mm a tick, faces included,
// and records one Slide per object, not one span per tick; stopped, the
// objects hold where they are.
TEST(Conveyors, CarryAndStop) {
  Rollout r = started(belt_cell(true));
  ticks(r, 50);
  EXPECT_NEAR(where(r, "box").x(), 0.1, 1e-12);
  EXPECT_NEAR(where(r, "edge").x(), -0.9, 1e-12);
  EXPECT_EQ(where(r, "aside"), Eigen::Vector3d(0, 2, 0.1));
  const ObjectTrack* box = track(r.state.recording.objects, "box");
  ASSERT_TRUE(box);
  ASSERT_EQ(box->spans.size(), 1u);
  const auto& slide = std::get<TrackSpan::Slide>(box->spans[0].value);
  EXPECT_NEAR(slide.start, 0.0, 1e-12);
  EXPECT_NEAR(slide.end, 0.5, 1e-12);

  ASSERT_TRUE(fire(r, command("belt", Cmd::Stop{})));
  ticks(r, 3);
  EXPECT_NEAR(where(r, "box").x(), 0.1, 1e-12);
  ASSERT_EQ(box->spans.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<TrackSpan::Hold>(box->spans[1].value));
  EXPECT_NEAR(box->spans[1].interval().first, 0.5, 1e-12);
}

// An indexed advance runs exactly its distance, scaling its last tick, and
// drops the lane in the tick that leaves no remainder.
TEST(Conveyors, IndexedAdvanceRunsExactlyItsDistance) {
  for (const double distance : {0.05, 0.0517}) {
    Rollout r = started(belt_cell(false), {command("belt", Cmd::Advance{distance})});
    ticks(r, 40);
    EXPECT_NEAR(where(r, "box").x(), distance, 1e-12) << distance;
    const Edges e = lane(r, "belt");
    ASSERT_EQ(e.size(), 3u);
    // 2 mm a tick: the tick whose step finishes the distance.
    EXPECT_NEAR(e[2].first, 0.01 * std::ceil(distance / 0.002 - 1e-9), 1e-9) << distance;
    EXPECT_FALSE(e[2].second);
    EXPECT_TRUE(r.state.equipment.devices[0].arrived());
  }
}

// An axis from closed (0) to open (0.76) at 0.5 m/s: closed goes low in
// the first tick, open high and the running lane low in the last (tick
// 152), and the leaf moves with it.
TEST(LinearAxes, StopLanesAndTheLeaf) {
  Scene s = Scene::empty();
  ASSERT_TRUE(s.add_obstacle("leaf", scene_test::box(0.05, 1, 1), at(3, 0, 0.5)));
  s.upsert_device({"door", {K::LinearAxis{{"leaf", "gone"}, {0, 0, 1}, 0.5, 0.0, {0, 1}, {{"closed", 0.0}, {"open", 0.76}}}}});
  Rollout r = started(s, {command("door", Cmd::MoveToStop{"open"})});
  ticks(r, 160);
  expect_edges(lane(r, "door/closed"), {{0, true}, {0.01, false}});
  expect_edges(lane(r, "door/open"), {{0, false}, {1.52, true}});
  expect_edges(lane(r, "door"), {{0, false}, {0, true}, {1.52, false}});
  EXPECT_NEAR(where(r, "leaf").z(), 1.26, 1e-12);
  ASSERT_EQ(track(r.state.recording.objects, "leaf")->spans.size(), 2u);  // the ride, then its hold
}

Scene source_cell(double period) {
  Scene s = Scene::empty();
  for (int j = 0; j < 3; ++j) {
    EXPECT_TRUE(s.add_obstacle("c" + std::to_string(j), scene_test::box(0.1, 0.1, 0.1), at(5 + 0.2 * j, 0, 0)));
  }
  K::Source src;
  src.pool = {"c0", "c1", "c2"};
  src.park = at(5, 0, 0);
  src.pitch = {0.2, 0, 0};
  src.pose = at(0, 0, 0.1);
  src.interval = period;
  s.upsert_device({"feed", {src}});
  // The belt runs its carriers into the sink 1 m downstream in 0.5 s.
  s.upsert_device({"belt", {K::Conveyor{at(0.5, 0, 0.1), {1.2, 0.4, 0.2}, {2.0, 0, 0}, true}}});
  s.upsert_device({"drain", {K::Sink{at(1.05, 0, 0.1), {0.1, 0.4, 0.2}, "feed"}}});
  return s;
}

// A source with period 2 feeds in the tick after its start, then every
// 2 s while carriers are parked; the sink catches a carrier in the tick
// after the belt brings it into its zone and parks it, hidden, in its slot.
TEST(SourcesAndSinks, FeedAndReturn) {
  Rollout r = started(source_cell(2.0), {command("feed", Cmd::Start{})});
  ticks(r, 1);
  EXPECT_EQ(where(r, "c0"), Eigen::Vector3d(0, 0, 0.1));
  const auto& src = std::get<DeviceRuntime::Source>(r.state.equipment.devices[0].value);
  EXPECT_EQ(src.parked, (std::vector<bool>{false, true, true}));
  // 2 m/s: from x = 0 the carrier's origin enters the sink zone (x ≥ 1.0)
  // after 50 ticks of the belt; the sink returns it in the next tick.
  ticks(r, 51);
  EXPECT_TRUE(src.parked[0]);
  EXPECT_EQ(where(r, "c0"), Eigen::Vector3d(5, 0, 0));
  const ObjectTrack* c0 = track(r.state.recording.objects, "c0");
  ASSERT_TRUE(c0);
  EXPECT_TRUE(std::holds_alternative<TrackSpan::Hidden>(c0->spans.back().value));
  EXPECT_NEAR(c0->spans.back().interval().first, 0.52, 1e-9);
  // The next feed comes 2 s after the first: c0 again, parked first.
  ticks(r, 148);
  EXPECT_EQ(where(r, "c0"), Eigen::Vector3d(5, 0, 0));
  ticks(r, 1);
  EXPECT_EQ(where(r, "c0"), Eigen::Vector3d(0, 0, 0.1));
  EXPECT_TRUE(std::holds_alternative<TrackSpan::Hold>(c0->spans.back().value));
  EXPECT_NEAR(c0->spans.back().interval().first, 2.01, 1e-9);
}

// A period of 0 feeds one carrier per start and drops the lane in the same
// tick.
TEST(SourcesAndSinks, ZeroPeriodFeedsOne) {
  Rollout r = started(source_cell(0.0), {command("feed", Cmd::Start{})});
  ticks(r, 5);
  const auto& src = std::get<DeviceRuntime::Source>(r.state.equipment.devices[0].value);
  EXPECT_EQ(src.parked, (std::vector<bool>{false, true, true}));
  expect_edges(lane(r, "feed"), {{0, false}, {0, true}, {0.01, false}});
}

Scene vehicle_cell() {
  Scene s = Scene::empty();
  EXPECT_TRUE(s.add_obstacle("agv_body", scene_test::box(0.4, 0.3, 0.2), at(0, 0, 0.1)));
  EXPECT_TRUE(s.add_obstacle("tote", scene_test::box(0.1, 0.1, 0.1), at(0, 0, 0.25)));
  K::Vehicle v;
  v.path.waypoints = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}};
  v.path.stations = {{"a", 0}, {"b", 1}, {"c", 2}};
  v.body = {"agv_body"};
  v.tray = seq::Tray{at(0, 0, 0.25), {0.3, 0.3, 0.1}};
  v.speed = 0.5;
  v.turn_speed = 1.0;
  v.start = "a";
  s.upsert_device({"agv", {v}});
  return s;
}

// A straight leg of 1 m at 0.5 m/s takes 200 ticks and lands exactly on its
// end; the body and the tote in the tray ride along, the vehicle's track is
// one Slide and a hold, and the lane drops on arrival.
TEST(Vehicles, DriveALegWithTheirLoad) {
  Rollout r = started(vehicle_cell(), {command("agv", Cmd::Goto{"b"})});
  ticks(r, 199);
  EXPECT_FALSE(r.state.equipment.devices[0].arrived());
  ticks(r, 1);
  const auto& v = std::get<DeviceRuntime::Vehicle>(r.state.equipment.devices[0].value);
  EXPECT_EQ(v.position, Eigen::Vector3d(1, 0, 0));
  EXPECT_EQ(v.station, 1u);
  expect_edges(lane(r, "agv"), {{0, false}, {0, true}, {2.0, false}});
  EXPECT_NEAR((where(r, "agv_body") - Eigen::Vector3d(1, 0, 0.1)).norm(), 0, 1e-12);
  EXPECT_NEAR((where(r, "tote") - Eigen::Vector3d(1, 0, 0.25)).norm(), 0, 1e-12);
  const ObjectTrack* agv = track(r.state.recording.vehicles, "agv");
  ASSERT_TRUE(agv);
  ASSERT_EQ(agv->spans.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<TrackSpan::Slide>(agv->spans[0].value));
  EXPECT_NEAR(agv->spans[0].end(), 2.0, 1e-12);

  // Then a pivot turn of π/2 at 1 rad/s and 1 m more: 1.5708 + 2 s.
  ASSERT_TRUE(fire(r, command("agv", Cmd::Goto{"c"})));
  ticks(r, 357);
  EXPECT_FALSE(r.state.equipment.devices[0].arrived());
  ticks(r, 1);
  EXPECT_TRUE(r.state.equipment.devices[0].arrived());
  EXPECT_NEAR((where(r, "tote") - Eigen::Vector3d(1, 1, 0.25)).norm(), 0, 1e-9);
}

// A wall across the aisle stops the drive with the vehicle-collision text
// naming the body part that hits it; disabled, the wall is passed.
TEST(Vehicles, BodyIntoAWall) {
  for (const bool enabled : {true, false}) {
    Scene s = vehicle_cell();
    ASSERT_TRUE(s.add_obstacle("wall", scene_test::box(0.05, 2, 1), at(0.6, 0, 0.5)));
    if (!enabled) s.obstacles[s.obstacle_index("wall")->value()].enabled = false;
    Rollout r = started(s, {command("agv", Cmd::Goto{"b"})});
    std::string error;
    for (int i = 0; i < 250 && error.empty(); ++i) {
      if (auto ok = r.tick(); !ok) error = ok.error().message();
    }
    if (enabled) {
      // The body's front (x + 0.2) meets the wall's face (0.575) after
      // 0.375 m: tick 75 touches it, tick 76 overlaps.
      EXPECT_EQ(error.substr(0, 38), "vehicle `agv` collides with `wall` at ");
      EXPECT_NE(error.find("(body part `agv_body`); widen the aisle or re-teach the path"), std::string::npos) << error;
    } else {
      EXPECT_EQ(error, "");
    }
  }
}

// A lift ride carries the vehicle it boarded, the vehicle's load and the
// loose riders, and re-anchors the vehicle on the waypoint it ends at.
TEST(Lifts, RideAndReanchor) {
  Scene s = vehicle_cell();
  auto& path = std::get<K::Vehicle>(s.devices[0].kind.value).path;
  path.waypoints.push_back({0, 0, 1.0});
  path.stations.push_back({"top", 3});
  ASSERT_TRUE(s.add_obstacle("crate", scene_test::box(0.1, 0.1, 0.1), at(0.4, 0.4, 0.05)));
  K::Lift lift;
  lift.zone_pose = at(0, 0, 0.2);
  lift.zone_size = {1, 1, 0.4};
  lift.speed = 0.5;
  lift.stops = {{"low", 0.0}, {"high", 1.0}};
  lift.start = "low";
  s.upsert_device({"lift", {lift}});
  Rollout r = started(s, {command("lift", Cmd::MoveToStop{"high"})});
  ticks(r, 200);
  EXPECT_TRUE(r.state.equipment.devices[1].arrived());
  const auto& v = std::get<DeviceRuntime::Vehicle>(r.state.equipment.devices[0].value);
  EXPECT_NEAR((v.position - Eigen::Vector3d(0, 0, 1)).norm(), 0, 1e-12);
  EXPECT_EQ(v.station, 3u);
  EXPECT_NEAR(where(r, "tote").z(), 1.25, 1e-12);
  EXPECT_NEAR(where(r, "crate").z(), 1.05, 1e-12);
  expect_edges(lane(r, "lift"), {{0, false}, {0, true}, {2.0, false}});
  EXPECT_TRUE(std::get<DeviceRuntime::Lift>(r.state.equipment.devices[1].value).cargo.empty());
}

// A ride that ends 0.5 mm from a waypoint parks the vehicle there; 2 mm
// away it is off its path, and its next goto says so.
TEST(Lifts, ReanchorWithinAMillimetre) {
  for (const double top : {1.0005, 1.002}) {
    Scene s = vehicle_cell();
    auto& path = std::get<K::Vehicle>(s.devices[0].kind.value).path;
    path.waypoints.push_back({0, 0, 1.0});
    path.stations.push_back({"top", 3});
    K::Lift lift;
    lift.zone_pose = at(0, 0, 0.2);
    lift.zone_size = {1, 1, 0.4};
    lift.speed = 0.5;
    lift.stops = {{"low", 0.0}, {"high", top}};
    lift.start = "low";
    s.upsert_device({"lift", {lift}});
    Rollout r = started(s, {command("lift", Cmd::MoveToStop{"high"})});
    ticks(r, 205);
    const auto& v = std::get<DeviceRuntime::Vehicle>(r.state.equipment.devices[0].value);
    if (top < 1.001) {
      EXPECT_EQ(v.station, 3u);
    } else {
      EXPECT_FALSE(v.station);
      EXPECT_EQ(fire(r, command("agv", Cmd::Goto{"a"})).error().message(),
                "step 0 (`go`): vehicle `agv` is off its path (a lift ride ended between stations?) — no waypoint "
                "within 1 mm of (0.000, 0.000, 1.002)");
    }
  }
}

// ---- Sensors ---------------------------------------------------------------

// A zone watching every obstacle reads on from the first update and writes
// each change once; a disabled box leaves it off; a forced lane keeps its
// level whatever the geometry does.
TEST(Sensors, ZoneLevelsChangesAndForcedLanes) {
  Scene s = belt_cell(true);
  ASSERT_TRUE(s.upsert_sensor(seq::Sensor{"eye", {seq::SensorKind::Zone{at(0.051, 0, 0.1), {0.2, 0.2, 0.2}}},
                                          {seq::SensorWatch::Objects{{"box"}}}, {}}));
  Rollout r = started(s);
  ticks(r, 105);
  // The zone ends at x = 0.151; the box (0.05 half) at 2 mm a tick last
  // overlaps it at x = 0.2 (tick 100) and is clear at 0.202 (tick 101).
  const Edges e = lane(r, "eye");
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[1], (std::pair<double, bool>{0.0, true}));
  EXPECT_NEAR(e[2].first, 1.01, 1e-9);
  EXPECT_FALSE(e[2].second);

  Scene off = belt_cell(false);
  off.obstacles[off.obstacle_index("box")->value()].enabled = false;
  ASSERT_TRUE(off.upsert_sensor(seq::Sensor{"eye", {seq::SensorKind::Zone{at(0, 0, 0.1), {0.2, 0.2, 0.2}}},
                                            {seq::SensorWatch::AllObjects{}}, {}}));
  Rollout quiet = started(off);
  ticks(quiet, 3);
  EXPECT_EQ(lane(quiet, "eye"), (Edges{{0, false}}));
}

// A zone watching every obstacle, among seeded boxes, cylinders and balls
// (turned or not, enabled or not) round its faces and a few far away at
// large coordinates, reads on exactly when some enabled obstacle meets it
// by the exact overlap test; zones turned and not.
TEST(Sensors, ZoneAnswersAsTheExactTestOverEveryObstacle) {
  std::mt19937_64 rng(38);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  int on = 0, off = 0;
  for (int layout = 0; layout < 40; ++layout) {
    Scene s = Scene::empty();
    Pose zone = at(u(rng) * 2, u(rng) * 2, 0.5 + u(rng) * 0.2);
    if (layout % 2 == 1) zone.rotation = Eigen::Quaterniond(u(rng), u(rng), u(rng), u(rng)).normalized();
    const Eigen::Vector3d size(0.2 + 0.1 * u(rng), 0.3, 0.1);
    for (int k = 0; k < 12; ++k) {
      const std::string name = "o" + std::to_string(k);
      // Round the zone's faces, most a few centimetres either side.
      Pose p = zone * at(u(rng) * 0.25, u(rng) * 0.3, u(rng) * 0.12);
      if (k % 3 == 0) p.rotation = Eigen::Quaterniond(u(rng), u(rng), u(rng), u(rng)).normalized();
      if (k == 11) p.translation += Eigen::Vector3d(1e7 * u(rng), 3e6, 0);  // far, at large coordinates
      zorvane_model::Geometry g = zorvane_model::Box{{0.04, 0.05, 0.03}};
      if (k % 4 == 1) g = zorvane_model::Cylinder{0.02, 0.06};
      if (k % 4 == 2) g = zorvane_model::Sphere{0.015};
      ASSERT_TRUE(s.add_obstacle(name, g, p));
      if (k % 5 == 4) s.obstacles[k].enabled = false;
    }
    ASSERT_TRUE(s.upsert_sensor(
        seq::Sensor{"eye", {seq::SensorKind::Zone{zone, size}}, {seq::SensorWatch::AllObjects{}}, {}}));
    const std::vector<zorvane_collide::Part> volume = {
        zorvane_collide::Part{Pose::identity(), zorvane_collide::Shape::cuboid(size / 2.0)}};
    bool expected = false;
    for (std::size_t k = 0; k < s.obstacles.size(); ++k) {
      expected = expected || (s.obstacles[k].enabled &&
                              zorvane_collide::parts_intersect_within(zone, volume, s.obstacles[k].pose,
                                                                      s.colliders[k]->parts, 0.0));
    }
    Rollout r = started(s);
    ticks(r, 1);
    const Edges e = lane(r, "eye");
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(e.back().second, expected) << "layout " << layout;
    (expected ? on : off) += 1;
  }
  EXPECT_GT(on, 5);
  EXPECT_GT(off, 5);
}

// A beam across one arm of a two-arm robot: obstacles-only watches miss
// the arm; every-robot and named-robot watches see it; a group watch sees
// only the arm hanging from its own base link.
TEST(Sensors, BeamAndRobotWatches) {
  using W = seq::SensorWatch;
  const std::vector<std::pair<W::Variant, bool>> cases{
      {W::AllObjects{}, false},         {W::Robot{}, true},
      {W::Robots{{"duo"}}, true},        {W::Robots{{"other"}}, false},
      {W::Groups{{{"duo", "left"}}}, true}, {W::Groups{{{"duo", "right"}}}, false},
      {W::All{}, true},
  };
  for (const auto& [watch, on] : cases) {
    Scene s = Scene::empty();
    s.add_robot(scene_test::two_arms(true), "duo", at(0, 0, 0));
    ASSERT_TRUE(s.upsert_sensor(seq::Sensor{"beam", {seq::SensorKind::Beam{{0.3, 0.1, 0.5}, {0.3, 0.4, 0.5}, 0.0}},
                                            {watch}, {}}));
    Rollout r = started(s);
    EXPECT_EQ(lane(r, "beam").back().second, on) << watch.index();
  }
}

// A camera looking down at a part behind a plate: with occlusion the plate
// hides it, without it the part is seen; a part at the camera's own
// position counts even with occlusion.
TEST(Sensors, VisionOcclusion) {
  for (const bool occlusion : {true, false}) {
    Scene s = Scene::empty();
    ASSERT_TRUE(s.add_obstacle("part", scene_test::box(0.1, 0.1, 0.1), at(0, 0, 0)));
    ASSERT_TRUE(s.add_obstacle("plate", scene_test::box(1, 1, 0.02), at(0, 0, 1)));
    seq::Camera cam;
    cam.name = "cam";
    cam.pose = at(0, 0, 2);
    cam.fov_deg = 60;
    cam.resolution = {640, 480};
    cam.near = 0.05;
    cam.far = 5;
    s.set_cameras({cam});
    ASSERT_TRUE(s.upsert_sensor(seq::Sensor{"eye", {seq::SensorKind::Vision{"cam", std::nullopt, occlusion}},
                                            {seq::SensorWatch::Objects{{"part"}}}, {}}));
    Rollout r = started(s);
    EXPECT_EQ(lane(r, "eye").back().second, !occlusion);
    // Moved onto the camera's position, the part counts again.
    move_obstacle(r.cell(), r.state.poses, *r.cell().obstacle_index("part"), at(0, 0, 2));
    advance_sensors(r.model(), r.state.clock, r.state.poses, r.state.programs, r.state.equipment, r.scratch);
    EXPECT_TRUE(lane(r, "eye").back().second);
  }
}

// A lidar field on a vehicle is not tripped by its own body; a box in its
// sector trips it; a forced lane keeps its level whatever comes.
TEST(Sensors, FieldOnAVehicleAndForcedLanes) {
  for (const bool forced : {false, true}) {
    Scene s = vehicle_cell();
    seq::Lidar lidar;
    lidar.name = "scan";
    lidar.mount.value = seq::Mount::Vehicle{"agv"};
    lidar.pose = at(0, 0, 0.1);
    lidar.fov_deg = 360;
    lidar.range = {0.05, 2.0};
    s.set_lidars({lidar});
    ASSERT_TRUE(s.upsert_sensor(seq::Sensor{"field", {seq::SensorKind::Field{"scan", 1.0, std::nullopt, false}},
                                            {seq::SensorWatch::AllObjects{}}, "agv"}));
    s.obstacles[s.obstacle_index("tote")->value()].enabled = false;
    // Out of the field's range until it steps into the sector.
    ASSERT_TRUE(s.add_obstacle("intruder", scene_test::box(0.1, 0.1, 0.1), at(6, 6, 0.1)));
    if (forced) s.forced_inputs = {{"field", false}};
    Rollout r = started(s);
    EXPECT_EQ(lane(r, "field"), (Edges{{0, false}}));
    move_obstacle(r.cell(), r.state.poses, *r.cell().obstacle_index("intruder"), at(0.6, 0, 0.1));
    ticks(r, 1);
    EXPECT_EQ(lane(r, "field").back().second, !forced);
    ticks(r, 10);
    EXPECT_EQ(lane(r, "field").size(), forced ? 1u : 2u);  // written once, on the change
  }
}

// A door axis closing onto an arm ends the bake naming the leaf and the
// link it meets.
TEST(DeviceSweeps, DoorClosingOnAnArm) {
  Scene s = Scene::empty();
  s.add_robot(scene_test::two_arms(true), "duo", at(0, 0, 0));
  ASSERT_TRUE(s.add_obstacle("leaf", scene_test::box(0.3, 0.6, 0.05), at(0.2, 0.25, 0.7013)));
  s.upsert_device({"door", {K::LinearAxis{{"leaf"}, {0, 0, -1}, 0.5, 0.0, {0, 0.3}, {{"open", 0.0}, {"shut", 0.3}}}}});
  Rollout r = started(s, {command("door", Cmd::MoveToStop{"shut"})});
  std::string error;
  for (int i = 0; i < 100 && error.empty(); ++i) {
    if (auto ok = r.tick(); !ok) error = ok.error().message();
  }
  // The leaf's underside (0.6763) passes the arm's top (0.53) after
  // 0.1463 m: in the 30th tick of 5 mm.
  EXPECT_EQ(error,
            "device `door` moves `leaf` into robot `duo` (link `left_upper`) at t = 0.300s; hold the device until the "
            "robot is clear (wait on its lanes) or re-teach the pose");
}

// A robot whose mount has a wheel drive rides the AGV: its wheels turn by
// the distance over the radius, a waypoint is recorded every tick while it
// rolls, and the drive ends with the route.
TEST(WheelDrives, RollWithTheVehicle) {
  std::string urdf = "<robot name=\"base\"><link name=\"chassis\"/>";
  const char* names[] = {"w0", "w1", "w2", "w3"};
  const char* where[] = {"0.2 0.15 0.1", "0.2 -0.15 0.1", "-0.2 0.15 0.1", "-0.2 -0.15 0.1"};
  for (int i = 0; i < 4; ++i) {
    urdf += std::string("<link name=\"") + names[i] + "_l\"/><joint name=\"" + names[i] +
            "\" type=\"continuous\"><parent link=\"chassis\"/><child link=\"" + names[i] +
            "_l\"/><origin xyz=\"" + where[i] + "\"/><axis xyz=\"0 1 0\"/></joint>";
  }
  urdf += "<link name=\"rotor_l\"/><joint name=\"rotor\" type=\"continuous\"><parent link=\"chassis\"/>"
          "<child link=\"rotor_l\"/><origin xyz=\"0 0 0.5\"/><axis xyz=\"0 0 1\"/></joint></robot>";
  Scene s = vehicle_cell();
  s.obstacles[s.obstacle_index("tote")->value()].enabled = false;
  s.add_robot(scene_test::from_urdf_text(urdf), "rover", at(0, 0, 0));
  MountOptions mount;
  mount.drive = seq::WheelDrive{};
  for (int i = 0; i < 4; ++i) mount.drive->wheels.push_back(seq::MountWheel{names[i], std::nullopt, 0.1, i % 3 == 0 ? -1.0 : 1.0});
  mount.offset = at(0, 0, 0.3);
  ASSERT_TRUE(s.mount_robot_with_gear(RobotIndex(0), "agv", mount));
  EXPECT_EQ(s.set_mount_spin(RobotIndex(0), {{"w0", 5.0}}).error().message(),
            "spin joint `w0` is a wheel of this mount: it turns by what the vehicle drives, not at a rate");
  ASSERT_TRUE(s.set_mount_spin(RobotIndex(0), {{"rotor", -50.0}}));
  Rollout r = started(s, {command("agv", Cmd::Goto{"b"})});
  ticks(r, 10);
  const RobotRuntime& rt = r.state.robots.runtimes[0];
  EXPECT_TRUE(rt.mount->wheels->active);
  EXPECT_NEAR(r.state.poses.world.q[0][0], 0.05 / 0.1, 1e-9);  // 5 cm in 10 ticks
  EXPECT_NEAR(r.state.poses.world.q[0][4], -50.0 * 0.1, 1e-9);  // the rotor, while under way
  EXPECT_EQ(rt.times.size(), 11u);
  ticks(r, 200);
  EXPECT_FALSE(rt.mount->wheels->active);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(r.state.poses.world.q[0][i], 1.0 / 0.1, 1e-9) << i;
  // Every tick the vehicle is still under way once it moved (all but the
  // arrival tick); then it stops.
  EXPECT_NEAR(r.state.poses.world.q[0][4], -50.0 * 1.99, 1e-9);
  // The baked track rolls the wheels straight to where the route ends them
  // and holds them there.
  const SequenceTimeline tl = r.timeline_from(std::nullopt);
  const zorvane_traj::JointTrajectory track{tl.robots[0].times, tl.robots[0].positions, tl.robots[0].velocities};
  for (int k = 0; k <= 300; ++k) {
    const double t = 1.9 + 0.001 * k;
    EXPECT_NEAR(track.sample(t)[0], std::min(t, 2.0) / 0.2, 1e-9) << t;
  }
}

// What a vehicle carries into a robot standing by, and a robot riding a
// vehicle under an obstacle that clears the body but not the arm.
TEST(VehicleChecks, LoadIntoARobotAndARiderIntoAnObstacle) {
  auto first_error = [](Rollout& r) {
    for (int i = 0; i < 300; ++i) {
      if (auto ok = r.tick(); !ok) return ok.error().message();
    }
    return std::string();
  };
  {
    Scene s = vehicle_cell();
    // The robot's torso stands beside the aisle, within the body's sweep.
    s.add_robot(scene_test::two_arms(true), "duo", at(0.5, 0.25, -0.23));
    Rollout r = started(s, {command("agv", Cmd::Goto{"b"})});
    const std::string e = first_error(r);
    EXPECT_EQ(e.rfind("vehicle `agv`: `agv_body` hits robot `duo` (link `torso`) at t = ", 0), 0u) << e;
    EXPECT_NE(e.find(" while driving; hold the robot clear with an interlock or re-teach the path"), std::string::npos) << e;
  }
  {
    Scene s = vehicle_cell();
    s.obstacles[s.obstacle_index("tote")->value()].enabled = false;
    s.add_robot(scene_test::two_arms(true), "duo", at(0, 0, 0.2));
    MountOptions mount;
    mount.offset = at(0, 0, 0.2);
    ASSERT_TRUE(s.mount_robot_with_gear(RobotIndex(0), "agv", mount));
    ASSERT_TRUE(s.add_obstacle("beam", scene_test::box(0.05, 2, 0.05), at(0.9, 0, 0.7)));
    Rollout r = started(s, {command("agv", Cmd::Goto{"b"})});
    const std::string e = first_error(r);
    EXPECT_EQ(e.rfind("robot `duo` riding `agv` collides with `beam` at t = ", 0), 0u) << e;
    EXPECT_NE(e.find("; widen the aisle or re-teach the path"), std::string::npos) << e;
  }
}

// The spin texts in their order; an empty list clears even on a mount with
// a carrier-frame reference; -0.0 is refused like 0.
TEST(MountSpin, TextsAndClearing) {
  const std::string urdf =
      "<robot name=\"drone\"><link name=\"body\"/><link name=\"p\"/><link name=\"arm\"/>"
      "<joint name=\"prop\" type=\"continuous\"><parent link=\"body\"/><child link=\"p\"/><axis xyz=\"0 0 1\"/></joint>"
      "<joint name=\"tilt\" type=\"revolute\"><parent link=\"body\"/><child link=\"arm\"/><axis xyz=\"0 1 0\"/>"
      "<limit lower=\"-1\" upper=\"1\" effort=\"1\" velocity=\"1\"/></joint></robot>";
  Scene s = vehicle_cell();
  s.add_robot(scene_test::from_urdf_text(urdf), "drone", at(0, 0, 0));
  ASSERT_TRUE(s.mount_robot_with_gear(RobotIndex(0), "agv", {}));
  const std::vector<std::pair<std::vector<std::pair<std::string, double>>, std::string>> cases{
      {{{"rotor", 1.0}}, "spin joint `rotor` is not an actuated joint of this robot (joints: prop, tilt)"},
      {{{"tilt", 1.0}},
       "spin joint `tilt` has position limits — a spun joint must be continuous (a rotor), or the spin would drive it "
       "through its stops"},
      {{{"prop", -0.0}}, "spin joint `prop`: rate -0 rad/s — state a finite, non-zero signed rate, or drop the joint"},
      {{{"prop", 5.0}, {"prop", INFINITY}},
       "spin joint `prop`: rate inf rad/s — state a finite, non-zero signed rate, or drop the joint"},
  };
  for (const auto& [spin, text] : cases) {
    auto r = s.set_mount_spin(RobotIndex(0), spin);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), text);
    EXPECT_TRUE(s.robots[0].mount->spin.empty());
  }
  ASSERT_TRUE(s.set_mount_spin(RobotIndex(0), {{"prop", -50.0}}));
  s.robots[0].mount->reference.emplace();
  EXPECT_EQ(s.set_mount_spin(RobotIndex(0), {{"prop", 5.0}}).error().message(),
            "carrier frame review is for rigid vehicle mounts, not spin");
  EXPECT_TRUE(s.set_mount_spin(RobotIndex(0), {}));
  EXPECT_TRUE(s.robots[0].mount->spin.empty());
}

// A mecanum wheel of the AGV's body in a baked timeline: its angle over a
// straight metre and a quarter pivot turn agrees with the integral of
// v·f / r worked out here from the wheel's place on the vehicle.
TEST(VehicleWheels, MecanumAngleInTheTimeline) {
  Scene s = vehicle_cell();
  ASSERT_TRUE(s.add_obstacle("wheel_fl", scene_test::box(0.05, 0.05, 0.2), at(0.2, 0.15, 0.1)));
  s.obstacles[s.obstacle_index("wheel_fl")->value()].enabled = false;
  std::get<K::Vehicle>(s.devices[0].kind.value).body.push_back("wheel_fl");
  ASSERT_TRUE(s.set_vehicle_wheel("agv", wheels::VehicleWheel{"wheel_fl", 0.1, {0, 1, 0}, {0, 0, 0}, -1.0}));
  s.upsert_sequence({"p",
                     {seq::Step{"b", {command("agv", Cmd::Goto{"b"})}, {C::DeviceDone{"agv"}}, {}},
                      seq::Step{"c", {command("agv", Cmd::Goto{"c"})}, {C::DeviceDone{"agv"}}, {}}}});
  auto tl = std::move(*prepare_rollout(s, std::vector<std::string>{"p"}, {}, nullptr, {})).run();
  ASSERT_TRUE(tl) << tl.error().message();
  const ObjectTrack* wheel = track(tl->objects, "wheel_fl");
  ASSERT_TRUE(wheel);
  // Straight 1 m along +x: f = (1, 0, 0) + λ(0, 1, 0), v·f = 0.5 m/s for 2 s.
  // Pivot a quarter turn at 1 rad/s about the vehicle's origin: the wheel,
  // 0.2 ahead and 0.15 left, moves at ω × r = (−0.15, 0.2) in the vehicle
  // frame, and v·f = −0.15 + λ·0.2 for π/2 s.
  const double lambda = -1.0;
  const double expected = 1.0 / 0.1 + (-0.15 + lambda * 0.2) / 0.1 * (std::numbers::pi / 2);
  const auto& last = std::get<TrackSpan::Spin>(wheel->spans.back().value);
  const auto [start, end] = wheel->spans.back().interval();
  EXPECT_NEAR(last.angle + last.rate * (end - start), expected + 1.0 / 0.1, 1e-9);  // and the second metre
}

}  // namespace
}  // namespace equipment_test_file
