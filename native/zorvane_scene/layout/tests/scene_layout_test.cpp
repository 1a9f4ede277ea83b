// The builder on small scenes: item order and layers, what grows the
// extents, labels by pinned parts and label units, reach circles per group,
// and the drawings of devices, sensors and lidars.

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "../../tests/scene_test_support.hpp"
#include "zorvane_scene/layout/scene_layout.hpp"

namespace scene_layout_test_file {
namespace {

using namespace zorvane_scene::layout;
using scene_test::at;
using scene_test::box;
using zorvane_scene::Scene;
namespace seq = zorvane_scene::seq;

// Pointers into s.items, valid while the sheet lives and its items are not changed.
std::vector<const LayoutItem*> on(const LayoutSheet& s, LayoutLayer layer) {
  std::vector<const LayoutItem*> out;
  for (const LayoutItem& i : s.items)
    if (i.layer == layer) out.push_back(&i);
  return out;
}

// Label texts in item order; std::get throws if a label item is not Text.
std::vector<std::string> label_texts(const LayoutSheet& s) {
  std::vector<std::string> out;
  for (const LayoutItem* i : on(s, LayoutLayer::Label)) out.push_back(std::get<shape::Text>(i->shape).text);
  return out;
}

// Default options with the grid off, so no grid lines mix with the items under test.
LayoutOptions plain() {
  LayoutOptions o;
  o.grid = std::nullopt;
  return o;
}

TEST(SceneLayout, EmptyScene) {
  // Default options on an empty scene give the title "cell", no items and a zero footprint, so
  // decoration adds nothing either.
  const LayoutSheet s = scene_layout(Scene::empty(), LayoutOptions{});
  EXPECT_EQ(s.title, "cell");
  EXPECT_TRUE(s.items.empty());
  EXPECT_EQ(s.footprint.min, (Point{0, 0}));
  EXPECT_EQ(s.footprint.max, (Point{0, 0}));
  EXPECT_EQ(s.footprint.height, 0);
}

// Floor, invisible and mesh obstacles; labels grouped by unit and by pinned
// part; the footprint grows with non-floor items only.
TEST(SceneLayout, Obstacles) {
  Scene scene = Scene::empty();
  // The thin floor becomes the sheet's one Ground item.
  ASSERT_TRUE(scene.add_obstacle("floor", box(10, 10, 0.02), at(0, 0, 0.0)));
  ASSERT_TRUE(scene.add_obstacle("hidden", box(1, 1, 1), at(50, 50, 0.5)));
  ASSERT_TRUE(scene.add_obstacle("rack/leg1", box(0.1, 0.1, 1), at(0, 0, 0.5)));
  ASSERT_TRUE(scene.add_obstacle("rack/leg2", box(0.1, 0.1, 1), at(2, 0, 0.5)));
  ASSERT_TRUE(scene.add_obstacle("rack2/leg1", box(0.1, 0.1, 2), at(0, 2, 1.0)));
  ASSERT_TRUE(scene.add_obstacle("block", box(1, 1, 1), at(4, 0, 0.5)));
  // Index 1 is "hidden", the second obstacle added. Being invisible, it gets no item, and its box
  // at (50, 50) stays out of the footprint.
  scene.obstacles[1].visible = false;
  zorvane_scene::part::Part pinned;
  pinned.model = "R-100";
  // Pins model R-100 to the group "rack", so the rack's label reads "rack (R-100)".
  scene.parts.push_back({"rack", zorvane_scene::part::PartTargetKind::Group, pinned});

  const LayoutSheet s = scene_layout(scene, plain());
  ASSERT_EQ(on(s, LayoutLayer::Ground).size(), 1u);
  EXPECT_EQ(on(s, LayoutLayer::Ground)[0]->name, "floor");
  std::vector<std::string> names;
  for (const LayoutItem* i : on(s, LayoutLayer::Equipment)) names.push_back(i->name);
  EXPECT_EQ(names, (std::vector<std::string>{"rack/leg1", "rack/leg2", "rack2/leg1", "block"}));
  // x runs from −0.05 (leg1's half width) to 4.5 (block), y from −0.5 (block) to 2.05
  // (rack2/leg1). The height 2.0 is rack2/leg1's top.
  EXPECT_EQ(s.footprint.min, (Point{-0.05, -0.5}));
  EXPECT_EQ(s.footprint.max, (Point{4.5, 2.05}));
  EXPECT_EQ(s.footprint.height, 2.0);
  // One label per unit: the two rack legs share one, and the floor gets none.
  EXPECT_EQ(label_texts(s), (std::vector<std::string>{"rack (R-100)", "rack2", "block"}));
  // The two legs stand apart: the label goes 0.12 above their common box.
  const auto& rack = std::get<shape::Text>(on(s, LayoutLayer::Label)[0]->shape);
  // x 1.0 is the centre of the legs' common box, −0.05 to 2.05; y is that box's top, 0.05, plus
  // 0.12.
  EXPECT_DOUBLE_EQ(rack.at.x, 1.0);
  EXPECT_DOUBLE_EQ(rack.at.y, 0.05 + 0.12);
  const auto& block = std::get<shape::Text>(on(s, LayoutLayer::Label)[2]->shape);
  // A single item's label sits at its centre.
  EXPECT_EQ(block.at, (Point{4, 0}));

  LayoutOptions no_labels = plain();
  no_labels.labels = false;
  EXPECT_TRUE(label_texts(scene_layout(scene, no_labels)).empty());
}

// Labels of neighbouring items: the second of two that would print over
// each other moves up a line; in a crowd with no free line within three,
// the late one is left out.
TEST(SceneLayout, NeighbouringLabelsDoNotOverlap) {
  Scene scene = Scene::empty();
  ASSERT_TRUE(scene.add_obstacle("left", box(0.2, 0.2, 1), at(0, 0, 0.5)));
  // Two 0.2 m boxes side by side, with centres 0.2 apart.
  ASSERT_TRUE(scene.add_obstacle("right", box(0.2, 0.2, 1), at(0.2, 0, 0.5)));
  const LayoutSheet pair = scene_layout(scene, plain());
  ASSERT_EQ(label_texts(pair), (std::vector<std::string>{"left", "right"}));
  const auto& moved = std::get<shape::Text>(on(pair, LayoutLayer::Label)[1]->shape);
  EXPECT_DOUBLE_EQ(moved.at.x, 0.2);
  // The second label keeps its x and moves up one line, from y 0 to 0.11.
  EXPECT_DOUBLE_EQ(moved.at.y, 0.11);

  Scene crowd = Scene::empty();
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(crowd.add_obstacle("b" + std::to_string(i), box(0.05, 0.05, 1), at(0.01 * i, 0, 0.5)));
  EXPECT_EQ(label_texts(scene_layout(crowd, plain())), (std::vector<std::string>{"b0", "b1", "b2", "b3"}));
}

// Returns a new model whose source is a catalog holding reach_mm, with the old source as inner;
// the model passed in is not changed.
zorvane_model::RobotModelPtr with_reach(zorvane_model::RobotModelPtr model, double reach_mm) {
  zorvane_model::RobotModel copy = *model;
  zorvane_model::RobotSource::Catalog c;
  c.id = "pair";
  c.meta.specs = {{"reach_mm", reach_mm}};
  c.inner = copy.source;
  copy.source = std::move(c);
  return std::make_shared<const zorvane_model::RobotModel>(std::move(copy));
}

TEST(SceneLayout, RobotsAndReach) {
  Scene scene = Scene::empty();
  // Robot "pair" at x 1 with 850 mm reach; the second robot at x −3 with 500 mm.
  scene.add_robot(with_reach(scene_test::two_arms(true), 850), std::string("pair"), at(1, 0, 0));
  scene.add_robot(with_reach(scene_test::two_arms(false), 500), std::string("plain"), at(-3, 0, 0));
  const LayoutSheet s = scene_layout(scene, plain());
  // The default title here is built from the robot name "pair".
  EXPECT_EQ(s.title, "pair cell");
  const auto reach = on(s, LayoutLayer::Reach);
  ASSERT_GE(reach.size(), 3u);
  // One reach circle per group, named robot/group and dashed.
  EXPECT_EQ(reach[0]->name, "pair/left");
  EXPECT_EQ(reach[1]->name, "pair/right");
  EXPECT_TRUE(reach[0]->dashed);
  const auto& left = std::get<shape::Circle>(reach[0]->shape);
  // The centre is the base at x 1 with the left group 0.25 off in y; 850 mm becomes a radius of
  // 0.85 m.
  EXPECT_EQ(left.center, (Point{1, 0.25}));
  EXPECT_EQ(left.radius, 0.85);
  EXPECT_EQ(reach[2]->name.substr(0, 5), "plain");
  EXPECT_EQ(label_texts(s), (std::vector<std::string>{"pair", "plain"}));
  // The reach circle grows the footprint: 0.25 + 0.85.
  EXPECT_DOUBLE_EQ(s.footprint.max.y, 0.25 + 0.85);

  LayoutOptions no_reach = plain();
  no_reach.reach = false;
  no_reach.title = "mine";
  const LayoutSheet bare = scene_layout(scene, no_reach);
  EXPECT_TRUE(on(bare, LayoutLayer::Reach).empty());
  EXPECT_EQ(bare.title, "mine");
}

TEST(SceneLayout, Equipment) {
  Scene scene = Scene::empty();
  ASSERT_TRUE(scene.add_obstacle("carriage", box(0.2, 0.2, 0.2), at(0, 5, 0.5)));
  seq::DeviceKind::Conveyor belt;
  belt.zone_pose = at(0, 0, 0.5);
  belt.zone_size = Eigen::Vector3d(2, 0.5, 0.1);
  belt.velocity = Eigen::Vector3d(0.3, 0, 0);
  seq::DeviceKind::LinearAxis axis;
  // The name that matches no obstacle does not stop the axis from drawing; the device count below
  // still includes its ghost and travel.
  axis.objects = {"carriage", "missing"};
  axis.range = {-0.2, 1.0};
  seq::DeviceKind::Vehicle cart;
  cart.path.waypoints = {{0, -3, 0}, {4, -3, 0.4}, {4, -6, 0}};
  // Station "far" points at index 7, beyond the three waypoints. Only "load" shows, as one station
  // item and the label "cart:load @z=0.40" from waypoint 1's z.
  cart.path.stations = {{"load", 1}, {"far", 7}};
  // ring closes the route, so three waypoints come back as four points, the last equal to the
  // first.
  cart.path.ring = true;
  scene.devices = {{"belt", {belt}}, {"slide", {axis}}, {"cart", {cart}}};

  seq::Lidar scanner;
  scanner.name = "scan";
  scanner.pose = at(10, 0, 0.2);
  scanner.fov_deg = 270;
  scanner.range = {0.1, 2};
  seq::Lidar ring = scanner;
  ring.name = "ring";
  ring.fov_deg = 360;
  scene.lidars = {scanner, ring};
  seq::SensorKind::Beam beam{Eigen::Vector3d(0, 1, 0.5), Eigen::Vector3d(2, 1, 0.5), 0.01};
  scene.sensors = {{"gate", {beam}, {}, std::nullopt}};
  scene.frames = {{"robot1/tool0", at(-1, -1, 0)}};

  const LayoutSheet s = scene_layout(scene, plain());
  const auto device = on(s, LayoutLayer::Device);
  ASSERT_EQ(device.size(), 6u);  // zone, arrow, ghost, travel, route, station
  const auto& arrow = std::get<shape::Arrow>(device[1]->shape);
  // The belt arrow spans x −0.2 to 0.2 about the zone centre at 0.
  EXPECT_DOUBLE_EQ(arrow.from.x, -0.2);
  EXPECT_DOUBLE_EQ(arrow.to.x, 0.2);
  const auto& travel = std::get<shape::Arrow>(device[3]->shape);
  // The travel arrow spans the axis range, −0.2 to 1.0.
  EXPECT_DOUBLE_EQ(travel.from.x, -0.2);
  EXPECT_DOUBLE_EQ(travel.to.x, 1.0);
  EXPECT_TRUE(device[2]->dashed);
  const auto& route = std::get<shape::Polyline>(device[4]->shape).points;
  ASSERT_EQ(route.size(), 4u);
  EXPECT_EQ(route.back(), route.front());

  const auto sensor = on(s, LayoutLayer::Sensor);
  // Beam: line and two end circles; 270° lidar: two radii and a 28-point
  // arc; 360° lidar: one circle.
  ASSERT_EQ(sensor.size(), 7u);
  EXPECT_EQ(std::get<shape::Polyline>(sensor[5]->shape).points.size(), 28u);
  EXPECT_EQ(std::get<shape::Circle>(sensor[6]->shape).radius, 2);

  const auto labels = label_texts(s);
  // Labels run devices, sensors, lidars, frames, then obstacles, so carriage comes last though it
  // was added first; the frame's label is its name's last segment.
  EXPECT_EQ(labels, (std::vector<std::string>{"belt", "slide", "cart:load @z=0.40", "gate", "scan", "ring", "tool0",
                                              "carriage"}));
  // Sensors, lidars and frames do not grow the extents; the route does.
  EXPECT_EQ(s.footprint.min.y, -6);
  // Max x 4 and min y −6 are the route's far waypoints, while the lidar at x 10 leaves max x
  // alone.
  EXPECT_EQ(s.footprint.max.x, 4);
}

}  // namespace
}  // namespace scene_layout_test_file
