// Device commands on a small cell of every device kind: what each command
// changes in the device's runtime and lanes, and every refusal with its
// text, a refused command leaving the device as it was.

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "zorvane_collide/check.hpp"
#include "zorvane_collide/collider.hpp"
#include "zorvane_collide/shape.hpp"
#include "zorvane_scene/rollout/obstacle_order.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/stages/equipment.hpp"
#include "zorvane_scene/rollout/tests/equipment_test_support.hpp"
#include "zorvane_scene/rollout/zones.hpp"
#include "zorvane_scene/tests/scene_test_support.hpp"

namespace devices_test_file {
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


// A conveyor, a door axis, a source with its sink, a ground vehicle whose
// path climbs a lift shaft, a lift and a steered cart facing away from its
// only leg.
Scene equipment_cell() {
  Scene s = Scene::empty();
  EXPECT_TRUE(s.add_obstacle("leaf", scene_test::box(0.05, 1, 1), at(3, 0, 0.5)));
  EXPECT_TRUE(s.add_obstacle("part", scene_test::box(0.1, 0.1, 0.1), at(9, 0, 0.05)));
  EXPECT_TRUE(s.add_obstacle("agv_body", scene_test::box(0.4, 0.3, 0.2), at(0, 5, 0.1)));
  EXPECT_TRUE(s.add_obstacle("tote", scene_test::box(0.2, 0.2, 0.1), at(0, 5, 0.25)));
  s.upsert_device({"belt", {K::Conveyor{at(0, 0, 0.1), {2, 0.4, 0.2}, {0.5, 0, 0}, false}}});
  s.upsert_device({"door", {K::LinearAxis{{"leaf"}, {0, 0, 1}, 0.5, 0.0, {0, 1}, {{"closed", 0.0}, {"open", 0.76}}}}});
  K::Source src;
  src.pool = {"part"};
  src.park = at(9, 0, 0.05);
  src.pose = at(0, 0, 0.15);
  src.interval = 2.0;
  s.upsert_device({"feed", {src}});
  s.upsert_device({"drain", {K::Sink{at(2, 0, 0.1), {0.3, 0.3, 0.3}, "feed"}}});
  K::Vehicle v;
  v.path.waypoints = {{0, 5, 0}, {2, 5, 0}, {2, 5, 3}, {4, 5, 3}};
  v.path.stations = {{"home", 0}, {"shaft", 1}, {"up", 3}};
  v.body = {"agv_body"};
  v.tray = seq::Tray{at(0, 0, 0.25), {0.3, 0.3, 0.1}};
  v.speed = 0.5;
  v.turn_speed = 1.0;
  v.start = "home";
  s.upsert_device({"agv", {v}});
  K::Lift lift;
  lift.zone_pose = at(0, 5, 0.5);
  lift.zone_size = {1, 1, 1};
  lift.axis = {0, 0, 1};
  lift.speed = 0.5;
  lift.stops = {{"low", 0.0}, {"high", 3.0}};
  lift.start = "low";
  s.upsert_device({"lift", {lift}});
  K::Vehicle cart;
  cart.path.waypoints = {{10, 0, 0}, {11, 0, 0}, {12, 0, 0}};
  cart.path.stations = {{"a", 0}, {"b", 1}};
  cart.speed = 0.5;
  cart.turn_speed = 1.0;
  cart.start = "b";  // facing +x, with its leg to "a" running -x
  cart.drive.value = seq::Drive::Steered{false, std::nullopt, seq::Gear::Forward, 0.5};
  s.upsert_device({"cart", {cart}});
  s.upsert_sequence({"p", {seq::Step{"cmd", {}, {C::Elapsed{100}}, {}}}});
  return s;
}

Rollout started(const Scene& s) {
  Rollout r = Rollout::make(s, {*s.sequence("p")}, {}, nullptr, {});
  EXPECT_TRUE(r.start());
  return r;
}

template <class T>
T& device(Rollout& r, std::string_view name) {
  for (std::size_t d = 0; d < r.cell().devices.size(); ++d) {
    if (r.cell().devices[d].name == name) return std::get<T>(r.state.equipment.devices[d].value);
  }
  throw std::runtime_error("no device");
}

Edges lane(const Rollout& r, std::string_view name) { return equipment_test::lane(r.state.programs.signals, name); }

std::string refusal(Rollout& r, const seq::Action& a) {
  auto out = fire(r, a);
  return out ? std::string("accepted") : out.error().message();
}

// The effects of the commands each kind takes.
TEST(DeviceCommands, ChangeTheRuntimeAndLanes) {
  Rollout r = started(equipment_cell());
  auto& belt = device<DeviceRuntime::Conveyor>(r, "belt");
  ASSERT_TRUE(fire(r, command("belt", Cmd::SetSpeed{-0.2})));
  EXPECT_EQ(belt.velocity, Eigen::Vector3d(-0.2, 0, 0));
  // Speeds are along the declared direction, whatever came before.
  for (const double speed : {-0.2, 0.0, 0.3, -0.3}) {
    ASSERT_TRUE(fire(r, command("belt", Cmd::SetSpeed{speed})));
    EXPECT_EQ(belt.velocity, Eigen::Vector3d(speed, 0, 0));
  }
  EXPECT_EQ(lane(r, "belt"), (Edges{{0, false}}));
  ASSERT_TRUE(fire(r, command("belt", Cmd::Advance{0})));
  EXPECT_FALSE(belt.indexing);
  ASSERT_TRUE(fire(r, command("belt", Cmd::Advance{0.3})));
  EXPECT_TRUE(belt.indexing);
  EXPECT_DOUBLE_EQ(belt.remaining, 0.3);
  EXPECT_EQ(lane(r, "belt"), (Edges{{0, false}, {0, true}}));

  auto& door = device<DeviceRuntime::LinearAxis>(r, "door");
  ASSERT_TRUE(fire(r, command("door", Cmd::MoveTo{0.0})));  // where it stands: no lane change
  EXPECT_EQ(lane(r, "door"), (Edges{{0, false}}));
  ASSERT_TRUE(fire(r, command("door", Cmd::MoveToStop{"open"})));
  EXPECT_DOUBLE_EQ(door.target, 0.76);
  EXPECT_EQ(lane(r, "door"), (Edges{{0, false}, {0, true}}));

  auto& feed = device<DeviceRuntime::Source>(r, "feed");
  feed.countdown = 5;
  ASSERT_TRUE(fire(r, command("feed", Cmd::Start{})));
  EXPECT_TRUE(feed.running);
  EXPECT_EQ(feed.countdown, 0.0);
  ASSERT_TRUE(fire(r, command("feed", Cmd::SetSpeed{0.7})));
  EXPECT_EQ(feed.interval, 0.7);

  // A goto to the station the vehicle stands at changes nothing.
  auto& agv = device<DeviceRuntime::Vehicle>(r, "agv");
  ASSERT_TRUE(fire(r, command("agv", Cmd::Goto{"home"})));
  EXPECT_TRUE(agv.legs.empty());
  EXPECT_EQ(agv.station, 0u);
  EXPECT_EQ(lane(r, "agv"), (Edges{{0, false}}));
  ASSERT_TRUE(fire(r, command("agv", Cmd::Goto{"shaft"})));
  EXPECT_FALSE(agv.legs.empty());
  EXPECT_FALSE(agv.station);
  EXPECT_EQ(agv.target, 1u);
  EXPECT_EQ(lane(r, "agv"), (Edges{{0, false}, {0, true}}));

  // A lift sent to the stop it stands at boards nothing.
  auto& lift = device<DeviceRuntime::Lift>(r, "lift");
  ASSERT_TRUE(fire(r, command("lift", Cmd::MoveToStop{"low"})));
  EXPECT_EQ(lane(r, "lift"), (Edges{{0, false}}));
  EXPECT_TRUE(lift.cargo.empty());
}

// Every refusal once, from a state set up for it; a refused command leaves
// the device's runtime as it was.
TEST(DeviceCommands, Refusals) {
  struct Case {
    std::function<void(Rollout&)> setup;
    seq::Action action;
    std::string message;
    std::function<void(Scene&)> cell = {};  // the cell as the rollout is made
  };
  const std::vector<Case> cases{
      {{}, command("press", Cmd::Start{}), "unknown device `press`"},
      {{}, command("drain", Cmd::Stop{}), "invalid command for device `drain`"},
      {{}, command("belt", Cmd::Goto{"x"}), "invalid command for device `belt`"},
      {[](Rollout& r) { ASSERT_TRUE(fire(r, command("belt", Cmd::Start{}))); }, command("belt", Cmd::Advance{0.1}),
       "conveyor `belt` is free-running; stop it before a fixed advance"},
      {[](Rollout& r) { ASSERT_TRUE(fire(r, command("belt", Cmd::Advance{0.2}))); }, command("belt", Cmd::Advance{0.1}),
       "conveyor `belt` is still advancing; wait for device_done before the next advance"},
      {[](Rollout& r) { ASSERT_TRUE(fire(r, command("belt", Cmd::SetSpeed{0}))); }, command("belt", Cmd::Advance{0.1}),
       "conveyor `belt` has zero speed; a fixed advance needs a velocity to run at"},
      {{}, command("door", Cmd::MoveToStop{"ajar"}), "axis `door` has no stop `ajar`"},
      {[](Rollout& r) { ASSERT_TRUE(fire(r, command("agv", Cmd::Goto{"shaft"}))); }, command("agv", Cmd::Goto{"home"}),
       "vehicle `agv` is still travelling; wait for device_done before the next goto"},
      {[](Rollout& r) { ASSERT_TRUE(fire(r, command("lift", Cmd::MoveToStop{"high"}))); },
       command("agv", Cmd::Goto{"shaft"}),
       "vehicle `agv` is riding lift `lift`; wait for the lift's device_done before the next goto"},
      {{}, command("agv", Cmd::Goto{"Home"}), "vehicle `agv` has no station `Home`"},
      {[](Rollout& r) {
         auto& v = device<DeviceRuntime::Vehicle>(r, "agv");
         v.station.reset();
         v.position = {0.5, 5, 3};
       },
       command("agv", Cmd::Goto{"shaft"}),
       "vehicle `agv` is off its path (a lift ride ended between stations?) — no waypoint within 1 mm of (0.500, "
       "5.000, 3.000)"},
      {{}, command("agv", Cmd::Goto{"up"}),
       "station `up` is across the lift edge (waypoints 1–2): goto the near side, ride the lift, then continue"},
      {{}, command("cart", Cmd::Goto{"a"}),
       "vehicle `cart`: the leg to waypoint 0 runs against the heading the machine stands at, and allow_reverse is off"},
      {[](Rollout& r) { device<DeviceRuntime::Lift>(r, "lift").target = 1.0; }, command("lift", Cmd::MoveToStop{"high"}),
       "lift `lift` is still moving; wait for device_done before the next move_to"},
      {{}, command("lift", Cmd::MoveToStop{"roof"}), "lift `lift` has no stop `roof`"},
      {[](Rollout& r) {
         auto& v = device<DeviceRuntime::Vehicle>(r, "agv");
         v.legs.push_back(Leg{Leg::Turn{1.0, 1.0}});
       },
       command("lift", Cmd::MoveToStop{"high"}),
       "vehicle `agv` is still travelling; wait for its device_done before moving lift `lift`"},
      {{},
       command("lift", Cmd::MoveToStop{"high"}),
       "vehicle `agv` is boarding lift `lift` half out: `tote` stands outside the capture zone",
       [](Scene& s) {
         // The tote rests in the tray but overhangs the lift's zone.
         (void)s.set_obstacle_pose("tote", at(0.48, 5, 0.25));
         std::get<K::Lift>(s.devices[5].kind.value).zone_size = {0.9, 0.9, 1.0};
         std::get<K::Vehicle>(s.devices[4].kind.value).tray = seq::Tray{at(0.3, 0, 0.25), {0.4, 0.3, 0.1}};
       }},
  };
  for (const Case& c : cases) {
    Scene cell = equipment_cell();
    if (c.cell) c.cell(cell);
    Rollout r = started(cell);
    if (c.setup) c.setup(r);
    const std::vector<DeviceRuntime> before = r.state.equipment.devices;
    const std::vector<BoolTrack> lanes = r.state.programs.signals;
    EXPECT_EQ(refusal(r, c.action), "step 0 (`cmd`): " + c.message);
    EXPECT_EQ(r.state.programs.signals, lanes) << c.message;
    // Runtimes compare by what a refusal could have changed.
    for (std::size_t d = 0; d < before.size(); ++d) {
      EXPECT_EQ(r.state.equipment.devices[d].arrived(), before[d].arrived()) << c.message;
    }
    if (const auto* lift = std::get_if<DeviceRuntime::Lift>(&before[5].value)) {
      EXPECT_EQ(device<DeviceRuntime::Lift>(r, "lift").target, lift->target) << c.message;
    }
  }

  Rollout r = started(equipment_cell());
  // Boarding is asked of a lift only: another device, or none, is refused.
  for (const auto& [device, text] : std::vector<std::pair<std::size_t, std::string>>{{0, "unknown lift `belt`"},
                                                                                     {99, "unknown lift `99`"}}) {
    EXPECT_EQ(zorvane_scene::rollout::capture_lift(r.model(), r.state.physics, r.state.poses, r.state.equipment,
                                                   DeviceIndex(device))
                  .error()
                  .message(),
              text);
  }
}

// A crouched rider blocks its vehicle's goto with its depth and lean; one
// standing within 1e-6 of zero does not.
TEST(DeviceCommands, CrouchedRiderBlocksTheGoto) {
  Scene s = equipment_cell();
  s.add_robot(scene_test::two_arms(true), "duo", at(0, 5, 0.2));
  ASSERT_TRUE(s.mount_robot_with_gear(RobotIndex(0), "agv", {}));
  Rollout r = started(s);
  r.state.robots.runtimes[0].mount->crouch_depth = 1e-7;
  r.state.robots.runtimes[0].mount->crouch_lean = 0;
  EXPECT_TRUE(fire(r, command("agv", Cmd::Goto{"home"})));
  r.state.robots.runtimes[0].mount->crouch_depth = 0.1;
  EXPECT_EQ(refusal(r, command("agv", Cmd::Goto{"shaft"})),
            "step 0 (`cmd`): `duo` rides `agv` crouched 0.100 m (lean 0.000 rad) — stand it up first: "
            "zv.seq.crouch(\"duo\", 0)");
  r.state.robots.runtimes[0].mount->crouch.value = CrouchState::Crouching{0, 1.5, 0.2, 0.05};
  EXPECT_EQ(refusal(r, command("agv", Cmd::Goto{"shaft"})),
            "step 0 (`cmd`): `duo` rides `agv` crouching until t = 1.50s, to 0.200 m (lean 0.050 rad) — stand it up "
            "first: zv.seq.crouch(\"duo\", 0)");
}

// Boarding: a vehicle in the zone with its load inside goes, and so do the
// loose obstacles in the zone; the car's own parts do not.
TEST(DeviceCommands, LiftBoardsWhatStandsInItsZone) {
  Scene s = equipment_cell();
  ASSERT_TRUE(s.add_obstacle("crate", scene_test::box(0.1, 0.1, 0.1), at(0.3, 5.3, 0.1)));
  ASSERT_TRUE(s.add_obstacle("floor", scene_test::box(1, 1, 0.02), at(0, 5, 0.0)));
  std::get<K::Lift>(s.devices[5].kind.value).car = {"floor"};
  Rollout r = started(s);
  ASSERT_TRUE(fire(r, command("lift", Cmd::MoveToStop{"high"})));
  const auto& lift = device<DeviceRuntime::Lift>(r, "lift");
  ASSERT_EQ(lift.cargo.size(), 1u);
  EXPECT_EQ(r.model().devices[lift.cargo[0].value()].name, "agv");
  EXPECT_EQ(lift.riders, (std::vector<ObstacleIndex>{*r.cell().obstacle_index("crate")}));
  EXPECT_EQ(lane(r, "lift"), (Edges{{0, false}, {0, true}}));
}

// The sensors' shortcut past the exact overlap test claims an overlap only
// where the exact test finds one: cuboids and cylinders (and balls, which
// it never claims) at seeded turns and offsets, including a centre exactly
// on a face, a rounding step outside it, and turns that are not unit; and
// it does claim most deep overlaps.
TEST(SurelyOverlap, ClaimsOnlyWhatTheExactTestFinds) {
  using zorvane_collide::Part;
  using zorvane_collide::Shape;
  std::mt19937_64 rng(38);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const std::vector<zorvane_collide::ShapeHandle> shapes = {
      Shape::cuboid({0.02, 0.02, 0.02}), Shape::cuboid({0.1, 0.1, 0.05}), Shape::cuboid({0.3, 0.01, 0.2}),
      Shape::cylinder(0.2, 0.005),      Shape::cylinder(0.05, 0.08),     Shape::ball(0.03)};
  auto random_turn = [&] { return Eigen::Quaterniond(u(rng), u(rng), u(rng), u(rng)).normalized(); };
  int claimed = 0, deep_missed = 0;
  for (const auto& a : shapes) {
    for (const auto& b : shapes) {
      for (int n = 0; n < 400; ++n) {
        Pose X_WA = at(u(rng) * 3, u(rng) * 3, u(rng));
        Pose X_WB = X_WA;
        X_WB.translation += Eigen::Vector3d(u(rng), u(rng), u(rng)) * 0.25;
        if (n % 4 != 0) X_WA.rotation = random_turn();
        if (n % 3 != 0) X_WB.rotation = random_turn();
        if (n % 50 == 1) X_WB.rotation.coeffs() *= 1.0 + 1e-6;  // not unit
        if (n % 10 == 2 && a->kind() == Shape::Kind::Cuboid) {
          // b's centre on a's face, or a rounding step outside it.
          const double step = n % 20 == 2 ? 0.0 : 1e-15;
          X_WB.translation = X_WA * Eigen::Vector3d(a->half_extents().x() * (1 + step), 0, 0);
        }
        const std::vector<Part> pa = {Part{Pose::identity(), a}}, pb = {Part{Pose::identity(), b}};
        const bool exact = zorvane_collide::parts_intersect_within(X_WA, pa, X_WB, pb, 0.0);
        const bool sure = surely_overlap(X_WA, *a, X_WB, *b);
        if (sure) {
          EXPECT_TRUE(exact) << n;
          ++claimed;
        }
        // Deep: either centre well inside the other cuboid.
        const bool deep = a->kind() == Shape::Kind::Cuboid && b->kind() == Shape::Kind::Cuboid &&
                          (X_WA.inverse() * X_WB.translation).cwiseAbs().maxCoeff() < 0.5 * a->half_extents().minCoeff();
        if (deep && !sure) ++deep_missed;
      }
    }
  }
  EXPECT_GT(claimed, 300);
  EXPECT_EQ(deep_missed, 0);
}

// The obstacles kept in order along x visit, for any window, every
// obstacle whose origin lies in it and every one kept apart (an origin not
// finite, or apart by the caller's rule), each once, and no other; through
// seeded small steps, jumps back and forth (a part returned to its
// magazine), infinite and NaN coordinates, and ties.
TEST(ObstacleOrder, VisitsTheWindowAndThoseKeptApart) {
  std::mt19937_64 rng(38);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Pose> X_WO;
  for (int k = 0; k < 60; ++k) X_WO.push_back(at(u(rng) * 5, u(rng), u(rng)));
  X_WO[7].translation.x() = X_WO[8].translation.x();  // a tie
  ObstacleOrder order;
  for (int round = 0; round < 200; ++round) {
    for (Pose& p : X_WO) p.translation.x() += 0.01 + 0.001 * u(rng);
    X_WO[round % 60].translation.x() = u(rng) * 5;  // a jump
    X_WO[3].translation.y() = round % 7 == 0 ? nan : 0.0;
    X_WO[4].translation.x() = round % 5 == 0 ? inf : -1.0;
    auto apart = [&](std::size_t k) { return (k + static_cast<std::size_t>(round)) % 11 == 0; };
    order.update(X_WO, apart);
    double extent = 0;
    for (std::size_t k = 0; k < X_WO.size(); ++k) {
      if (X_WO[k].translation.allFinite() && !apart(k)) extent = std::max(extent, X_WO[k].translation.cwiseAbs().maxCoeff());
    }
    EXPECT_EQ(order.extent(), extent);
    const double lo = u(rng) * 6, hi = lo + std::abs(u(rng)) * 3;
    for (const auto& [a, b] : std::vector<std::pair<double, double>>{{lo, hi}, {hi, lo}, {-inf, inf}, {nan, 0.0}}) {
      std::vector<int> seen(X_WO.size(), 0);
      EXPECT_FALSE(order.visit(a, b, [&](std::size_t k) { return ++seen[k] > 1; }));
      for (std::size_t k = 0; k < X_WO.size(); ++k) {
        const Eigen::Vector3d& t = X_WO[k].translation;
        const bool kept_apart = !t.allFinite() || apart(k);
        const bool in = std::isnan(a) || std::isnan(b) || (a <= t.x() && t.x() <= b);
        EXPECT_EQ(seen[k], kept_apart || in ? 1 : 0) << "round " << round << " obstacle " << k;
      }
    }
    // Stopping early.
    int calls = 0;
    EXPECT_TRUE(order.visit(-inf, inf, [&](std::size_t) { return ++calls == 2; }));
    EXPECT_EQ(calls, 2);
  }
}

// Whether a point lies in a zone answers as the plain test in the zone's
// frame, bit for bit, whatever shortcut a far point or an unturned zone
// takes: turned, unturned (signed zeros too) and slightly non-unit turns;
// points on and a rounding step either side of the corners and faces,
// far, and not finite; a ZoneTest made once for the zone answers the same.
TEST(InsideZone, AnswersAsThePlainTestInTheZoneFrame) {
  auto plain = [](const Pose& zone, const Eigen::Vector3d& half, const Pose& point) {
    const Eigen::Vector3d l = zone.rotation.conjugate() * (point.translation - zone.translation);
    return std::abs(l.x()) <= half.x() && std::abs(l.y()) <= half.y() && std::abs(l.z()) <= half.z();
  };
  std::mt19937_64 rng(38);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Eigen::Quaterniond> turns = {Eigen::Quaterniond::Identity(), Eigen::Quaterniond(1, -0.0, 0.0, -0.0),
                                           Eigen::Quaterniond(1 + 1e-13, 0, 0, 0), Eigen::Quaterniond(1.001, 0, 0, 0)};
  for (int k = 0; k < 6; ++k) turns.push_back(Eigen::Quaterniond(u(rng), u(rng), u(rng), u(rng)).normalized());
  int inside = 0, outside = 0;
  for (const Eigen::Quaterniond& turn : turns) {
    Pose zone = at(u(rng) * 3, u(rng) * 3, u(rng));
    zone.rotation = turn;
    const Eigen::Vector3d half(0.3 + u(rng) * 0.2, 0.2, 0.05 + std::abs(u(rng)));
    std::vector<Eigen::Vector3d> local;
    for (int c = 0; c < 8; ++c) {
      const Eigen::Vector3d corner((c & 1 ? 1 : -1) * half.x(), (c & 2 ? 1 : -1) * half.y(), (c & 4 ? 1 : -1) * half.z());
      for (double s : {1.0 - 1e-15, 1.0, 1.0 + 1e-15, 0.5, 1.5, 40.0}) local.push_back(corner * s);
      local.push_back(Eigen::Vector3d(corner.x(), 0, 0) * (1 + 1e-15));
    }
    for (int n = 0; n < 200; ++n) local.push_back(Eigen::Vector3d(u(rng), u(rng), u(rng)).cwiseProduct(half) * 2.5);
    local.push_back(Eigen::Vector3d(inf, 0, 0));
    local.push_back(Eigen::Vector3d(0, -inf, 0));
    local.push_back(Eigen::Vector3d(0, 0, nan));
    for (const Eigen::Vector3d& p : local) {
      Pose point;
      point.translation = zone * p;
      if (!p.allFinite()) point.translation = zone.translation + p;
      const bool want = plain(zone, half, point);
      EXPECT_EQ(inside_zone(zone, half, point), want) << p.transpose();
      EXPECT_EQ(ZoneTest(zone, half).contains(point), want) << p.transpose();
      (want ? inside : outside)++;
    }
  }
  EXPECT_GT(inside, 0);
  EXPECT_GT(outside, 0);
  // A zone without bounds along x: a point at infinity along it is outside,
  // as the turn makes it NaN.
  for (const Eigen::Quaterniond& turn : {turns[0], turns[4]}) {
    Pose zone = at(1, 2, 0);
    zone.rotation = turn;
    const Eigen::Vector3d half(inf, 0.2, 0.2);
    for (const Eigen::Vector3d& p : {Eigen::Vector3d(inf, 2, 0), Eigen::Vector3d(-inf, 2, 0),
                                     Eigen::Vector3d(1e300, 2, 0), Eigen::Vector3d(1, 2, 0)}) {
      const bool want = plain(zone, half, at(p.x(), p.y(), p.z()));
      EXPECT_EQ(inside_zone(zone, half, at(p.x(), p.y(), p.z())), want) << p.transpose();
      EXPECT_EQ(ZoneTest(zone, half).contains(at(p.x(), p.y(), p.z())), want) << p.transpose();
    }
  }
}

}  // namespace
}  // namespace devices_test_file
