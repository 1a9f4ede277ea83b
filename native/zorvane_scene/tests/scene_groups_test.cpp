// Planning groups of robot instances, attachments and their touch links,
// and inverse kinematics for targets given in world coordinates.

#include <gtest/gtest.h>

#include "scene_test_support.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_kin/ik.hpp"

namespace scene_groups_test_file {
namespace {

using namespace scene_test;
namespace scene_error = zorvane_scene::scene_error;
using zorvane_scene::Scene;

// resolve_group takes a robot, an optional group name and an optional link hint. It gives a group
// index, no index (meaning the whole robot), or an error. The three robots cover declared groups,
// several derived groups, and exactly one group.
TEST(SceneGroups, ResolveGroupByNameOnlyGroupHintOrAmbiguity) {
  Scene scene = Scene::empty();
  scene.add_robot(two_arms(true), std::nullopt, Pose{});   // declares left and right
  scene.add_robot(two_arms(false), std::nullopt, Pose{});  // derived groups only
  scene.add_robot(kuka(), std::nullopt, Pose{});           // one derived group
  ASSERT_EQ(scene.robots.size(), 3u);
  const auto& m = *scene.robots[0].model;
  const LinkIndex left_finger = *m.link_index("left_finger");

  // A known name decides on its own: "right" is the second declared group, index 1.
  EXPECT_EQ(*scene.resolve_group(RobotIndex(0), std::string_view("right"), std::nullopt), std::optional<std::size_t>(1));
  // An unknown name is an error even when a link hint that would pick a group is also given.
  auto unknown = scene.resolve_group(RobotIndex(0), std::string_view("middle"), left_finger);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown group `middle`");
  // With declared groups and neither a name nor a hint, the error lists the group names and asks
  // for group=.
  auto ambiguous = scene.resolve_group(RobotIndex(0), std::nullopt, std::nullopt);
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().message(),
            "robot `pair` has several groups ([\"left\", \"right\"]); pass `group=` to say which arm");
  // Without a name, the hint picks the group that contains the link: left_finger lies in "left",
  // index 0.
  EXPECT_EQ(*scene.resolve_group(RobotIndex(0), std::nullopt, left_finger), std::optional<std::size_t>(0));
  // Several derived groups and no name: the whole robot.
  EXPECT_GT(scene.robots[1].model->groups().size(), 1u);
  EXPECT_EQ(*scene.resolve_group(RobotIndex(1), std::nullopt, std::nullopt), std::nullopt);
  // One group: index 0, with or without a hint.
  EXPECT_EQ(*scene.resolve_group(RobotIndex(2), std::nullopt, std::nullopt), std::optional<std::size_t>(0));
  // On the one-group robot, a hint of LinkIndex(3) still yields index 0.
  EXPECT_EQ(*scene.resolve_group(RobotIndex(2), std::nullopt, LinkIndex(3)), std::optional<std::size_t>(0));
}

// With a valid index, each group accessor returns that group's data. With no index or an
// out-of-range one, each accessor describes the whole robot instead.
TEST(SceneGroups, GroupLookupsFallBackToTheWholeRobot) {
  Scene scene = Scene::with_base(two_arms(true), Pose{});
  const auto& m = *scene.robots[0].model;
  const std::size_t dof = m.actuated.size();
  const std::vector<zorvane_model::Group> groups = m.groups();

  EXPECT_EQ(scene.group_joints(RobotIndex(0), 1), groups[1].joints);
  EXPECT_EQ(scene.group_tip(RobotIndex(0), 1), groups[1].tip);
  EXPECT_EQ(scene.group_label(RobotIndex(0), 1), "right");
  EXPECT_EQ(scene.group_tool_mount(RobotIndex(0), 1), m.subtree_tool_mount(groups[1].base));
  // The mask has one bool per actuated joint, true exactly for the joints listed in the group.
  const auto mask = scene.group_joint_mask(RobotIndex(0), 0);
  ASSERT_TRUE(mask);
  ASSERT_EQ(mask->size(), dof);
  for (std::size_t i = 0; i < dof; ++i) {
    const bool in_group = std::find(groups[0].joints.begin(), groups[0].joints.end(), DofIndex(i)) != groups[0].joints.end();
    EXPECT_EQ((*mask)[i], in_group) << i;
  }

  std::vector<DofIndex> all(dof);
  for (std::size_t i = 0; i < dof; ++i) all[i] = DofIndex(i);
  // Both nullopt and 7 (past the two declared groups) must take the whole-robot fallback.
  for (const std::optional<std::size_t> none : {std::optional<std::size_t>(), std::optional<std::size_t>(7)}) {
    EXPECT_EQ(scene.group_joints(RobotIndex(0), none), all);
    // No mask stands for all joints; the label "*" stands for the whole robot.
    EXPECT_FALSE(scene.group_joint_mask(RobotIndex(0), none));
    EXPECT_EQ(scene.group_label(RobotIndex(0), none), "*");
    EXPECT_EQ(scene.group_tip(RobotIndex(0), none), m.default_tcp_link());
    EXPECT_EQ(scene.group_tool_mount(RobotIndex(0), none), m.subtree_tool_mount(m.root));
  }
}

// attach_obstacle_in_group chooses the carrying link: the named link, else the resolved group's
// tip. It chooses the touch links: the named links, else the carrying link's subtree. On any
// failure it leaves the attachments as they were.
TEST(SceneAttach, CarryingLinkTouchLinksAndErrors) {
  Scene scene = Scene::empty();
  scene.add_robot(two_arms(true), std::nullopt, Pose{});
  scene.add_robot(kuka(), std::nullopt, at(3, 0, 0));
  const auto& m = *scene.robots[0].model;
  const LinkIndex left_hand = *m.link_index("left_hand");
  const LinkIndex left_finger = *m.link_index("left_finger");
  // Five separate boxes, so each attach below works on its own obstacle and none hits
  // AlreadyAttached by accident.
  for (const char* n : {"a", "b", "c", "d", "e"}) ASSERT_TRUE(scene.add_obstacle(n, box(0.01, 0.01, 0.01), at(1, 1, 1)));

  // Several declared groups and no link: the group error comes back as it is.
  auto ambiguous = scene.attach_obstacle_in_group(RobotIndex(0), "a", {});
  ASSERT_FALSE(ambiguous);
  EXPECT_TRUE(ambiguous.error().is<scene_error::AmbiguousGroup>());

  // Touch-link names in any order, one twice, attached at the hand: sorted, each once.
  const std::vector<std::string> names{"left_finger", "left_hand", "left_finger"};
  // Duplicate touch-link names collapse to one entry, and the entries come back sorted by link
  // index.
  ASSERT_TRUE(scene.attach_obstacle_in_group(RobotIndex(0), "a", {.link = "left_hand", .touch_links = names}));
  EXPECT_EQ(scene.attachments[0].link, left_hand);
  EXPECT_EQ(scene.attachments[0].touch_links, (std::vector<LinkIndex>{std::min(left_hand, left_finger),
                                                                        std::max(left_hand, left_finger)}));
  // An empty list gives the carrying link alone; no list its subtree.
  ASSERT_TRUE(scene.attach_obstacle_in_group(RobotIndex(0), "b", {.link = "left_hand", .touch_links = std::vector<std::string>{}}));
  EXPECT_EQ(scene.attachments[1].touch_links, (std::vector<LinkIndex>{left_hand}));
  ASSERT_TRUE(scene.attach_obstacle_in_group(RobotIndex(0), "c", {.group = "left"}));
  EXPECT_EQ(scene.attachments[2].link, m.groups()[0].tip);
  // With no touch list, the touch links equal the subtree of the group tip, as reported by
  // link_subtree.
  EXPECT_EQ(scene.attachments[2].touch_links, scene.link_subtree(RobotIndex(0), m.groups()[0].tip));

  // "tool" names the tool subtree when no link has that name.
  const auto& k = *scene.robots[1].model;
  const std::vector<std::string> tool{"tool"};
  ASSERT_TRUE(scene.attach_obstacle_in_group(RobotIndex(1), "d", {.touch_links = tool}));
  // The expected set is built the same way: the tool subtree from the root, plus the carrying link
  // in case it lies outside that subtree, then sorted and deduplicated.
  std::vector<LinkIndex> expected = scene.link_subtree(RobotIndex(1), k.subtree_tool_mount(k.root));
  expected.push_back(scene.attachments[3].link);
  std::sort(expected.begin(), expected.end());
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  EXPECT_EQ(scene.attachments[3].touch_links, expected);
  // With one group and no link, the carrying link is that group's tip.
  EXPECT_EQ(scene.attachments[3].link, k.groups()[0].tip);

  struct Case {
    const char* what;
    const char* obstacle;
    std::optional<std::string> link;
    std::vector<std::string> touch;
    const char* message;
  };
  // The failures are: an obstacle that does not exist, "d" already carried by the second robot, an
  // unknown carrying link, and one unknown touch-link name among known ones.
  const Case cases[] = {
      {"unknown obstacle", "zz", "left_hand", {}, "unknown obstacle `zz`"},
      {"carried by another", "d", "left_hand", {}, "obstacle `d` is already attached"},
      {"unknown link", "e", "paw", {}, "unknown link `paw`"},
      {"unknown touch link", "e", "left_hand", {"left_hand", "claw"}, "unknown link `claw`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = scene.attachments.size();
    auto r = scene.attach_obstacle_in_group(RobotIndex(0), c.obstacle, {.link = c.link, .touch_links = c.touch});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    // A failed attach adds no attachment, even when only the last touch-link name is bad.
    EXPECT_EQ(scene.attachments.size(), before);
  }

  // Detaching an obstacle that no robot carries gives NotAttached.
  auto free = scene.detach_obstacle("e");
  ASSERT_FALSE(free);
  EXPECT_EQ(free.error().message(), "obstacle `e` is not attached");
  ASSERT_TRUE(scene.detach_obstacle("d"));
  // Once detached from the second robot, "d" can be attached to the first.
  EXPECT_TRUE(scene.attach_obstacle_in_group(RobotIndex(0), "d", {.link = "left_hand"}));
}

// Attaching stores the grasp, the hand-to-obstacle transform at that moment, so the obstacle does
// not jump. Detaching first re-places the obstacle from the current joint state.
TEST(SceneAttach, AttachingKeepsThePoseAndDetachingLeavesTheCarriedPose) {
  Scene scene = Scene::with_base(two_arms(true), Pose{});
  const LinkIndex hand = *scene.robots[0].model->link_index("left_hand");
  const Pose start = turned(Eigen::Vector3d(1, 2, 3), 0.4, Eigen::Vector3d(0.72, 0.25, 0.5));
  ASSERT_TRUE(scene.add_obstacle("part", box(0.01, 0.01, 0.01), start));
  const Pose X_WH0 = scene.link_poses_for(RobotIndex(0))[hand.value()];
  ASSERT_TRUE(scene.attach_obstacle_in_group(RobotIndex(0), "part", {.group = "left"}));
  EXPECT_TRUE(near(scene.obstacles[0].pose, start, 1e-12));
  const Pose grasp = scene.attachments[0].grasp;
  // The grasp equals the inverse of the hand pose times the start pose, so composing it back onto
  // the hand pose gives the start pose.
  EXPECT_TRUE(near(X_WH0 * grasp, start, 1e-12));
  // Joints changed behind the scene's back: detaching re-places first.
  const std::vector<DofIndex> left = scene.robots[0].model->groups()[0].joints;
  // Writing joint_positions directly bypasses the scene's update of carried poses, so the obstacle
  // pose is left stale.
  for (DofIndex j : left) scene.robots[0].joint_positions[j.value()] = 0.3;
  ASSERT_TRUE(scene.detach_obstacle("part"));
  EXPECT_TRUE(scene.attachments.empty());
  EXPECT_TRUE(near(scene.obstacles[0].pose, scene.link_poses_for(RobotIndex(0))[hand.value()] * grasp, 1e-12));
  // This confirms the part really moved, by more than 1e-3, so the previous check was not met by
  // the old pose.
  EXPECT_FALSE(near(scene.obstacles[0].pose, start, 1e-3));
}

// A world target on a moved base and the same target in base coordinates on an identity base must
// yield the same joints. This holds when the world target is mapped through the inverse base pose
// before solving.
TEST(SceneIk, WorldTargetsAreSolvedInTheBaseFrame) {
  const RobotModelPtr model = kuka();
  ASSERT_TRUE(model);
  const Pose X_WB = turned(Eigen::Vector3d(0.2, 0.3, 1.0), 0.7, Eigen::Vector3d(1.0, -2.0, 0.5));
  Scene moved = Scene::with_base(model, X_WB);
  Scene home = Scene::with_base(model, Pose{});
  const LinkIndex tip = model->default_tcp_link();
  std::vector<double> q_goal = model->neutral_positions();
  // The offsets grow with the index, from 0.2 for joint 0 to 0.5 for joint 6 on this seven-joint
  // model, which moves the goal away from the neutral pose.
  for (std::size_t i = 0; i < q_goal.size(); ++i) q_goal[i] += 0.2 + 0.05 * static_cast<double>(i);
  // Forward kinematics with an identity base gives each link's pose in the base frame; the tip's
  // entry is the target in base coordinates.
  const Pose X_BT = (*zorvane_kin::forward_kinematics_with_base(*model, q_goal, Pose{}))[tip.value()];
  const Pose X_WT = X_WB * X_BT;
  const std::vector<double> seed = moved.robots[0].joint_positions;

  zorvane_kin::ik::IkOptions options;
  auto world = moved.solve_ik_world_for(RobotIndex(0), tip, X_WT, seed, options);
  auto local = home.solve_ik_world_for(RobotIndex(0), tip, X_BT, seed, options);
  ASSERT_TRUE(world && local);
  EXPECT_TRUE(world->converged);
  ASSERT_EQ(world->q.size(), local->q.size());
  // The same seed and the same base-frame target must give the same joints to within 1e-9.
  for (std::size_t i = 0; i < world->q.size(); ++i) EXPECT_NEAR(world->q[i], local->q[i], 1e-9);
  EXPECT_EQ(moved.robots[0].joint_positions, seed);  // the scene is not changed

  // A seed of the wrong length gives WrongDof; the model expects seven positions.
  auto wrong = moved.solve_ik_world_for(RobotIndex(0), tip, X_WT, std::vector<double>(3, 0.0), options);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "expected 7 joint positions, got 3");
}

}  // namespace
}  // namespace scene_groups_test_file
