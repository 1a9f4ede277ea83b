// Robot composition: welding, tools on arms (with stacking, kit prefixes and
// group re-tipping), arms on bodies, dual-arm robots and allowed link pairs.
// Real arms and grippers are composed and posed against the single
// descriptions their makers ship.

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/require_data.hpp"
#include "test_support/robot_data.hpp"
#include "zorvane_base/rng.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_model/compose.hpp"
#include "zorvane_model/groups.hpp"
#include "zorvane_model/robot_model.hpp"

namespace zorvane_model::compose_test_file {
namespace {

using zorvane_base::Pose;
using zorvane_test::Dofs;

using zorvane_test::L;
using zorvane_test::load;
using zorvane_test::load_file;
using zorvane_test::random_q;

std::vector<std::string> listed_group_names(const RobotModel& m) {
  std::vector<std::string> out;
  for (const Group& g : m.groups()) out.push_back(g.name);
  return out;
}

// The part of a loaded model whose links satisfy `keep`, rebuilt through
// from_parts: how a gripper or an arm is cut out of a description that
// ships them welded together.
RobotModel cut(const RobotModel& full, const std::string& name, const std::function<bool(LinkIndex)>& keep) {
  std::map<std::size_t, std::size_t> link_map, joint_map;
  std::vector<Link> links;
  for (std::size_t l = 0; l < full.links.size(); ++l) {
    if (!keep(LinkIndex(l))) continue;
    link_map[l] = links.size();
    links.push_back(full.links[l]);
  }
  std::vector<Joint> joints;
  for (std::size_t j = 0; j < full.joints.size(); ++j) {
    const Joint& jt = full.joints[j];
    if (!link_map.count(jt.parent.value()) || !link_map.count(jt.child.value())) continue;
    joint_map[j] = joints.size();
    joints.push_back(jt);
  }
  for (Joint& jt : joints) {
    jt.parent = LinkIndex(link_map.at(jt.parent.value()));
    jt.child = LinkIndex(link_map.at(jt.child.value()));
    if (jt.mimic) jt.mimic->joint = JointIndex(joint_map.at(jt.mimic->joint.value()));
  }
  auto m = RobotModel::from_parts(name, std::move(links), std::move(joints), RobotSource{});
  if (!m) throw std::runtime_error(m.error().message());
  return *m;
}

bool below(const RobotModel& m, LinkIndex l, LinkIndex a) {
  for (std::optional<LinkIndex> cur = l; cur;) {
    if (*cur == a) return true;
    const auto& pj = m.links[cur->value()].parent_joint;
    cur = pj ? std::optional<LinkIndex>(m.joints[pj->value()].parent) : std::nullopt;
  }
  return false;
}

std::vector<Pose> fk(const RobotModel& m, const std::vector<double>& q, const Pose& base = Pose::identity()) {
  auto p = zorvane_kin::forward_kinematics_with_base(m, q, base);
  if (!p) throw std::runtime_error(p.error().message());
  return *p;
}

void expect_pose_near(const Pose& a, const Pose& b, double tol) {
  EXPECT_LT((a.translation - b.translation).norm(), tol);
  EXPECT_LT(a.rotation.angularDistance(b.rotation), tol);
}

// Poses a composite and a reference description at the same joint values
// (matched by joint name) and compares every link by name.
void expect_same_poses(const RobotModel& composite, const RobotModel& reference, const std::string& link_prefix = "") {
  ASSERT_EQ(composite.actuated.size(), reference.actuated.size());
  zorvane_base::XorShift64Star rng(7);
  for (int trial = 0; trial < 20; ++trial) {
    const std::vector<double> q_ref = random_q(reference, rng);
    std::vector<double> q(q_ref.size());
    for (std::size_t k = 0; k < q.size(); ++k) {
      const auto j = reference.joint_index(link_prefix + std::string(composite.actuated_joint_names()[k]));
      ASSERT_TRUE(j && reference.joints[j->value()].q_index);
      q[k] = q_ref[(*reference.joints[j->value()].q_index).value()];
    }
    const auto X_c = fk(composite, q);
    const auto X_r = fk(reference, q_ref);
    for (std::size_t l = 0; l < reference.links.size(); ++l) {
      const auto cl = composite.link_index(reference.links[l].name);
      ASSERT_TRUE(cl.has_value()) << reference.links[l].name;
      expect_pose_near(X_c[cl->value()], X_r[l], 1e-12);
    }
  }
}

// ---- Small models written here ----------------------------------------------------

// A gripper: root "palm", one driven finger and one following it, a fixed
// fingertip frame; declares its TCP.
RobotModel small_gripper(const std::string& root = "palm") {
  RobotModel g = load(R"(<robot name="gripper">
    <link name=")" + root + R"("/><link name="finger_a"/><link name="finger_b"/><link name="tcp"/>
    <joint name="drive" type="prismatic"><parent link=")" + root + R"("/><child link="finger_a"/>
      <axis xyz="0 1 0"/><limit lower="0" upper="0.04" velocity="1" effort="1"/></joint>
    <joint name="follow" type="prismatic"><parent link=")" + root + R"("/><child link="finger_b"/>
      <axis xyz="0 -1 0"/><mimic joint="drive"/><limit lower="0" upper="0.04" velocity="1" effort="1"/></joint>
    <joint name="tcp_joint" type="fixed"><parent link=")" + root + R"("/><child link="tcp"/><origin xyz="0 0 0.1"/></joint>
  </robot>)");
  g.tcp = L(g, "tcp");
  return g;
}

// A coupling with an onward flange.
RobotModel coupling() {
  RobotModel c = load(R"(<robot name="coupling"><link name="coupling_base"/><link name="coupling_out"/>
    <joint name="coupling_joint" type="fixed"><parent link="coupling_base"/><child link="coupling_out"/>
      <origin xyz="0 0 0.05"/></joint></robot>)");
  c.flange = L(c, "coupling_out");
  return c;
}

// A 3-axis arm with a flange link.
RobotModel small_arm(const std::string& name = "arm3") {
  RobotModel a = load(R"(<robot name=")" + name + R"(">
    <link name="base_link"/><link name="l1"/><link name="l2"/><link name="l3"/><link name="flange"/>
    <joint name="j1" type="revolute"><parent link="base_link"/><child link="l1"/><origin xyz="0 0 0.1"/>
      <axis xyz="0 0 1"/><limit lower="-3" upper="3" velocity="1" effort="1"/></joint>
    <joint name="j2" type="revolute"><parent link="l1"/><child link="l2"/><origin xyz="0 0 0.2"/>
      <axis xyz="0 1 0"/><limit lower="-2" upper="2" velocity="1" effort="1"/></joint>
    <joint name="j3" type="revolute"><parent link="l2"/><child link="l3"/><origin xyz="0.3 0 0"/>
      <axis xyz="0 1 0"/><limit lower="-2" upper="2" velocity="1" effort="1"/></joint>
    <joint name="flange_joint" type="fixed"><parent link="l3"/><child link="flange"/><origin xyz="0.1 0 0"/></joint>
  </robot>)");
  a.flange = L(a, "flange");
  return a;
}

// ---- Real arms with real grippers ----------------------------------------------------

// The xArm gripper cut out of the maker's arm-with-gripper description and
// welded back onto the plain xArm 6 poses every link as the single
// description does.
TEST(RealComposition, XarmWithItsGripper) {
  const auto pb = zorvane_test::pybullet_data_dir();
  ZV_REQUIRE_REAL_DATA(pb, "pybullet_data");
  const RobotModel arm = load_file(*pb / "xarm/xarm6_robot.urdf");
  const RobotModel full = load_file(*pb / "xarm/xarm6_with_gripper.urdf");
  const LinkIndex gbase = L(full, "xarm_gripper_base_link");
  const RobotModel gripper = cut(full, "xarm_gripper", [&](LinkIndex l) { return below(full, l, gbase); });
  ASSERT_EQ(gripper.actuated.size(), 1u);  // one drive, five mimic followers

  const Joint& fix = full.joints[(*full.links[gbase.value()].parent_joint).value()];
  auto c = attach_tool(arm, gripper, fix.origin, {.flange = "link6"});
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->name, "xarm6");
  EXPECT_EQ(c->links.size(), full.links.size());
  EXPECT_EQ(c->joints.back().name, "link6_to_xarm_gripper_base_link");
  EXPECT_EQ(c->actuated_joint_names(), full.actuated_joint_names());
  expect_same_poses(*c, full);

  // One derived group spanning arm and gripper.
  const auto gs = c->groups();
  ASSERT_EQ(gs.size(), 1u);
  EXPECT_EQ(gs[0].joints.size(), 7u);
}

// The Panda hand cut from the Panda and attached with no arguments at all:
// the arm's flange, the hand's root and the hand's TCP are used, and the
// recorded source says so.
TEST(RealComposition, PandaArmAndHand) {
  const auto erd = zorvane_test::example_robot_data_dir();
  ZV_REQUIRE_REAL_DATA(erd, "example-robot-data");
  const RobotModel full = load_file(*erd / "panda_description/urdf/panda.urdf");
  const LinkIndex hand_root = L(full, "panda_hand");
  RobotModel arm = cut(full, "panda", [&](LinkIndex l) { return !below(full, l, hand_root); });
  RobotModel hand = cut(full, "panda_hand", [&](LinkIndex l) { return below(full, l, hand_root); });
  arm.flange = L(arm, "panda_link8");
  hand.tcp = L(hand, "panda_hand_tcp");

  const Pose X_FM = full.joints[(*full.links[hand_root.value()].parent_joint).value()].origin;
  auto c = attach_tool(arm, hand, X_FM, {});
  ASSERT_TRUE(c.has_value()) << c.error().message();
  expect_same_poses(*c, full);

  EXPECT_EQ(c->tcp, L(*c, "panda_hand_tcp"));
  EXPECT_EQ(c->flange, std::nullopt);  // the hand declares no onward flange
  EXPECT_TRUE(c->group_specs.empty());
  const auto gs = c->groups();
  ASSERT_EQ(gs.size(), 1u);
  EXPECT_EQ(gs[0].tip, L(*c, "panda_hand_tcp"));
  EXPECT_EQ(gs[0].joints.size(), 8u);

  const auto* src = std::get_if<source::Composite>(&c->source.kind);
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(src->flange, "panda_link8");
  EXPECT_EQ(src->mount, "panda_hand");
  EXPECT_EQ(src->tcp, std::nullopt);  // the argument, not the resolved TCP
  EXPECT_EQ(src->prefix, std::nullopt);
  EXPECT_EQ(src->role, CompositeRole::Tool);
  EXPECT_TRUE(src->offset == X_FM);
}

// A PR2 gripper on a KUKA iiwa, prefixed and offset: the weld joint's name
// and the gripper's pose follow the flange exactly.
TEST(RealComposition, IiwaWithPr2Gripper) {
  const auto pb = zorvane_test::pybullet_data_dir();
  ZV_REQUIRE_REAL_DATA(pb, "pybullet_data");
  const RobotModel iiwa = load_file(*pb / "kuka_iiwa/model.urdf");
  const RobotModel pr2 = load_file(*pb / "pr2_gripper.urdf");
  const Pose X_FM = Pose::from_xyz_rpy({0, 0, 0.045}, {0, -1.5707963267948966, 0});

  auto c = attach_tool(iiwa, pr2, X_FM, {.flange = "lbr_iiwa_link_7", .prefix = "g_"});
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->joints.back().name, "lbr_iiwa_link_7_to_g_gripper_pole");
  EXPECT_EQ(c->actuated.size(), 9u);
  EXPECT_TRUE(c->link_index("g_left_tip").has_value());

  zorvane_base::XorShift64Star rng(3);
  const auto q = random_q(*c, rng);
  const auto X = fk(*c, q);
  const auto X_arm = fk(iiwa, std::vector<double>(q.begin(), q.begin() + 7));
  const auto X_tool = fk(pr2, std::vector<double>(q.begin() + 7, q.end()));
  const Pose X_W7 = X_arm[(L(iiwa, "lbr_iiwa_link_7")).value()];
  EXPECT_TRUE(X[(L(*c, "g_gripper_pole")).value()] == X_W7 * X_FM);
  for (const char* n : {"left_tip", "right_tip", "left_gripper"}) {
    SCOPED_TRACE(n);
    expect_pose_near(X[(L(*c, std::string("g_") + n)).value()], X_W7 * X_FM * X_tool[(L(pr2, n)).value()], 1e-14);
  }
}

// ---- attach_tool: faces, stacking, prefixes, groups ----------------------------------

// Tools stack: a coupling's onward flange becomes the composite's flange,
// so the next tool is welded to the coupling.
TEST(AttachTool, Stacking) {
  const RobotModel arm = small_arm();
  auto with_coupling = attach_tool(arm, coupling(), Pose::identity(), {});
  ASSERT_TRUE(with_coupling.has_value()) << with_coupling.error().message();
  EXPECT_EQ(with_coupling->flange, L(*with_coupling, "coupling_out"));
  EXPECT_EQ(with_coupling->tcp, std::nullopt);

  auto both = attach_tool(*with_coupling, small_gripper(), Pose::identity(), {});
  ASSERT_TRUE(both.has_value()) << both.error().message();
  EXPECT_EQ(both->joints.back().name, "coupling_out_to_palm");
  EXPECT_EQ(both->tcp, L(*both, "tcp"));
  EXPECT_EQ(both->flange, std::nullopt);

  const auto X = fk(*both, {0.3, -0.2, 0.5, 0.01});
  EXPECT_TRUE(X[(L(*both, "palm")).value()] == X[(L(*both, "coupling_out")).value()]);
  // The composite's source nests: the coupling composite is the base.
  const auto* outer = std::get_if<source::Composite>(&both->source.kind);
  ASSERT_NE(outer, nullptr);
  EXPECT_NE(std::get_if<source::Composite>(&outer->base->kind), nullptr);
}

// A tool from a catalog package that carries a kit gets the "kit_" prefix
// unless the caller names one.
TEST(AttachTool, KitPrefix) {
  RobotModel kit_tool = small_gripper();
  source::Catalog cat;
  cat.id = "acme/gripper";
  cat.meta.kit = kit::KitSpec{};
  kit_tool.source = RobotSource(cat);

  auto c = attach_tool(small_arm(), kit_tool, Pose::identity(), {});
  ASSERT_TRUE(c.has_value()) << c.error().message();
  for (std::size_t l = small_arm().links.size(); l < c->links.size(); ++l) {
    EXPECT_EQ(c->links[l].name.rfind("kit_", 0), 0u) << c->links[l].name;
  }
  EXPECT_EQ(c->joints.back().name, "flange_to_kit_palm");
  EXPECT_EQ(std::get<source::Composite>(c->source.kind).prefix, "kit_");
  EXPECT_EQ(c->tcp, L(*c, "kit_tcp"));

  auto named = attach_tool(small_arm(), kit_tool, Pose::identity(), {.prefix = "g_"});
  ASSERT_TRUE(named.has_value());
  EXPECT_TRUE(named->link_index("g_palm").has_value());

  cat.meta.kit.reset();
  kit_tool.source = RobotSource(cat);
  auto plain = attach_tool(small_arm(), kit_tool, Pose::identity(), {});
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->link_index("palm").has_value());
}

// On a two-arm robot the tool's arm must be named, by group or by a flange
// link below that arm; the addressed group is re-tipped at the tool.
TEST(AttachTool, ChoosesTheArm) {
  const RobotModel a = small_arm();
  auto dual = dual_arm(nullptr, a, a, std::nullopt, Pose::from_xyz_rpy({0, 0.3, 0}, {0, 0, 0}), std::nullopt,
                       Pose::from_xyz_rpy({0, -0.3, 0}, {0, 0, 0}));
  ASSERT_TRUE(dual.has_value()) << dual.error().message();
  ASSERT_EQ(listed_group_names(*dual), (std::vector<std::string>{"left", "right"}));

  auto ambiguous = attach_tool(*dual, small_gripper(), Pose::identity(), {});
  ASSERT_FALSE(ambiguous.has_value());
  EXPECT_EQ(ambiguous.error().message(),
            "the robot has several groups ([\"left\", \"right\"]); pass `group=` to say which arm");

  RobotModel onward = small_gripper();
  onward.flange = L(onward, "tcp");
  auto left = attach_tool(*dual, onward, Pose::identity(), {.flange = "left_flange", .prefix = "lg_"});
  ASSERT_TRUE(left.has_value()) << left.error().message();
  const auto gs = left->groups();
  ASSERT_EQ(gs.size(), 2u);
  EXPECT_EQ(gs[0].name, "left");
  EXPECT_EQ(gs[0].tip, L(*left, "lg_tcp"));
  EXPECT_EQ(gs[0].flange, L(*left, "lg_tcp"));
  EXPECT_EQ(gs[0].joints, (Dofs{0, 2, 4}));  // the arm's joints stay; the finger is not added
  EXPECT_EQ(gs[1].tip, L(*left, "right_flange"));

  auto right = attach_tool(*dual, small_gripper(), Pose::identity(), {.prefix = "rg_", .group = "right"});
  ASSERT_TRUE(right.has_value()) << right.error().message();
  EXPECT_EQ(right->joints.back().name, "right_flange_to_rg_palm");
  EXPECT_EQ(right->groups()[1].tip, L(*right, "rg_tcp"));
  EXPECT_EQ(right->groups()[1].flange, std::nullopt);
  EXPECT_EQ(std::get<source::Composite>(right->source.kind).group, "right");
}

// Every refusal of attach_tool, each with its exact text, in step order.
TEST(AttachTool, Errors) {
  const RobotModel arm = small_arm();
  RobotModel no_flange = arm;
  no_flange.flange.reset();
  struct Case {
    const char* name;
    const RobotModel& base;
    RobotModel tool;
    std::optional<std::string> flange, mount, tcp, prefix, group;
    std::string message;
  };
  const Case cases[] = {
      {"unknown group", arm, small_gripper(), "nope", "nope", "nope", std::nullopt, "middle", "unknown group `middle`"},
      {"no flange", no_flange, small_gripper(), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "the robot declares no flange frame to mount a tool on (catalog packages do); pass `flange=` explicitly"},
      {"unknown flange", arm, small_gripper(), "nope", "nope", std::nullopt, std::nullopt, std::nullopt,
       "flange link `nope` does not exist on the robot"},
      {"unknown mount", arm, small_gripper(), std::nullopt, "nope", "nope", std::nullopt, std::nullopt,
       "mount link `nope` does not exist on the tool"},
      {"mount not root", arm, small_gripper(), std::nullopt, "tcp", "nope", std::nullopt, std::nullopt,
       "mount link `tcp` is not the tool's root link (`palm`); zorvane welds the tool by its root — re-root the tool "
       "model or mount it by `palm`"},
      {"unknown tcp", arm, small_gripper(), std::nullopt, std::nullopt, "nope", std::nullopt, std::nullopt,
       "TCP link `nope` does not exist on the tool"},
      {"link collision", arm, small_gripper("l2"), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, "`l2` names both a robot and a tool link; pass a prefix to keep them apart"},
      {"joint collision", arm, small_arm("other"), "l2", std::nullopt, std::nullopt, std::string("x_"), std::nullopt,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = attach_tool(c.base, c.tool, Pose::identity(),
                         {.flange = c.flange, .mount = c.mount, .tcp = c.tcp, .prefix = c.prefix, .group = c.group});
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }

  // Links are checked before joints: a tool sharing both reports the link.
  auto both = attach_tool(arm, small_arm("other"), Pose::identity(), {});
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().message(), "`base_link` names both a robot and a tool link; pass a prefix to keep them apart");
  // Only a joint shared: the joint is reported.
  RobotModel joint_clash = small_gripper();
  joint_clash.joints[0].name = "j2";
  auto rebuilt = RobotModel::from_parts("g", joint_clash.links, joint_clash.joints, RobotSource{});
  ASSERT_TRUE(rebuilt.has_value());
  auto j = attach_tool(arm, *rebuilt, Pose::identity(), {});
  ASSERT_FALSE(j.has_value());
  EXPECT_EQ(j.error().message(), "`j2` names both a robot and a tool joint; pass a prefix to keep them apart");
  EXPECT_EQ(j.error().debug(), "NameCollision(\"j2\", \"joint\")");
}

// Declarations carried into the composite: cameras (renamed when taken),
// allowed pairs and grasp frames shifted past the base's links.
TEST(AttachTool, CarriesDeclarations) {
  RobotModel arm = small_arm();
  RobotModel tool = small_gripper();
  LinkCamera cam;
  cam.name = "wrist";
  cam.link = L(arm, "l3");
  arm.cameras.push_back(cam);
  cam.link = L(tool, "palm");
  tool.cameras.push_back(cam);
  tool.cameras.push_back(cam);
  arm.allowed_pairs.push_back({L(arm, "l1"), L(arm, "l3")});
  tool.allowed_pairs.push_back({L(tool, "finger_a"), L(tool, "finger_b")});
  tool.grasp_frames.push_back(L(tool, "tcp"));
  arm.mount = L(arm, "base_link");

  auto c = attach_tool(arm, tool, Pose::identity(), {});
  ASSERT_TRUE(c.has_value()) << c.error().message();
  ASSERT_EQ(c->cameras.size(), 3u);
  EXPECT_EQ(c->cameras[1].name, "wrist_2");
  EXPECT_EQ(c->cameras[2].name, "wrist_3");
  EXPECT_EQ(c->cameras[2].link, L(*c, "palm"));
  ASSERT_EQ(c->allowed_pairs.size(), 2u);
  EXPECT_EQ(c->allowed_pairs[1], std::make_pair(L(*c, "finger_a"), L(*c, "finger_b")));
  EXPECT_EQ(c->grasp_frames, std::vector<LinkIndex>{L(*c, "tcp")});
  EXPECT_EQ(c->mount, L(*c, "base_link"));
}

// ---- Arms on bodies ---------------------------------------------------------------

// The arm's group name comes from `group`, else the prefix without its
// trailing separators, else the arm's model name.
TEST(MountArm, GroupNames) {
  const RobotModel body = load(R"(<robot name="cell"><link name="table"/></robot>)");
  struct Case {
    const char* name;
    std::optional<std::string> prefix, group;
    std::string expected;
  };
  const Case cases[] = {
      {"group given", "a_", "picker", "picker"},
      {"from prefix", "arm2_", std::nullopt, "arm2"},
      {"separators only", "_-/", std::nullopt, "arm3"},
      {"no prefix", std::nullopt, std::nullopt, "arm3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = mount(body, small_arm(), "table", Pose::identity(), c.prefix, CompositeRole::Arm, c.group);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    ASSERT_EQ(m->group_specs.size(), 1u);
    EXPECT_EQ(m->group_specs[0].name, c.expected);
    EXPECT_EQ(m->group_specs[0].flange, c.prefix.value_or("") + "flange");
    const auto* src = std::get_if<source::Composite>(&m->source.kind);
    ASSERT_NE(src, nullptr);
    EXPECT_EQ(src->role, CompositeRole::Arm);
    EXPECT_EQ(src->group, c.expected);
    EXPECT_EQ(src->mount, "base_link");
  }
}

// An arm bringing several groups keeps them under "{group}_{name}"; a group
// name already taken, a second unprefixed copy and an unknown link fail.
TEST(MountArm, GroupsAndRefusals) {
  auto two = small_arm().define_group("a", "l2", std::nullopt, std::nullopt);
  ASSERT_TRUE(two.has_value());
  two = two->define_group("b", "flange", std::vector<std::string>{"j3"}, std::nullopt);
  ASSERT_TRUE(two.has_value());
  const RobotModel body = load(R"(<robot name="cell"><link name="table"/></robot>)");
  auto m = mount(body, *two, "table", Pose::identity(), std::string("p_"), CompositeRole::Arm, std::string("g"));
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(listed_group_names(*m), (std::vector<std::string>{"g_a", "g_b"}));
  EXPECT_EQ(m->group_specs[1].joints, std::vector<std::string>{"p_j3"});

  // A one-arm robot whose derived group "arm" meets an arm's derived "arm".
  auto clash = mount(small_arm(), small_arm("x"), "flange", Pose::identity(), std::string("x_"), CompositeRole::Arm,
                     std::string("arm"));
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().message(), "`arm` names both a robot and a tool group; pass a prefix to keep them apart");

  auto once = mount(body, small_arm(), "table", Pose::identity(), std::nullopt, CompositeRole::Arm, std::nullopt);
  ASSERT_TRUE(once.has_value());
  auto twice = mount(*once, small_arm(), "table", Pose::identity(), std::nullopt, CompositeRole::Arm, std::nullopt);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message(), "`base_link` names both a robot and a tool link; pass a prefix to keep them apart");

  auto nowhere = mount(body, small_arm(), "shelf", Pose::identity(), std::nullopt, CompositeRole::Arm, std::nullopt);
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_EQ(nowhere.error().message(), "flange link `shelf` does not exist on the robot");

  // With the role Tool, mount is attach_tool at that link.
  auto tool = mount(small_arm(), small_gripper(), "l2", Pose::identity(), std::nullopt, CompositeRole::Tool,
                    std::nullopt);
  ASSERT_TRUE(tool.has_value()) << tool.error().message();
  EXPECT_EQ(tool->joints.back().name, "l2_to_palm");
  EXPECT_EQ(std::get<source::Composite>(tool->source.kind).role, CompositeRole::Tool);
}

// Two UR5s on a generated body: named after the arm, groups exactly left and
// right with alternating DOFs, tips and flanges prefixed, and each arm posed
// as the single UR5 placed at its mount pose.
TEST(DualArm, TwoUr5s) {
  const auto erd = zorvane_test::example_robot_data_dir();
  ZV_REQUIRE_REAL_DATA(erd, "example-robot-data");
  RobotModel ur5 = load_file(*erd / "ur_description/urdf/ur5_robot.urdf");
  ur5.flange = L(ur5, "tool0");
  const Pose X_BL = Pose::from_xyz_rpy({0, 0.3, 0}, {0.2, 0, 0});
  const Pose X_BR = Pose::from_xyz_rpy({0, -0.3, 0}, {-0.2, 0, 0});

  auto d = dual_arm(nullptr, ur5, ur5, std::nullopt, X_BL, std::nullopt, X_BR);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->name, "ur5_dual");
  EXPECT_EQ(d->links[d->root.value()].name, "body");
  EXPECT_EQ(d->links.size(), 1 + 2 * ur5.links.size());
  const auto gs = d->groups();
  ASSERT_EQ(gs.size(), 2u);
  EXPECT_EQ(gs[0], (Group{"left", Dofs{0, 2, 4, 6, 8, 10}, L(*d, "left_ee_link"), L(*d, "left_base_link"),
                          L(*d, "left_tool0"), false}));
  EXPECT_EQ(gs[1], (Group{"right", Dofs{1, 3, 5, 7, 9, 11}, L(*d, "right_ee_link"), L(*d, "right_base_link"),
                          L(*d, "right_tool0"), false}));
  EXPECT_EQ(d->joints[d->joints.size() - 1].name, "body_to_right_world");

  zorvane_base::XorShift64Star rng(11);
  const auto ql = random_q(ur5, rng);
  const auto qr = random_q(ur5, rng);
  std::vector<double> q(12);
  for (std::size_t k = 0; k < 6; ++k) {
    q[(gs[0].joints[k]).value()] = ql[k];
    q[(gs[1].joints[k]).value()] = qr[k];
  }
  const auto X = fk(*d, q);
  const auto X_l = fk(ur5, ql, X_BL);
  const auto X_r = fk(ur5, qr, X_BR);
  for (std::size_t l = 0; l < ur5.links.size(); ++l) {
    SCOPED_TRACE(ur5.links[l].name);
    expect_pose_near(X[(L(*d, "left_" + ur5.links[l].name)).value()], X_l[l], 1e-14);
    expect_pose_near(X[(L(*d, "right_" + ur5.links[l].name)).value()], X_r[l], 1e-14);
  }

  // A body of the caller's: arms at named links, the body's own groups first.
  RobotModel torso = load(R"(<robot name="torso_bot"><link name="base"/><link name="torso"/>
    <link name="la"/><link name="ra"/>
    <joint name="waist" type="revolute"><parent link="base"/><child link="torso"/><axis xyz="0 0 1"/>
      <limit lower="-1" upper="1" velocity="1" effort="1"/></joint>
    <joint name="lm" type="fixed"><parent link="torso"/><child link="la"/></joint>
    <joint name="rm" type="fixed"><parent link="torso"/><child link="ra"/></joint></robot>)");
  auto withbody = dual_arm(&torso, ur5, ur5, std::string("la"), Pose::identity(), std::string("ra"), Pose::identity());
  ASSERT_TRUE(withbody.has_value()) << withbody.error().message();
  EXPECT_EQ(withbody->name, "torso_bot");
  EXPECT_EQ(listed_group_names(*withbody), (std::vector<std::string>{"arm", "left", "right"}));
  EXPECT_EQ(withbody->joints[withbody->joints.size() - 1].name, "ra_to_right_world");
}

// The generated body never pastes the arm's name into XML unescaped: a name
// with quotes and angle brackets builds, keeps its exact text, and the
// stored source text reads back to the same body.
TEST(DualArm, HostileArmName) {
  RobotModel arm = small_arm();
  arm.name = "x\"/><link name=\"evil\"/><robot name=\"&amp;'";
  auto d = dual_arm(nullptr, arm, arm, std::nullopt, Pose::identity(), std::nullopt, Pose::identity());
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->name, arm.name + "_dual");
  EXPECT_FALSE(d->link_index("evil").has_value());

  const auto* src = std::get_if<source::Composite>(&d->source.kind);
  ASSERT_NE(src, nullptr);
  const auto* first = std::get_if<source::Composite>(&src->base->kind);
  ASSERT_NE(first, nullptr);
  const auto* body = std::get_if<source::Urdf>(&first->base->kind);
  ASSERT_NE(body, nullptr);
  auto reread = RobotModel::from_urdf_str(body->xml);
  ASSERT_TRUE(reread.has_value()) << reread.error().message();
  EXPECT_EQ(reread->name, arm.name + "_dual");
  ASSERT_EQ(reread->links.size(), 1u);
  EXPECT_EQ(reread->links[0].name, "body");

  // An ordinary name gives exactly the plain body description.
  auto plain = dual_arm(nullptr, small_arm(), small_arm(), std::nullopt, Pose::identity(), std::nullopt,
                        Pose::identity());
  ASSERT_TRUE(plain.has_value());
  const auto& outer = std::get<source::Composite>(plain->source.kind);
  const auto& inner = std::get<source::Composite>(outer.base->kind);
  EXPECT_EQ(std::get<source::Urdf>(inner.base->kind).xml, R"(<robot name="arm3_dual"><link name="body"/></robot>)");
}

// ---- Allowed pairs ----------------------------------------------------------------

TEST(AllowCollisions, PairsAndErrors) {
  const RobotModel arm = small_arm();
  const std::vector<std::pair<std::string, std::string>> pairs{{"l3", "l1"}, {"l1", "l3"}, {"l2", "flange"}};
  auto m = allow_collisions(arm, pairs);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->allowed_pairs, (std::vector<std::pair<LinkIndex, LinkIndex>>{{L(arm, "l1"), L(arm, "l3")},
                                                                             {L(arm, "l2"), L(arm, "flange")}}));
  EXPECT_TRUE(arm.allowed_pairs.empty());

  struct Case {
    const char* name;
    std::pair<std::string, std::string> pair;
    std::string message;
  };
  const Case cases[] = {
      {"first", {"nope", "l1"}, "allowed collision `nope` x `l1`: link `nope` does not exist on the robot"},
      {"second", {"l1", "nope"}, "allowed collision `l1` x `nope`: link `nope` does not exist on the robot"},
      {"itself", {"l2", "l2"}, "allowed collision `l2` x `l2`: a link does not collide with itself"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::pair<std::string, std::string>> one{{"l1", "l2"}, c.pair};
    auto r = allow_collisions(arm, one);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace zorvane_model::compose_test_file
