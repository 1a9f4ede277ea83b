// Planning groups: declared groups resolved against the tree, groups read
// off the tree (body and arms, names, tips, bases, flanges, tool mounts),
// define_group, the lookups and every error text; the list kept per model,
// and the one rule for the group and link a call means.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/require_data.hpp"
#include "test_support/robot_data.hpp"
#include "zorvane_model/group_choice.hpp"
#include "zorvane_model/groups.hpp"
#include "zorvane_model/robot_model.hpp"

namespace zorvane_model::groups_test_file {
namespace {

using zorvane_test::Dofs;

RobotModel load(const std::string& urdf) {
  auto m = RobotModel::from_urdf_str(urdf);
  if (!m) throw std::runtime_error(m.error().message());
  return *m;
}

// ---- Small robots written here ------------------------------------------------

std::string link(const std::string& n) { return "<link name=\"" + n + "\"/>"; }

std::string joint(const std::string& n, const std::string& type, const std::string& parent, const std::string& child,
                  const std::string& extra = "") {
  std::string s = "<joint name=\"" + n + "\" type=\"" + type + "\"><parent link=\"" + parent +
                  "\"/><child link=\"" + child + "\"/><origin xyz=\"0 0 0.1\"/><axis xyz=\"0 0 1\"/>";
  if (type == "revolute" || type == "prismatic") s += "<limit lower=\"-2\" upper=\"2\" velocity=\"1\" effort=\"1\"/>";
  return s + extra + "</joint>";
}

std::string robot(const std::string& name, const std::string& body) {
  return "<robot name=\"" + name + "\">" + body + "</robot>";
}

// A serial chain from `from`: joints named names[i], links "{prefix}l{i+1}".
// Returns the body text; `last` receives the last link's name.
std::string chain(const std::string& from, const std::string& prefix, const std::vector<std::string>& names,
                  std::string* last) {
  std::string s;
  std::string parent = from;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string child = prefix + "l" + std::to_string(i + 1);
    s += link(child) + joint(names[i], "revolute", parent, child);
    parent = child;
  }
  *last = parent;
  return s;
}

const std::vector<std::string> kSix = {"joint_1", "joint_2", "joint_3", "joint_4", "joint_5", "joint_6"};

std::vector<std::string> arm_joints(const std::string& side) {
  return {side + "_shoulder_pan_joint", side + "_shoulder_lift_joint", side + "_elbow_joint",
          side + "_wrist_1_joint",      side + "_wrist_2_joint",       side + "_wrist_3_joint"};
}

// A 6-axis arm ending in two fixed leaves, flange and tool0.
RobotModel serial_arm() {
  std::string last;
  std::string body = link("base_link") + chain("base_link", "", kSix, &last);
  body += link("flange") + joint("flange_joint", "fixed", last, "flange");
  body += link("tool0") + joint("tool_joint", "fixed", last, "tool0");
  return load(robot("arm", body));
}

// base_link → torso through `waist` joints (fixed when empty), then two arms
// on the torso, each ending in a fixed "{side}_tool0".
RobotModel torso(const std::vector<std::string>& waist, const std::vector<std::string>& left,
                 const std::vector<std::string>& right) {
  std::string body = link("base_link");
  std::string top = "base_link";
  if (waist.empty()) {
    body += link("torso") + joint("torso_joint", "fixed", "base_link", "torso");
  } else {
    for (std::size_t i = 0; i < waist.size(); ++i) {
      const std::string child = i + 1 == waist.size() ? "torso" : "waist_l" + std::to_string(i + 1);
      body += link(child) + joint(waist[i], "revolute", top, child);
      top = child;
    }
  }
  std::string last;
  body += chain("torso", "left_", left, &last);
  body += link("left_tool0") + joint("left_tool", "fixed", last, "left_tool0");
  body += chain("torso", "right_", right, &last);
  body += link("right_tool0") + joint("right_tool", "fixed", last, "right_tool0");
  return load(robot("pair", body));
}

std::vector<std::string> names_of(const std::vector<Group>& gs) {
  std::vector<std::string> out;
  for (const Group& g : gs) out.push_back(g.name);
  return out;
}

LinkIndex L(const RobotModel& m, const std::string& n) {
  auto l = m.link_index(n);
  if (!l) throw std::runtime_error("no link " + n);
  return *l;
}

// ---- Derivation -----------------------------------------------------------------

// A plain serial arm is one group "arm" with every joint, tipped at the
// default TCP and carrying the model's flange.
TEST(DerivedGroups, SerialArmIsOneGroup) {
  RobotModel m = serial_arm();
  m.flange = L(m, "flange");
  const auto gs = m.groups();
  ASSERT_EQ(gs.size(), 1u);
  EXPECT_EQ(gs[0], (Group{"arm", Dofs{0, 1, 2, 3, 4, 5}, m.default_tcp_link(), m.root, L(m, "flange"), true}));
  // Two fixed leaves hanging from the last moved link: that link.
  EXPECT_EQ(m.subtree_tool_mount(m.root), L(m, "l6"));
}

// Without any actuated joint the robot still has its one group.
TEST(DerivedGroups, NoActuatedJoint) {
  const RobotModel m = load(robot("fixed", link("base") + link("a") + joint("j", "fixed", "base", "a")));
  const auto gs = m.groups();
  ASSERT_EQ(gs.size(), 1u);
  EXPECT_EQ(gs[0], (Group{"arm", {}, L(m, "a"), m.root, std::nullopt, true}));
}

// Two arms on a fixed torso become two groups named after their joints'
// common prefix, each based below its first joint and tipped at its own
// tool mount; the DOFs of the two alike arms alternate.
TEST(DerivedGroups, TorsoCarryingTwoArms) {
  const RobotModel m = torso({}, arm_joints("left"), arm_joints("right"));
  const auto gs = m.groups();
  ASSERT_EQ(names_of(gs), (std::vector<std::string>{"left", "right"}));
  EXPECT_EQ(gs[0], (Group{"left", Dofs{0, 2, 4, 6, 8, 10}, L(m, "left_tool0"), L(m, "left_l1"), std::nullopt, true}));
  EXPECT_EQ(gs[1], (Group{"right", Dofs{1, 3, 5, 7, 9, 11}, L(m, "right_tool0"), L(m, "right_l1"), std::nullopt, true}));
  EXPECT_EQ(m.subtree_tool_mount(m.root), L(m, "torso"));

  EXPECT_EQ(m.group_index("right"), 1u);
  EXPECT_EQ(m.group_index("Right"), std::nullopt);
  EXPECT_EQ(m.group_for_link(L(m, "left_l4")), 0u);
  EXPECT_EQ(m.group_for_link(L(m, "right_tool0")), 1u);
  EXPECT_EQ(m.group_for_link(L(m, "torso")), std::nullopt);  // no group based at or above it
}

// One waist joint makes a group of its own before the arms; four waist
// joints are no longer a body, and the robot is one group.
TEST(DerivedGroups, WaistJoints) {
  const RobotModel one = torso({"torso_waist_joint"}, arm_joints("left"), arm_joints("right"));
  const auto gs = one.groups();
  ASSERT_EQ(names_of(gs), (std::vector<std::string>{"torso_waist_joint", "left", "right"}));
  EXPECT_EQ(gs[0], (Group{"torso_waist_joint", Dofs{0}, L(one, "torso"), one.root, std::nullopt, true}));
  EXPECT_EQ(gs[1].base, L(one, "left_l1"));
  // The waist group is based at the root, so the torso now belongs to it.
  EXPECT_EQ(one.group_for_link(L(one, "torso")), 0u);
  EXPECT_EQ(one.group_for_link(L(one, "left_l2")), 1u);

  const RobotModel four = torso({"w1", "w2", "w3", "w4"}, arm_joints("left"), arm_joints("right"));
  const auto g4 = four.groups();
  ASSERT_EQ(g4.size(), 1u);
  EXPECT_EQ(g4[0].name, "arm");
  EXPECT_EQ(g4[0].joints.size(), 16u);
}

// An arm whose only leaves are two moving fingertips: one group with every
// DOF, and the tool mount is where the fingers fork.
TEST(DerivedGroups, FingertipsForkAtTheHand) {
  std::string last;
  std::string body = link("base") + chain("base", "", kSix, &last);
  body += link("hand") + joint("hand_joint", "fixed", last, "hand") + link("lf") + link("rf") +
                     joint("finger_l", "prismatic", "hand", "lf") +
                     joint("finger_r", "prismatic", "hand", "rf", "<mimic joint=\"finger_l\"/>");
  const RobotModel m = load(robot("gripper_arm", body));
  const auto gs = m.groups();
  ASSERT_EQ(gs.size(), 1u);
  EXPECT_EQ(gs[0].name, "arm");
  EXPECT_EQ(gs[0].joints, (Dofs{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(m.subtree_tool_mount(m.root), L(m, "hand"));
}

// Names of derived arms that reduce to the same stem are told apart by the
// next word of the first joint name, else by a counter.
TEST(DerivedGroups, NameCollisions) {
  struct Case {
    const char* name;
    std::vector<std::string> left, right;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"next word", {"arm_shoulder", "arm_elbow"}, {"arm_pan", "arm_lift"}, {"arm", "arm_pan"}},
      {"no next word", {"arm_shoulder", "arm_elbow"}, {"arm", "arm_x"}, {"arm", "arm_2"}},
      {"no shared word", {"a1", "a2"}, {"b1", "b2"}, {"left_tool0", "right_tool0"}},
      {"shared stem", {"j_1", "j_2", "j_3"}, {"j_4", "j_5"}, {"j", "j_4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RobotModel m = torso({}, c.left, c.right);
    EXPECT_EQ(names_of(m.groups()), c.expected);
  }
}

// Derived groups written as specs leave out a group without joints.
TEST(DerivedGroups, EffectiveSpecs) {
  RobotModel m = serial_arm();
  m.flange = L(m, "flange");
  const auto specs = m.effective_group_specs();
  ASSERT_EQ(specs.size(), 1u);
  EXPECT_EQ(specs[0].name, "arm");
  EXPECT_EQ(specs[0].tip, m.links[m.default_tcp_link().value()].name);
  EXPECT_EQ(specs[0].joints, kSix);
  EXPECT_EQ(specs[0].flange, "flange");

  const RobotModel bare = load(robot("fixed", link("base")));
  EXPECT_TRUE(bare.effective_group_specs().empty());
}

// ---- Declarations ---------------------------------------------------------------

// Joints given out of order or twice resolve to ascending DOFs without
// repeats; no joints means a group based at the root.
TEST(DeclaredGroups, Resolve) {
  const RobotModel m = serial_arm();
  auto g = m.resolve_group_spec({"g", "l5", {"joint_3", "joint_2", "joint_3"}, "flange"});
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(*g, (Group{"g", Dofs{1, 2}, L(m, "l5"), L(m, "l1"), L(m, "flange"), false}));

  auto empty = m.resolve_group_spec({"e", "l2", {}, std::nullopt});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, (Group{"e", {}, L(m, "l2"), m.root, std::nullopt, false}));
}

// Every resolution error, with its exact text; the first failing step wins.
TEST(DeclaredGroups, ResolveErrors) {
  std::string last;
  std::string body = link("base") + chain("base", "", {"j1", "j2"}, &last);
  body += link("f") + joint("f_joint", "fixed", last, "f") + link("m") +
                     joint("mim", "revolute", last, "m", "<mimic joint=\"j1\"/>");
  const RobotModel m = load(robot("r", body));
  struct Case {
    const char* name;
    GroupSpec spec;
    std::string message;
  };
  const Case cases[] = {
      {"tip", {"g", "nope", {"zz"}, "nada"}, "group `g`: link `nope` does not exist on the robot"},
      {"flange", {"g", "l2", {"zz"}, "nada"}, "group `g`: link `nada` does not exist on the robot"},
      {"joint", {"g", "l2", {"j1", "zz", "f_joint"}, std::nullopt}, "group `g`: joint `zz` does not exist on the robot"},
      {"fixed", {"g", "l2", {"f_joint"}, std::nullopt},
       "group `g`: joint `f_joint` carries no degree of freedom (fixed, or a mimic follower — name the joint that "
       "drives it)"},
      {"mimic", {"g", "l2", {"j1", "mim"}, std::nullopt},
       "group `g`: joint `mim` carries no degree of freedom (fixed, or a mimic follower — name the joint that drives "
       "it)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = m.resolve_group_spec(c.spec);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().message(), c.message);
  }
}

// define_group replaces the derived groups outright; omitted joints are the
// tip's driving joints from the root outward; a redefined name keeps its
// position; the receiver never changes.
TEST(DeclaredGroups, DefineGroup) {
  const RobotModel m = serial_arm();
  auto a = m.define_group("a", "l4", std::nullopt, std::nullopt);
  ASSERT_TRUE(a.has_value());
  ASSERT_EQ(a->group_specs.size(), 1u);
  EXPECT_EQ(a->group_specs[0].joints, (std::vector<std::string>{"joint_1", "joint_2", "joint_3", "joint_4"}));
  EXPECT_TRUE(m.group_specs.empty());

  auto ab = a->define_group("b", "l6", std::vector<std::string>{"joint_6", "joint_5"}, "flange");
  ASSERT_TRUE(ab.has_value());
  auto ab2 = ab->define_group("a", "l2", std::vector<std::string>{}, std::nullopt);
  ASSERT_TRUE(ab2.has_value());
  const auto gs = ab2->groups();
  ASSERT_EQ(names_of(gs), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(gs[0].joints.empty());
  EXPECT_EQ(gs[0].base, m.root);
  EXPECT_EQ(gs[1], (Group{"b", Dofs{4, 5}, L(m, "l6"), L(m, "l4"), L(m, "flange"), false}));

  auto bad_tip = m.define_group("x", "nope", std::vector<std::string>{"zz"}, std::nullopt);
  ASSERT_FALSE(bad_tip.has_value());
  EXPECT_EQ(bad_tip.error().message(), "group `x`: link `nope` does not exist on the robot");
  auto bad_joint = m.define_group("x", "l2", std::vector<std::string>{"zz"}, std::nullopt);
  ASSERT_FALSE(bad_joint.has_value());
  EXPECT_EQ(bad_joint.error().message(), "group `x`: joint `zz` does not exist on the robot");
}

// A waist declared as a group of its own stays out of an arm declared
// below it, and group_for_link prefers the deeper base.
TEST(DeclaredGroups, WaistStaysOutOfTheArm) {
  const RobotModel m = torso({"torso_waist_joint"}, arm_joints("left"), arm_joints("right"));
  auto w = m.define_group("waist", "torso", std::nullopt, std::nullopt);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->group_specs[0].joints, std::vector<std::string>{"torso_waist_joint"});
  auto l = w->define_group("left", "left_tool0", std::nullopt, std::nullopt);
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->group_specs[1].joints, arm_joints("left"));
  // The declared arm is based at the torso, the waist at the root.
  EXPECT_EQ(l->groups()[1].base, L(m, "torso"));
  EXPECT_EQ(l->group_for_link(L(m, "left_l3")), 1u);
  EXPECT_EQ(l->group_for_link(L(m, "base_link")), 0u);
}

// A declaration that no longer resolves is a broken model, not a user
// error: groups() refuses it loudly.
TEST(DeclaredGroups, UnvalidatedSpecIsAnInternalError) {
  RobotModel m = serial_arm();
  m.group_specs.push_back({"g", "nope", {}, std::nullopt});
  EXPECT_THROW((void)m.groups(), zorvane_base::InternalError);
  ASSERT_FALSE(m.validate_groups().has_value());
}

// ---- The resolved list, kept per model ------------------------------------------

// groups() resolves once and hands out the same list; a copy resolves its
// own, so a copy changed before its first request sees its change.
TEST(GroupList, ResolvedOncePerModelAndAfreshForACopy) {
  const RobotModel m = torso({}, arm_joints("left"), arm_joints("right"));
  const std::vector<Group>& first = m.groups();
  EXPECT_EQ(&m.groups(), &first);
  EXPECT_EQ(first, m.resolve_groups());
  RobotModel copy = m;
  copy.group_specs = {{"right_only", "right_tool0", arm_joints("right"), std::nullopt}};
  EXPECT_EQ(names_of(copy.groups()), std::vector<std::string>{"right_only"});
  EXPECT_EQ(names_of(m.groups()), (std::vector<std::string>{"left", "right"}));
  RobotModel assigned;
  assigned = copy;
  EXPECT_NE(&assigned.groups(), &copy.groups());
  EXPECT_EQ(assigned.groups(), copy.groups());
}

// ---- Which group and link a call means ------------------------------------------

// One rule for the boundary (the link is what the call works on) and the
// scene (the link only hints at an arm); they part only where a named link
// hangs off no single arm of a robot that declares several.
TEST(GroupChoice, GroupAndLinkByNameHintOrDefault) {
  const RobotModel derived = torso({}, arm_joints("left"), arm_joints("right"));
  const RobotModel declared = *derived.define_group("left", "left_tool0", std::nullopt, std::nullopt)
                                   ->define_group("right", "right_tool0", std::nullopt, std::nullopt);
  const RobotModel serial = serial_arm();
  const std::string arms = "[\"left\", \"right\"]";
  struct Case {
    const char* name;
    const RobotModel* model;
    std::optional<std::string> group, link;
    std::optional<std::size_t> chosen;  // group position
    std::string link_chosen;            // link name
    std::string message;                // the boundary's refusal, if any
    std::optional<std::size_t> hinted;  // what the scene's rule picks with the link as a hint
    std::string hint_message;
  };
  const Case cases[] = {
      {"one group, neither", &serial, {}, {}, 0, "flange", "", 0, ""},
      {"one group, a link", &serial, {}, "l3", 0, "l3", "", 0, ""},
      {"a group by name", &declared, "right", {}, 1, "right_tool0", "", 1, ""},
      {"a group and a link", &declared, "right", "left_l2", 1, "left_l2", "", 1, ""},
      {"a link on one arm", &derived, {}, "right_l3", 1, "right_l3", "", 1, ""},
      // Both declared arms start at the torso, so no link picks one of them.
      {"a link on no single arm", &declared, {}, "left_l3", std::nullopt, "left_l3", "", std::nullopt,
       "the robot has several arms (" + arms + "); pass group="},
      {"several declared, neither", &declared, {}, {}, std::nullopt, "", "the robot has several arms (" + arms + "); pass group=",
       std::nullopt, "the robot has several arms (" + arms + "); pass group="},
      {"several derived, neither", &derived, {}, {}, std::nullopt, "left_tool0", "", std::nullopt, ""},
      {"unknown group", &declared, "arm", "nope", std::nullopt, "", "unknown group `arm`; groups: " + arms,
       std::nullopt, "unknown group `arm`; groups: " + arms},
      {"unknown link", &declared, "left", "nope", std::nullopt, "", "unknown link `nope`", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RobotModel& m = *c.model;
    const auto choice = choose_group_link(m, c.group, c.link);
    if (c.message.empty()) {
      ASSERT_TRUE(choice.has_value()) << choice.error().message();
      EXPECT_EQ(choice->group, c.chosen);
      EXPECT_EQ(m.links[choice->link.value()].name, c.link_chosen);
    } else {
      ASSERT_FALSE(choice.has_value());
      EXPECT_EQ(choice.error().message(), c.message);
    }
    std::optional<LinkIndex> hint;
    if (c.link) hint = m.link_index(*c.link);
    const auto hinted = choose_group(m, c.group, hint);
    if (c.hint_message.empty()) {
      ASSERT_TRUE(hinted.has_value()) << hinted.error().message();
      EXPECT_EQ(*hinted, c.hinted);
    } else {
      ASSERT_FALSE(hinted.has_value());
      EXPECT_EQ(hinted.error().message(), c.hint_message);
    }
  }
  // The derived default TCP link is the deepest link; declared arms have no
  // single one.
  EXPECT_EQ(*choose_tcp_link(derived), derived.default_tcp_link());
  const auto tcp = choose_tcp_link(declared);
  ASSERT_FALSE(tcp.has_value());
  EXPECT_EQ(tcp.error().message(), "the robot has several arms (" + arms + "); use group(name).tip");
  EXPECT_EQ(tcp.error().debug(), "SeveralArmsForTcp(" + arms + ")");
  EXPECT_EQ(find_group(declared, "arm").error().debug(), "UnknownGroup(\"arm\", " + arms + ")");
  // Masks: one flag per DOF, none past the list.
  EXPECT_EQ(group_joint_mask(serial, std::nullopt), std::nullopt);
  EXPECT_EQ(group_joint_mask(serial, std::size_t{1}), std::nullopt);
  const auto left = group_joint_mask(declared, std::size_t{0});
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), declared.actuated.size());
  for (std::size_t k = 0; k < left->size(); ++k)
    EXPECT_EQ((*left)[k], declared.joints[declared.actuated[k].value()].name.starts_with("left_")) << k;
}

// ---- Real robots ----------------------------------------------------------------

// Groups read off robots that other projects describe.
TEST(RealRobots, DerivedGroups) {
  const auto pb = zorvane_test::pybullet_data_dir();
  const auto erd = zorvane_test::example_robot_data_dir();
  ZV_REQUIRE_REAL_DATA(pb, "pybullet_data");
  ZV_REQUIRE_REAL_DATA(erd, "example-robot-data");

  {
    SCOPED_TRACE("kuka iiwa");
    auto m = RobotModel::from_urdf_file(*pb / "kuka_iiwa/model.urdf");
    ASSERT_TRUE(m.has_value()) << m.error().message();
    const auto gs = m->groups();
    ASSERT_EQ(gs.size(), 1u);
    EXPECT_EQ(gs[0], (Group{"arm", Dofs{0, 1, 2, 3, 4, 5, 6}, L(*m, "lbr_iiwa_link_7"), m->root, std::nullopt, true}));
  }
  {
    // The hand's TCP frame and both fingers fork at the hand; the finger
    // drive is part of the single group, its mimic follower is not.
    SCOPED_TRACE("panda");
    auto m = RobotModel::from_urdf_file(*erd / "panda_description/urdf/panda.urdf");
    ASSERT_TRUE(m.has_value()) << m.error().message();
    const auto gs = m->groups();
    ASSERT_EQ(gs.size(), 1u);
    EXPECT_EQ(gs[0].name, "arm");
    EXPECT_EQ(gs[0].joints.size(), 8u);
    EXPECT_EQ(gs[0].tip, L(*m, "panda_hand_tcp"));
    EXPECT_EQ(m->subtree_tool_mount(m->root), L(*m, "panda_hand"));
  }
  {
    // Baxter: a torso carrying a 1-DOF head and two arms. The fixed visual
    // links hanging off each shoulder make the shoulder the arm's tool
    // mount, and the arm's joint names share no first word with its
    // gripper's, so each arm is named after that link.
    SCOPED_TRACE("baxter");
    auto m = RobotModel::from_urdf_file(*erd / "baxter_description/urdf/baxter.urdf");
    ASSERT_TRUE(m.has_value()) << m.error().message();
    const auto gs = m->groups();
    ASSERT_EQ(names_of(gs), (std::vector<std::string>{"head_pan", "right_lower_shoulder", "left_lower_shoulder"}));
    EXPECT_EQ(gs[0].tip, L(*m, "head"));
    EXPECT_EQ(gs[1].base, L(*m, "right_arm_mount"));
    EXPECT_EQ(gs[1].joints.size(), 8u);  // seven arm joints and the finger drive
    EXPECT_EQ(gs[2].tip, L(*m, "left_lower_shoulder"));
    EXPECT_EQ(m->group_for_link(L(*m, "left_wrist")), 2u);
    EXPECT_EQ(m->group_for_link(L(*m, "torso")), std::nullopt);

  }
}

}  // namespace
}  // namespace zorvane_model::groups_test_file
