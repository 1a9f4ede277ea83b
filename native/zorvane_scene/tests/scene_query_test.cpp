// The scene's query model and data: a SceneQuery kept across edits answers
// exactly as a query built afresh for the edited scene (its model is
// rebuilt when, and only when, the scene's structure changed), and warm
// validity tests on real arms allocate nothing while still finding the
// collisions they are there to find.

#include <array>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <LinearMath/btAlignedAllocator.h>
#include <gtest/gtest.h>

#include "scene_test_support.hpp"
#include "test_support/alloc_counter.hpp"
#include "zorvane_base/rng.hpp"
#include "zorvane_scene/scene_query.hpp"

namespace scene_query_test_file {
namespace {

using namespace scene_test;
using zorvane_collide::CollisionPair;
using zorvane_scene::Scene;
using zorvane_scene::SceneQuery;

// Bullet's own allocations (GJK, EPA) count with operator new's.
void* bullet_alloc(std::size_t n) {
  zorvane_test::count_allocation();
  return std::malloc(n);
}
void bullet_free(void* p) { std::free(p); }

struct BulletCounting {
  BulletCounting() { btAlignedAllocSetCustom(bullet_alloc, bullet_free); }
  ~BulletCounting() { btAlignedAllocSetCustom(nullptr, nullptr); }
};

std::vector<double> sample(zorvane_base::XorShift64Star& rng, const zorvane_model::RobotModel& model) {
  const auto [lower, upper] = model.sampling_bounds();
  std::vector<double> q(lower.size());
  for (std::size_t i = 0; i < q.size(); ++i) q[i] = lower[i] + rng.next_f64() * (upper[i] - lower[i]);
  return q;
}

// Two planar two-arm robots facing each other with their arms overlapping,
// a post, a shelf and a part held in the first robot's left hand.
Scene two_robot_cell() {
  Scene scene = Scene::empty();
  scene.add_robot(two_arms(true), std::string("a"), Pose{});
  scene.add_robot(two_arms(true), std::string("b"), turned(Eigen::Vector3d::UnitZ(), 3.141592653589793, {1.2, 0, 0}));
  EXPECT_TRUE(scene.add_obstacle("post", box(0.1, 0.1, 1.0), at(0.5, -0.5, 0.5)));
  EXPECT_TRUE(scene.add_obstacle("shelf", box(0.3, 0.3, 0.04), at(0.3, 0.6, 0.5)));
  EXPECT_TRUE(scene.add_obstacle("part", box(0.01, 0.01, 0.01), at(0.715, 0.25, 0.5)));
  EXPECT_TRUE(scene.attach_obstacle_in_group(RobotIndex(0), "part", {.group = "left"}));
  return scene;
}

// Every query of `warm` against a query built afresh for the scene, and
// the same queries asked over the scene's poses of a query on the scene's
// model (the forms a bake that owns its cell's structure asks).
void expect_same_answers(SceneQuery& warm, const Scene& scene, std::uint64_t seed) {
  SceneQuery fresh(scene);
  SceneQuery over_poses(std::make_shared<const zorvane_scene::SceneQueryModel>(scene));
  const auto poses = zorvane_scene::ScenePoses::of(scene);
  const auto& groups = scene.robots[0].model->groups();
  zorvane_base::XorShift64Star rng(seed);
  for (int s = 0; s < 40; ++s) {
    SCOPED_TRACE(s);
    const std::vector<double> q = sample(rng, *scene.robots[0].model);
    const bool valid = fresh.is_state_valid_for(scene, RobotIndex(0), q);
    EXPECT_EQ(warm.is_state_valid_for(scene, RobotIndex(0), q), valid);
    EXPECT_EQ(over_poses.is_state_valid_for(poses, RobotIndex(0), q), valid);
    EXPECT_EQ(warm.is_state_valid_strict_for(scene, RobotIndex(0), q),
              fresh.is_state_valid_strict_for(scene, RobotIndex(0), q));
    for (const auto& g : groups) {
      EXPECT_EQ(warm.is_state_valid_for_group(scene, RobotIndex(0), g, q),
                fresh.is_state_valid_for_group(scene, RobotIndex(0), g, q));
    }
    for (bool allow : {true, false}) {
      const auto a = warm.collisions_at(scene, RobotIndex(0), q, allow);
      const std::vector<CollisionPair> kept(a->begin(), a->end());
      const auto b = fresh.collisions_at(scene, RobotIndex(0), q, allow);
      EXPECT_EQ(kept, std::vector<CollisionPair>(b->begin(), b->end()));
      const auto c = over_poses.collisions_at(poses, RobotIndex(0), q, allow);
      EXPECT_EQ(kept, std::vector<CollisionPair>(c->begin(), c->end()));
    }
  }
  auto same = [&](auto query, auto over) {
    const auto a = query(warm);
    const std::vector<CollisionPair> kept(a.begin(), a.end());
    const auto b = query(fresh);
    const auto c = over(over_poses);
    return kept == std::vector<CollisionPair>(b.begin(), b.end()) &&
           kept == std::vector<CollisionPair>(c.begin(), c.end());
  };
  EXPECT_TRUE(same([&](SceneQuery& x) { return x.check_collisions(scene); },
                   [&](SceneQuery& x) { return x.check_collisions(poses); }));
  EXPECT_TRUE(same([&](SceneQuery& x) { return x.check_cross_robot_collisions(scene); },
                   [&](SceneQuery& x) { return x.check_cross_robot_collisions(poses); }));
  EXPECT_TRUE(same([&](SceneQuery& x) { return x.check_self_collisions_for(scene, RobotIndex(0)); },
                   [&](SceneQuery& x) { return x.check_self_collisions_for(poses, RobotIndex(0)); }));
  EXPECT_TRUE(same([&](SceneQuery& x) { return x.check_against_obstacles(scene); },
                   [&](SceneQuery& x) { return x.check_against_obstacles(poses); }));
  // The links the last query posed are the scene's in both forms.
  const auto links = over_poses.posed_links(poses, RobotIndex(0));
  ASSERT_TRUE(links);
  EXPECT_EQ(std::vector<Pose>(links->begin(), links->end()), scene.link_poses_for(RobotIndex(0)));
  EXPECT_EQ(warm.min_obstacle_distance(scene), fresh.min_obstacle_distance(scene));
}

TEST(SceneQuery, AKeptQueryFollowsEveryEditOfTheScene) {
  Scene scene = two_robot_cell();
  SceneQuery query(scene);
  const auto built = query.model();
  ASSERT_FALSE(query.check_cross_robot_collisions(scene).empty());
  expect_same_answers(query, scene, 1);

  // Joints, base poses and obstacle poses are read at every call: the
  // model stays.
  struct PoseEdit {
    const char* what;
    std::function<void(Scene&)> edit;
  };
  const PoseEdit pose_edits[] = {
      {"joints of the other robot", [](Scene& s) { ASSERT_TRUE(s.set_joint_positions_for(RobotIndex(1), {2.0, -1.0, 0, 0.5, 0.3, 0})); }},
      {"base of the other robot", [](Scene& s) { s.set_robot_base_pose_for(RobotIndex(1), at(0.9, 0.1, 0)); }},
      {"a free obstacle moved", [](Scene& s) { ASSERT_TRUE(s.set_obstacle_pose("post", at(0.45, -0.3, 0.5))); }},
  };
  for (const PoseEdit& e : pose_edits) {
    SCOPED_TRACE(e.what);
    e.edit(scene);
    expect_same_answers(query, scene, 2);
    EXPECT_EQ(query.model(), built);
  }

  // What decides the lists, the worlds or the exemptions: a new model.
  struct StructureEdit {
    const char* what;
    std::function<void(Scene&)> edit;
  };
  const StructureEdit structure_edits[] = {
      {"an obstacle disabled", [](Scene& s) { s.obstacles[1].enabled = false; }},
      {"a link contact allowed",
       [](Scene& s) { ASSERT_TRUE(s.allow_link_obstacle_contact(RobotIndex(0), *s.robots[0].model->link_index("right_fore"), "post")); }},
      {"an object contact allowed", [](Scene& s) { ASSERT_TRUE(s.allow_object_obstacle_contact("part", "shelf", std::nullopt)); }},
      {"the grasp changed", [](Scene& s) { ASSERT_TRUE(s.set_obstacle_pose("part", at(0.6, 0.25, 0.5))); }},
      {"the part detached", [](Scene& s) { ASSERT_TRUE(s.detach_obstacle("part")); }},
      {"an obstacle renamed where a contact names it", [](Scene& s) { s.obstacles[0].name = "pillar"; }},
      {"an obstacle added", [](Scene& s) { ASSERT_TRUE(s.add_obstacle("crate", box(0.2, 0.2, 0.2), at(0.6, 0, 0.5))); }},
      {"a shape replaced", [](Scene& s) { ASSERT_TRUE(s.set_obstacle_geometry("crate", box(0.05, 0.05, 0.05))); }},
      {"a robot added", [](Scene& s) { s.add_robot(two_arms(true), std::string("c"), at(0, 1.0, 0)); }},
  };
  for (const StructureEdit& e : structure_edits) {
    SCOPED_TRACE(e.what);
    const auto before = query.model();
    EXPECT_TRUE(before->fits(scene));
    e.edit(scene);
    EXPECT_FALSE(before->fits(scene));
    expect_same_answers(query, scene, 3);
    EXPECT_NE(query.model(), before);
  }
}

// The validity tests a planner and a rollout run per sample, on two real
// arms among boxes, with a carried part and declared contacts so that
// every exemption is consulted: after a warm-up none allocates, and each
// still tells a colliding state from a free one.
TEST(SceneQuery, WarmValidityTestsAllocateNothing) {
  const RobotModelPtr kuka_model = kuka();
  ASSERT_TRUE(kuka_model);
  Scene scene = Scene::with_base(kuka_model, Pose{});
  Pose X_WB = at(1.4, 0, 0);
  X_WB.rotation = Eigen::Quaterniond(Eigen::AngleAxisd(3.141592653589793, Eigen::Vector3d::UnitZ()));
  scene.add_robot(kuka_model, std::string("second"), X_WB);
  ASSERT_TRUE(scene.set_joint_positions_for(RobotIndex(1), {0.3, 0.6, 0, -1.0, 0, 0.8, 0}));
  ASSERT_TRUE(scene.add_obstacle("table", box(2, 2, 0.1), at(0, 0, -0.08)));
  ASSERT_TRUE(scene.add_obstacle("post", box(0.12, 0.12, 1.2), at(0.5, 0.1, 0.6)));
  for (int i = 0; i < 30; ++i) {
    const double a = 0.2 * i;
    ASSERT_TRUE(scene.add_obstacle("box", box(0.08, 0.08, 0.08), at(1.0 * std::cos(a), 1.0 * std::sin(a), 0.3)));
  }
  ASSERT_TRUE(scene.add_obstacle("part", box(0.03, 0.03, 0.03), at(0, 0, 1.32)));
  // Carried by the arm's tip, excused against the post; the base excused
  // against the table.
  ASSERT_TRUE(scene.attach_obstacle_in_group(RobotIndex(0), "part", {}));
  const auto link0 = *kuka_model->link_index("lbr_iiwa_link_0");
  ASSERT_TRUE(scene.allow_link_obstacle_contact(RobotIndex(0), link0, "table"));
  ASSERT_TRUE(scene.allow_object_obstacle_contact("part", "post", std::nullopt));

  // A free posture and one that reaches into the post; a group of the last
  // three joints, below link 4, besides the arm's own group.
  const std::vector<double> upright(7, 0.0);
  const std::vector<double> into_post = {0.2, 0.9, 0, -0.4, 0, 0.5, 0};
  const std::optional<zorvane_model::Group> arm = kuka_model->groups()[0];
  zorvane_model::Group wrist_joints = *arm;
  wrist_joints.joints = {DofIndex(4), DofIndex(5), DofIndex(6)};
  wrist_joints.base = *kuka_model->link_index("lbr_iiwa_link_4");
  const std::optional<zorvane_model::Group> wrist = wrist_joints;

  // An obstacle moves after the query is built: its pose is read per call.
  SceneQuery query(scene);
  ASSERT_TRUE(scene.set_obstacle_pose("box", at(1.0, 0.05, 0.3)));

  // The answers of queries built for each call, which must come back.
  std::array<bool, 8> expected{};
  std::size_t k = 0;
  for (const auto* q : {&upright, &into_post}) {
    expected[k++] = scene.is_state_valid_for(RobotIndex(0), *q);
    expected[k++] = scene.is_state_valid_strict_for(RobotIndex(0), *q);
    expected[k++] = scene.is_state_valid_for_group(RobotIndex(0), arm, *q);
    expected[k++] = scene.is_state_valid_for_group(RobotIndex(0), wrist, *q);
  }
  ASSERT_TRUE(expected[0]);   // upright is free
  ASSERT_FALSE(expected[4]);  // reaching into the post is not

  BulletCounting bullet;
  std::array<bool, 8> answers{};
  auto run = [&] {
    std::size_t i = 0;
    for (const auto* q : {&upright, &into_post}) {
      answers[i++] = query.is_state_valid_for(scene, RobotIndex(0), *q);
      answers[i++] = query.is_state_valid_strict_for(scene, RobotIndex(0), *q);
      answers[i++] = query.is_state_valid_for_group(scene, RobotIndex(0), arm, *q);
      answers[i++] = query.is_state_valid_for_group(scene, RobotIndex(0), wrist, *q);
    }
  };
  run();  // warm-up
  const auto model = query.model();
  int wrong = 0;
  const long before = zorvane_test::allocations();
  for (int tick = 0; tick < 100; ++tick) {
    run();
    wrong += answers != expected;
  }
  EXPECT_EQ(zorvane_test::allocations() - before, 0);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(query.model(), model);
}

}  // namespace
}  // namespace scene_query_test_file
