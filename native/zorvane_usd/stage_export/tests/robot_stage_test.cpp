// Robot stage reading: path remapping, frames, the root searches and where
// each link prim hangs, on small stages written as text; plus the texts of
// the transform reader's misplaced reset marker.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "test_support/temp_dir.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_usd/stage/stage.hpp"
#include "zorvane_usd/stage/xform.hpp"
#include "zorvane_usd/stage_export/robot_stage.hpp"

namespace robot_stage_test_file {

using namespace zorvane_usd;
using namespace zorvane_usd::stage_export;
using zorvane_base::Pose;

// A chain of fixed joints over links named by the given paths.
zorvane_model::RobotModel model_of(const std::vector<std::string>& links) {
  std::vector<zorvane_model::Link> ls;
  std::vector<zorvane_model::Joint> js;
  for (std::size_t i = 0; i < links.size(); ++i) {
    ls.push_back(zorvane_model::Link{links[i], {}, {}, {}, {}});
    if (i == 0) continue;
    zorvane_model::Joint j;
    j.name = "j" + std::to_string(i);
    j.parent = zorvane_model::LinkIndex(i - 1);
    j.child = zorvane_model::LinkIndex(i);
    js.push_back(j);
  }
  return zorvane_model::RobotModel::from_parts("r", ls, js, zorvane_model::RobotSource{}).value();
}

OpenedStage opened(const zorvane_test::TempDir& dir, const std::string& name, const std::string& body,
                   const std::string& meta = "") {
  const auto path = dir.write(name, "#usda 1.0\n(\n" + meta + "\n)\n\n" + body);
  auto s = open_stage_prims(path.string(), {});
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return std::move(*s);
}

const char* kRobot = R"(
def Xform "ur5" {
    def Xform "base" {
        double3 xformOp:translate = (0, 0, 1)
        uniform token[] xformOpOrder = ["xformOp:translate"]
        def Xform "mid" {
            double3 xformOp:translate = (1, 0, 0)
            uniform token[] xformOpOrder = ["xformOp:translate"]
            def Xform "shoulder" {
                float3 xformOp:scale = (1.01, 1, 1)
                uniform token[] xformOpOrder = ["xformOp:scale"]
            }
        }
    }
    def PhysicsFixedJoint "anchor" { rel physics:body1 = </ur5/base> }
    def PhysicsRevoluteJoint "both" {
        rel physics:body0 = </ur5/base>
        rel physics:body1 = </ur5/base/mid/shoulder>
        uniform token physics:axis = "X"
        quatf physics:localRot1 = (2, 0, 0, 2)
        point3f physics:localPos1 = (0.5, 0.3, 0)
    }
    def PhysicsRevoluteJoint "again" {
        rel physics:body0 = </ur5/base>
        rel physics:body1 = </ur5/base/mid/shoulder>
    }
    def PhysicsSphericalJoint "ball" { rel physics:body0 = </ur5/base/mid/shoulder> }
    def PhysicsFixedJoint "tie" {
        rel physics:body0 = </ur5/base/mid/shoulder>
        rel physics:body1 = </ur5/base/mid>
    }
}
)";

TEST(RobotStage, RemapModelPath) {
  // Rewriting keeps paths outside the old root and the pseudo-root.
  struct Case {
    const char* new_root;
    const char* old_root;
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"/World/ur5", "/ur5", "/ur5/base/shoulder", "/World/ur5/base/shoulder"},
      {"/World/ur5", "/ur5", "/ur5", "/World/ur5"},
      {"/World/ur5", "/ur5", "/ur5x/a", "/ur5x/a"},
      {"/World/ur5", "/ur5", "/", "/"},
      {"/ur5", "/ur5", "/anything", "/anything"},
  };
  for (const Case& c : cases) EXPECT_EQ(remap_model_path(c.new_root, c.old_root, c.path), c.expected) << c.path;
}

TEST(RobotStage, FramesConvertUnitsAndAxes) {
  // A z-up metre stage maps poses unchanged; a stage without metadata turns
  // by -90° about x on the world side and +90° on the body side and scales
  // by 100.
  zorvane_test::TempDir dir;
  Pose p;
  p.translation = Eigen::Vector3d(1, 2, 3);
  p.rotation = Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()));
  const auto z = opened(dir, "z.usda", "", "upAxis = \"Z\"\nmetersPerUnit = 1");
  const Pose same = z.frame.to_stage(p);
  EXPECT_TRUE(same.translation.isApprox(p.translation, 1e-15));
  EXPECT_NEAR(same.rotation.angularDistance(p.rotation), 0.0, 1e-15);
  const auto y = opened(dir, "y.usda", "");
  const Pose q = y.frame.to_stage(p);
  EXPECT_TRUE(q.translation.isApprox(Eigen::Vector3d(100, 300, -200), 1e-12));
  const Eigen::Quaterniond rx(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitX()));
  EXPECT_NEAR(q.rotation.angularDistance(rx.conjugate() * p.rotation * rx), 0.0, 1e-12);
  // A non-positive unit reads as absent and never divides by zero.
  std::vector<std::string> warnings;
  const auto bad = opened(dir, "bad.usda", "", "metersPerUnit = 0");
  EXPECT_EQ(bad.frame.meters_per_unit, 0.01);
  EXPECT_TRUE(std::isfinite(bad.frame.to_stage(p).translation.x()));
}

TEST(RobotStage, InfoOnAReferencedRobot) {
  // Parents, offsets, anchors, root children, the non-rigid warning (for an
  // uneven scale: a uniform one is carried through the export) and the
  // body1 conflict resolved by pre-order.
  zorvane_test::TempDir dir;
  const auto stage = opened(dir, "robot.usda", kRobot, "upAxis = \"Z\"\nmetersPerUnit = 1");
  const auto model = model_of({"/ur5", "/ur5/base", "/ur5/base/mid/shoulder"});
  EXPECT_EQ(find_robot_root(stage, "/ur5", model).value(), "/ur5");
  std::vector<std::string> warnings;
  const auto info = robot_stage_info_on(stage, "/ur5", "/ur5", model, warnings).value();
  ASSERT_EQ(info.links.size(), 3u);
  EXPECT_EQ(info.links[0].relative_path, "");
  EXPECT_EQ(info.links[1].relative_path, "base");
  EXPECT_EQ(info.links[2].relative_path, "base/mid/shoulder");
  // The shoulder hangs from the base's prim through "mid": offset (1, 0, 0).
  const auto* link = std::get_if<LinkParent::Link>(&info.links[2].parent.kind);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->index, 1u);
  EXPECT_TRUE(link->offset.translation.isApprox(Eigen::Vector3d(1, 0, 0), 1e-15));
  const auto* root = std::get_if<LinkParent::Root>(&info.links[1].parent.kind);
  ASSERT_NE(root, nullptr);
  EXPECT_TRUE(root->offset.translation.isZero());
  // The link keeps the prim's frame, moved only onto the joint's axis:
  // localRot1 (2, 0, 0, 2) normalises to 90° about z, which turns the X
  // axis to y through (0.5, 0.3, 0); its point nearest the prim's origin
  // is (0.5, 0, 0), and the offset inverts that.
  EXPECT_TRUE(info.links[2].prim_offset.translation.isApprox(Eigen::Vector3d(-0.5, 0, 0), 1e-7));
  EXPECT_NEAR(info.links[2].prim_offset.rotation.angularDistance(Eigen::Quaterniond::Identity()), 0.0, 1e-15);
  // A joint whose other body is no link of the robot ties it to the world.
  EXPECT_EQ(info.anchor_joints, (std::vector<std::string>{"anchor", "ball", "tie"}));
  EXPECT_EQ(info.root_children, (std::vector<std::string>{"base", "anchor", "both", "again", "ball", "tie"}));
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "/ur5/base/mid/shoulder: joints `/ur5/both` and `/ur5/again` both name it as body1; using `/ur5/both`",
                          "/ur5/base/mid/shoulder: non-rigid (scaled/sheared) prim transform; exported motion may be off"}));
}

TEST(RobotStage, ReferencedRootHoldsTheJointsBesideTheArticulationRoot) {
  // A converter's layout: the root on the base link, the joints in a scope
  // beside the links; a joint elsewhere in the stage leaves the root as it is.
  const auto model = [](const char* joint) {
    std::vector<zorvane_model::Link> links{{"/r/Geo/base", {}, {}, {}, {}}, {"/r/Geo/base/arm", {}, {}, {}, {}}};
    zorvane_model::Joint j;
    j.name = joint;
    j.joint_type = zorvane_model::JointType::Revolute;
    j.parent = zorvane_model::LinkIndex(0);
    j.child = zorvane_model::LinkIndex(1);
    return zorvane_model::RobotModel::from_parts("r", links, {j}, zorvane_model::RobotSource{}).value();
  };
  EXPECT_EQ(referenced_root(model("/r/Physics/j1"), "/r/Geo/base"), "/r");
  EXPECT_EQ(referenced_root(model("/r/Geo/base/j1"), "/r/Geo/base"), "/r/Geo/base");
  EXPECT_EQ(referenced_root(model("/elsewhere/j1"), "/r/Geo/base"), "/r/Geo/base");
}

TEST(RobotStage, RootSearchesAndTheirErrors) {
  // The robot found when moved, two copies refused in byte order, and the
  // texts of every failure.
  zorvane_test::TempDir dir;
  const char* two = R"(
def "World" {
    def Xform "b" { def Xform "base" { def Xform "tip" {} } }
    def Xform "a" { def Xform "base" { def Xform "tip" {} } }
    def Xform "c" { def Xform "base" {} }
}
)";
  const auto stage = opened(dir, "two.usda", two);
  const auto model = model_of({"/ur5/base", "/ur5/base/tip"});
  EXPECT_EQ(find_robot_root(stage, "/ur5", model).error().message(),
            "robot stage export: multiple prims in `" + stage.path + "` match this robot's link tree: /World/a, /World/b");
  EXPECT_EQ(find_robot_root(stage, "/ur5", model_of({"/ur5/nope"})).error().message(),
            "robot stage export: no prim in `" + stage.path + "` carries this robot's link tree (looked for `/ur5/nope` and its siblings)");
  std::vector<std::string> w;
  EXPECT_EQ(robot_stage_info_on(stage, "/", "/ur5", model, w).error().message(),
            "robot stage export: cannot reference a pseudo-root articulation; the robot stage needs a root prim");
  EXPECT_EQ(robot_stage_info_on(stage, "/World/x", "/ur5", model, w).error().message(),
            "robot stage export: articulation root `/World/x` not found in `" + stage.path + "`");
  EXPECT_EQ(robot_stage_info_on(stage, "/World/c", "/ur5", model, w).error().message(),
            "robot stage export: model link `/World/c/base/tip` has no prim in `" + stage.path +
                "` — was the robot imported from this stage?");
  const auto baked = model_of({"a b", "a_b", "tip"});
  EXPECT_EQ(baked_link_names(baked), (std::vector<std::string>{"a_b", "a_b_2", "tip"}));
  EXPECT_EQ(find_baked_robot_root(stage, baked).error().message(),
            "robot stage export: no prim in `" + stage.path +
                "` carries this robot's baked links (looked for `a_b` and its siblings under one prim)");
  const auto tips = model_of({"base"});
  EXPECT_EQ(find_baked_robot_root(stage, tips).error().message(),
            "robot stage export: multiple prims in `" + stage.path + "` match this robot's baked links: /World/a, /World/b, /World/c");
  EXPECT_EQ(baked_robot_stage_info_on(stage, "/World/a", baked).error().message(),
            "robot stage export: baked link `/World/a/a_b` has no prim in `" + stage.path +
                "` — was this recording exported from the same cell?");
  EXPECT_EQ(open_stage_prims((dir.path() / "missing.usda").string(), {}).error().message().rfind(
                "failed to open robot stage `" + (dir.path() / "missing.usda").string() + "`: ", 0),
            0u);
}

TEST(RobotStage, RigidThreshold) {
  // A uniform scale 1 + e is rigid when sqrt(3)·|e| < 1e-6.
  zorvane_test::TempDir dir;
  for (const auto& [scale, rigid] : std::vector<std::pair<const char*, bool>>{{"1.0000005", true}, {"1.000001", false}}) {
    const std::string body = std::string("def Xform \"a\" {\n    double3 xformOp:scale = (") + scale + ", " + scale + ", " +
                             scale + ")\n    uniform token[] xformOpOrder = [\"xformOp:scale\"]\n}\n";
    EXPECT_EQ(opened(dir, std::string("s") + scale + ".usda", body).prims.at("/a").rigid, rigid) << scale;
  }
}

TEST(Xform, MisplacedResetAndVisibility) {
  // The reset marker only at index 0; visibility and purpose through
  // ancestors.
  zorvane_test::TempDir dir;
  const auto path = dir.write("x.usda", R"(#usda 1.0
def Xform "ok" {
    double3 xformOp:translate = (1, 2, 3)
    uniform token[] xformOpOrder = ["!resetXformStack!", "xformOp:translate"]
}
def Xform "bad" {
    double3 xformOp:translate = (1, 2, 3)
    uniform token[] xformOpOrder = ["xformOp:translate", "!resetXformStack!"]
}
def Xform "hidden" (
) {
    token visibility = "invisible"
    token purpose = "guide"
    def Xform "kid" {
        token visibility = "inherited"
        token purpose = "default"
        def Xform "grandkid" {}
    }
}
)");
  const auto stage = Stage::open(path.string(), SearchPathResolver({})).value();
  EXPECT_EQ(AnyPrim(stage, "/ok").local_to_parent_transform(std::nullopt).value()[12], 1.0);
  EXPECT_EQ(AnyPrim(stage, "/bad").local_to_parent_transform(std::nullopt).error(),
            "xformOpOrder on `/bad`: `!resetXformStack!` is only valid at index 0, found at index 1");
  EXPECT_FALSE(AnyPrim(stage, "/hidden/kid").compute_visibility().value());
  EXPECT_EQ(AnyPrim(stage, "/hidden/kid").compute_purpose().value(), Purpose::Default);
  EXPECT_EQ(AnyPrim(stage, "/hidden/kid/grandkid").compute_purpose().value(), Purpose::Default);
  EXPECT_EQ(AnyPrim(stage, "/hidden").compute_purpose().value(), Purpose::Guide);
  EXPECT_TRUE(AnyPrim(stage, "/ok").compute_visibility().value());
}

}  // namespace robot_stage_test_file
