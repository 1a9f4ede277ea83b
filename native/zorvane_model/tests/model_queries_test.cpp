// Read-only queries of the robot model.

#include <numbers>

#include <gtest/gtest.h>

#include "zorvane_model/robot_model.hpp"

namespace zorvane_model {
namespace {

// Throws with the parser's message, so a bad fixture fails the test with a readable reason.
RobotModel load(std::string_view urdf) {
  auto m = RobotModel::from_urdf_str(urdf);
  if (!m) throw std::runtime_error(m.error().message());
  return *m;
}

// An arm with a branching gripper:
//   base -j1(rev)-> l1 -j2(cont)-> l2 -wrist(fixed)-> hand
//   hand -f1(prismatic)-> finger1 ; hand -f2(mimic f1, -1, 0.5)-> finger2
//   hand -tool(fixed)-> tool0
constexpr std::string_view kArm = R"(<robot name="arm">
  <link name="base"/><link name="l1"/><link name="l2"/><link name="hand"/>
  <link name="finger1"/><link name="finger2"/><link name="tool0"/>
  <joint name="j1" type="revolute"><parent link="base"/><child link="l1"/><limit lower="-1" upper="2"/></joint>
  <joint name="j2" type="continuous"><parent link="l1"/><child link="l2"/></joint>
  <joint name="wrist" type="fixed"><parent link="l2"/><child link="hand"/></joint>
  <joint name="f1" type="prismatic"><parent link="hand"/><child link="finger1"/><limit lower="0.5" upper="1.5"/></joint>
  <joint name="f2" type="prismatic"><parent link="hand"/><child link="finger2"/><mimic joint="f1" multiplier="-1" offset="0.5"/></joint>
  <joint name="tool" type="fixed"><parent link="hand"/><child link="tool0"/></joint>
</robot>)";

RobotModel arm() { return load(kArm); }

// A name carried by two links finds the first.
TEST(ModelQueries, LookupTakesFirstMatch) {
  // Built through from_parts so that link and joint names can repeat.
  std::vector<Link> links(3);
  links[0].name = "a";
  links[1].name = "dup";
  links[2].name = "dup";
  std::vector<Joint> joints(2);
  joints[0].name = joints[1].name = "j";
  joints[0].parent = LinkIndex(0), joints[0].child = LinkIndex(1);
  joints[1].parent = LinkIndex(0), joints[1].child = LinkIndex(2);
  // Both joints hang from link 0; the source is left default.
  auto m = RobotModel::from_parts("r", links, joints, RobotSource{});
  ASSERT_TRUE(m.has_value());
  // Index 1, not 2: lookup returns the first link carrying the name.
  EXPECT_EQ(m->link_index("dup"), LinkIndex(1));
  EXPECT_EQ(m->joint_index("j"), JointIndex(0));
}

TEST(ModelQueries, NamesValuesAndLimits) {
  const RobotModel m = arm();
  // Indices follow declaration order: base 0, l1 1, l2 2, hand 3; for joints j1 0, j2 1, wrist 2,
  // f1 3, f2 4, tool 5.
  EXPECT_EQ(m.link_index("hand"), LinkIndex(3));
  EXPECT_EQ(m.link_index("nope"), std::nullopt);
  EXPECT_EQ(m.joint_index("f2"), JointIndex(4));
  // Only joints with a position of their own count: the fixed wrist and tool joints and the mimic
  // f2 are left out.
  EXPECT_EQ(m.actuated_joint_names(), (std::vector<std::string_view>{"j1", "j2", "f1"}));
  EXPECT_EQ(m.mimic_joints(), std::vector<JointIndex>{JointIndex(4)});

  // One value per actuated joint, in the order j1, j2, f1.
  const std::vector<double> q{0.7, -0.3, 0.2};
  EXPECT_EQ(m.joint_value(JointIndex(2), q), 0.0);   // fixed
  EXPECT_EQ(m.joint_value(JointIndex(1), q), -0.3);  // actuated
  // f2 follows f1: -1 * 0.2 + 0.5 = 0.3, compared with a tolerance for rounding.
  EXPECT_DOUBLE_EQ(m.joint_value(JointIndex(4), q), 0.3);  // -0.2 + 0.5

  const auto limits = m.actuated_joint_limits();
  ASSERT_EQ(limits.size(), 3u);
  EXPECT_EQ(limits[0], (std::pair<double, double>(-1, 2)));
  // The continuous j2 declares no limits, so its entry is empty.
  EXPECT_FALSE(limits[1].has_value());
  const auto [lo, hi] = m.sampling_bounds();
  // Sampling bounds fill j2's missing range with [-pi, pi] and use the declared limits elsewhere.
  EXPECT_EQ(lo, (std::vector<double>{-1, -std::numbers::pi, 0.5}));
  EXPECT_EQ(hi, (std::vector<double>{2, std::numbers::pi, 1.5}));
}

// Neutral positions clamp 0 into each joint's limits.
TEST(ModelQueries, NeutralPositions) {
  struct Case {
    double lower, upper, neutral;
  };
  // Each row is lower, upper, expected neutral. 0 lies inside [-1, 1] and stays 0. It lies above
  // [-2, -1] and gives -1, and below [0.5, 1.5] and gives 0.5.
  const Case cases[] = {{0.5, 1.5, 0.5}, {-2, -1, -1}, {-1, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lower);
    // std::to_string writes six decimals, e.g. "0.500000", which the reader takes as a number.
    const std::string urdf = "<robot name=\"r\"><link name=\"a\"/><link name=\"b\"/><joint name=\"j\" type=\"revolute\">"
                             "<parent link=\"a\"/><child link=\"b\"/><limit lower=\"" +
                             std::to_string(c.lower) + "\" upper=\"" + std::to_string(c.upper) + "\"/></joint></robot>";
    EXPECT_EQ(load(urdf).neutral_positions(), std::vector<double>{c.neutral});
  }
  // For the arm: j1's [-1, 2] holds 0, j2 has no limits and gives 0, and f1's [0.5, 1.5] gives
  // 0.5.
  EXPECT_EQ(arm().neutral_positions(), (std::vector<double>{0, 0, 0.5}));
}

// The deepest link, first in joint order on a tie; the declared TCP wins.
TEST(ModelQueries, DefaultTcpLink) {
  RobotModel m = arm();
  // Depths from base: l1 1, l2 2, hand 3, and finger1, finger2 and tool0 all 4; finger1's joint f1
  // comes first among them.
  EXPECT_EQ(m.links[m.default_tcp_link().value()].name, "finger1");  // depth 4, before finger2 and tool0
  // Setting tcp to tool0 (index 6) overrides the depth rule.
  m.tcp = LinkIndex(6);
  EXPECT_EQ(m.default_tcp_link(), LinkIndex(6));
  // A plain chain ending in a fixed tool link, whose depth of 2 is the largest.
  const RobotModel serial = load(R"(<robot name="r"><link name="a"/><link name="b"/><link name="tool0"/>
    <joint name="j" type="revolute"><parent link="a"/><child link="b"/></joint>
    <joint name="t" type="fixed"><parent link="b"/><child link="tool0"/></joint></robot>)");
  EXPECT_EQ(serial.links[serial.default_tcp_link().value()].name, "tool0");
  // A model of one link has only the root to offer.
  EXPECT_EQ(load("<robot name=\"r\"><link name=\"only\"/></robot>").default_tcp_link(), LinkIndex(0));
}

// Driving joints run from the link to the root, nearest first; a mimic
// follower contributes its driver, fixed joints nothing.
TEST(ModelQueries, DrivingJointsAndSubtrees) {
  const RobotModel m = arm();
  EXPECT_TRUE(m.driving_joints(m.root).empty());
  // For hand: wrist is fixed and adds nothing, leaving j2, then j1.
  EXPECT_EQ(m.driving_joints(LinkIndex(3)), (std::vector<JointIndex>{JointIndex(1), JointIndex(0)}));
  // For finger2: its joint f2 mimics f1, so f1 (index 3) stands in for it.
  EXPECT_EQ(m.driving_joints(LinkIndex(5)), (std::vector<JointIndex>{JointIndex(3), JointIndex(1), JointIndex(0)}));
  // DofIndex counts actuated joints only: j1 0, j2 1, f1 2.
  EXPECT_EQ(m.subtree_actuated(m.root), (std::vector<DofIndex>{DofIndex(0), DofIndex(1), DofIndex(2)}));
  // l2 is the child of j2, so dof 1 comes with it, plus f1's dof 2 further down.
  EXPECT_EQ(m.subtree_actuated(LinkIndex(2)), (std::vector<DofIndex>{DofIndex(1), DofIndex(2)}));  // the joint above counts
  EXPECT_EQ(m.subtree_actuated(LinkIndex(4)), (std::vector<DofIndex>{DofIndex(2)}));
  // tool0 hangs on the fixed tool joint and has nothing below it.
  EXPECT_TRUE(m.subtree_actuated(LinkIndex(6)).empty());
}

}  // namespace
}  // namespace zorvane_model
