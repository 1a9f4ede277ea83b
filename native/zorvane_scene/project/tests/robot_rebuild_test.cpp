// Confirms how robots travel in a project: a model rebuilt from its source
// record (URDF, USD through the caller's loader, composites of both roles)
// writes the same record back; failures carry one prefix; declared groups
// and allowed pairs go back on a rebuilt model; and the helpers around
// robots (what a provenance declares, mesh references, contact windows,
// the path visitors) give the values they promise.
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "zorvane_model/compose.hpp"
#include "zorvane_model/groups.hpp"
#include "zorvane_scene/project/robot_rebuild.hpp"

using namespace zorvane_scene::project;
using zorvane_model::RobotModel;
using zorvane_model::RobotSource;

namespace {

// A three-link arm: j1 is its only movable joint, j2 welds `flange` to `l1`, and `flange` is the
// link the composites below mount onto.
const std::string kArm = R"(<robot name="arm">
  <link name="base_link"/><link name="l1"/><link name="flange"/>
  <joint name="j1" type="revolute"><parent link="base_link"/><child link="l1"/><origin xyz="0 0 0.1"/>
    <axis xyz="0 0 1"/><limit lower="-3" upper="3" velocity="1" effort="1"/></joint>
  <joint name="j2" type="fixed"><parent link="l1"/><child link="flange"/><origin xyz="0.2 0 0"/></joint>
</robot>)";

// A two-link gripper whose prismatic `drive` is its one movable joint; `palm` is the link the tool
// composites mount by.
const std::string kGripper = R"(<robot name="gripper">
  <link name="palm"/><link name="finger"/>
  <joint name="drive" type="prismatic"><parent link="palm"/><child link="finger"/>
    <axis xyz="0 1 0"/><limit lower="0" upper="0.04" velocity="1" effort="1"/></joint>
</robot>)";

RobotSourceMsg urdf(const std::string& xml) { return RobotSourceMsg(RobotSourceMsg::Urdf{xml}); }

// Builds a composite record with fixed mount details: the tool goes on the base's `flange` at its
// `palm`, 0.05 along z, with every tool name prefixed `g_`. Tests edit fields of the result to
// force failures or to switch to the arm role.
RobotSourceMsg composite(RobotSourceMsg base, RobotSourceMsg tool, MountRoleMsg role) {
  RobotSourceMsg::Composite c;
  c.base = std::move(base);
  c.tool = std::move(tool);
  c.flange = "flange";
  c.mount = "palm";
  // The quaternion is read x, y, z, w (see quat_xyzw below) with w = 2, so it has length 2 and is
  // not yet normalised.
  c.offset = zorvane_scene::wire::PoseMsg{{0, 0, 0.05}, {0, 0, 0, 2}};
  c.role = role;
  c.prefix = "g_";
  return RobotSourceMsg(std::move(c));
}

// Fails every USD source with one fixed text, so only URDF-based records rebuild here, and the
// failure test can find that text after the prefix.
const UsdLoader kNoUsd = [](const std::string&, const std::string&) -> zorvane_base::Result<RobotModel, std::string> {
  return std::unexpected(std::string("no USD here"));
};

// Reports a failed rebuild as a non-fatal test failure and returns an empty model, so the
// remaining expectations in the test still run.
RobotModel rebuild(const RobotSourceMsg& source) {
  auto m = model_from_source(source, kNoUsd);
  if (!m) ADD_FAILURE() << m.error().message();
  return m ? std::move(*m) : RobotModel{};
}

}  // namespace

TEST(ModelFromSource, RebuildsAndWritesTheSameRecordBack) {
  // A rebuilt urdf or composite writes back its record; only the offset's
  // quaternion comes back normalised.
  const RobotSourceMsg tool_composite = composite(urdf(kArm), urdf(kGripper), MountRoleMsg::Tool);
  for (const RobotSourceMsg& source : {urdf(kArm), tool_composite}) {
    RobotSourceMsg expected = source;
    // Only the composite changes on write-back: (0,0,0,2) divided by its length 2 gives (0,0,0,1).
    if (auto* c = std::get_if<RobotSourceMsg::Composite>(&expected)) c->offset.quaternion = {0, 0, 0, 1};
    EXPECT_EQ(robot_source_msg(rebuild(source).source), expected);
  }
  const RobotModel welded = rebuild(tool_composite);
  EXPECT_TRUE(welded.link_index("g_finger"));
  // Two actuated joints: the arm's revolute j1 and the gripper's prismatic drive; the fixed j2 and
  // the weld add none.
  EXPECT_EQ(welded.actuated.size(), 2u);

  // Role arm: `mount` and `tcp` are not used; the part goes on at `flange`.
  RobotSourceMsg arm = composite(urdf(kArm), urdf(kArm), MountRoleMsg::Arm);
  auto& c = std::get<RobotSourceMsg::Composite>(arm);
  // These names would break a tool weld; because the arm role ignores them, the rebuild must still
  // succeed.
  c.mount = "no such link";
  c.tcp = "nor this";
  c.prefix = "second_";
  // A zero quaternion has no length to divide by; the expectation below shows it comes back as the
  // identity.
  c.offset.quaternion = {0, 0, 0, 0};  // the identity rotation
  const RobotModel mounted = rebuild(arm);
  const auto second_base = mounted.link_index("second_base_link");
  ASSERT_TRUE(second_base);
  // The second arm's base link gets a parent joint only through the weld, so that joint's parent
  // link shows where it was mounted.
  const auto& weld = mounted.joints[mounted.links[second_base->value()].parent_joint->value()];
  EXPECT_EQ(mounted.links[weld.parent.value()].name, "flange");
  EXPECT_EQ(weld.origin.quat_xyzw(), (std::array<double, 4>{0, 0, 0, 1}));
  EXPECT_EQ(weld.origin.xyz(), (std::array<double, 3>{0, 0, 0.05}));
  // The arm role also adds a group named `second` for the mounted copy.
  EXPECT_TRUE(mounted.group_index("second"));
}

TEST(ModelFromSource, FailuresCarryOnePrefix) {
  struct Case {
    const char* name;
    RobotSourceMsg source;
    std::string message;
  };
  RobotSourceMsg bad_flange = composite(urdf(kArm), urdf(kGripper), MountRoleMsg::Tool);
  // The gripper still parses; only the weld fails, because the base has no link named `wrist`.
  std::get<RobotSourceMsg::Composite>(bad_flange).flange = "wrist";
  // Where a case's text ends right after the prefix, only the prefix is fixed and the parser's own
  // detail is not compared.
  const Case cases[] = {
      {"bad urdf", urdf("<robot"), "embedded robot failed to parse: "},
      {"base fails", composite(urdf("<robot"), urdf(kGripper), MountRoleMsg::Tool), "embedded robot failed to parse: "},
      {"usd loader text", RobotSourceMsg(RobotSourceMsg::Usd{"/a.usda", "/World/r"}),
       "embedded robot failed to parse: no USD here"},
      {"weld fails", bad_flange, "embedded robot failed to parse: flange link `wrist` does not exist"},
      {"catalog inner fails", RobotSourceMsg(RobotSourceMsg::Catalog{.id = "a/b/c/r1", .revision = "x", .inner = urdf("<robot")}),
       "embedded robot failed to parse: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = model_from_source(c.source, kNoUsd);
    ASSERT_FALSE(m);
    const std::string message = m.error().message();
    EXPECT_EQ(message.substr(0, c.message.size()), c.message);
    // Searching from index 1 skips the leading prefix, so a nested failure, such as a failing base
    // inside a composite, must not be wrapped a second time.
    EXPECT_EQ(message.find("embedded robot", 1), std::string::npos) << message;
  }
  // The base's failure stops the rebuild before the tool is read.
  int calls = 0;
  const UsdLoader counting = [&](const std::string& path, const std::string& root) -> zorvane_base::Result<RobotModel, std::string> {
    ++calls;
    return std::unexpected(path + " " + root);
  };
  auto both = composite(RobotSourceMsg(RobotSourceMsg::Usd{"/b.usda", "/B"}),
                        RobotSourceMsg(RobotSourceMsg::Usd{"/t.usda", "/T"}), MountRoleMsg::Tool);
  // Only the base's path and root appear, and the single call shows the tool's loader was never
  // invoked.
  EXPECT_EQ(model_from_source(both, counting).error().message(), "embedded robot failed to parse: /b.usda /B");
  EXPECT_EQ(calls, 1);
}

TEST(ModelFromSource, EmbeddedUrdfReadsNoExternalEntities) {
  const std::string xxe = R"(<?xml version="1.0"?><!DOCTYPE robot [<!ENTITY x SYSTEM "file:///etc/passwd">]>
<robot name="&x;"><link name="a"/></robot>)";
  // Either refused or read with the entity left alone: never the file.
  auto m = model_from_source(urdf(xxe), kNoUsd);
  // A refused parse passes; if the text parses, the name must not hold any text read from the file
  // the entity names.
  if (m) {
    EXPECT_EQ(m->name.find("root:"), std::string::npos);
  }
}

TEST(DeclaredGroups, ReplaceTheModelsAndResolve) {
  RobotModel model = rebuild(urdf(kArm));
  ProjectRobotMsg record;
  // An empty record is accepted and leaves the model with no group specs, so declared groups
  // replace the model's own rather than add to them.
  ASSERT_TRUE(apply_declared_groups(model, record));
  EXPECT_TRUE(model.group_specs.empty());
  record.groups = {GroupSpecMsg{"reach", "flange", {"j1"}, std::nullopt}};
  ASSERT_TRUE(apply_declared_groups(model, record));
  ASSERT_EQ(model.groups().size(), 1u);
  EXPECT_EQ(model.groups()[0].name, "reach");
  record.groups.push_back(GroupSpecMsg{"bad", "nowhere", {}, std::nullopt});
  auto failed = apply_declared_groups(model, record);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "embedded robot failed to parse: group `bad`: link `nowhere` does not exist on the robot");
  // After the refusal the model holds both specs from the record, the good one and the bad.
  EXPECT_EQ(model.group_specs.size(), 2u);

  // User-declared pairs go back on; an unknown link is refused.
  record.allowed_collisions = {{"base_link", "flange"}};
  ASSERT_TRUE(apply_declared_allowed_collisions(model, record));
  EXPECT_EQ(declared_allowed_collisions(model), record.allowed_collisions);
  record.allowed_collisions = {{"base_link", "ghost"}};
  EXPECT_TRUE(apply_declared_allowed_collisions(model, record).error().is<project_error::EmbeddedRobot>());
}

TEST(ProvenanceHelpers, GroupsAndPairsASourceDeclares) {
  // A model whose pairs are (b, a) and (c, d), its provenance declaring
  // (a, b): the user added (c, d) only.
  RobotModel m = rebuild(urdf(R"(<robot name="r"><link name="a"/><link name="b"/><link name="c"/><link name="d"/>
    <joint name="ab" type="fixed"><parent link="a"/><child link="b"/></joint>
    <joint name="bc" type="fixed"><parent link="b"/><child link="c"/></joint>
    <joint name="cd" type="fixed"><parent link="c"/><child link="d"/></joint></robot>)"));
  RobotSource::Catalog catalog;
  catalog.allowed_collisions = {{"a", "b"}};
  catalog.inner = m.source;
  m.source = RobotSource(std::move(catalog));
  // (b, a) is the catalog's (a, b) in the other order, so only (c, d) counts as added by the user.
  m = zorvane_model::allow_collisions(m, std::vector<std::pair<std::string, std::string>>{{"b", "a"}, {"c", "d"}}).value();
  EXPECT_EQ(declared_allowed_collisions(m), (std::vector<std::pair<std::string, std::string>>{{"c", "d"}}));

  // A prefixed tool's pairs follow the base's, both names prefixed.
  RobotSource::Catalog tool;
  tool.allowed_collisions = {{"base", "link1"}};
  RobotSource::Catalog base;
  base.allowed_collisions = {{"x", "y"}};
  base.arms = {zorvane_model::CatalogArm{"arm", "tip", {}, std::nullopt}};
  RobotSource::Composite c;
  c.base = RobotSource(base);
  c.tool = RobotSource(tool);
  // The prefix applies to the tool's names only, so the base's (x, y) stays as written and comes
  // first.
  c.prefix = "left_";
  const RobotSource composite_source(c);
  EXPECT_EQ(source_allowed_collisions(composite_source),
            (std::vector<std::pair<std::string, std::string>>{{"x", "y"}, {"left_base", "left_link1"}}));
  // A tool composite without a group declares groups through its catalog
  // base with one arm; plain sources never do.
  EXPECT_TRUE(source_declares_groups(composite_source));
  EXPECT_FALSE(source_declares_groups(RobotSource(RobotSource::Urdf{kArm})));
  c.base = RobotSource(RobotSource::Urdf{kArm});
  // With a URDF base there is no catalog arm to supply a group, so nothing is declared until the
  // composite names one itself.
  EXPECT_FALSE(source_declares_groups(RobotSource(c)));
  c.group = "arm";
  EXPECT_TRUE(source_declares_groups(RobotSource(c)));
}

TEST(ProvenanceHelpers, MeshReferencesAndWindows) {
  // The expected extension is the text after the last dot of the last path part, lower-cased; it
  // is empty when that part starts with a dot, has no dot or is missing.
  const std::pair<const char*, const char*> meshes[] = {
      {"/m/Part.STL", "stl"}, {"/m/.hidden", ""}, {"/m/noext", ""}, {"/m/a.tar.GZ", "gz"}, {"/m/..", ""},
      {"/", ""},              {"rel/x.Obj", "obj"},
  };
  for (const auto& [path, ext] : meshes) {
    SCOPED_TRACE(path);
    EXPECT_EQ(mesh_path_url(path), std::make_pair(std::string(path), std::string(ext)));
  }
  auto w = window_from_msg(ContactWindowMsg{{1, 2, 3}, {0, 0, 2}, 0.01, 0.2});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->axis, Eigen::Vector3d(0, 0, 1));
  EXPECT_EQ(w->point, Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(w->radius, 0.01);
  // Zero, NaN, a length of 1e-13 and an infinite component are all refused with the same zero-axis
  // text.
  for (const std::array<double, 3> axis : {std::array<double, 3>{0, 0, 0}, {0, std::nan(""), 1}, {1e-13, 0, 0},
                                           {INFINITY, 0, 0}}) {
    auto refused = window_from_msg(ContactWindowMsg{{0, 0, 0}, axis, 0, 0});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "project does not fit this scene: contact window axis must not be zero");
  }
}

TEST(SourceVisitors, WalkBaseBeforeToolAndRewriteInPlace) {
  // An outer arm-role composite whose base is a tool composite (relative USD base, URDF tool with
  // one mesh) and whose tool is an absolute USD source.
  RobotSourceMsg tree = composite(composite(RobotSourceMsg(RobotSourceMsg::Usd{"robot/a.usda", "/A"}),
                                            urdf(R"(<robot name="r"><link name="l"><visual><geometry>)"
                                                 R"(<mesh filename="/m/one.stl"/></geometry></visual></link></robot>)"),
                                            MountRoleMsg::Tool),
                                  RobotSourceMsg(RobotSourceMsg::Usd{"/abs/b.usda", "/B"}), MountRoleMsg::Arm);
  std::vector<std::string> seen;
  auto walked = tree.visit_usd_paths_mut([&](std::string& path) -> zorvane_base::Result<void, std::string> {
    seen.push_back(path);
    path = "assets/usd_" + std::to_string(seen.size() - 1) + "/x.usda";
    return {};
  });
  ASSERT_TRUE(walked);
  // Base before tool, depth first: the inner base's path precedes the outer tool's, and the URDF
  // tool has no USD path to visit.
  EXPECT_EQ(seen, (std::vector<std::string>{"robot/a.usda", "/abs/b.usda"}));
  const auto& outer = std::get<RobotSourceMsg::Composite>(tree);
  EXPECT_EQ(std::get<RobotSourceMsg::Usd>(*outer.tool).path, "assets/usd_1/x.usda");
  // The first error stops the walk.
  int calls = 0;
  auto stopped = tree.visit_usd_paths_mut([&](std::string&) -> zorvane_base::Result<void, std::string> {
    ++calls;
    return std::unexpected(std::string("no"));
  });
  EXPECT_EQ(stopped.error(), "no");
  EXPECT_EQ(calls, 1);

  auto rewritten = tree.visit_urdf_paths_mut(
      [](const std::string& name) -> zorvane_base::Result<std::string, zorvane_model::MeshPathError> {
        // For `/m/one.stl`, dropping three characters leaves `one.stl`; the appended ampersand and
        // quote show whether writing the XML back escapes them.
        return "assets/mesh_0/" + name.substr(3) + "&\"";
      });
  ASSERT_TRUE(rewritten);
  const auto& inner = std::get<RobotSourceMsg::Composite>(*outer.base);
  EXPECT_NE(std::get<RobotSourceMsg::Urdf>(*inner.tool).xml.find(R"(filename="assets/mesh_0/one.stl&amp;&quot;")"),
            std::string::npos);
}
