// Collision and validity queries: the validity test of a real arm agrees
// with a brute-force check of every shape pair, and the declared exemptions,
// carried objects, disabled obstacles, limits and groups shape the answers
// as the scene promises.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "scene_test_support.hpp"
#include "zorvane_base/rng.hpp"
#include "zorvane_collide/acm/acm.hpp"
#include "zorvane_kin/forward_kinematics.hpp"

namespace scene_queries_test_file {
namespace {

using namespace scene_test;
using zorvane_collide::ColliderRef;
using zorvane_collide::CollisionPair;
using zorvane_scene::Scene;
using zorvane_scene::SceneError;

bool parts_touch(const Pose& X_WA, const std::vector<zorvane_collide::Part>& a, const Pose& X_WB,
                 const std::vector<zorvane_collide::Part>& b) {
  for (const auto& pa : a) {
    for (const auto& pb : b) {
      if (zorvane_collide::intersection_test(X_WA * pa.pose, *pa.shape, X_WB * pb.pose, *pb.shape).value_or(false)) {
        return true;
      }
    }
  }
  return false;
}

// Validity of one robot without broad phase, lists or allowances: limits,
// then every shape pair of its links among themselves (outside its matrix)
// and against every enabled obstacle.
bool brute_force_valid(const Scene& scene, std::size_t robot, const std::vector<double>& q) {
  const zorvane_scene::SceneRobot& r = scene.robots[robot];
  const auto limits = r.model->actuated_joint_limits();
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (limits[i] && (q[i] < limits[i]->first - 1e-9 || q[i] > limits[i]->second + 1e-9)) return false;
  }
  const std::vector<Pose> X_WL = *zorvane_kin::forward_kinematics_with_base(*r.model, q, r.base_pose);
  const auto& links = r.collider->links;
  for (std::size_t i = 0; i < links.size(); ++i) {
    for (std::size_t j = i + 1; j < links.size(); ++j) {
      if (r.acm->contains(zorvane_model::LinkIndex(i), zorvane_model::LinkIndex(j))) continue;
      if (parts_touch(X_WL[i], links[i], X_WL[j], links[j])) return false;
    }
  }
  for (std::size_t o = 0; o < scene.obstacles.size(); ++o) {
    if (!scene.obstacles[o].enabled) continue;
    for (std::size_t l = 0; l < links.size(); ++l) {
      if (parts_touch(X_WL[l], links[l], scene.obstacles[o].pose, scene.colliders[o]->parts)) return false;
    }
  }
  return true;
}

// Samples 150 postures of the real arm and requires the scene's validity test to match the
// brute-force check on each one.
TEST(SceneQueries, ValidityOfARealArmAgreesWithABruteForceCheck) {
  const RobotModelPtr model = kuka();
  ASSERT_TRUE(model);
  Scene scene = Scene::with_base(model, Pose{});
  ASSERT_TRUE(scene.add_obstacle("table", box(2, 2, 0.1), at(0, 0, -0.08)));
  ASSERT_TRUE(scene.add_obstacle("pillar", box(0.12, 0.12, 1.2), at(0.45, 0.1, 0.6)));
  ASSERT_TRUE(scene.add_obstacle("shelf", box(0.5, 0.2, 0.04), at(-0.1, 0.55, 0.75)));
  ASSERT_TRUE(scene.add_obstacle("ghost", box(0.5, 0.5, 0.5), at(0, 0, 0.6)));
  // The brute-force check skips disabled obstacles, so agreement on every sample holds only if the
  // scene also ignores "ghost".
  scene.obstacles[3].enabled = false;

  const auto [lower, upper] = model->sampling_bounds();
  // A fixed seed makes the 150 postures the same on every run, so a reported sample number can be
  // reproduced.
  zorvane_base::XorShift64Star rng(0x5eed5eedULL);
  int valid = 0, invalid = 0;
  for (int sample = 0; sample < 150; ++sample) {
    std::vector<double> q(lower.size());
    // Each coordinate is scaled from the generator's draw into its own [lower, upper] range of the
    // sampling bounds.
    for (std::size_t i = 0; i < q.size(); ++i) q[i] = lower[i] + rng.next_f64() * (upper[i] - lower[i]);
    const bool expected = brute_force_valid(scene, 0, q);
    // ASSERT stops at the first disagreement, and the streamed sample number names the posture to
    // replay.
    ASSERT_EQ(scene.is_state_valid_for(RobotIndex(0), q), expected) << "sample " << sample;
    (expected ? valid : invalid)++;
  }
  // The sample must exercise both answers to mean anything.
  EXPECT_GT(valid, 10);
  // Without enough of each outcome, agreement could come from a trivially constant answer.
  EXPECT_GT(invalid, 10);
  // The strict test agrees here: no other robot and no declared contact.
  std::vector<double> q = model->neutral_positions();
  EXPECT_EQ(scene.is_state_valid_strict_for(RobotIndex(0), q), scene.is_state_valid_for(RobotIndex(0), q));
}

// The fixture holds one two-arm robot at the world origin in an empty scene. It caches the left
// hand, the right forearm and the joint count that most tests need.
class TwoArmCell : public ::testing::Test {
 protected:
  void SetUp() override {
    // The robot is added without a name.
    scene.add_robot(two_arms(true), std::nullopt, Pose{});
    const auto& m = *scene.robots[0].model;
    // Dereferencing the looked-up indices assumes the model from two_arms(true) has links with
    // these names.
    hand = *m.link_index("left_hand");
    right_fore = *m.link_index("right_fore");
    dof = m.actuated.size();
  }
  // The all-zero posture is the reference pose that the obstacle placements below are measured
  // against.
  std::vector<double> zeros() const { return std::vector<double>(dof, 0.0); }
  // Reports whether any pair names the given scene obstacle index on either side; get_if yields
  // null for the link side of a pair, so link references are skipped.
  bool touches_robot(const std::vector<CollisionPair>& pairs, std::size_t obstacle) const {
    for (const CollisionPair& p : pairs) {
      for (const ColliderRef* s : {&p.a, &p.b}) {
        if (const auto* o = std::get_if<zorvane_collide::ObstacleRef>(s); o && o->index == obstacle) return true;
      }
    }
    return false;
  }
  // The scene starts empty so that SetUp can add the robot with the chosen base pose.
  Scene scene = Scene::empty();
  LinkIndex hand, right_fore;
  std::size_t dof = 0;
};

// Checks the joint limit with its 1e-9 slack, matching the brute-force check, and checks rejection
// of non-finite values in all three validity forms.
TEST_F(TwoArmCell, LimitsAreTestedWithTheirSlackAndNanIsNeverValid) {
  const auto& m = *scene.robots[0].model;
  // Maps the joint name to its slot in the position vector through q_index, since joint order and
  // position order need not match.
  const std::size_t shoulder = m.joints[m.joint_index("left_shoulder")->value()].q_index->value();
  struct Case {
    const char* what;
    double value;
    bool valid;
  };
  // 3.0 is taken as the shoulder's bound. 3.0 + 1e-9 still passes within the slack, while 3.001
  // exceeds it by 1e-3 and fails.
  const Case cases[] = {{"at the limit", 3.0, true},
                        {"1e-9 beyond", 3.0 + 1e-9, true},
                        {"clearly beyond", 3.001, false},
                        {"not a number", std::nan(""), false},
                        {"infinite", std::numeric_limits<double>::infinity(), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> q = zeros();
    q[shoulder] = c.value;
    EXPECT_EQ(scene.is_state_valid_for(RobotIndex(0), q), c.valid);
    EXPECT_EQ(scene.is_state_valid_strict_for(RobotIndex(0), q), c.valid);
    // With no group given, the group test must answer exactly as the whole-robot test does.
    EXPECT_EQ(scene.is_state_valid_for_group(RobotIndex(0), std::nullopt, q), c.valid);
  }
  // A vector one position short makes the boolean test return false rather than raise an error.
  EXPECT_FALSE(scene.is_state_valid_for(RobotIndex(0), std::vector<double>(dof - 1, 0.0)));
  // The detailed query reports a wrong length as an error whose message carries both the expected
  // and the received counts.
  auto wrong = scene.collisions_at_impl(RobotIndex(0), std::vector<double>(dof + 1, 0.0), true);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "expected " + std::to_string(dof) + " joint positions, got " +
                                         std::to_string(dof + 1));
}

// A continuous joint has no limit, so only finiteness decides: 1000 rad passes, while NaN and
// negative infinity are still rejected.
TEST(SceneQueries, AContinuousJointAcceptsAnyFiniteValue) {
  Scene scene = Scene::with_base(from_urdf_text(R"(<robot name="spinner">
  <link name="base"><collision><geometry><box size="0.1 0.1 0.1"/></geometry></collision></link>
  <joint name="spin" type="continuous"><parent link="base"/><child link="rotor"/><axis xyz="0 0 1"/>
    <origin xyz="0 0 0.2"/></joint>
  <link name="rotor"><collision><geometry><box size="0.3 0.02 0.02"/></geometry></collision></link>
</robot>)"),
                                 Pose{});
  EXPECT_TRUE(scene.is_state_valid_for(RobotIndex(0), std::vector<double>{1000.0}));
  EXPECT_FALSE(scene.is_state_valid_for(RobotIndex(0), std::vector<double>{std::nan("")}));
  EXPECT_FALSE(scene.is_state_valid_for(RobotIndex(0), std::vector<double>{-std::numeric_limits<double>::infinity()}));
}

// The block overlaps the robot at the zero posture, so the distance is 0.0 while the block is
// enabled. Once disabled, it counts in no test, pair list or distance.
TEST_F(TwoArmCell, DisabledObstaclesTakePartInNothing) {
  ASSERT_TRUE(scene.add_obstacle("block", box(0.3, 0.3, 0.3), at(0.55, 0.25, 0.5)));
  EXPECT_FALSE(scene.is_state_valid_for(RobotIndex(0), zeros()));
  EXPECT_EQ(scene.min_obstacle_distance(), 0.0);
  scene.obstacles[0].enabled = false;
  EXPECT_TRUE(scene.is_state_valid_for(RobotIndex(0), zeros()));
  EXPECT_TRUE(scene.check_collisions().empty());
  // With no enabled free obstacle left, there is no distance to report, so the result is nullopt
  // rather than 0 or infinity.
  EXPECT_EQ(scene.min_obstacle_distance(), std::nullopt);
  // Carried while disabled: neither free nor carried.
  ASSERT_TRUE(scene.attach_obstacle_in_group(RobotIndex(0), "block", {.group = "right"}));
  EXPECT_TRUE(scene.attached_query().entries.empty());
  EXPECT_TRUE(scene.check_collisions().empty());
}

// With no obstacle at all, the distance is nullopt.
TEST_F(TwoArmCell, MinObstacleDistanceMeasuresTheNearestFreeObstacle) {
  EXPECT_EQ(scene.min_obstacle_distance(), std::nullopt);
  ASSERT_TRUE(scene.add_obstacle("far", box(0.2, 0.2, 0.2), at(-1.0, 0, 0.25)));
  ASSERT_TRUE(scene.add_obstacle("near", box(0.2, 0.2, 0.2), at(-0.5, 0, 0.25)));
  const auto d = scene.min_obstacle_distance();
  ASSERT_TRUE(d);
  // The near box has half-size 0.1 and centre -0.5, so its face is at -0.4; that gives 0.4 - 0.1 =
  // 0.3. The far box's face at -0.9 is 0.8 away and loses.
  EXPECT_NEAR(*d, 0.3, 1e-6);  // torso face at x = -0.1, near box face at x = -0.4
}

TEST_F(TwoArmCell, AllowedLinkContactsExcuseOnlyFreeObstaclesAndStrictIgnoresThem) {
  // A small fixture that touches the left hand and nothing else.
  ASSERT_TRUE(scene.add_obstacle("fixture", box(0.02, 0.02, 0.02), at(0.7, 0.287, 0.5)));
  EXPECT_FALSE(scene.is_state_valid_for(RobotIndex(0), zeros()));
  // Allowing the same link and obstacle twice succeeds both times but keeps one entry, as the size
  // check shows.
  ASSERT_TRUE(scene.allow_link_obstacle_contact(RobotIndex(0), hand, "fixture"));
  ASSERT_TRUE(scene.allow_link_obstacle_contact(RobotIndex(0), hand, "fixture"));
  EXPECT_EQ(scene.allowed_contacts.size(), 1u);
  EXPECT_TRUE(scene.is_state_valid_for(RobotIndex(0), zeros()));
  EXPECT_FALSE(scene.is_state_valid_strict_for(RobotIndex(0), zeros()));
  // The flag picks whether declared contacts are applied: false lists the hand-fixture pair, and
  // true drops it.
  ASSERT_FALSE(scene.collisions_at_impl(RobotIndex(0), zeros(), false)->empty());
  ASSERT_TRUE(scene.collisions_at_impl(RobotIndex(0), zeros(), true)->empty());

  // Disallowing a contact that was never declared returns false and leaves the list untouched.
  EXPECT_FALSE(scene.disallow_link_obstacle_contact(RobotIndex(0), hand, "elsewhere"));
  EXPECT_EQ(scene.allowed_contacts.size(), 1u);
  EXPECT_TRUE(scene.disallow_link_obstacle_contact(RobotIndex(0), hand, "fixture"));
  EXPECT_FALSE(scene.is_state_valid_for(RobotIndex(0), zeros()));

  // Both kinds of bad input fail, with messages naming the unknown obstacle or the link index.
  // After the earlier removal, nothing remains in the list.
  auto unknown = scene.allow_link_obstacle_contact(RobotIndex(0), hand, "none");
  EXPECT_EQ(unknown.error().message(), "unknown obstacle `none`");
  auto bad_link = scene.allow_link_obstacle_contact(RobotIndex(0), LinkIndex(99), "fixture");
  EXPECT_EQ(bad_link.error().message(), "unknown link `link index 99`");
  EXPECT_TRUE(scene.allowed_contacts.empty());
}

// A carried obstacle leaves the free set, so link contacts declared for it stop applying. Only its
// touch links and the attachment rules decide its collisions.
TEST_F(TwoArmCell, CarriedObstaclesAreNeverFree) {
  // The part touches the left hand only.
  const Pose at_hand = at(0.715, 0.25, 0.5);
  ASSERT_TRUE(scene.add_obstacle("part", box(0.01, 0.01, 0.01), at_hand));
  ASSERT_TRUE(scene.allow_link_obstacle_contact(RobotIndex(0), hand, "part"));
  EXPECT_TRUE(scene.is_state_valid_for(RobotIndex(0), zeros()));
  ASSERT_TRUE(scene.attach_obstacle_in_group(RobotIndex(0), "part", {.group = "left"}));
  EXPECT_TRUE(scene.obstacle_query().entries.empty());
  EXPECT_EQ(scene.attached_query().indices, (std::vector<ObstacleIndex>{ObstacleIndex(0)}));
  EXPECT_TRUE(scene.is_state_valid_for(RobotIndex(0), zeros()));  // the hand is a touch link
  EXPECT_TRUE(scene.check_self_collisions_for(RobotIndex(0)).empty());
  // Held inside the forearm, which is no touch link, the part collides with
  // its own robot, whatever the link contact says.
  scene.attachments[0].grasp = at(-0.05, 0, 0);
  scene.sync_attached_poses();
  const auto self = scene.check_self_collisions_for(RobotIndex(0));
  ASSERT_FALSE(self.empty());
  // Obstacle 0 is the carried part, found among the robot's self-collision pairs.
  EXPECT_TRUE(touches_robot(self, 0));
  EXPECT_FALSE(scene.is_state_valid_for(RobotIndex(0), zeros()));
  // Free again at the hand, the declared link contact acts again.
  ASSERT_TRUE(scene.detach_obstacle("part"));
  // Detaching keeps the obstacle's last world pose, and the pose is reset here so that the test
  // starts from the original hand position.
  ASSERT_TRUE(scene.set_obstacle_pose("part", at_hand));
  EXPECT_EQ(scene.obstacle_query().entries.size(), 1u);
  EXPECT_TRUE(scene.is_state_valid_for(RobotIndex(0), zeros()));
  // The strict test ignores the link contact, so the hand still touching the part fails it.
  EXPECT_FALSE(scene.is_state_valid_strict_for(RobotIndex(0), zeros()));
}

// Object contacts excuse a carried object meeting an obstacle, optionally only within a window.
// Re-declaring a contact replaces the earlier one, and a declaration without a window excuses the
// contact anywhere.
TEST_F(TwoArmCell, ObjectContactsActOnlyWhileCarriedAndInsideTheirWindow) {
  // A screw in the hand whose tip enters a plate; the plate touches the hand
  // too, which a link contact excuses.
  ASSERT_TRUE(scene.add_obstacle("screw", box(0.01, 0.01, 0.04), at(0.715, 0.25, 0.5)));
  ASSERT_TRUE(scene.add_obstacle("plate", box(0.02, 0.02, 0.02), at(0.715, 0.25, 0.525)));
  ASSERT_TRUE(scene.allow_link_obstacle_contact(RobotIndex(0), hand, "plate"));
  // Not carried: the object contact changes nothing.
  zorvane_collide::ContactWindow window{{0.715, 0.25, 0.5}, {0, 0, 1}, 0.002, 0.1};
  ASSERT_TRUE(scene.allow_object_obstacle_contact("screw", "plate", window));
  // The free screw touches the hand, and an object contact does nothing for an object that is not
  // carried.
  EXPECT_FALSE(scene.is_state_valid_for(RobotIndex(0), zeros()));  // the hand meets the free screw
  ASSERT_TRUE(scene.attach_obstacle_in_group(RobotIndex(0), "screw", {.group = "left"}));
  // Once carried, the hand is the screw's touch link, the screw-plate contact lies within the
  // window, and the plate-hand contact is excused by the link contact.
  EXPECT_TRUE(scene.is_state_valid_for(RobotIndex(0), zeros()));
  // Off the axis the window no longer holds.
  window.point = {0.715, 0.26, 0.5};
  ASSERT_TRUE(scene.allow_object_obstacle_contact("screw", "plate", window));
  // The second declaration for the same pair replaced the first instead of adding an entry.
  EXPECT_EQ(scene.allowed_object_contacts.size(), 1u);
  EXPECT_FALSE(scene.is_state_valid_for(RobotIndex(0), zeros()));
  // Declared again without a window: anywhere.
  ASSERT_TRUE(scene.allow_object_obstacle_contact("screw", "plate", std::nullopt));
  EXPECT_TRUE(scene.is_state_valid_for(RobotIndex(0), zeros()));
  EXPECT_TRUE(scene.disallow_object_obstacle_contact("screw", "plate"));
  // Removing the contact once succeeds, and a second removal reports false because nothing is
  // left.
  EXPECT_FALSE(scene.disallow_object_obstacle_contact("screw", "plate"));
  EXPECT_FALSE(scene.is_state_valid_for(RobotIndex(0), zeros()));

  struct Case {
    const char* object;
    const char* obstacle;
    std::optional<zorvane_collide::ContactWindow> window;
    const char* message;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // An unknown name on either side, a self-pair, or a non-finite or negative window value is each
  // rejected with its own message, and none leaves an entry behind.
  const Case cases[] = {
      {"none", "plate", std::nullopt, "unknown obstacle `none`"},
      {"screw", "none", std::nullopt, "unknown obstacle `none`"},
      {"screw", "screw", std::nullopt, "`screw` cannot be allowed to meet itself"},
      {"screw", "plate", zorvane_collide::ContactWindow{{0, 0, 0}, {0, 0, 1}, inf, 0.1},
       "contact window for `screw` in `plate`: radius and angle must be finite and non-negative"},
      {"screw", "plate", zorvane_collide::ContactWindow{{0, 0, 0}, {0, 0, 1}, 0.1, -0.1},
       "contact window for `screw` in `plate`: radius and angle must be finite and non-negative"},
      {"screw", "plate", zorvane_collide::ContactWindow{{0, 0, 0}, {0, 0, 1}, std::nan(""), 0.1},
       "contact window for `screw` in `plate`: radius and angle must be finite and non-negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = scene.allow_object_obstacle_contact(c.object, c.obstacle, c.window);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_TRUE(scene.allowed_object_contacts.empty());
  // A window of -0.0 and 0.0 is accepted: negative zero is not less than zero, so it counts as
  // non-negative.
  EXPECT_TRUE(scene.allow_object_obstacle_contact("screw", "plate",
                                                  zorvane_collide::ContactWindow{{0, 0, 0}, {0, 0, 1}, -0.0, 0.0}));
}

// Robots 1 and 2 overlap each other 5 m away from robot 0. The relaxed test ignores other robots,
// while the strict test fails on any cross-robot collision.
TEST_F(TwoArmCell, OtherRobotsCollidingFailOnlyTheStrictTest) {
  scene.add_robot(two_arms(true), std::nullopt, at(5, 0, 0));
  scene.add_robot(two_arms(true), std::nullopt, at(5, 0.05, 0));
  EXPECT_TRUE(scene.is_state_valid_for(RobotIndex(0), zeros()));
  EXPECT_FALSE(scene.is_state_valid_strict_for(RobotIndex(0), zeros()));
  const auto cross = scene.check_cross_robot_collisions();
  ASSERT_FALSE(cross.empty());
  for (const CollisionPair& p : cross) {
    // Each cross pair names the lower robot index as a and the higher as b.
    EXPECT_EQ(std::get<zorvane_collide::LinkRef>(p.a).robot, 1u);
    EXPECT_EQ(std::get<zorvane_collide::LinkRef>(p.b).robot, 2u);
  }
  // The cross-robot pairs are the only collisions in this scene, so the full check returns exactly
  // as many.
  EXPECT_EQ(scene.check_collisions().size(), cross.size());
}

// The post stands at y = -0.25, on the right arm's side, so only a group that includes the right
// arm sees it.
TEST_F(TwoArmCell, GroupValidityIgnoresTheOtherArm) {
  ASSERT_TRUE(scene.add_obstacle("post", box(0.1, 0.1, 0.3), at(0.55, -0.25, 0.5)));
  const std::vector<zorvane_model::Group> groups = scene.robots[0].model->groups();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_FALSE(scene.is_state_valid_for(RobotIndex(0), zeros()));
  EXPECT_TRUE(scene.is_state_valid_for_group(RobotIndex(0), groups[0], zeros()));   // left
  EXPECT_FALSE(scene.is_state_valid_for_group(RobotIndex(0), groups[1], zeros()));  // right
  // A group that drives every joint is the whole robot.
  zorvane_model::Group all = groups[0];
  all.joints.resize(dof);
  for (std::size_t i = 0; i < dof; ++i) all.joints[i] = DofIndex(i);
  EXPECT_FALSE(scene.is_state_valid_for_group(RobotIndex(0), all, zeros()));
}

// The robot lies wholly inside the large box. That does not count as self-collision, but the
// obstacle check reports it and gives distance 0.
TEST_F(TwoArmCell, ARobotInsideAnObstacleHasNoSelfCollision) {
  ASSERT_TRUE(scene.add_obstacle("room", box(3, 3, 3), at(0, 0, 0.5)));
  EXPECT_TRUE(scene.check_self_collisions_for(RobotIndex(0)).empty());
  EXPECT_FALSE(scene.check_collisions().empty());
  EXPECT_EQ(scene.min_obstacle_distance(), 0.0);
}

// Pairs carry scene obstacle indices: spare 0, part 1 and wall 2. This holds even though spare is
// far away and part is carried.
TEST_F(TwoArmCell, PairsNameSceneObstacleIndicesInCheckOrder) {
  ASSERT_TRUE(scene.add_obstacle("spare", box(0.1, 0.1, 0.1), at(9, 9, 9)));
  ASSERT_TRUE(scene.add_obstacle("part", box(0.01, 0.01, 0.01), at(0.715, 0.25, 0.5)));
  ASSERT_TRUE(scene.add_obstacle("wall", box(0.1, 2, 2), at(0.72, 0, 0.5)));
  ASSERT_TRUE(scene.attach_obstacle_in_group(RobotIndex(0), "part", {.group = "left"}));
  const auto pairs = scene.check_collisions();
  // Link pairs with the wall come first, then the carried part with the wall.
  ASSERT_GE(pairs.size(), 2u);
  const CollisionPair& last = pairs.back();
  EXPECT_EQ(std::get<zorvane_collide::ObstacleRef>(last.a).index, 1u);
  EXPECT_EQ(std::get<zorvane_collide::ObstacleRef>(last.b).index, 2u);
  for (std::size_t i = 0; i + 1 < pairs.size(); ++i) {
    // Every pair before the last has the wall as its b side; std::get would throw if any b side
    // named a link.
    EXPECT_EQ(std::get<zorvane_collide::ObstacleRef>(pairs[i].b).index, 2u);
  }
}

// The subtree lists the start link first and then its descendants in the shown order. An index the
// model does not have comes back alone.
TEST_F(TwoArmCell, LinkSubtreeAndCarriedBy) {
  const auto& m = *scene.robots[0].model;
  const LinkIndex fore = *m.link_index("left_fore");
  const std::vector<LinkIndex> sub = scene.link_subtree(RobotIndex(0), fore);
  EXPECT_EQ(sub, (std::vector<LinkIndex>{fore, hand, *m.link_index("left_finger")}));
  EXPECT_EQ(scene.link_subtree(RobotIndex(0), LinkIndex(999)), (std::vector<LinkIndex>{LinkIndex(999)}));
  ASSERT_TRUE(scene.add_obstacle("a", box(0.01, 0.01, 0.01), at(0.7, 0.25, 0.5)));
  ASSERT_TRUE(scene.add_obstacle("b", box(0.01, 0.01, 0.01), at(0.7, -0.25, 0.5)));
  ASSERT_TRUE(scene.attach_obstacle_in_group(RobotIndex(0), "b", {.group = "right"}));
  ASSERT_TRUE(scene.attach_obstacle_in_group(RobotIndex(0), "a", {.group = "left"}));
  // Carried obstacles are listed in attachment order, so b (1) comes before a (0). Limiting the
  // search to the left forearm's subtree keeps only a.
  EXPECT_EQ(scene.carried_by(RobotIndex(0), std::nullopt), (std::vector<ObstacleIndex>{ObstacleIndex(1), ObstacleIndex(0)}));
  EXPECT_EQ(scene.carried_by(RobotIndex(0), std::span<const LinkIndex>(sub)), (std::vector<ObstacleIndex>{ObstacleIndex(0)}));
}

}  // namespace
}  // namespace scene_queries_test_file
