// The USD import on small text stages: fan triangulation and its refusals,
// a y-up centimetre articulation whose shapes, joints and inertia must come
// out in metres with z up.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "test_support/temp_dir.hpp"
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

// Two links in a y-up centimetre stage: the base at the origin, the arm one
// metre up (100 units along +y), joined by a revolute joint about the
// stage's x with limits in degrees.
const char* kYUpArm = R"(#usda 1.0
(
    upAxis = "Y"
    metersPerUnit = 0.01
)
def Xform "arm" (prepend apiSchemas = ["PhysicsArticulationRootAPI"]) {
    def Xform "base" (prepend apiSchemas = ["PhysicsRigidBodyAPI", "PhysicsMassAPI"]) {
        float physics:mass = 2
        float3 physics:diagonalInertia = (100, 200, 300)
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
        float drive:linear:physics:maxForce = 12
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
  EXPECT_EQ(j.limits->effort, 12.0);
  // The slab is 0.1 x 0.4 x 0.2 m along the stage's x, y (up) and z: in the
  // z-up model its long edge stands along z.
  ASSERT_EQ(m.links[0].visuals.size(), 1u);
  const auto& slab = m.links[0].visuals[0];
  const auto& box = std::get<zorvane_model::Box>(slab.geometry);
  EXPECT_TRUE(box.size.isApprox(Eigen::Vector3d(0.1, 0.4, 0.2), 1e-9));
  const Eigen::Matrix3d R = slab.origin.rotation.toRotationMatrix();
  const Eigen::Vector3d half_extent_world = (R * (box.size / 2)).cwiseAbs();
  EXPECT_TRUE(half_extent_world.isApprox(Eigen::Vector3d(0.05, 0.1, 0.2), 1e-9)) << half_extent_world.transpose();
  // Mass as authored; the principal inertia keeps its stage axes: the
  // stage's y moment (200) is about world z.
  ASSERT_TRUE(m.links[0].inertial.has_value());
  const auto& in = *m.links[0].inertial;
  EXPECT_EQ(in.mass, 2.0);
  const Eigen::Matrix3d world_inertia = in.origin.rotation.toRotationMatrix() * in.inertia * in.origin.rotation.toRotationMatrix().transpose();
  EXPECT_TRUE(world_inertia.diagonal().isApprox(Eigen::Vector3d(0.01, 0.03, 0.02), 1e-9)) << world_inertia;
  EXPECT_FALSE(m.links[1].inertial.has_value());
}

}  // namespace stage_import_test_file
