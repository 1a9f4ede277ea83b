// The USD import on small stages: fan triangulation and its refusals, a
// y-up centimetre articulation whose shapes, joints and inertia must come
// out in metres with z up, a fixed-base arm under a scale and the values
// it refuses, what each link carries (shapes, cameras, inertia), a prim
// chain deeper than a recursive walk could take, and the composition
// problems an import tells while it imports the rest.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_support/temp_dir.hpp"
#include "zorvane_usd/layer/layer_builder.hpp"
#include "zorvane_usd/layer/layer_file.hpp"
#include "zorvane_usd/stage_import/robot_import.hpp"
#include "zorvane_usd/stage_import/scene_import.hpp"

namespace stage_import_test_file {

using namespace zorvane_usd;

TEST(UsdTriangulate, FansAndRefusals) {
  const std::vector<float> quad{0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
  struct Case {
    std::vector<std::int32_t> counts;
    std::vector<std::int32_t> indices;
    std::string expected;  // the triangles, or the error
  };
  const std::vector<Case> cases{
      {{4}, {0, 1, 2, 3}, "0 1 2,0 2 3,"},
      {{2, 3}, {0, 1, 0, 1, 2}, "0 1 2,"},
      {{3}, {0, 1, 9}, "face index out of range: [0, 1, 9]"},
      {{3}, {-1, 1, 2}, "face index out of range: [-1, 1, 2]"},
      {{2147483647}, {0, 1, 2}, "faceVertexIndices shorter than faceVertexCounts"},
      {{3, 2147483647}, {0, 1, 2}, "faceVertexIndices shorter than faceVertexCounts"},
      {{-3}, {0, 1, 2}, "faceVertexIndices shorter than faceVertexCounts"},
      {{2, 1}, {0, 1, 2}, "no triangles"},
      {{}, {}, "no points or faces"},
  };
  for (const Case& c : cases) {
    const auto mesh = triangulate(quad, c.counts, c.indices);
    std::string got;
    if (!mesh) {
      got = mesh.error();
    } else {
      for (const auto& t : mesh->triangles) got += std::to_string(t[0]) + " " + std::to_string(t[1]) + " " + std::to_string(t[2]) + ",";
    }
    EXPECT_EQ(got, c.expected);
    if (mesh) {
      EXPECT_EQ(mesh->vertices.size(), 4u);
    }
  }
  EXPECT_EQ(triangulate({}, std::vector<std::int32_t>{3}, std::vector<std::int32_t>{0, 1, 2}).error(), "no points or faces");
}

// Two links in a y-up stage in centimetres and grams: the base at the
// origin, the arm one metre up (100 units along +y), joined by a revolute
// joint about the stage's x with limits in degrees and a force cap in
// g·cm²/s².
const char* kYUpArm = R"(#usda 1.0
(
    upAxis = "Y"
    metersPerUnit = 0.01
    kilogramsPerUnit = 0.001
)
def Xform "arm" (prepend apiSchemas = ["PhysicsArticulationRootAPI"]) {
    def Xform "base" (prepend apiSchemas = ["PhysicsRigidBodyAPI", "PhysicsMassAPI"]) {
        float physics:mass = 2000
        float3 physics:diagonalInertia = (100000, 200000, 300000)
        def Cube "slab" {
            double size = 10
            float3 xformOp:scale = (1, 4, 2)
            uniform token[] xformOpOrder = ["xformOp:scale"]
        }
    }
    def Xform "upper" (prepend apiSchemas = ["PhysicsRigidBodyAPI"]) {
        double3 xformOp:translate = (0, 100, 0)
        uniform token[] xformOpOrder = ["xformOp:translate"]
    }
    def PhysicsRevoluteJoint "elbow" {
        rel physics:body0 = </arm/base>
        rel physics:body1 = </arm/upper>
        point3f physics:localPos0 = (0, 100, 0)
        uniform token physics:axis = "X"
        float physics:lowerLimit = -90
        float physics:upperLimit = 45
        float physxJoint:maxJointVelocity = 180
        float drive:angular:physics:maxForce = 120000000
    }
}
)";

TEST(UsdRobotImport, YUpCentimetreArm) {
  zorvane_test::TempDir dir;
  const auto path = dir.write("arm.usda", kYUpArm);
  auto r = articulation::import_robot(path.string(), {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const auto& m = r->model;
  EXPECT_EQ(m.name, "arm");
  ASSERT_EQ(m.links.size(), 2u);
  EXPECT_EQ(m.links[0].name, "/arm/base");
  ASSERT_EQ(m.joints.size(), 1u);
  const auto& j = m.joints[0];
  EXPECT_EQ(j.name, "/arm/elbow");
  EXPECT_TRUE(j.origin.translation.isApprox(Eigen::Vector3d(0, 0, 1), 1e-12));
  EXPECT_TRUE(j.axis.isApprox(Eigen::Vector3d(1, 0, 0), 1e-12));
  ASSERT_TRUE(j.limits.has_value());
  EXPECT_NEAR(j.limits->lower, -M_PI / 2, 1e-12);
  EXPECT_NEAR(j.limits->upper, M_PI / 4, 1e-12);
  EXPECT_NEAR(j.limits->velocity, M_PI, 1e-12);
  EXPECT_NEAR(j.limits->effort, 12.0, 1e-12);
  // The slab is 0.1 x 0.4 x 0.2 m along the stage's x, y (up) and z: in the
  // z-up model its long edge stands along z.
  ASSERT_EQ(m.links[0].visuals.size(), 1u);
  const auto& slab = m.links[0].visuals[0];
  const auto& box = std::get<zorvane_model::Box>(slab.geometry);
  EXPECT_TRUE(box.size.isApprox(Eigen::Vector3d(0.1, 0.4, 0.2), 1e-9));
  const Eigen::Matrix3d R = slab.origin.rotation.toRotationMatrix();
  const Eigen::Vector3d half_extent_world = (R * (box.size / 2)).cwiseAbs();
  EXPECT_TRUE(half_extent_world.isApprox(Eigen::Vector3d(0.05, 0.1, 0.2), 1e-9)) << half_extent_world.transpose();
  // Mass and inertia in kilograms and metres; the principal inertia keeps
  // its stage axes: the stage's y moment (0.02 kg·m²) is about world z.
  ASSERT_TRUE(m.links[0].inertial.has_value());
  const auto& in = *m.links[0].inertial;
  EXPECT_NEAR(in.mass, 2.0, 1e-12);
  const Eigen::Matrix3d world_inertia = in.origin.rotation.toRotationMatrix() * in.inertia * in.origin.rotation.toRotationMatrix().transpose();
  EXPECT_TRUE(world_inertia.diagonal().isApprox(Eigen::Vector3d(0.01, 0.03, 0.02), 1e-9)) << world_inertia;
  EXPECT_FALSE(m.links[1].inertial.has_value());
}


// A fixed-base arm as USD physics authors it: the articulation root on the
// joint that fixes the base to the world, the links and joints in scopes
// beside each other below a prim that places the arm and halves its size.
// One joint targets a prim inside a link, one a Scope that is no body.
const char* kFixedBase = R"(#usda 1.0
(
    upAxis = "Z"
    metersPerUnit = 1
)
def Xform "R" {
    double3 xformOp:translate = (1, 2, 0.5)
    float3 xformOp:scale = (0.5, 0.5, 0.5)
    uniform token[] xformOpOrder = ["xformOp:translate", "xformOp:scale"]
    def Scope "links" {
        def Xform "l0" (prepend apiSchemas = ["PhysicsRigidBodyAPI", "PhysicsMassAPI"]) {
            float physics:mass = 2
            point3f physics:centerOfMass = (0, 0, 0.2)
            float3 physics:diagonalInertia = (1, 2, 3)
        }
        def Xform "l1" (prepend apiSchemas = ["PhysicsRigidBodyAPI"]) {
            double3 xformOp:translate = (0, 0, 1)
            uniform token[] xformOpOrder = ["xformOp:translate"]
            def Xform "tip" {
                double3 xformOp:translate = (0, 0, -0.4)
                uniform token[] xformOpOrder = ["xformOp:translate"]
            }
        }
        def Scope "none" {}
    }
    def Scope "joints" {
        def PhysicsFixedJoint "anchor" (prepend apiSchemas = ["PhysicsArticulationRootAPI"]) {
            rel physics:body1 = </R/links/l0>
        }
        def PhysicsRevoluteJoint "j1" {
            rel physics:body0 = </R/links/l0>
            rel physics:body1 = </R/links/l1/tip>
            point3f physics:localPos0 = (0, 0, 0.6)
            point3f physics:localPos1 = (0, 0, 0)
            uniform token physics:axis = "Y"
        }
        def PhysicsRevoluteJoint "loose" {
            rel physics:body0 = </R/links/l1>
            rel physics:body1 = </R/links/none>
        }
    }
}
)";

TEST(UsdRobotImport, FixedBaseArticulationUnderAScale) {
  zorvane_test::TempDir dir;
  auto r = articulation::import_robot(dir.write("arm.usda", kFixedBase).string(), {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const auto& m = r->model;
  // Named after its base; the Scope is no link and its joint moves none.
  EXPECT_EQ(m.name, "l0");
  ASSERT_EQ(m.links.size(), 2u);
  EXPECT_EQ(m.links[1].name, "/R/links/l1");
  ASSERT_EQ(m.joints.size(), 1u);
  EXPECT_EQ(m.joints[0].name, "/R/joints/j1");
  EXPECT_EQ(r->warnings, std::vector<std::string>{
                             "/R/joints/loose: body1 `/R/links/none` is not a rigid body; the joint holds `/R/links/l1` "
                             "to the world and moves no link"});
  // The joint frame 0.6 up the base, halved; l1's frame sits on the joint's
  // axis (0.4 below its prim, halved too), so no further offset.
  EXPECT_TRUE(m.joints[0].origin.translation.isApprox(Eigen::Vector3d(0, 0, 0.3), 1e-7))
      << m.joints[0].origin.translation.transpose();
  ASSERT_TRUE(m.base_pose.has_value());
  EXPECT_TRUE(m.base_pose->translation.isApprox(Eigen::Vector3d(1, 2, 0.5), 1e-12));
  ASSERT_TRUE(m.links[0].inertial.has_value());
  EXPECT_TRUE(m.links[0].inertial->origin.translation.isApprox(Eigen::Vector3d(0, 0, 0.1), 1e-7));  // float 0.2, halved
  // The inertia stays in the stage's units, as usd-core's mass computation
  // gives it under a scale.
  EXPECT_EQ(m.links[0].inertial->inertia.diagonal(), Eigen::Vector3d(1, 2, 3));
}

TEST(UsdRobotImport, BadValuesAndUnevenScalesAreRefused) {
  struct Case {
    std::string_view from, to, message;
  };
  const Case cases[] = {
      {"float physics:mass = 2", "float physics:mass = -5",
       "link `/R/links/l0` has `physics:mass` = -5, not a finite mass of zero or more"},
      {"uniform token physics:axis = \"Y\"", "uniform token physics:axis = \"W\"",
       "joint `/R/joints/j1` has `physics:axis` = `W`, not X, Y or Z"},
      {"point3f physics:localPos1 = (0, 0, 0)", "float3[] physics:localPos1 = [(0, 0, 0)]",
       "joint `/R/joints/j1` has `physics:localPos1` of type float3[], not point3f"},
      {"float3 xformOp:scale = (0.5, 0.5, 0.5)", "float3 xformOp:scale = (0.5, 0.5, 1)",
       "`/R` scales link `/R/links/l0` unevenly ([0.5, 0.5, 1.0]); only a uniform scale keeps a robot's links rigid"},
  };
  zorvane_test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::string text = kFixedBase;
    const auto at = text.find(c.from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, c.from.size(), c.to);
    auto r = articulation::import_robot(dir.write("bad.usda", text).string(), {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), std::string("articulation import failed: ") + std::string(c.message));
  }
}

// One z-up metre stage: a root body with the gprims and cameras of the
// table below, a nested body, and a second link carrying a camera.
const char* kLinkContent = R"(#usda 1.0
(
    upAxis = "Z"
    metersPerUnit = 1
)
def Xform "r" (prepend apiSchemas = ["PhysicsArticulationRootAPI"]) {
    def Xform "base" (prepend apiSchemas = ["PhysicsRigidBodyAPI", "PhysicsMassAPI"]) {
        float physics:mass = 0
        float3 physics:diagonalInertia = (1, 1, 1)
        def Cube "box" {
            double size = 1
            float3 xformOp:scale = (2, 1, 1)
            uniform token[] xformOpOrder = ["xformOp:scale"]
        }
        def Sphere "ball" {
            double radius = 0.5
            float3 xformOp:scale = (1, 2, 3)
            uniform token[] xformOpOrder = ["xformOp:scale"]
        }
        def Cylinder "rod_x" { uniform token axis = "X" }
        def Cylinder "rod" {}
        def Cube "hidden" (prepend apiSchemas = ["PhysicsCollisionAPI"]) { token visibility = "invisible" }
        def Cube "guide" { uniform token purpose = "guide" }
        def Mesh "broken" {
            point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
            int[] faceVertexCounts = [3]
            int[] faceVertexIndices = [0, 1, 9]
        }
        def Camera "cam" {}
        def Camera "flat" { token projection = "orthographic" }
        def Xform "inner" (
            prepend apiSchemas = ["PhysicsRigidBodyAPI", "PhysicsMassAPI"]
            customData = { dictionary zorvane = { dictionary inertial = { double[] inertia = [1, 0, 0, 2, 0, 3] } } }
        ) {
            float physics:mass = 4
            quatf physics:principalAxes = (0, 0, 0, 1)
            def Sphere "own" {}
            def Camera "cam" {}
        }
    }
    def Xform "arm" (
        prepend apiSchemas = ["PhysicsRigidBodyAPI", "PhysicsMassAPI"]
        customData = { dictionary "zorvane:inertial" = { double[] inertia = [1, 0, 0, 2, 0] } }
    ) {
        float physics:mass = 1
        float3 physics:diagonalInertia = (5, 6, 7)
        def Camera "cam" {}
    }
    def PhysicsFixedJoint "j_inner" { rel physics:body0 = </r/base> rel physics:body1 = </r/base/inner> }
    def PhysicsRevoluteJoint "j_arm" { rel physics:body0 = </r/base> rel physics:body1 = </r/arm> }
}
)";

TEST(UsdRobotImport, LinkContent) {
  zorvane_test::TempDir dir;
  const char* before = std::getenv("ZORVANE_CACHE_DIR");
  const std::string kept = before ? before : "";
  setenv("ZORVANE_CACHE_DIR", (dir.path() / "cache").c_str(), 1);
  const auto path = dir.write("r.usda", kLinkContent);
  auto r = articulation::import_robot(path.string(), {});
  if (before) setenv("ZORVANE_CACHE_DIR", kept.c_str(), 1);
  else unsetenv("ZORVANE_CACHE_DIR");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const auto& m = r->model;
  ASSERT_EQ(m.links.size(), 3u);
  const auto& base = m.links[0];
  std::vector<std::string> visuals;
  for (const auto& s : base.visuals) visuals.push_back(s.visual_asset->prim_path);
  // The hidden cube only collides, the guide cube is dropped, the broken
  // mesh is a warning, and the nested body's sphere is its own.
  EXPECT_EQ(visuals, (std::vector<std::string>{"/r/base/box", "/r/base/ball", "/r/base/rod_x", "/r/base/rod"}));
  ASSERT_EQ(base.collisions.size(), 1u);
  EXPECT_FALSE(base.collisions[0].visual_asset.has_value());
  EXPECT_TRUE(std::get<zorvane_model::Box>(base.visuals[0].geometry).size.isApprox(Eigen::Vector3d(2, 1, 1)));
  EXPECT_DOUBLE_EQ(std::get<zorvane_model::Sphere>(base.visuals[1].geometry).radius, 1.5);
  EXPECT_DOUBLE_EQ(std::get<zorvane_model::Cylinder>(base.visuals[2].geometry).length, 2.0);
  EXPECT_EQ(m.links[1].visuals.size(), 1u);
  // Mass 0: no inertial. Six custom numbers replace the principal axes; five
  // are ignored.
  EXPECT_FALSE(base.inertial.has_value());
  ASSERT_TRUE(m.links[1].inertial && m.links[2].inertial);
  EXPECT_TRUE(m.links[1].inertial->inertia.isApprox(Eigen::Vector3d(1, 2, 3).asDiagonal().toDenseMatrix()));
  EXPECT_TRUE(m.links[1].inertial->origin.rotation.isApprox(Eigen::Quaterniond::Identity()));
  EXPECT_TRUE(m.links[2].inertial->inertia.isApprox(Eigen::Vector3d(5, 6, 7).asDiagonal().toDenseMatrix()));
  std::vector<std::string> cameras;
  for (const auto& c : m.cameras) cameras.push_back(c.name + "@" + std::to_string(c.link.value()));
  EXPECT_EQ(cameras, (std::vector<std::string>{"cam@0", "cam_2@1", "cam_3@2"}));
  const std::vector<std::string> expected{
      "/r/base/rod_x: cylinder axis X approximated as Z",
      "/r/base/broken: mesh: face index out of range: [0, 1, 9]",
      "/r/base/cam: camera: clippingRange far 1000000 m capped to 100 m",
      "/r/base/flat: camera: orthographic camera; zorvane cameras are pinhole, skipped",
      "/r/base/inner/cam: camera: clippingRange far 1000000 m capped to 100 m",
      "/r/arm/cam: camera: clippingRange far 1000000 m capped to 100 m",
  };
  EXPECT_EQ(r->warnings, expected);
}

TEST(UsdImport, DeepChainsAreWalkedWithoutRecursion) {
  // A crate chain of 5,000 nested prims (text files stop nesting at 1,000):
  // an articulation whose only body sits at the bottom, under a cube.
  zorvane_test::TempDir dir;
  LayerBuilder b;
  b.root_field("upAxis", Value::token("Z"));
  b.root_field("metersPerUnit", Value::of_double(1.0));
  std::string path;
  for (int i = 0; i < 5000; ++i) {
    path += "/p";
    b.ensure_prim(path, Specifier::Def, "Xform");
  }
  ListOp root_api;
  root_api.texts[ListOp::Prepended] = {"PhysicsArticulationRootAPI"};
  b.prim_field("/p", "apiSchemas", Value::list_op(Kind::TokenListOp, root_api));
  ListOp body_api;
  body_api.texts[ListOp::Prepended] = {"PhysicsRigidBodyAPI"};
  b.prim_field(path, "apiSchemas", Value::list_op(Kind::TokenListOp, body_api));
  b.ensure_prim(path + "/c", Specifier::Def, "Cube");
  const auto file = dir.path() / "deep.usdc";
  ASSERT_TRUE(write_layer_file(std::move(b).finish(), file).has_value());

  auto robot = articulation::import_robot(file.string(), {});
  ASSERT_TRUE(robot.has_value()) << robot.error().message();
  ASSERT_EQ(robot->model.links.size(), 1u);
  EXPECT_EQ(robot->model.links[0].visuals.size(), 1u);
  auto scene = import_usd(file.string(), {});
  ASSERT_TRUE(scene.has_value()) << scene.error().message();
  EXPECT_EQ(scene->robots, std::vector<std::string>{"/p"});
  EXPECT_TRUE(scene->nodes.empty());
}

TEST(UsdImport, CompositionProblemsAreToldAndOnlyTheirArcsDropped) {
  // References cycling back through their targets' ancestors (/R's own
  // reference to /K stays), a reference to a prim its layer lacks under an
  // instanceable prim (no instance: its own cube stays), an instance whose
  // ancestor's reference brings a child of its own (not the instance's),
  // a variant selected by the referenced prim, and relocates. usd-core
  // tells the same cycles and unresolved paths, and imports the same prims
  // but for the relocated one.
  zorvane_test::TempDir dir;
  dir.write("asset.usda", R"(#usda 1.0
def "A" (
    variants = {
        string look = "box"
    }
)
{
    def "Inst" (
        instanceable = true
        references = @./proto.usda@</P>
    )
    {
        def Cube "local"
        {
        }
    }
}
)");
  dir.write("proto.usda", R"(#usda 1.0
def "P"
{
    def Sphere "ball"
    {
    }
}
)");
  const auto cell = dir.write("cell.usda", R"(#usda 1.0
(
    metersPerUnit = 1
    relocates = {
        </Z/a>: </Z/b>
    }
    upAxis = "Z"
)
def "R" (
    references = [</S/X>, </K>]
)
{
}
def "S" (
    references = </R/X>
)
{
    def "X"
    {
    }
}
def "K"
{
    def Cube "fromK"
    {
    }
}
def "T" (
    instanceable = true
    references = @./asset.usda@</Nope>
)
{
    def Cube "own"
    {
    }
}
def "V" (
    references = @./asset.usda@</A>
    prepend variantSets = "look"
)
{
    variantSet "look" = {
        "box" {
            def Cube "picked"
            {
            }
        }
        "ball" {
            def Sphere "other"
            {
            }
        }
    }
}
)");
  auto scene = import_usd(cell.string(), {});
  ASSERT_TRUE(scene.has_value()) << scene.error().message();
  std::vector<std::string> names;
  for (const auto& n : scene->nodes) names.push_back(n.name);
  EXPECT_EQ(names, (std::vector<std::string>{"/R/fromK", "/K/fromK", "/T/own", "/V/Inst/ball", "/V/picked"}));
  const std::string at = dir.path().string();
  EXPECT_EQ(scene->warnings,
            (std::vector<std::string>{
                "relocates of @" + at + "/cell.usda@ are not composed: </Z/a> stays at its authored path, not </Z/b>",
                "/R: composition cycle at </R/X>",
                "/S: composition cycle at </S/X>",
                // /R/X is only what /R's arcs bring, and the cycle leaves none.
                "/S: unresolved reference prim path @" + at + "/cell.usda@</R/X> introduced by @" + at + "/cell.usda@</S>",
                "/T: unresolved reference prim path @" + at + "/asset.usda@</Nope> introduced by @" + at + "/cell.usda@</T>",
            }));
}

}  // namespace stage_import_test_file
