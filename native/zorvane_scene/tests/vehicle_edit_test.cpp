// Vehicle edits of the scene: declaring a wheel on a body visual (checked
// against the visual as the scene holds it, replaced in place), and placing
// a vehicle at a station with its body, its tray load and its mounted
// robots riding along; every refusal text once, and nothing moved by a
// refused placement.

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scene_test_support.hpp"

namespace vehicle_edit_test_file {
namespace {

using namespace scene_test;
using zorvane_scene::Scene;
namespace seq = zorvane_scene::seq;
namespace wheels = zorvane_scene::wheels;
constexpr double kPi = std::numbers::pi;
constexpr double kInf = std::numeric_limits<double>::infinity();

// A cart whose path leaves "A" heading +x and "B" heading +y:
// (0,0,0) → (4,0,0) → (4,4,0), stations A at 0, B at 1, C at 2.
seq::Device cart(std::vector<std::string> body, std::optional<seq::Tray> tray = std::nullopt) {
  seq::DeviceKind::Vehicle v;
  v.path.waypoints = {{0, 0, 0}, {4, 0, 0}, {4, 4, 0}};
  v.path.stations = {{"A", 0}, {"B", 1}, {"C", 2}};
  v.body = std::move(body);
  v.speed = 1;
  v.turn_speed = 1;
  v.start = "A";
  v.tray = tray;
  return seq::Device{"cart", {v}};
}

const seq::DeviceKind::Vehicle& vehicle_of(const Scene& scene) { return *scene.devices.at(0).vehicle(); }

wheels::VehicleWheel wheel(std::string object, double radius = 0.1, Eigen::Vector3d axis = {0, 1, 0}) {
  return wheels::VehicleWheel{std::move(object), radius, axis, {0, 0, 0}, 0.0};
}

// A scene with the cart, a disabled wheel visual "w" and an enabled chassis.
Scene wheel_scene() {
  Scene scene;
  scene.add_obstacle("chassis", box(1, 0.6, 0.2), at(0, 0, 0.2)).value();
  scene.add_obstacle("w", box(0.2, 0.05, 0.2), at(0.3, 0.3, 0.1)).value();
  scene.obstacles.back().enabled = false;
  scene.upsert_device(cart({"chassis", "w", "ghost"}));
  scene.upsert_device(seq::Device{"belt", {seq::DeviceKind::Conveyor{}}});
  return scene;
}

// Declares physics of that kind on the wheel visual "w".
std::function<void(Scene&)> with_physics(zorvane_physics::BodyKind kind) {
  return [kind](Scene& s) {
    zorvane_physics::BodyProps props;
    props.kind = kind;
    s.obstacles[1].physics = props;
  };
}

TEST(SetVehicleWheel, ChecksTheWheelAgainstTheVisualAsTheSceneHoldsIt) {
  struct Case {
    std::string_view name;
    std::string vehicle;
    wheels::VehicleWheel wheel;
    std::function<void(Scene&)> edit;  // applied to the scene first
    std::string_view message;          // empty: accepted
  };
  const Case cases[] = {
      {"accepted", "cart", wheel("w"), nullptr, ""},
      {"unknown vehicle", "truck", wheel("w"), nullptr, "unknown vehicle `truck`"},
      {"not a vehicle", "belt", wheel("w"), nullptr, "device `belt` is not a vehicle"},
      {"zero radius", "cart", wheel("w", 0), nullptr, "wheel `w`: radius must be finite and positive"},
      {"infinite radius", "cart", wheel("w", kInf), nullptr, "wheel `w`: radius must be finite and positive"},
      {"zero axis", "cart", wheel("w", 0.1, {0, 0, 0}), nullptr,
       "wheel `w`: axis must be non-zero; axis, pivot and lateral_ratio must be finite"},
      {"not in the body", "cart", wheel("stray"), nullptr, "wheel `stray`: visual must belong to the vehicle body"},
      {"body name without an obstacle", "cart", wheel("ghost"), nullptr, "wheel `ghost`: unknown visual obstacle"},
      {"enabled visual", "cart", wheel("chassis"), nullptr,
       "wheel `chassis`: use a disabled, non-dynamic visual; keep collisions separate"},
      {"dynamic visual", "cart", wheel("w"), with_physics(zorvane_physics::BodyKind::Dynamic),
       "wheel `w`: use a disabled, non-dynamic visual; keep collisions separate"},
      {"kinematic physics is fine", "cart", wheel("w"), with_physics(zorvane_physics::BodyKind::Kinematic), ""},
      {"axle tilted 1e-5 in the world", "cart", wheel("w"),
       [](Scene& s) { s.obstacles[1].pose = turned({1, 0, 0}, 1e-5, {0.3, 0.3, 0.1}); },
       "wheel `w`: the axle must be horizontal"},
      {"visual turned about the vertical", "cart", wheel("w"),
       [](Scene& s) { s.obstacles[1].pose = turned({0, 0, 1}, 0.7, {0.3, 0.3, 0.1}); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene = wheel_scene();
    if (c.edit) c.edit(scene);
    const auto r = scene.set_vehicle_wheel(c.vehicle, c.wheel);
    if (c.message.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      ASSERT_EQ(vehicle_of(scene).wheels.size(), 1u);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.message);
      EXPECT_TRUE(vehicle_of(scene).wheels.empty());
    }
  }
}

TEST(SetVehicleWheel, ASecondDeclarationOfAVisualReplacesTheFirstWhereItStands) {
  Scene scene = wheel_scene();
  scene.add_obstacle("w2", box(0.2, 0.05, 0.2), at(-0.3, 0.3, 0.1)).value();
  scene.obstacles.back().enabled = false;
  seq::Device device = cart({"chassis", "w", "w2"});
  scene.upsert_device(device);
  ASSERT_TRUE(scene.set_vehicle_wheel("cart", wheel("w", 0.1)).has_value());
  ASSERT_TRUE(scene.set_vehicle_wheel("cart", wheel("w2", 0.1)).has_value());
  ASSERT_TRUE(scene.set_vehicle_wheel("cart", wheel("w", 0.25)).has_value());
  const auto& list = vehicle_of(scene).wheels;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].object, "w");
  EXPECT_EQ(list[0].radius, 0.25);
  EXPECT_EQ(list[1].object, "w2");
}

// A one-link robot with an arm link, for mounting and holding.
const char* kRider = R"(<robot name="rider"><link name="base"/><link name="hand"/>
  <joint name="j" type="revolute"><parent link="base"/><child link="hand"/><origin xyz="0 0 0.5"/>
  <axis xyz="0 0 1"/><limit lower="-3" upper="3" effort="1" velocity="1"/></joint></robot>)";

struct PlacedCell {
  Scene scene;
  Pose rider_offset = at(0.2, 0.1, 0.3);
};

// The cart at A (origin, heading +x) with a body visual, a held body
// visual, a tray of 1 × 1 × 0.2 m at 0.5 m up, an obstacle exactly on the
// tray's +x face, one 1 mm outside it, and a robot riding at an offset
// holding a cup.
PlacedCell placed_cell() {
  PlacedCell cell;
  Scene& s = cell.scene;
  s.add_obstacle("deck", box(1, 1, 0.1), at(0.5, 0.2, 0.1)).value();
  s.add_obstacle("lamp", box(0.1, 0.1, 0.1), at(0, 0, 1)).value();
  s.add_obstacle("edge", box(0.1, 0.1, 0.1), at(0.5, 0, 0.5)).value();
  s.add_obstacle("outside", box(0.1, 0.1, 0.1), at(0.501, 0, 0.5)).value();
  s.add_obstacle("cup", box(0.05, 0.05, 0.05), at(0.2, 0.1, 0.9)).value();
  s.upsert_device(cart({"deck", "lamp"}, seq::Tray{at(0, 0, 0.5), {1, 1, 0.2}}));
  s.upsert_device(seq::Device{"belt", {seq::DeviceKind::Conveyor{}}});
  const auto robot = RobotIndex(0);
  s.add_robot(from_urdf_text(kRider), "rider", cell.rider_offset);
  s.robots[0].mount = seq::RobotMount{"cart", cell.rider_offset, std::nullopt, std::nullopt, {}, std::nullopt};
  zorvane_scene::AttachOptions hold;
  hold.link = "hand";
  EXPECT_TRUE(s.attach_obstacle_in_group(robot, "cup", hold).has_value());
  hold.link = "base";
  EXPECT_TRUE(s.attach_obstacle_in_group(robot, "lamp", hold).has_value());
  return cell;
}

const Pose& pose_of(const Scene& s, std::string_view name) { return s.obstacles[s.obstacle_index(name)->value()].pose; }

TEST(PlaceVehicle, TheBodyTrayLoadAndRidersTurnAndMoveToTheStation) {
  PlacedCell cell = placed_cell();
  Scene& s = cell.scene;
  const Pose lamp_in_hand = s.attachment("lamp")->grasp;
  ASSERT_TRUE(s.place_vehicle("cart", "B").has_value());
  // A → B: +90° about z, then to (4, 0, 0).
  const Pose D = turned({0, 0, 1}, kPi / 2, {4, 0, 0});
  EXPECT_TRUE(near(pose_of(s, "deck"), D * at(0.5, 0.2, 0.1)));
  EXPECT_TRUE(near(pose_of(s, "deck"), turned({0, 0, 1}, kPi / 2, {3.8, 0.5, 0.1})));
  EXPECT_TRUE(near(pose_of(s, "edge"), D * at(0.5, 0, 0.5)));  // on the boundary: a load
  EXPECT_TRUE(near(pose_of(s, "outside"), at(0.501, 0, 0.5)));   // a millimetre out: stays
  EXPECT_EQ(vehicle_of(s).start, "B");
  // The rider stands at the station composed with its offset, and what it
  // holds comes along, the held body visual included.
  const Pose X_WT = turned({0, 0, 1}, kPi / 2, {4, 0, 0});
  EXPECT_TRUE(near(s.robots[0].base_pose, X_WT * cell.rider_offset));
  const auto X_WL = s.link_poses_for(RobotIndex(0));
  EXPECT_TRUE(near(pose_of(s, "lamp"), X_WL[0] * lamp_in_hand));
  EXPECT_TRUE(near(pose_of(s, "cup"), D * at(0.2, 0.1, 0.9)));

  // Back at A, everything is where it was authored.
  ASSERT_TRUE(s.place_vehicle("cart", "A").has_value());
  EXPECT_TRUE(near(pose_of(s, "deck"), at(0.5, 0.2, 0.1)));
  EXPECT_TRUE(near(pose_of(s, "edge"), at(0.5, 0, 0.5)));
  EXPECT_TRUE(near(s.robots[0].base_pose, cell.rider_offset));
  EXPECT_TRUE(near(pose_of(s, "cup"), at(0.2, 0.1, 0.9)));
}

TEST(PlaceVehicle, PlacingAtItsOwnStationOnlyRederivesTheRidersBase) {
  PlacedCell cell = placed_cell();
  Scene& s = cell.scene;
  s.set_robot_base_pose_for(RobotIndex(0), at(9, 9, 9));
  ASSERT_TRUE(s.place_vehicle("cart", "A").has_value());
  EXPECT_TRUE(near(pose_of(s, "deck"), at(0.5, 0.2, 0.1)));
  EXPECT_TRUE(near(s.robots[0].base_pose, cell.rider_offset));
}

TEST(PlaceVehicle, RefusalsCarryTheirTextsAndMoveNothing) {
  struct Case {
    std::string_view name;
    std::string device;
    std::string station;
    std::function<void(Scene&)> edit;
    std::string_view message;
  };
  auto vehicle = [](Scene& s) -> seq::DeviceKind::Vehicle& { return *std::get_if<seq::DeviceKind::Vehicle>(&s.devices[0].kind.value); };
  const Case cases[] = {
      {"unknown device", "truck", "B", nullptr, "unknown device `truck`"},
      {"not a vehicle", "belt", "B", nullptr, "`belt` is not a vehicle; only a vehicle is placed at a station"},
      {"starts at an unknown station", "cart", "B", [&](Scene& s) { vehicle(s).start = "Z"; },
       "vehicle `cart` starts at unknown station `Z`"},
      {"start station beyond the path", "cart", "B", [&](Scene& s) { vehicle(s).path.stations[0].second = 7; },
       "vehicle `cart` starts at unknown station `A`"},
      {"station differing in case", "cart", "b", nullptr, "vehicle `cart` has no station `b` (stations: A, B, C)"},
      {"station beyond the path", "cart", "C", [&](Scene& s) { vehicle(s).path.stations[2].second = 3; },
       "vehicle `cart` has no station `C` (stations: A, B, C)"},
      {"a body name without an obstacle, after one that exists", "cart", "B",
       [&](Scene& s) { vehicle(s).body.push_back("ghost"); }, "unknown obstacle `ghost`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlacedCell cell = placed_cell();
    Scene& s = cell.scene;
    if (c.edit) c.edit(s);
    const auto before = s.obstacles;
    const Pose base = s.robots[0].base_pose;
    const std::string start = vehicle(s).start;
    const auto r = s.place_vehicle(c.device, c.station);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    for (std::size_t k = 0; k < before.size(); ++k) EXPECT_TRUE(near(s.obstacles[k].pose, before[k].pose));
    EXPECT_TRUE(near(s.robots[0].base_pose, base));
    EXPECT_EQ(vehicle(s).start, start);
  }
}

}  // namespace
}  // namespace vehicle_edit_test_file
