// Equipment contact queries: loads on conveyor belts within a margin, the
// links of one robot touching named obstacles, what a robot carries or
// touches around it, obstacle boxes parallel to the obstacle list, and the
// reach of a lift at its stops.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scene_test_support.hpp"

namespace equipment_contacts_test_file {
namespace {

using namespace scene_test;
using zorvane_scene::Scene;
namespace seq = zorvane_scene::seq;
using Pairs = std::vector<std::pair<std::string, std::string>>;

seq::Device conveyor(std::string name, const Pose& zone, Eigen::Vector3d size) {
  seq::DeviceKind::Conveyor belt;
  belt.zone_pose = zone;
  belt.zone_size = size;
  return seq::Device{std::move(name), {belt}};
}

TEST(EquipmentContacts, BeltLoadsWithinTheMargin) {
  Scene scene = Scene::empty();
  // The belt box spans x from 4 to 6, turned a quarter turn about x (its
  // y and z extents swap in the world).
  scene.upsert_device(seq::Device{"lift", {seq::DeviceKind::Lift{}}});
  scene.upsert_device(conveyor("belt", turned(Eigen::Vector3d::UnitX(), std::numbers::pi / 2, {5, 0, 0.5}),
                               {2, 0.1, 0.5}));
  scene.upsert_device(conveyor("second", at(5, 0, 0.5), {2, 0.5, 0.1}));
  ASSERT_TRUE(scene.add_obstacle("on", box(0.1, 0.1, 0.1), at(5, 0, 0.6)));
  ASSERT_TRUE(scene.add_obstacle("just_beyond", box(0.1, 0.1, 0.1), at(6.054, 0, 0.5)));
  ASSERT_TRUE(scene.add_obstacle("beyond", box(0.1, 0.1, 0.1), at(6.056, 0, 0.5)));
  ASSERT_TRUE(scene.add_obstacle("off", box(0.1, 0.1, 0.1), at(5, 0, 0.6)));
  scene.obstacles[3].enabled = false;

  EXPECT_EQ(scene.belt_obstacles(0.005), (std::vector<std::pair<ObstacleIndex, std::size_t>>{{ObstacleIndex(0), 1}, {ObstacleIndex(1), 1}}));
  EXPECT_EQ(scene.belt_obstacles(0.0), (std::vector<std::pair<ObstacleIndex, std::size_t>>{{ObstacleIndex(0), 1}}));
}

TEST(EquipmentContacts, RobotAndRiderContacts) {
  Scene scene = Scene::empty();
  scene.add_robot(two_arms(false), std::string("pair"), Pose{});
  const LinkIndex fore = *scene.robots[0].model->link_index("left_fore");
  // The left forearm runs from x 0.4 to 0.7 at y 0.25, z 0.5; the hand ends
  // at x 0.72.
  ASSERT_TRUE(scene.add_obstacle("post", box(0.05, 0.05, 0.05), at(0.55, 0.25, 0.5)));
  ASSERT_TRUE(scene.add_obstacle("crate", box(0.04, 0.04, 0.04), at(0.8, 0.25, 0.5)));
  ASSERT_TRUE(scene.add_obstacle("wall", box(0.1, 1, 1), at(0.85, 0.25, 0.5)));
  ASSERT_TRUE(scene.add_obstacle("ghost", box(1, 1, 1), at(0.5, 0.25, 0.5)));
  scene.obstacles[3].enabled = false;
  const std::vector<std::string> post{"post"};
  const std::vector<std::string> all{"post", "crate", "wall", "ghost"};

  EXPECT_EQ(scene.robot_contacts_among(RobotIndex(0), post), (Pairs{{"left_fore", "post"}}));
  EXPECT_EQ(scene.robot_contacts_among(RobotIndex(0), {}), Pairs{});
  // The crate meets the wall; neither touches a link of the robot.
  EXPECT_EQ(scene.robot_contacts_among(RobotIndex(0), all), (Pairs{{"left_fore", "post"}}));

  ASSERT_TRUE(scene.attach_obstacle_in_group(RobotIndex(0), "crate", {.link = "left_hand"}));
  const std::vector<std::string> crate{"crate"};
  EXPECT_EQ(scene.robot_contacts_among(RobotIndex(0), crate), Pairs{}) << "a carried obstacle is not among the named ones";
  EXPECT_EQ(scene.rider_obstacle_contacts(RobotIndex(0), {}), (Pairs{{"left_fore", "post"}, {"crate", "wall"}}));
  const std::vector<std::string> leave_wall{"wall"};
  EXPECT_EQ(scene.rider_obstacle_contacts(RobotIndex(0), leave_wall), (Pairs{{"left_fore", "post"}}));

  // A window the crate is not in does not excuse it; "anywhere" does.
  zorvane_collide::ContactWindow elsewhere;
  elsewhere.point = Eigen::Vector3d(10, 10, 10);
  ASSERT_TRUE(scene.allow_object_obstacle_contact("crate", "wall", elsewhere));
  EXPECT_EQ(scene.rider_obstacle_contacts(RobotIndex(0), {}), (Pairs{{"left_fore", "post"}, {"crate", "wall"}}));
  ASSERT_TRUE(scene.allow_object_obstacle_contact("crate", "wall", std::nullopt));
  ASSERT_TRUE(scene.allow_link_obstacle_contact(RobotIndex(0), fore, "post"));
  EXPECT_EQ(scene.rider_obstacle_contacts(RobotIndex(0), {}), Pairs{});
  EXPECT_EQ(scene.robot_contacts_among(RobotIndex(0), post), Pairs{});
}

TEST(EquipmentContacts, ObstacleBoxesStayParallelToTheList) {
  Scene scene = Scene::empty();
  ASSERT_TRUE(scene.add_obstacle("a", box(0.2, 0.4, 0.6), at(1, 2, 3)));
  ASSERT_TRUE(scene.add_obstacle("b", box(1, 1, 1), Pose{}));
  ASSERT_TRUE(scene.add_obstacle("c", box(2, 2, 2), turned(Eigen::Vector3d::UnitZ(), std::numbers::pi / 4, {0, 0, 0})));
  scene.obstacles[1].enabled = false;
  const auto boxes = scene.unit_overlaps();
  ASSERT_EQ(boxes.size(), 3u);
  ASSERT_TRUE(boxes[0]);
  EXPECT_TRUE(boxes[0]->min.isApprox(Eigen::Vector3d(0.9, 1.8, 2.7), 1e-12));
  EXPECT_TRUE(boxes[0]->max.isApprox(Eigen::Vector3d(1.1, 2.2, 3.3), 1e-12));
  EXPECT_FALSE(boxes[1]);
  ASSERT_TRUE(boxes[2]);
  EXPECT_NEAR(boxes[2]->max.x(), std::sqrt(2.0), 1e-9);
}

TEST(EquipmentContacts, LiftCoversPointsAtItsStops) {
  seq::DeviceKind::Lift lift;
  lift.zone_pose = at(0, 0, 0.5);
  lift.zone_size = Eigen::Vector3d(1, 1, 1);
  EXPECT_FALSE(Scene::lift_covers(lift, {0, 0, 0.5})) << "no stops, no reach";
  lift.stops = {{"ground", 0.0}, {"up", 3.0}};
  EXPECT_TRUE(Scene::lift_covers(lift, {0, 0, 0.2}));
  EXPECT_TRUE(Scene::lift_covers(lift, {0.5, -0.5, 3.0}));
  EXPECT_FALSE(Scene::lift_covers(lift, {0.8, 0, 3.2})) << "at a stop's height, outside the footprint";
  EXPECT_FALSE(Scene::lift_covers(lift, {0, 0, 2.0})) << "between the stops";
  // A turned zone with a slanted axis.
  lift.zone_pose = turned(Eigen::Vector3d::UnitZ(), std::numbers::pi / 2, {0, 0, 0});
  lift.zone_size = Eigen::Vector3d(2, 0.2, 0.2);
  lift.axis = Eigen::Vector3d(0, 0.6, 0.8);
  EXPECT_TRUE(Scene::lift_covers(lift, {0, 0.9 + 1.8, 2.4}));
  EXPECT_FALSE(Scene::lift_covers(lift, {0.5, 1.8, 2.4}));
}

}  // namespace
}  // namespace equipment_contacts_test_file
