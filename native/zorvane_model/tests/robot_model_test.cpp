// Tree validation, mimic folding, DOF numbering and the texts of the model
// error set.

#include <cmath>

#include <gtest/gtest.h>

#include "zorvane_model/robot_model.hpp"

namespace zorvane_model {
namespace {

// Builds a Link that carries only a name, with every other field at its default, so a test
// controls exactly what from_parts is given.
Link link(std::string name) {
  Link l;
  l.name = std::move(name);
  return l;
}

// Builds a Joint between links named by their positions in the links vector; origin and axis stay
// at their defaults, so only cases that assign them reach the non-finite checks.
Joint joint(std::string name, JointType type, std::size_t parent, std::size_t child,
            std::optional<Mimic> mimic = std::nullopt) {
  Joint j;
  j.name = std::move(name);
  j.joint_type = type;
  j.parent = LinkIndex(parent);
  j.child = LinkIndex(child);
  j.mimic = mimic;
  return j;
}

// Keeps the order of the names, so a link's index in the result equals its name's position in the
// list, which is what the joint helper's numbers refer to.
std::vector<Link> links(std::initializer_list<const char*> names) {
  std::vector<Link> out;
  for (const char* n : names) out.push_back(link(n));
  return out;
}

// Short aliases that keep each case row on one line.
constexpr auto R = JointType::Revolute;
constexpr auto F = JointType::Fixed;

// Every test model is named "r" and gets an empty RobotSource; the vectors are taken by value, so
// passing a const case row copies it and leaves the table untouched.
auto build(std::vector<Link> ls, std::vector<Joint> js) {
  return RobotModel::from_parts("r", std::move(ls), std::move(js), RobotSource{});
}

// Each faulty tree reports the first fault in the order mimic, parents,
// roots, loop, with its exact message.
TEST(FromParts, FaultsAreReportedInCheckOrder) {
  // One row per fault: a label for the trace, the parts handed to from_parts and the exact error
  // text expected.
  struct Case {
    std::string_view name;
    std::vector<Link> links;
    std::vector<Joint> joints;
    std::string_view message;
  };
  // A plain follower of joint 0, with multiplier 1 and offset 0; attached to j0 itself it forms a
  // mimic cycle of one joint.
  const Mimic to0{JointIndex(0), 1, 0};
  const Case cases[] = {
      {"no links", {}, {}, "robot has no root link (empty model or kinematic loop)"},
      {"two links, no joint", links({"a", "b"}), {}, "robot has multiple root links: [\"a\", \"b\"]"},
      {"link with two parents",
       links({"a", "b", "c"}),
       {joint("j0", R, 0, 1), joint("j1", R, 0, 1), joint("j2", R, 1, 2)},
       "link `b` has more than one parent joint"},
      {"loop beside a proper root",
       links({"root", "a", "b"}),
       {joint("ja", R, 2, 1), joint("jb", R, 1, 2)},
       "kinematic loops are not supported (joint `ja` is unreachable from the root)"},
      {"all links in a cycle",
       links({"a", "b"}),
       {joint("ja", R, 1, 0), joint("jb", R, 0, 1)},
       "robot has no root link (empty model or kinematic loop)"},
      {"self mimic",
       links({"a", "b"}),
       {joint("j0", R, 0, 1, to0)},
       "joint `j0` is part of a mimic cycle"},
      {"two joints mimicking each other",
       links({"a", "b", "c"}),
       {joint("j0", R, 0, 1, Mimic{JointIndex(1), 1, 0}), joint("j1", R, 1, 2, to0)},
       "joint `j0` is part of a mimic cycle"},
      {"mimic chain ending in a cycle",
       links({"a", "b", "c", "d"}),
       {joint("j0", R, 0, 1, Mimic{JointIndex(1), 1, 0}), joint("j1", R, 1, 2, Mimic{JointIndex(2), 1, 0}),
        joint("j2", R, 2, 3, Mimic{JointIndex(1), 1, 0})},
       "joint `j0` is part of a mimic cycle"},
      {"fixed joint with a mimic",
       links({"a", "b", "c"}),
       {joint("j0", R, 0, 1), joint("j1", F, 1, 2, to0)},
       "fixed joint `j1` cannot mimic another joint"},
      {"mimic of a fixed joint",
       links({"a", "b", "c"}),
       {joint("j0", F, 0, 1), joint("j1", R, 1, 2, to0)},
       "joint `j1` mimics `j0`, which has no degree of freedom"},
      {"mimic driver out of range",
       links({"a", "b", "c", "d"}),
       {joint("j0", R, 0, 1), joint("j1", R, 1, 2), joint("j2", R, 2, 3, Mimic{JointIndex(3), 1, 0})},
       "joint `j2` mimics `joint index 3`, which does not exist"},
      {"mimic fault before parent fault",
       links({"a", "b"}),
       {joint("j0", R, 0, 1), joint("j1", R, 0, 1, Mimic{JointIndex(1), 1, 0})},
       "joint `j1` is part of a mimic cycle"},
      {"parent fault before root fault",
       links({"a", "b", "x"}),
       {joint("j0", R, 0, 1), joint("j1", R, 0, 1)},
       "link `b` has more than one parent joint"},
      {"NaN origin from any builder",
       links({"a", "b"}),
       {[] {
         // The NaN is written after the helper returns, so no reader sees it first; this shows
         // from_parts itself refuses a non-finite origin.
         Joint j = joint("j0", F, 0, 1);
         j.origin.translation.y() = std::nan("");
         return j;
       }()},
       "joint `j0` has a non-finite origin"},
      {"non-finite numbers before any tree fault",
       links({"a", "b", "c"}),
       {joint("j0", R, 0, 1), [] {
          // j1 also repeats j0's child, which is a parent fault; the expected axis message shows
          // that the number checks run before any tree check.
          Joint j = joint("j1", R, 0, 1);
          j.axis.x() = -HUGE_VAL;
          return j;
        }()},
       "joint `j1` has a non-finite axis"},
      // Finite factors: 1e200 · 1e200 folds to infinity.
      {"folded mimic past the double range",
       links({"a", "b", "c", "d"}),
       {joint("j0", R, 0, 1), joint("j1", R, 1, 2, Mimic{JointIndex(0), 1e200, 0}),
        joint("j2", R, 2, 3, Mimic{JointIndex(1), 1e200, 0})},
       "joint `j2` has a non-finite mimic"},
  };
  // Each row builds a fresh model, and SCOPED_TRACE tags any failure with the row label.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = build(c.links, c.joints);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message(), c.message);
  }
}

// One link and no joint is a complete robot.
TEST(FromParts, SingleLink) {
  // With no joints, the lone link is the root and both joint lists stay empty.
  auto m = build(links({"only"}), {});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->root, LinkIndex(0));
  EXPECT_TRUE(m->joint_order.empty());
  EXPECT_TRUE(m->actuated.empty());
}

// DOFs follow the breadth-first walk, not the joint list: a root with two
// branches numbers the first joint of each branch before any second joint.
// Whatever parent_joint and q_index the caller passed are overwritten, and
// the model starts without declarations.
TEST(FromParts, BreadthFirstNumbering) {
  // root -(l1)-> a1 -(l2)-> a2 ; root -(r1)-> b1 -(r2)-> b2 ; listed depth-first
  std::vector<Link> ls = links({"root", "a1", "a2", "b1", "b2"});
  // A parent_joint set on the root by the caller; from_parts must clear it, as the check below
  // shows.
  ls[0].parent_joint = JointIndex(3);
  // Listed depth-first (l1, l2, r1, r2); the breadth-first walk visits l1 (index 0) and r1 (2) at
  // depth one, then l2 (1) and r2 (3).
  std::vector<Joint> js = {joint("l1", R, 0, 1), joint("l2", R, 1, 2), joint("r1", R, 0, 3), joint("r2", R, 3, 4)};
  // The caller's q_index of 7 is discarded; l2 is third in the walk and receives DOF 2.
  js[1].q_index = DofIndex(7);
  auto m = build(ls, js);
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->links[0].parent_joint.has_value());
  EXPECT_EQ(m->links[2].parent_joint, JointIndex(1));
  // No joint is fixed or a mimic here, so actuated must equal joint_order exactly.
  const std::vector<JointIndex> order{JointIndex(0), JointIndex(2), JointIndex(1), JointIndex(3)};
  EXPECT_EQ(m->joint_order, order);
  EXPECT_EQ(m->actuated, order);
  // r1 is second in the walk, so it carries DOF 1, and l2 carries DOF 2.
  EXPECT_EQ(m->joints[2].q_index, DofIndex(1));
  EXPECT_EQ(m->joints[1].q_index, DofIndex(2));
  EXPECT_FALSE(m->tcp || m->flange || m->mount);
  EXPECT_TRUE(m->grasp_frames.empty() && m->group_specs.empty() && m->allowed_pairs.empty() && m->cameras.empty());
}

// c mimics b (×2 + 0.1), b mimics a (×3 + 0.5): c folds onto a with
// multiplier 6 and offset 0.1 + 2·0.5 = 1.1; only a carries a DOF.
TEST(FromParts, MimicChainsFold) {
  // Built in natural order and then rearranged, so the mimic indices below have to be patched to
  // match the swap.
  std::vector<Joint> js = {joint("a", R, 0, 1), joint("b", R, 1, 2, Mimic{JointIndex(0), 3, 0.5}),
                           joint("c", R, 2, 3, Mimic{JointIndex(1), 2, 0.1})};
  // Listed with c first, so c's chain meets b before b is folded.
  std::swap(js[0], js[2]);
  // After swapping positions 0 and 2, c sits at 0 and mimics b at 1, while b mimics a, which now
  // sits at 2.
  js[0].mimic->joint = JointIndex(1);
  js[1].mimic->joint = JointIndex(2);
  auto m = build(links({"l0", "l1", "l2", "l3"}), js);
  ASSERT_TRUE(m.has_value());
  // Folding points c's mimic straight at a: the multiplier is 2·3 = 6 and the offset is 0.1 +
  // 2·0.5 = 1.1.
  const Mimic& c = *m->joints[0].mimic;
  EXPECT_EQ(c.joint, JointIndex(2));
  EXPECT_DOUBLE_EQ(c.multiplier, 6);
  EXPECT_DOUBLE_EQ(c.offset, 1.1);
  // Only a stays actuated; both followers are left without a q_index.
  EXPECT_EQ(m->actuated, std::vector<JointIndex>{JointIndex(2)});
  EXPECT_FALSE(m->joints[0].q_index || m->joints[1].q_index);
}

// Display and Debug texts of every variant.
TEST(ModelErrorText, MessageAndDebug) {
  using namespace model_error;
  // One row per variant: the error value and its expected message() and debug() texts.
  struct Case {
    ModelError e;
    std::string_view message;
    std::string_view debug;
  };
  // Debug texts use a tuple form for unnamed fields, a braced form for named fields and a bare
  // name for variants without fields; quotes inside names come out escaped, as the MultipleRoots
  // row shows.
  const Case cases[] = {
      {VisualModel{"x"}, "incompatible visual model: x", "VisualModel(\"x\")"},
      {Parse{"Failed to parse link name"}, "failed to parse robot description: Failed to parse link name",
       "Parse(\"Failed to parse link name\")"},
      {UnknownLink{"l"}, "link `l` referenced by a joint does not exist", "UnknownLink(\"l\")"},
      {NoRoot{}, "robot has no root link (empty model or kinematic loop)", "NoRoot"},
      {MultipleRoots{{"a", "b\"c"}}, "robot has multiple root links: [\"a\", \"b\\\"c\"]",
       "MultipleRoots([\"a\", \"b\\\"c\"])"},
      {MultipleParents{"l"}, "link `l` has more than one parent joint", "MultipleParents(\"l\")"},
      {Loop{"j"}, "kinematic loops are not supported (joint `j` is unreachable from the root)", "Loop(\"j\")"},
      {UnsupportedJointType{"j", "floating"}, "unsupported joint type `floating` on joint `j`",
       "UnsupportedJointType { name: \"j\", joint_type: \"floating\" }"},
      {ZeroAxis{"j"}, "joint `j` has a zero-length axis", "ZeroAxis(\"j\")"},
      {UnknownMimicSource{"j", "k"}, "joint `j` mimics `k`, which does not exist",
       "UnknownMimicSource { joint: \"j\", driver: \"k\" }"},
      {MimicSourceNotActuated{"j", "k"}, "joint `j` mimics `k`, which has no degree of freedom",
       "MimicSourceNotActuated { joint: \"j\", driver: \"k\" }"},
      {MimicOnFixedJoint{"j"}, "fixed joint `j` cannot mimic another joint", "MimicOnFixedJoint(\"j\")"},
      {MimicCycle{"j"}, "joint `j` is part of a mimic cycle", "MimicCycle(\"j\")"},
      {UnknownFlange{"f"}, "flange link `f` does not exist on the robot", "UnknownFlange(\"f\")"},
      {UnknownMount{"m"}, "mount link `m` does not exist on the tool", "UnknownMount(\"m\")"},
      {UnknownTcp{"t"}, "TCP link `t` does not exist on the tool", "UnknownTcp(\"t\")"},
      {NoFlangeDeclared{},
       "the robot declares no flange frame to mount a tool on (catalog packages do); pass `flange=` explicitly",
       "NoFlangeDeclared"},
      {MountNotRoot{"m", "base"},
       "mount link `m` is not the tool's root link (`base`); zorvane welds the tool by its root \xE2\x80\x94 re-root "
       "the tool model or mount it by `base`",
       "MountNotRoot { link: \"m\", root: \"base\" }"},
      {NameCollision{"base_link", "link"}, "`base_link` names both a robot and a tool link; pass a prefix to keep them apart",
       "NameCollision(\"base_link\", \"link\")"},
      {UnknownGroup{"g"}, "unknown group `g`", "UnknownGroup(\"g\")"},
      {UnknownAllowedLink{"a", "b", "b"}, "allowed collision `a` x `b`: link `b` does not exist on the robot",
       "UnknownAllowedLink { a: \"a\", b: \"b\", link: \"b\" }"},
      {AllowedWithItself{"a"}, "allowed collision `a` x `a`: a link does not collide with itself",
       "AllowedWithItself(\"a\")"},
      {UnknownGroupLink{"g", "l"}, "group `g`: link `l` does not exist on the robot",
       "UnknownGroupLink { group: \"g\", link: \"l\" }"},
      {UnknownGroupJoint{"g", "j"}, "group `g`: joint `j` does not exist on the robot",
       "UnknownGroupJoint { group: \"g\", joint: \"j\" }"},
      {GroupJointNotActuated{"g", "j"},
       "group `g`: joint `j` carries no degree of freedom (fixed, or a mimic follower \xE2\x80\x94 name the joint "
       "that drives it)",
       "GroupJointNotActuated { group: \"g\", joint: \"j\" }"},
      {AmbiguousGroup{{"left", "right"}}, "the robot has several groups ([\"left\", \"right\"]); pass `group=` to say which arm",
       "AmbiguousGroup([\"left\", \"right\"])"},
      {NonFiniteJoint{"j", "origin"}, "joint `j` has a non-finite origin",
       "NonFiniteJoint { joint: \"j\", field: \"origin\" }"},
      {NonFiniteLink{"l", "inertia"}, "link `l` has a non-finite inertia",
       "NonFiniteLink { link: \"l\", field: \"inertia\" }"},
  };
  // The trace uses the debug text because the rows carry no separate label.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.e.message(), c.message);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
  // debug_name spells out the enumerator's name.
  EXPECT_EQ(debug_name(JointType::Continuous), "Continuous");
}

// A copy of a model is deep: nested sources included.
TEST(RobotModelCopy, IsDeep) {
  // A single link suffices, since only the source field matters here.
  auto m = build(links({"a"}), {});
  ASSERT_TRUE(m.has_value());
  source::Composite comp;
  // The base is reached through -> below, so the copy has to duplicate the pointed-to source, not
  // share it.
  comp.base = RobotSource(source::Urdf{"<robot/>"});
  m->source = comp;
  // The copy is edited afterwards; if it shared the nested base, the original's xml would read
  // "changed".
  RobotModel copy = *m;
  std::get<source::Urdf>(std::get<source::Composite>(copy.source.kind).base->kind).xml = "changed";
  EXPECT_EQ(std::get<source::Urdf>(std::get<source::Composite>(m->source.kind).base->kind).xml, "<robot/>");
}

}  // namespace
}  // namespace zorvane_model
