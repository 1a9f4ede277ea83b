// Obstacles and frames: batches that are all-or-nothing with the first
// failure in input order, removals that cascade to attachments and part
// entries, poses of carried obstacles (followed without allocating),
// walkable boxes, materials, frames.

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "scene_test_support.hpp"
#include "test_support/alloc_counter.hpp"

namespace scene_obstacles_test_file {
namespace {

using namespace scene_test;
using zorvane_scene::ObstacleSpec;
using zorvane_scene::Scene;
using zorvane_scene::SceneError;
namespace scene_error = zorvane_scene::scene_error;

// A mesh at a path that does not exist, with unit scale. Building its collision shape fails with
// UnsupportedGeometry, and the message includes the name, which tells the tests which spec failed.
zorvane_model::Geometry missing_mesh(const std::string& name) {
  return zorvane_model::Mesh{"/nonexistent/zorvane/" + name + ".stl", Eigen::Vector3d::Ones()};
}

// Sets only name, geometry and pose; every other ObstacleSpec field keeps its default.
ObstacleSpec spec(std::string name, zorvane_model::Geometry g, const Pose& pose = Pose{}) {
  ObstacleSpec s;
  s.name = std::move(name);
  s.geometry = std::move(g);
  s.pose = pose;
  return s;
}

// In a batch, a taken name gets the next free suffix, starting at _2 and counting names taken
// earlier in the same batch. An empty name becomes "obstacle". Here "part" already exists, so the
// batch gives part_2, part_3, obstacle, part_4.
TEST(SceneObstacles, BatchNamesFollowInputOrderAndTheNamingRule) {
  Scene scene = Scene::empty();
  ASSERT_TRUE(scene.add_obstacle("part", box(1, 1, 1), Pose{}));
  std::vector<ObstacleSpec> specs{spec("part", box(1, 1, 1)), spec("part", box(1, 2, 1)), spec("", box(1, 1, 3)),
                                  spec("part", box(2, 1, 1))};
  // The colour goes on the second spec, which lands at obstacles[2] because the earlier "part"
  // holds index 0.
  specs[1].color = std::array<float, 3>{1, 0, 0};
  auto names = scene.add_obstacles(std::move(specs));
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"part_2", "part_3", "obstacle", "part_4"}));
  ASSERT_EQ(scene.obstacles.size(), 5u);
  ASSERT_EQ(scene.colliders.size(), 5u);
  EXPECT_EQ(scene.obstacles[2].color, (std::array<float, 3>{1, 0, 0}));
  // Each collider sits at its obstacle's index: the box of 1 x 2 x 1.
  EXPECT_DOUBLE_EQ(scene.colliders[2]->local_aabb->max.y(), 1.0);
  const zorvane_scene::Obstacle& o = scene.obstacles[4];
  // A spec that gives only name, geometry and pose yields an obstacle that is enabled and visible,
  // not walkable, with no legend, physics or material.
  EXPECT_TRUE(o.enabled && o.visible && !o.walkable);
  EXPECT_FALSE(o.legend || o.physics || o.material);
}

TEST(SceneObstacles, AFailingBatchAddsNothingAndReportsTheFirstFailureInInputOrder) {
  Scene scene = Scene::empty();
  // The bad meshes are third and fifth. The error must name the third, the first failure in input
  // order, and the good boxes a, b and d must not be kept either.
  std::vector<ObstacleSpec> specs{spec("a", box(1, 1, 1)), spec("b", box(1, 1, 1)), spec("c", missing_mesh("third")),
                                  spec("d", box(1, 1, 1)), spec("e", missing_mesh("fifth"))};
  auto names = scene.add_obstacles(std::move(specs));
  ASSERT_FALSE(names);
  EXPECT_TRUE(names.error().is<scene_error::UnsupportedGeometry>());
  EXPECT_TRUE(names.error().message().starts_with("mesh collision shape failed: ")) << names.error().message();
  EXPECT_NE(names.error().message().find("third"), std::string::npos) << names.error().message();
  // Nothing from the failed batch is stored, neither obstacles nor colliders.
  EXPECT_TRUE(scene.obstacles.empty());
  EXPECT_TRUE(scene.colliders.empty());

  // A single add with a bad mesh fails the same way and adds nothing.
  auto single = scene.add_obstacle("m", missing_mesh("single"), Pose{});
  ASSERT_FALSE(single);
  EXPECT_TRUE(single.error().is<scene_error::UnsupportedGeometry>());
  EXPECT_TRUE(scene.obstacles.empty());
}

// Removing an obstacle shifts later obstacles and their colliders down one index. It also drops
// the attachment that carries the obstacle and every part entry that targets it, keeping the other
// entries in order.
TEST(SceneObstacles, RemovalShiftsIndicesAndCascadesToAttachmentsAndParts) {
  Scene scene = Scene::empty();
  scene.add_robot(two_arms(true), std::nullopt, Pose{});
  for (const char* n : {"a", "b", "c"}) ASSERT_TRUE(scene.add_obstacle(n, box(0.1, 0.1, 0.1), at(2, 0, 0)));
  // c gets a distinct size so its collider can be recognised after the shift.
  ASSERT_TRUE(scene.set_obstacle_geometry("c", box(0.3, 0.3, 0.3)));
  ASSERT_TRUE(scene.attach_obstacle_in_group(RobotIndex(0), "b", {.group = "left"}));
  using zorvane_scene::part::PartTargetKind;
  ASSERT_TRUE(scene.set_parts({{"b", PartTargetKind::Obstacle, {}}, {"pair", PartTargetKind::Robot, {}},
                               {"c", PartTargetKind::Obstacle, {}}}));

  ASSERT_TRUE(scene.remove_obstacle("b"));
  ASSERT_EQ(scene.obstacles.size(), 2u);
  EXPECT_EQ(scene.obstacles[1].name, "c");
  EXPECT_DOUBLE_EQ(scene.colliders[1]->local_aabb->max.x(), 0.15);  // c's collider moved with c
  EXPECT_TRUE(scene.attachments.empty());
  ASSERT_EQ(scene.parts.size(), 2u);
  EXPECT_EQ(scene.parts[0].target, "pair");
  EXPECT_EQ(scene.parts[1].target, "c");

  // A second removal finds no such obstacle.
  auto missing = scene.remove_obstacle("b");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "unknown obstacle `b`");
}

// The name is checked before any geometry is built, so the mesh for "nope" is never read and the
// error is UnknownObstacle. A failed build for a known obstacle keeps its old Box.
TEST(SceneObstacles, UnknownObstacleIsReportedBeforeTheGeometryIsBuilt) {
  Scene scene = Scene::empty();
  ASSERT_TRUE(scene.add_obstacle("a", box(1, 1, 1), Pose{}));
  auto r = scene.set_obstacle_geometry("nope", missing_mesh("never_read"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unknown obstacle `nope`");
  auto bad = scene.set_obstacle_geometry("a", missing_mesh("bad"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<scene_error::UnsupportedGeometry>());
  EXPECT_TRUE(std::holds_alternative<zorvane_model::Box>(scene.obstacles[0].geometry));
}

// Setting the pose of a carried obstacle keeps the attachment and re-derives the grasp from the
// new pose, so later joint motion carries the obstacle from there.
TEST(SceneObstacles, SettingThePoseOfACarriedObstacleKeepsItRiding) {
  Scene scene = Scene::empty();
  scene.add_robot(two_arms(true), std::nullopt, Pose{});
  ASSERT_TRUE(scene.add_obstacle("part", box(0.05, 0.05, 0.05), at(0.8, 0.25, 0.5)));
  ASSERT_TRUE(scene.attach_obstacle_in_group(RobotIndex(0), "part", {.group = "left"}));
  const Pose placed = at(0.75, 0.3, 0.55);
  ASSERT_TRUE(scene.set_obstacle_pose("part", placed));
  EXPECT_TRUE(near(scene.obstacles[0].pose, placed));
  ASSERT_NE(scene.attachment("part"), nullptr);
  // Turning the shoulder carries the part along from its new pose.
  std::vector<double> q = scene.robots[0].joint_positions;
  // Joint positions are indexed by the joint's q_index, looked up through the joint named
  // left_shoulder.
  q[(*scene.robots[0].model->joints[(*scene.robots[0].model->joint_index("left_shoulder")).value()].q_index).value()] = 0.5;
  ASSERT_TRUE(scene.set_joint_positions_for(RobotIndex(0), q));
  // The shoulder sits at (0, 0.25, 0.5) and turns 0.5 rad about z.
  const Pose X_WS = turned(Eigen::Vector3d::UnitZ(), 0.5, Eigen::Vector3d(0, 0.25, 0.5));
  // at(0, -0.25, -0.5) undoes the shoulder's rest placement, which gives the part in the shoulder
  // frame; the turned shoulder then carries it.
  const Pose expected = X_WS * (at(0, -0.25, -0.5) * placed);
  EXPECT_TRUE(near(scene.obstacles[0].pose, expected, 1e-12));
  // Following the arm runs every tick of a bake while the part is carried:
  // it allocates nothing.
  const long before = zorvane_test::allocations();
  // The count is taken around 100 calls, and the difference must be zero.
  for (int tick = 0; tick < 100; ++tick) scene.sync_attached_poses();
  EXPECT_EQ(zorvane_test::allocations() - before, 0);
  EXPECT_TRUE(near(scene.obstacles[0].pose, expected, 1e-12));
}

// Walkable true is accepted only for a box whose rotation is a yaw alone, within a tilt tolerance
// that lies between half a degree and two degrees. Walkable false is accepted for any shape. Tilt
// errors show the angle with one decimal.
TEST(SceneObstacles, WalkableNeedsAnUprightBox) {
  Scene scene = Scene::empty();
  ASSERT_TRUE(scene.add_obstacle("floor", box(2, 2, 0.1), Pose{}));
  ASSERT_TRUE(scene.add_obstacle("pipe", zorvane_model::Cylinder{0.1, 1.0}, Pose{}));
  const double deg = std::numbers::pi / 180.0;
  struct Case {
    const char* what;
    const char* name;
    Pose pose;
    bool walkable;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"yaw only", "floor", turned(Eigen::Vector3d::UnitZ(), 1.2, Eigen::Vector3d::Zero()), true, ""},
      {"half a degree about x", "floor", turned(Eigen::Vector3d::UnitX(), 0.5 * deg, Eigen::Vector3d::Zero()), true, ""},
      {"two degrees about x", "floor", turned(Eigen::Vector3d::UnitX(), 2 * deg, Eigen::Vector3d::Zero()), true,
       "`floor` is tilted 2.0\u00b0 \u2014 a walkable box must stand upright (yaw only), or its top face is not a "
       "floor"},
      {"upside down", "floor", turned(Eigen::Vector3d::UnitY(), std::numbers::pi, Eigen::Vector3d::Zero()), true,
       "`floor` is tilted 180.0\u00b0 \u2014 a walkable box must stand upright (yaw only), or its top face is not a "
       "floor"},
      {"cylinder", "pipe", Pose{}, true,
       "`pipe` is not a box \u2014 only an upright box has the flat top face a foothold needs"},
      {"cylinder set false", "pipe", Pose{}, false, ""},
      {"unknown", "none", Pose{}, true, "unknown obstacle `none`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case's pose is written straight into the obstacle first; the unknown case has no
    // obstacle to place.
    if (auto i = scene.obstacle_index(c.name)) scene.obstacles[i->value()].pose = c.pose;
    auto r = scene.set_obstacle_walkable(c.name, c.walkable);
    // An empty error string marks a case that must succeed.
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(scene.obstacles[(*scene.obstacle_index(c.name)).value()].walkable, c.walkable);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // A pose that is not a number never reads as upright.
  scene.obstacles[0].walkable = false;
  // Eigen stores quaternion coefficients as x, y, z, w, so this puts a NaN in x. The rejected call
  // must leave walkable false.
  scene.obstacles[0].pose.rotation.coeffs() << std::nan(""), 0, 0, 1;
  auto nan_pose = scene.set_obstacle_walkable("floor", true);
  ASSERT_FALSE(nan_pose);
  EXPECT_FALSE(scene.obstacles[0].walkable);
}

// add_frame with an existing name replaces that frame's pose and keeps its position in the list.
TEST(SceneObstacles, FramesReplaceInPlaceAndRemoveByName) {
  Scene scene = Scene::empty();
  scene.add_frame("home", at(1, 0, 0));
  scene.add_frame("drop", at(2, 0, 0));
  scene.add_frame("home", at(3, 0, 0));
  ASSERT_EQ(scene.frames.size(), 2u);
  EXPECT_EQ(scene.frames[0].name, "home");
  EXPECT_EQ(scene.frames[0].pose, at(3, 0, 0));
  auto missing = scene.remove_frame("none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "unknown frame `none`");
  // set_frames stores duplicates as given; removal takes every one of them.
  scene.set_frames({{"a", at(0, 0, 0)}, {"b", Pose{}}, {"a", at(1, 1, 1)}});
  ASSERT_TRUE(scene.remove_frame("a"));
  ASSERT_EQ(scene.frames.size(), 1u);
  EXPECT_EQ(scene.frames[0].name, "b");
}

// Setting a legend or a visual asset requires the obstacle to exist; std::nullopt clears the
// legend.
TEST(SceneObstacles, LegendAndVisualAssetNeedAnExistingObstacle) {
  Scene scene = Scene::empty();
  ASSERT_TRUE(scene.add_obstacle("a", box(1, 1, 1), Pose{}));
  // A legend named "heat" with one stop: colour {1, 0, 0}, labelled "hot".
  zorvane_scene::Legend legend{"heat", {{{1, 0, 0}, "hot"}}};
  ASSERT_TRUE(scene.set_obstacle_legend("a", legend));
  EXPECT_EQ(scene.obstacles[0].legend->stops[0].label, "hot");
  ASSERT_TRUE(scene.set_obstacle_legend("a", std::nullopt));
  EXPECT_FALSE(scene.obstacles[0].legend);
  EXPECT_EQ(scene.set_obstacle_legend("b", legend).error().message(), "unknown obstacle `b`");
  zorvane_model::VisualAsset asset{"/assets/a.usd", "/Root", {}, true};
  ASSERT_TRUE(scene.set_obstacle_visual_asset("a", asset));
  EXPECT_EQ(scene.obstacles[0].visual_asset->prim_path, "/Root");
  EXPECT_EQ(scene.set_obstacle_visual_asset("b", asset).error().message(), "unknown obstacle `b`");
}

}  // namespace
}  // namespace scene_obstacles_test_file
