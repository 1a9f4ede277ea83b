// Building a scene: the naming rule of robots and obstacles, what add_robot
// sets up (neutral joints, collision object, self-collision exclusions,
// declared cameras, warnings), with_base, and copies that share models and
// collision objects while everything mutable stays apart.

#include <chrono>

#include <gtest/gtest.h>

#include "scene_test_support.hpp"
#include "zorvane_collide/acm/acm.hpp"

namespace scene_build_test_file {
namespace {

using namespace scene_test;
using zorvane_scene::Scene;

// Copies the model by value, replaces only its name and wraps the result in a new shared const
// pointer. The original model is left untouched, so tests can get a nameless variant without
// affecting other users of the same model.
RobotModelPtr renamed(const RobotModelPtr& model, std::string name) {
  zorvane_model::RobotModel copy = *model;
  copy.name = std::move(name);
  return std::make_shared<const zorvane_model::RobotModel>(std::move(copy));
}

TEST(SceneBuild, RobotNamesFollowTheNamingRule) {
  const RobotModelPtr arm = two_arms(false);  // model name "pair"
  const RobotModelPtr nameless = renamed(arm, "");
  Scene scene = Scene::empty();
  struct Case {
    const char* what;
    RobotModelPtr model;
    std::optional<std::string> requested;
    const char* expected;
  };
  // The cases run in order against one scene, so each expected name depends on the rows above it.
  // For example, after "pair" and "pair_2" are taken, a third "pair" gets "pair_3". An empty model
  // name and an empty requested name both fall back to "robot" and share its suffix count:
  // "robot", "robot_2", "robot_3".
  const Case cases[] = {
      {"model name", arm, std::nullopt, "pair"},
      {"model name taken", arm, std::nullopt, "pair_2"},
      {"model name taken twice", arm, std::nullopt, "pair_3"},
      {"empty model name", nameless, std::nullopt, "robot"},
      {"empty model name again", nameless, std::nullopt, "robot_2"},
      {"requested empty name", arm, std::string(), "robot_3"},
      {"requested name", arm, std::string("cell"), "cell"},
      {"requested name taken", arm, std::string("pair"), "pair_4"},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE labels any failure in this iteration with the case's description.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(scene.add_robot(c.model, c.requested, Pose{}), c.expected);
  }
  // A requested name taken with and without _2 gets _3.
  Scene other = Scene::empty();
  other.add_robot(arm, std::string("x"), Pose{});
  // "x_2" is requested literally and is still free, so it is kept unchanged. This is what leaves
  // both "x" and "x_2" taken for the next call.
  other.add_robot(arm, std::string("x_2"), Pose{});
  EXPECT_EQ(other.add_robot(arm, std::string("x"), Pose{}), "x_3");
}

TEST(SceneBuild, ObstacleNamesAreUniqueAmongObstaclesOnly) {
  Scene scene = Scene::empty();
  scene.add_robot(two_arms(false), std::string("table"), Pose{});
  // An empty obstacle name falls back to "obstacle". The result is dereferenced, so add_obstacle
  // returns an optional-like value that is set on success.
  EXPECT_EQ(*scene.add_obstacle("", box(1, 1, 1), Pose{}), "obstacle");
  EXPECT_EQ(*scene.add_obstacle("obstacle", box(1, 1, 1), Pose{}), "obstacle_2");
  // A robot's name does not count.
  EXPECT_EQ(*scene.add_obstacle("table", box(1, 1, 1), Pose{}), "table");
  // unique_name only computes the next free obstacle name and adds nothing. "table" is now taken
  // by an obstacle, so it gives "table_2". "" gives "obstacle_3" because "obstacle" and
  // "obstacle_2" both exist.
  EXPECT_EQ(scene.unique_name("table"), "table_2");
  EXPECT_EQ(scene.unique_name(""), "obstacle_3");
}

TEST(SceneBuild, AddRobotSetsNeutralJointsCollidersAndExclusions) {
  const RobotModelPtr model = kuka();
  ASSERT_TRUE(model);
  Scene scene = Scene::empty();
  const Pose X_WB = at(0.5, -0.2, 0.1);
  const std::string name = scene.add_robot(model, std::nullopt, X_WB);
  ASSERT_EQ(scene.robots.size(), 1u);
  const zorvane_scene::SceneRobot& r = scene.robots[0];
  EXPECT_EQ(name, r.name);
  // Comparing the shared pointers checks identity: the scene holds the caller's model rather than
  // a copy.
  EXPECT_EQ(r.model, model);  // shared, not copied
  EXPECT_EQ(r.base_pose, X_WB);
  EXPECT_EQ(r.joint_positions, model->neutral_positions());
  ASSERT_TRUE(r.collider);
  ASSERT_EQ(r.collider->links.size(), model->links.size());
  for (std::size_t l = 0; l < model->links.size(); ++l) {
    // A link's collider entry is empty exactly when the link has neither collision nor visual
    // shapes. So a link with visuals only still gets a non-empty collider.
    EXPECT_EQ(r.collider->links[l].empty(), model->links[l].collisions.empty() && model->links[l].visuals.empty())
        << model->links[l].name;
  }
  EXPECT_EQ(r.link_materials.size(), model->links.size());
  // add_robot leaves mount, gripper drive and dynamics unset.
  EXPECT_FALSE(r.mount || r.gripper_drive || r.dynamics);
  // Every joint's parent and child are excluded from self checks.
  ASSERT_TRUE(r.acm);
  for (const zorvane_model::Joint& j : model->joints) {
    EXPECT_TRUE(r.acm->contains(j.parent, j.child)) << j.name;
  }
  EXPECT_TRUE(scene.warnings.empty());
  // At its neutral pose the arm has no self collision.
  EXPECT_TRUE(scene.check_self_collisions_for(RobotIndex(0)).empty());
}

TEST(SceneBuild, FailingShapesAndCamerasBecomeWarningsAndTheRobotIsStillAdded) {
  const RobotModelPtr base = from_urdf_text(R"(<robot name="cam_bot">
  <link name="base"><collision><geometry><box size="0.1 0.1 0.1"/></geometry></collision></link>
  <joint name="j" type="revolute"><parent link="base"/><child link="head"/><axis xyz="0 0 1"/>
    <limit lower="-1" upper="1" velocity="1" effort="1"/></joint>
  <link name="head"><collision><geometry><mesh filename="/nonexistent/head.stl"/></geometry></collision></link>
</robot>)");
  ASSERT_TRUE(base);
  zorvane_model::RobotModel m = *base;
  // The three cameras cover three outcomes: "good" is valid, "bad" has fov 0, and "stray" points
  // at link 7 while the model has only two links.
  zorvane_model::LinkCamera good{"wrist", zorvane_model::LinkIndex(1), at(0, 0, 0.1), 60, {640, 480}, 0.05, 5};
  zorvane_model::LinkCamera bad{"blind", zorvane_model::LinkIndex(1), Pose{}, 0, {640, 480}, 0.05, 5};
  zorvane_model::LinkCamera stray{"stray", zorvane_model::LinkIndex(7), Pose{}, 60, {640, 480}, 0.05, 5};
  m.cameras = {good, bad, stray};
  const RobotModelPtr model = std::make_shared<const zorvane_model::RobotModel>(std::move(m));

  Scene scene = Scene::empty();
  EXPECT_EQ(scene.add_robot(model, std::nullopt, Pose{}), "cam_bot");
  ASSERT_EQ(scene.robots.size(), 1u);
  // The head's only collision shape is a mesh that fails to load, so its collider entry stays
  // empty while the robot is still added.
  EXPECT_TRUE(scene.robots[0].collider->links[1].empty());
  // Only two warnings are expected, for the head shape and the blind camera. The stray camera
  // yields neither a camera nor a warning.
  ASSERT_EQ(scene.warnings.size(), 2u);
  EXPECT_TRUE(scene.warnings[0].starts_with("link `head`: ")) << scene.warnings[0];
  EXPECT_TRUE(scene.warnings[0].ends_with("; shape ignored for collision")) << scene.warnings[0];
  EXPECT_EQ(scene.warnings[1],
            "cam_bot: declared camera `blind` skipped: camera `cam_bot/blind`: fov must be in (0, 180) degrees, got 0");

  ASSERT_EQ(scene.cameras.size(), 1u);
  const zorvane_scene::seq::Camera& cam = scene.cameras[0];
  EXPECT_EQ(cam.name, "cam_bot/wrist");
  // Cameras created from model declarations start with body_visible false.
  EXPECT_FALSE(cam.body_visible);
  // std::get throws if the mount holds a different alternative, so this line also checks that the
  // camera is mounted on a link.
  const auto& mount = std::get<zorvane_scene::seq::Mount::Link>(cam.mount.value);
  EXPECT_EQ(mount.robot, "cam_bot");
  EXPECT_EQ(mount.link, "head");
  EXPECT_EQ(cam.pose, good.pose);
  EXPECT_EQ(cam.fov_deg, 60);

  // A second instance prefixes its own name; a camera whose prefixed name
  // already exists is skipped without a word.
  zorvane_scene::seq::Camera existing;
  existing.name = "cam_bot_2/wrist";
  existing.fov_deg = 10;
  scene.cameras.push_back(existing);
  EXPECT_EQ(scene.add_robot(model, std::nullopt, Pose{}), "cam_bot_2");
  EXPECT_EQ(scene.cameras.size(), 2u);
  // The fov of 10 shows the pre-inserted camera was kept, not overwritten by the declared one.
  EXPECT_EQ(scene.cameras[1].fov_deg, 10);
  EXPECT_EQ(scene.warnings.size(), 4u);  // the shape again and the bad camera again
}

TEST(SceneBuild, WithBaseHoldsExactlyOneRobotNamedAfterTheModel) {
  // with_base runs the same naming rule as add_robot on an empty scene, so a nameless model yields
  // "robot".
  Scene scene = Scene::with_base(two_arms(false), at(1, 2, 3));
  ASSERT_EQ(scene.robots.size(), 1u);
  EXPECT_EQ(scene.robots[0].name, "pair");
  EXPECT_EQ(scene.robots[0].base_pose, at(1, 2, 3));
  Scene nameless = Scene::with_base(renamed(two_arms(false), ""), Pose{});
  ASSERT_EQ(nameless.robots.size(), 1u);
  EXPECT_EQ(nameless.robots[0].name, "robot");
}

TEST(SceneBuild, CopiesShareModelsAndShapesButNotState) {
  Scene scene = Scene::empty();
  scene.add_robot(two_arms(false), std::nullopt, Pose{});
  ASSERT_TRUE(scene.add_obstacle("crate", box(0.2, 0.2, 0.2), at(2, 0, 0)));
  // A Scene copy keeps the same shared pointers to models and collision objects; the equality
  // checks below compare pointer identity.
  Scene copy = scene;
  EXPECT_EQ(copy.robots[0].model, scene.robots[0].model);
  EXPECT_EQ(copy.robots[0].collider, scene.robots[0].collider);
  EXPECT_EQ(copy.colliders[0], scene.colliders[0]);

  ASSERT_TRUE(copy.set_obstacle_pose("crate", at(3, 0, 0)));
  // Every joint is set to 0.3, sized from the copy's own joint vector.
  ASSERT_TRUE(copy.set_joint_positions_for(RobotIndex(0), std::vector<double>(copy.robots[0].joint_positions.size(), 0.3)));
  copy.rename_robot(RobotIndex(0), "renamed");
  ASSERT_TRUE(copy.add_obstacle("extra", box(1, 1, 1), Pose{}));
  // After the copy is moved, renamed, reposed and extended, the original still has its single
  // crate at its old pose, its name and its neutral joints.
  EXPECT_EQ(scene.obstacles.size(), 1u);
  EXPECT_EQ(scene.obstacles[0].pose, at(2, 0, 0));
  EXPECT_EQ(scene.robots[0].name, "pair");
  EXPECT_EQ(scene.robots[0].joint_positions, scene.robots[0].model->neutral_positions());
}

}  // namespace
}  // namespace scene_build_test_file
