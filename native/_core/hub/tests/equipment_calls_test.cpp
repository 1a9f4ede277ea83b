// The equipment calls of the Python Scene: every refusal of a vehicle,
// linear axis and lift in its place in the order of checks, the records
// they build (start stations, body prefixes, the lift zone moved to the
// car's height 0, sorted stops and stations), the watch-set rule of
// presence sensors, and what the hub sends: the devices (or sensors)
// message after an insert, read back by the record readers into the same
// device, and nothing after a refusal; a wheel sends the devices, a
// placement the devices, obstacles and state.

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "_core/hub/equipment_calls.hpp"
#include "_core/hub/scene_hub.hpp"
#include "zorvane_base/json/reader.hpp"
#include "zorvane_base/json/record.hpp"
#include "zorvane_scene/wire/device_msg.hpp"
#include "zorvane_scene/wire/sensor_msg.hpp"
#include "zorvane_session/edits.hpp"
#include "zorvane_session/equipment.hpp"

namespace equipment_calls_test_file {
namespace {

namespace hub = _core::hub;
namespace seq = zorvane_scene::seq;
using zorvane_base::Pose;
using zorvane_scene::Scene;

// Checks the builders that turn the Python-side call records into scene devices, and then the same
// calls made through a live hub. Most tests are tables: each row changes one field of a base call
// and compares the result, as one string, with the expected refusal message or with a field of the
// built device. cart() is the base vehicle that every vehicle case starts from. It has three
// waypoints, with a z on the last one, and two stations, `load` at waypoint 0 and `dock` at
// waypoint 2. Studio holds a hub built on an empty scene, plus a subscriber made right after it,
// so every text the hub sends later can be drained and checked in order.
hub::VehicleCall cart() {
  hub::VehicleCall c;
  c.name = "cart";
  c.path = {{0, 0}, {2, 0}, {2, 2, 0.1}};
  c.stations = {{"load", 0}, {"dock", 2}};
  return c;
}

// Turns any result into one comparable string: "accepted" on success, otherwise the error's
// message. A call accepted by mistake then shows up in the failure output as "accepted" rather
// than as a crash on error().
template <class R>
std::string refusal(const R& r) {
  return r ? std::string("accepted") : r.error().message();
}

// Callers pass only devices that hold a vehicle, because the result of vehicle() is dereferenced
// with no check.
const seq::DeviceKind::Vehicle& vehicle_of(const seq::Device& d) { return *d.vehicle(); }

// Each row breaks cart() in one or two ways, and the expected message shows which check runs
// first. For example, the first row has one waypoint and no stations and still gets the path
// message. The "aerial without descent" row sets climb_speed alone and gets the pairing message
// before any sign check.
TEST(EquipmentCalls, VehicleRefusalsComeInTheirOrder) {
  struct Case {
    const char* what;
    std::function<void(hub::VehicleCall&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"one waypoint, no stations: the path rule first",
       [](auto& c) { c.path = {{0, 0}}; c.stations.clear(); }, "path needs at least 2 waypoints, got 1"},
      {"no stations", [](auto& c) { c.stations.clear(); },
       "stations is empty; name at least the stop the vehicle starts at"},
      {"a station past the path", [](auto& c) { c.stations.push_back({"far", 3}); },
       "station `far` points at waypoint 3, but the path has 3"},
      {"NaN speed", [](auto& c) { c.speed = std::nan(""); }, "speed must be positive, got NaN"},
      {"zero speed", [](auto& c) { c.speed = 0; }, "speed must be positive, got 0"},
      {"negative speed", [](auto& c) { c.speed = -1; }, "speed must be positive, got -1"},
      {"turn speed", [](auto& c) { c.turn_speed = INFINITY; }, "turn_speed must be positive, got inf"},
      {"grade", [](auto& c) { c.max_grade = 0; }, "max_grade must be positive (rise over run), got 0"},
      {"reverse speed", [](auto& c) { c.reverse_speed = -0.5; }, "reverse_speed must be positive, got -0.5"},
      {"gear words are exact", [](auto& c) { c.prefer = "Forward"; },
       "prefer must be \"forward\" or \"reverse\", got \"Forward\""},
      {"arrival at no station", [](auto& c) { c.arrive = hub::Named<std::string>{{"zzz", "forward"}}; },
       "arrive names `zzz`, which is not a station (stations: `dock`, `load`)"},
      {"arrival gear", [](auto& c) { c.arrive = hub::Named<std::string>{{"dock", "back"}}; },
       "arrive[\"dock\"] must be \"forward\" or \"reverse\", got \"back\""},
      {"waypoint of one number", [](auto& c) { c.path[1] = {2}; },
       "path waypoint 1 needs 2 or 3 coordinates (x, y[, z]), got 1"},
      {"turn radius on an unknown drive", [](auto& c) { c.drive = "tank"; c.turn_radius = 1; },
       "turn_radius belongs to drive=\"steered\" — a machine that rounds its corners instead of pivoting"},
      {"aerial with reverse preferred", [](auto& c) { c.drive = "aerial"; c.prefer = "reverse"; },
       "allow_reverse / max_grade / reverse_speed / prefer / arrive belong to a ground drive; an aerial machine "
       "flies its legs"},
      {"aerial without descent", [](auto& c) { c.drive = "aerial"; c.climb_speed = 1; },
       "drive=\"aerial\" needs climb_speed and descent_speed (m/s)"},
      {"aerial speeds", [](auto& c) { c.drive = "aerial"; c.climb_speed = 1; c.descent_speed = 0; },
       "climb_speed / descent_speed must be positive, got 1 / 0"},
      {"aerial option on wheels", [](auto& c) { c.fixed_yaw = 0.5; },
       "climb_speed / descent_speed / fixed_yaw belong to drive=\"aerial\""},
      {"steered with a grade", [](auto& c) { c.drive = "steered"; c.max_grade = 0.1; },
       "a steered drive rounds its corners on the level: max_grade does not apply"},
      {"steered without radius", [](auto& c) { c.drive = "steered"; },
       "drive=\"steered\" needs turn_radius (metres, the vehicle frame's)"},
      {"steered radius", [](auto& c) { c.drive = "steered"; c.turn_radius = -2; }, "turn_radius must be positive, got -2"},
      {"holonomic reversing", [](auto& c) { c.drive = "holonomic"; c.allow_reverse = true; },
       "allow_reverse / reverse_speed / prefer / arrive are differential-drive ideas; a holonomic machine never turns "
       "in the first place"},
      {"holonomic climbing", [](auto& c) { c.drive = "holonomic"; c.climb_speed = 1; },
       "climb_speed / descent_speed / fixed_yaw belong to drive=\"aerial\""},
      {"unknown drive", [](auto& c) { c.drive = "tank\n"; },
       "drive must be \"differential\", \"steered\", \"holonomic\" or \"aerial\", got \"tank\\n\""},
      {"start at no station", [](auto& c) { c.start = "home"; }, "start `home` is not a station (stations: `dock`, `load`)"},
      {"body entry that takes nothing", [](auto& c) { c.body = {"deck", "/World/AGVX/"}; },
       "body entry `/World/AGVX/` matches no obstacle (exactly or as a prefix)"},
      {"tray without size", [](auto& c) { c.tray_pose = Pose::identity(); }, "a tray needs both tray_position and tray_size"},
      {"tray size", [](auto& c) { c.tray_pose = Pose::identity(); c.tray_size = std::array<double, 3>{0.5, 0, 0.1}; },
       "tray_size must be positive, got [0.5, 0, 0.1]"},
  };
  // Only `deck` exists, so the body entry `/World/AGVX/` matches nothing. Every other row leaves
  // cart()'s body empty and never reaches the body check.
  const std::vector<std::string> obstacles = {"deck"};
  for (const Case& k : cases) {
    // A fresh cart() for each row keeps one row's change from leaking into the next.
    hub::VehicleCall c = cart();
    k.change(c);
    EXPECT_EQ(refusal(hub::vehicle_device(c, obstacles)), k.message) << k.what;
  }
}

// Shows that an option refused under one drive is kept under the drive it belongs to. max_grade is
// refused for steered but stored for holonomic, and allow_reverse/prefer/arrive are refused for
// holonomic but stored for steered.
TEST(EquipmentCalls, TheDrivesKeepTheirOwnOptions) {
  hub::VehicleCall aerial = cart();
  aerial.drive = "aerial";
  aerial.climb_speed = 1;
  aerial.descent_speed = 2;
  aerial.fixed_yaw = 0.25;
  // An empty obstacle list is enough here because cart() names no body entries.
  const auto flying = hub::vehicle_device(aerial, {});
  ASSERT_TRUE(flying) << flying.error().message();
  const auto* a = std::get_if<seq::Drive::Aerial>(&vehicle_of(*flying).drive.value);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->fixed_yaw, 0.25);

  hub::VehicleCall holonomic = cart();
  holonomic.drive = "holonomic";
  holonomic.max_grade = 0.1;
  const auto omni = hub::vehicle_device(holonomic, {});
  ASSERT_TRUE(omni);
  EXPECT_EQ(std::get<seq::Drive::Holonomic>(vehicle_of(*omni).drive.value).max_grade, 0.1);

  hub::VehicleCall steered = cart();
  steered.drive = "steered";
  steered.turn_radius = 1.5;
  steered.prefer = "reverse";
  steered.allow_reverse = true;
  // Both stations get an arrival gear. They are given as load then dock, and the checks below show
  // them reordered.
  steered.arrive = hub::Named<std::string>{{"load", "reverse"}, {"dock", "forward"}};
  const auto car = hub::vehicle_device(steered, {});
  ASSERT_TRUE(car) << car.error().message();
  const auto& s = std::get<seq::Drive::Steered>(vehicle_of(*car).drive.value);
  EXPECT_EQ(s.turn_radius, 1.5);
  EXPECT_EQ(s.prefer, seq::Gear::Reverse);
  EXPECT_TRUE(s.allow_reverse);
  // Stations and arrivals in byte order of the names; waypoints made 3-D.
  const auto& path = vehicle_of(*car).path;
  // The input order was load (0), dock (2); the output comes out in name order rather than by
  // index.
  EXPECT_EQ(path.stations, (std::vector<std::pair<std::string, std::size_t>>{{"dock", 2}, {"load", 0}}));
  EXPECT_EQ(path.arrive, (std::vector<std::pair<std::string, seq::Gear>>{{"dock", seq::Gear::Forward},
                                                                         {"load", seq::Gear::Reverse}}));
  // The 2-D waypoint {2, 0} gets z = 0, while the given z of 0.1 on the last waypoint is kept.
  EXPECT_EQ(path.waypoints[1], Eigen::Vector3d(2, 0, 0));
  EXPECT_EQ(path.waypoints[2], Eigen::Vector3d(2, 2, 0.1));
}

// When no start is given, the vehicle starts at the station with the lowest waypoint index, and
// ties are broken by byte order of the name. {b:0, a:1} gives b. {z:2, B:2, a:2} gives B, because
// uppercase 'B' sorts before 'a' and 'z'.
TEST(EquipmentCalls, TheStartIsTheLowestIndexThenTheFirstName) {
  struct Case {
    hub::Named<std::uint64_t> stations;
    std::string start;
  };
  const std::vector<Case> cases = {
      {{{"b", 0}, {"a", 0}}, "a"},
      {{{"b", 0}, {"a", 1}}, "b"},
      {{{"z", 2}, {"B", 2}, {"a", 2}}, "B"},
  };
  for (const Case& k : cases) {
    hub::VehicleCall c = cart();
    c.stations = k.stations;
    const auto d = hub::vehicle_device(c, {});
    ASSERT_TRUE(d);
    EXPECT_EQ(vehicle_of(*d).start, k.start);
  }
}

// An entry takes an obstacle whose name equals it, or that lies under it at a `/` boundary. That
// is why `/World/AGV` takes `/World/AGV/deck` but not `/World/AGVX`, and why `lamp` takes only
// itself. The third argument is the word used in refusal messages, as "car entry" shows for lifts
// further down.
TEST(EquipmentCalls, BodyEntriesAreExactNamesOrSubtreePrefixes) {
  const std::vector<std::string> scene = {"/World/AGVX", "/World/AGV/deck", "/World/AGV/mast/top", "lamp"};
  const std::vector<std::string> with_root = {"/World/AGV", "/World/AGV/deck"};
  struct Case {
    std::vector<std::string> obstacles;
    std::vector<std::string> entries;
    std::vector<std::string> body;
  };
  // Trailing slashes on an entry, even doubled, select the same subtree as the bare prefix.
  const std::vector<Case> cases = {
      {scene, {"/World/AGV"}, {"/World/AGV/deck", "/World/AGV/mast/top"}},
      {scene, {"/World/AGV//"}, {"/World/AGV/deck", "/World/AGV/mast/top"}},
      {scene, {"lamp", "/World/AGV/mast"}, {"lamp", "/World/AGV/mast/top"}},
      // An exact name takes only itself, not what lies under it.
      {with_root, {"/World/AGV"}, {"/World/AGV"}},
      // Taken twice, kept once at its first place.
      {scene, {"/World/AGV/deck", "/World/AGV"}, {"/World/AGV/deck", "/World/AGV/mast/top"}},
      {scene, {}, {}},
  };
  for (const Case& k : cases) {
    const auto body = hub::resolve_body_entries(k.obstacles, k.entries, "body");
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, k.body);
  }
}

TEST(EquipmentCalls, LinearAxisStopsAndRefusals) {
  // The defaults are a length-2 axis, expected to come back normalised, and a start position 1e-10
  // past the range end of 0.76. That start is accepted, while a stop at 0.77 is refused, so a
  // small tolerance applies at the range ends.
  const auto axis = [](hub::Named<double> stops, std::array<double, 3> direction = {0, 0, 2},
                       std::array<double, 2> range = {0, 0.76}, double position = 0.76 + 1e-10) {
    hub::LinearAxisCall c;
    c.name = "door";
    c.axis = direction;
    c.speed = 0.2;
    c.range = range;
    c.position = position;
    c.stops = std::move(stops);
    return hub::linear_axis_device(std::move(c));
  };
  const auto ok = axis({{"open", 0.76 + 1e-10}, {"closed", 0}});
  ASSERT_TRUE(ok) << ok.error().message();
  const auto& k = std::get<seq::DeviceKind::LinearAxis>(ok->kind.value);
  EXPECT_EQ(k.axis, Eigen::Vector3d(0, 0, 1));
  // `closed` was given second but comes out first among the stops.
  EXPECT_EQ(k.stops.front().first, "closed");
  EXPECT_EQ(refusal(axis({{"open", 0.77}})), "stop \"open\" at 0.77 is outside the axis range [0, 0.76]");
  EXPECT_EQ(refusal(axis({{"door/closed", 0}})), "stop name \"door/closed\" must be non-empty and contain no `/`");
  EXPECT_EQ(refusal(axis({{"", 0}})), "stop name \"\" must be non-empty and contain no `/`");
  // Both the axis and the stop name are bad, and the axis message wins, so the axis is checked
  // before the stop names.
  EXPECT_EQ(refusal(axis({{"", 0}}, {0, 0, 0})), "axis must be a nonzero vector");
  // Range and start position: a reversed or unbounded range, and a start
  // off the range, would leave an axis that no move could drive soundly.
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(refusal(axis({}, {0, 0, 1}, {1, 0}, 0.5)), "range [1, 0] is reversed; give the axis range as [min, max]");
  EXPECT_EQ(refusal(axis({}, {0, 0, 1}, {0, inf}, 0.5)), "range [0, inf] is not an axis range: both ends must be finite");
  EXPECT_EQ(refusal(axis({}, {0, 0, 1}, {0, 1}, 5)), "position 5 is outside the axis range [0, 1]");
  EXPECT_EQ(refusal(axis({}, {0, 0, 1}, {0, 1}, -0.001)), "position -0.001 is outside the axis range [0, 1]");
  // NaN fails the range test and is reported through the same outside-the-range message.
  EXPECT_EQ(refusal(axis({}, {0, 0, 1}, {0, 1}, std::nan(""))), "position NaN is outside the axis range [0, 1]");
  // A zero-length range with the position on it is accepted, so min == max is not treated as
  // reversed.
  EXPECT_TRUE(axis({}, {0, 0, 1}, {0.5, 0.5}, 0.5));
}

TEST(EquipmentCalls, TheLiftZoneIsKeptWithTheCarAtHeightZero) {
  const std::vector<std::string> obstacles = {"lift/car", "lift/car/rail"};
  // The builder lambda shares one obstacle list: `lift/car` is matched exactly, and
  // `lift/car/rail` sits under it.
  const auto lift = [&](hub::Named<double> stops, std::optional<std::string> start, std::array<double, 3> axis) {
    hub::LiftCall c;
    c.name = "lift";
    c.car = {"lift/car"};
    c.zone_pose = Pose::from_xyz_quat({1, 2, 3}, {0, 0, 0, 1});
    c.stops = std::move(stops);
    c.start = std::move(start);
    c.axis = axis;
    return hub::lift_device(std::move(c), obstacles);
  };
  // Worked example: the axis (0,0,2) normalises to (0,0,1), and the start stop 2F is at height 3.
  // The zone, given at z 3 with the car at 2F, is stored at z 3 - 3 = 0, where it sits with the
  // car at height 0.
  const auto up = lift({{"2F", 3.0}, {"1F", 0.0}}, "2F", {0, 0, 2});
  ASSERT_TRUE(up) << up.error().message();
  const auto& l = std::get<seq::DeviceKind::Lift>(up->kind.value);
  EXPECT_EQ(l.zone_pose.translation, Eigen::Vector3d(1, 2, 0));
  EXPECT_EQ(l.car, std::vector<std::string>{"lift/car"});
  EXPECT_EQ(l.stops.front().first, "1F");

  // With no start given, the lift starts at the lowest stop, 1F at 0.
  EXPECT_EQ(std::get<seq::DeviceKind::Lift>(lift({{"2F", 3.0}, {"1F", 0.0}}, {}, {0, 0, 1})->kind.value).start, "1F");
  // With both stops at 0, the tie goes to 1F, the first name in byte order.
  EXPECT_EQ(std::get<seq::DeviceKind::Lift>(lift({{"2F", 0.0}, {"1F", 0.0}}, {}, {0, 0, 1})->kind.value).start, "1F");
  // A zero axis is refused before the missing stops are.
  EXPECT_EQ(refusal(lift({}, {}, {0, 0, 0})), "axis must be a nonzero vector");
  EXPECT_EQ(refusal(lift({}, {}, {0, 0, 1})), "stops is empty; name at least the stop the car starts at");
  // The stops were given as 1F, 2F, and the message lists them in name order.
  EXPECT_EQ(refusal(lift({{"1F", 0.0}, {"2F", 3.0}}, "3F", {0, 0, 1})), "start `3F` is not a stop (stops: `1F`, `2F`)");
}

TEST(EquipmentCalls, TheWatchSetRule) {
  using W = seq::SensorWatch;
  using Names = std::optional<std::vector<std::string>>;
  const Names none;
  const Names empty = std::vector<std::string>{};
  const Names crate = std::vector<std::string>{"crate"};
  const Names arm = std::vector<std::string>{"arm"};
  const std::optional<hub::Named<std::string>> arm_group = hub::Named<std::string>{{"arm", "left"}};
  struct Case {
    Names watch;
    bool robot;
    Names robots;
    std::optional<hub::Named<std::string>> groups;
    std::size_t form;  // index in SensorWatch's variant
  };
  // The table below shows how the watch form depends on which lists are given. Leaving watch unset
  // gives all_objects on its own, gives all next to robot=true, but yields to groups when groups
  // are named. An empty watch list instead narrows robot=true to the robot-only form. Any named
  // object combined with a robot or robots gives all. An empty robots list still picks the robots
  // form, unless groups are also given.
  const std::vector<Case> cases = {
      {none, false, none, {}, 1},        // all_objects
      {none, true, none, {}, 5},         // all
      {empty, true, none, {}, 2},        // robot: the light curtain
      {crate, true, none, {}, 5},        // all
      {empty, false, none, {}, 0},       // objects without names
      {empty, false, arm, {}, 3},        // robots
      {crate, false, arm, {}, 5},        // all
      {none, false, empty, {}, 3},       // robots, none named
      {none, false, none, arm_group, 4}, // groups
      {none, true, none, arm_group, 5},  // all
      {empty, false, empty, arm_group, 4},
      {none, false, arm, arm_group, 5},
  };
  // The loop uses an index so a failure reports which row broke.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    EXPECT_EQ(hub::sensor_watch(k.watch, k.robot, k.robots, k.groups).value.index(), k.form) << "case " << i;
  }
  // The robots form keeps the given robot names.
  const W robots = hub::sensor_watch(empty, false, arm, {});
  EXPECT_EQ(std::get<W::Robots>(robots.value).names, *arm);
}

// ---- through the hub --------------------------------------------------------------------

struct Studio {
  // Subscribing right after creation means the subscriber sees every text the hub sends from here
  // on.
  std::shared_ptr<hub::SceneHub> hub = hub::SceneHub::create(Scene::empty());
  hub::Subscriber sub = hub->subscribe();

  // Drains everything queued, stopping at the first empty try_recv. Each item is read as a Text,
  // so only text messages are expected on this subscription.
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    while (auto item = sub.try_recv()) out.push_back(**std::get_if<hub::Text>(&*item));
    return out;
  }
  // A deck-sized box at the origin; what it sends is drained.
  void add_box(const char* name) {
    zorvane_model::Box deck;
    deck.size = Eigen::Vector3d(1, 0.6, 0.2);
    EXPECT_TRUE(zorvane_session::add_obstacle(*hub, name, deck, Pose::identity()));
    // Draining the obstacle insert's messages lets later counts start from zero.
    texts();
  }
};

// The records of the message sent, read back by the record readers; the IO
// picture and the bill of materials the edit changes follow it.
template <class Msg>
std::vector<Msg> read_back(const std::vector<std::string>& sent, const char* type, const char* member) {
  // An accepted insert is expected to send exactly three texts: the record message first, then the
  // io picture, then the bill of materials.
  EXPECT_EQ(sent.size(), 3u);
  if (sent.size() == 3) {
    EXPECT_EQ(zorvane_base::json::parse(sent[1])->find("type")->as_string(), "io");
    EXPECT_EQ(zorvane_base::json::parse(sent[2])->find("type")->as_string(), "bom");
  }
  std::vector<Msg> out;
  // Guards the read of front(); a refusal sends nothing and leaves the result empty.
  if (sent.empty()) return out;
  const auto doc = zorvane_base::json::parse(sent.front());
  EXPECT_TRUE(doc);
  EXPECT_EQ(doc->find("type")->as_string(), type);
  for (const auto& v : doc->find(member)->as_array()) {
    auto msg = zorvane_base::json::from_value<Msg>(v);
    EXPECT_TRUE(msg) << msg.error().message();
    if (msg) out.push_back(std::move(*msg));
  }
  return out;
}

TEST(EquipmentCalls, TheHubSendsTheDevicesAndTheyReadBack) {
  Studio s;
  // Named `agv/deck` so that the body entry `agv` below takes it as a subtree prefix.
  s.add_box("agv/deck");

  hub::VehicleCall c = cart();
  c.body = {"agv"};
  c.tray_pose = Pose::from_xyz_quat({0, 0, 0.2}, {0, 0, 0, 1});
  c.tray_size = std::array<double, 3>{0.8, 0.5, 0.1};
  c.arrive = hub::Named<std::string>{{"dock", "forward"}};
  ASSERT_TRUE(hub::add_vehicle(*s.hub, c));
  const auto records = read_back<zorvane_scene::wire::DeviceMsg>(s.texts(), "devices", "devices");
  ASSERT_EQ(records.size(), 1u);
  const auto model = zorvane_scene::wire::device_from_msg(records.front());
  ASSERT_TRUE(model) << model.error().message();
  const Scene scene = s.hub->snapshot();
  // Compares the wire form of the read-back device with the wire form of the device the hub
  // stored, so the send-and-read round trip loses no field the wire form carries.
  EXPECT_EQ(zorvane_scene::wire::device_msg(*model), zorvane_scene::wire::device_msg(scene.devices.front()));
  EXPECT_EQ(vehicle_of(scene.devices.front()).body, std::vector<std::string>{"agv/deck"});

  // A refusal sends nothing and keeps the vehicle.
  c.speed = 0;
  // speed 0 is refused here just as in the builder table.
  EXPECT_FALSE(hub::add_vehicle(*s.hub, c));
  hub::LiftCall lift;
  lift.name = "lift";
  lift.car = {"nothing"};
  lift.stops = {{"1F", 0}};
  // No obstacle is named `nothing` or lies under it.
  EXPECT_EQ(refusal(hub::add_lift(*s.hub, lift)), "car entry `nothing` matches no obstacle (exactly or as a prefix)");
  seq::Device sink{"sink", {seq::DeviceKind::Sink{Pose::identity(), Eigen::Vector3d::Ones(), "feeder"}}};
  // No device named `feeder` exists yet, so the sink's source is unknown.
  EXPECT_EQ(refusal(hub::add_sink(*s.hub, sink)), "unknown source device `feeder`");
  seq::DeviceKind::Source feeder;
  feeder.pool = {"agv/deck", "bolt"};
  seq::Device source{"feeder", {feeder}};
  // `agv/deck` exists but `bolt` does not, and one unknown pool name refuses the whole source.
  EXPECT_EQ(refusal(hub::add_source(*s.hub, source)), "unknown obstacle `bolt`");
  // None of the four refusals sent anything, and the device list still holds only the vehicle.
  EXPECT_TRUE(s.texts().empty());
  EXPECT_EQ(s.hub->device_names(), std::vector<std::string>{"cart"});

  // A sink may name any device as its source; a name taken by another kind
  // is replaced in its place.
  sink.kind.value = seq::DeviceKind::Sink{Pose::identity(), Eigen::Vector3d::Ones(), "cart"};
  ASSERT_TRUE(hub::add_sink(*s.hub, sink));
  // Reusing the name `cart` for a conveyor replaces the vehicle rather than adding a second
  // device. The name list stays cart, sink.
  ASSERT_TRUE(zorvane_session::upsert_device(*s.hub, seq::Device{"cart", {seq::DeviceKind::Conveyor{}}}));
  EXPECT_EQ(s.hub->device_names(), (std::vector<std::string>{"cart", "sink"}));
  // Two accepted edits at three texts each give 6.
  EXPECT_EQ(s.texts().size(), 6u);
  // Removing an unknown device is refused and sends nothing.
  EXPECT_FALSE(zorvane_session::remove_device(*s.hub, "ghost"));
  EXPECT_TRUE(s.texts().empty());
}

// The `type` of each text.
std::vector<std::string> types(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  // Each text is parsed again and only its `type` is kept, so the tests can check the kinds and
  // order of what was sent.
  for (const std::string& t : texts) out.push_back(zorvane_base::json::parse(t)->find("type")->as_string());
  return out;
}

TEST(EquipmentCalls, WheelsAndPlacingSendWhatTheyChange) {
  Studio s;
  s.add_box("cart/wheel");
  // The wheel obstacle is disabled before the vehicle is added.
  ASSERT_TRUE(zorvane_session::set_obstacle_enabled(*s.hub, "cart/wheel", false));
  hub::VehicleCall c = cart();
  // The body entry `cart` takes `cart/wheel` as a prefix match.
  c.body = {"cart"};
  ASSERT_TRUE(hub::add_vehicle(*s.hub, c));
  // Drains the vehicle insert's texts so the next checks see only what the wheel and placement
  // send.
  s.texts();

  zorvane_scene::wheels::VehicleWheel wheel;
  wheel.object = "cart/wheel";
  wheel.radius = 0.1;
  ASSERT_TRUE(zorvane_session::set_vehicle_wheel(*s.hub, "cart", wheel));
  // Setting a wheel sends the devices and the io picture, but no bill of materials.
  EXPECT_EQ(types(s.texts()), (std::vector<std::string>{"devices", "io"}));
  ASSERT_TRUE(zorvane_session::place_vehicle(*s.hub, "cart", "dock"));
  // Placing also moves obstacles, so it adds the obstacles and state messages after devices and
  // io.
  EXPECT_EQ(types(s.texts()), (std::vector<std::string>{"devices", "io", "obstacles", "state"}));
  // The box started at the origin. Placing the cart at `dock`, waypoint 2 at (2, 2, 0.1), moves
  // its body obstacle to that point.
  EXPECT_EQ(s.hub->obstacle_pose("cart/wheel")->translation, Eigen::Vector3d(2, 2, 0.1));

  wheel.radius = 0;
  EXPECT_EQ(refusal(zorvane_session::set_vehicle_wheel(*s.hub, "cart", wheel)),
            "wheel `cart/wheel`: radius must be finite and positive");
  EXPECT_EQ(refusal(zorvane_session::place_vehicle(*s.hub, "cart", "home")),
            "vehicle `cart` has no station `home` (stations: dock, load)");
  // Both refusals left the queue empty.
  EXPECT_TRUE(s.texts().empty());
}

TEST(EquipmentCalls, TheHubSendsTheSensorsAndTheyReadBack) {
  Studio s;
  seq::Sensor zone{"guard", {seq::SensorKind::Zone{Pose::identity(), Eigen::Vector3d(1, 1, 2)}},
                   hub::sensor_watch(std::vector<std::string>{}, true, {}, {}), "cart"};
  ASSERT_TRUE(zorvane_session::upsert_sensor(*s.hub, zone));
  // A sensor insert also sends three texts, with the sensor records first.
  const auto records = read_back<zorvane_scene::wire::SensorMsg>(s.texts(), "sensors", "sensors");
  ASSERT_EQ(records.size(), 1u);
  const auto model = zorvane_scene::wire::sensor_from_msg(records.front());
  ASSERT_TRUE(model) << model.error().message();
  EXPECT_EQ(zorvane_scene::wire::sensor_msg(*model), zorvane_scene::wire::sensor_msg(zone));

  seq::Sensor vision{"eye", {seq::SensorKind::Vision{"cam", std::nullopt, true}}, {}, std::nullopt};
  // No camera `cam` exists in the empty scene, so the vision sensor is refused.
  EXPECT_EQ(refusal(zorvane_session::upsert_sensor(*s.hub, vision)), "unknown camera `cam`");
  EXPECT_EQ(refusal(zorvane_session::remove_sensor(*s.hub, "ghost")), "unknown sensor `ghost`");
  EXPECT_TRUE(s.texts().empty());
  ASSERT_TRUE(zorvane_session::remove_sensor(*s.hub, "guard"));
  // Removing a sensor also sends three texts.
  EXPECT_EQ(s.texts().size(), 3u);
  EXPECT_TRUE(s.hub->sensor_names().empty());
}

}  // namespace
}  // namespace equipment_calls_test_file
