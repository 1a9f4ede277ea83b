// Robots referenced from their own USD stage: a y-up centimetre stage's
// placement, joint states in metres and degrees, the stage's other
// measured values written again in metres and kilograms, the joint outside
// the articulation root, layer names shared per stage, and the mount of a
// robot whose stage needs a carrier prim beside it. Visual assets: the colour
// rules, a material bound on an ancestor, a texture's channels, and a prim
// bound to nothing.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>

#include "test_support/temp_dir.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_usd/stage_export/stage_export.hpp"

namespace stage_references_test_file {

using namespace zorvane_usd;
using namespace zorvane_usd::stage_export;
using zorvane_base::Pose;

const Value* field(const Layer& l, std::string_view path, std::string_view name) {
  const Spec* s = l.find(path);
  return s ? s->field(name) : nullptr;
}

// A base body holding a slider and a turntable, tied to the world by one
// joint naming the base alone.
const char* kArm = R"(#usda 1.0
(
    upAxis = "Y"
    metersPerUnit = 0.01
)

def Xform "arm" {
    def Xform "base" (prepend apiSchemas = ["PhysicsRigidBodyAPI"]) {
        def Xform "slide" (prepend apiSchemas = ["PhysicsRigidBodyAPI"]) {}
        def Xform "turn" (prepend apiSchemas = ["PhysicsRigidBodyAPI"]) {
            def Xform "tip" (prepend apiSchemas = ["PhysicsRigidBodyAPI"]) {}
        }
    }
    def PhysicsFixedJoint "anchor" { rel physics:body1 = </arm/base> }
    def PhysicsPrismaticJoint "slide_joint" {
        rel physics:body0 = </arm/base>
        rel physics:body1 = </arm/base/slide>
    }
    def PhysicsRevoluteJoint "turn_joint" {
        rel physics:body0 = </arm/base>
        rel physics:body1 = </arm/base/turn>
    }
}
)";

std::shared_ptr<const zorvane_model::RobotModel> arm_model(const std::string& stage) {
  using zorvane_model::JointType;
  std::vector<zorvane_model::Link> links;
  for (const char* name : {"/arm/base", "/arm/base/slide", "/arm/base/turn", "/arm/base/turn/tip"})
    links.push_back(zorvane_model::Link{name, {}, {}, {}, {}});
  std::vector<zorvane_model::Joint> joints;
  const auto joint = [&](const char* name, JointType type, std::size_t parent, std::size_t child) {
    zorvane_model::Joint j;
    j.name = name;
    j.joint_type = type;
    j.axis = Eigen::Vector3d::UnitZ();
    j.parent = zorvane_model::LinkIndex(parent);
    j.child = zorvane_model::LinkIndex(child);
    joints.push_back(j);
  };
  joint("/arm/slide_joint", JointType::Prismatic, 0, 1);
  joint("/arm/turn_joint", JointType::Revolute, 0, 2);
  joint("/elsewhere/tip_joint", JointType::Revolute, 2, 3);
  auto model = zorvane_model::RobotModel::from_parts("arm", links, joints,
                                                     zorvane_model::RobotSource::Usd{stage, "/arm"});
  EXPECT_TRUE(model) << (model ? "" : model.error().message());
  return std::make_shared<const zorvane_model::RobotModel>(std::move(*model));
}

RobotAnimation arm(std::string name, const std::shared_ptr<const zorvane_model::RobotModel>& model,
                   std::vector<double> q) {
  RobotAnimation r;
  r.name = std::move(name);
  r.model = model;
  std::vector<Pose> poses(model->links.size());
  poses[0].translation = Eigen::Vector3d(1, 2, 3);
  for (std::size_t j = 1; j < poses.size(); ++j) poses[j] = poses[0];
  r.link_poses = {poses};
  r.joint_positions = std::vector<std::vector<double>>{std::move(q)};
  return r;
}

TEST(ExportReferencedRobot, StageUnitsAxesJointStatesAndLayers) {
  zorvane_test::TempDir dir;
  const std::string stage = dir.write("cells/arm.usda", kArm).string();
  const std::string other = dir.write("other/arm.usda", kArm).string();
  const auto model = arm_model(stage);
  const std::vector<RobotAnimation> robots{arm("Arm", model, {0.25, M_PI / 2, 0.1}),
                                           arm("Arm", model, {0.0, 0.0, 0.0}),
                                           arm("ARM", arm_model(other), {0.0, 0.0, 0.0})};
  const std::vector<double> one{0.0};
  auto out = export_stage(ExportInput{robots, one, {}, {}, {}, {}}, true, nullptr, "cell", 60);
  ASSERT_TRUE(out) << out.error().message();
  const Layer& l = out->layer;

  // One layer folder per stage file; names lower-cased and made unique.
  EXPECT_EQ(out->robot_layers, (std::vector<std::pair<std::string, std::string>>{
                                   {stage, "cell_assets/arm/arm.usda"}, {other, "cell_assets/arm_2/arm.usda"}}));
  const Value* refs = field(l, "/World/Arm_2", "references");
  ASSERT_TRUE(refs);
  const Reference& ref = refs->list().refs[ListOp::Prepended].at(0);
  EXPECT_EQ(ref.asset_path, "./cell_assets/arm/arm.usda");
  EXPECT_EQ(ref.prim_path, "/arm");
  EXPECT_EQ(field(l, "/World/ARM", "references")->list().refs[ListOp::Prepended].at(0).asset_path,
            "./cell_assets/arm_2/arm.usda");

  // A y-up centimetre stage: the robot prim turns +90° about x and scales
  // by 0.01; the base link's over carries the pose in stage units. One
  // frame is written as default values, which every reader reads at any
  // time.
  const Value* orient = field(l, "/World/Arm.xformOp:orient", "default");
  ASSERT_TRUE(orient);
  EXPECT_NEAR(orient->number_at(0), std::sqrt(0.5), 1e-15);
  EXPECT_NEAR(orient->number_at(1), std::sqrt(0.5), 1e-15);
  EXPECT_EQ(field(l, "/World/Arm.xformOp:scale", "default")->number_at(1), 0.01);
  EXPECT_FALSE(field(l, "/World/Arm/base.xformOp:translate", "timeSamples"));
  const Value* base = field(l, "/World/Arm/base.xformOp:translate", "default");
  ASSERT_TRUE(base);
  const Value& t = *base;
  EXPECT_NEAR(t.number_at(0), 100, 1e-9);
  EXPECT_NEAR(t.number_at(1), 300, 1e-9);  // world z is the stage's y
  EXPECT_NEAR(t.number_at(2), -200, 1e-9);
  EXPECT_EQ(field(l, "/World/Arm/base", "specifier")->number_at(0), static_cast<double>(Specifier::Over));

  // 0.25 m in the layer's metres (the robot's stage measures in
  // centimetres), π/2 in degrees; the joint outside the root is said once
  // per robot and gets no state.
  const auto state = [&](const char* path) {
    return field(l, path, "default")->number_at(0);
  };
  EXPECT_FLOAT_EQ(state("/World/Arm/slide_joint.state:linear:physics:position"), 0.25f);
  EXPECT_FLOAT_EQ(state("/World/Arm/turn_joint.state:angular:physics:position"), 90.0f);
  EXPECT_EQ(field(l, "/World/Arm/turn_joint", "apiSchemas")->list().texts[ListOp::Prepended],
            std::vector<std::string>{"PhysicsJointStateAPI:angular"});
  EXPECT_EQ(out->warnings, std::vector<std::string>(3, "joint `/elsewhere/tip_joint` lies outside the articulation "
                                                       "root; joint state not authored"));
}

TEST(ExportReferencedRobot, MountOnACarrierPrimBesideTheRobot) {
  zorvane_test::TempDir dir;
  const std::string stage = dir.write("arm.usda", kArm).string();
  std::vector<RobotAnimation> robots{arm("arm", arm_model(stage), {0.0, 0.0, 0.0}),
                                     arm("rider", arm_model(stage), {0.0, 0.0, 0.0})};
  robots[0].joint_positions.reset();
  robots[1].joint_positions.reset();
  const std::vector<double> one{0.0};
  SimulationSpec sim;
  sim.articulations.resize(2);
  Pose at;
  at.translation = Eigen::Vector3d(2, 0, 0);
  sim.rides = {Ride{Ride::Vehicle{at}}, Ride{Ride::Joins{0}}};
  auto out = export_simulation(ExportInput{robots, one, {}, {}, {}, {}}, sim, "cell");
  ASSERT_TRUE(out) << out.error().message();
  const Layer& l = out->layer;
  // The stage's own tie to the world is switched off.
  EXPECT_EQ(field(l, "/World/arm/anchor", "active")->number_at(0), 0.0);
  EXPECT_EQ(field(l, "/World/arm/anchor", "specifier")->number_at(0), static_cast<double>(Specifier::Over));
  // Its units differ from the export's, so the chain lives beside the robot
  // and ends on the base link.
  EXPECT_TRUE(l.find("/World/arm_carrier/carrier_anchor"));
  const Value* end = field(l, "/World/arm_carrier/joints/base_roll.physics:body1", "targetPaths");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->list().texts[ListOp::Explicit], std::vector<std::string>{"/World/arm/base"});
  // The joining robot is bolted to that base link and loses its own root.
  const Value* bolt = field(l, "/World/rider_carrier/joints/mount_joint.physics:body0", "targetPaths");
  ASSERT_TRUE(bolt);
  EXPECT_EQ(bolt->list().texts[ListOp::Explicit], std::vector<std::string>{"/World/arm/base"});
  const ListOp& schemas = field(l, "/World/rider", "apiSchemas")->list();
  EXPECT_EQ(schemas.texts[ListOp::Deleted], std::vector<std::string>{"PhysicsArticulationRootAPI"});
  EXPECT_FALSE(schemas.has(ListOp::Prepended));
  EXPECT_EQ(out->robot_layers.size(), 1u);
}

TEST(ExportReferencedRobot, AStageRootedOnItsBaseStaysAnchored) {
  // Referenced at its base body, the robot cannot ride: it stays where its
  // stage anchors it, its vehicle's unit is left to the engine, and a robot
  // joining it stays anchored too.
  zorvane_test::TempDir dir;
  const std::string stage = dir.write("arm.usda", kArm).string();
  auto rooted = std::make_shared<zorvane_model::RobotModel>(*arm_model(stage));
  rooted->source = zorvane_model::RobotSource::Usd{stage, "/arm/base"};
  std::vector<RobotAnimation> robots{arm("arm", rooted, {0.0, 0.0, 0.0}), arm("rider", rooted, {0.0, 0.0, 0.0})};
  for (auto& r : robots) r.joint_positions.reset();
  const std::vector<double> one{0.0};
  SimulationSpec sim;
  UnitSpec cart;
  cart.name = "cart";
  cart.kinematic = true;
  sim.units = {cart};
  sim.articulations.resize(2);
  sim.rides = {Ride{Ride::UnitVehicle{0, Pose{}}}, Ride{Ride::Joins{0}}};
  auto out = export_simulation(ExportInput{robots, one, {}, {}, {}, {}}, sim, "cell");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->warnings, (std::vector<std::string>{
                               "robot `arm`: its stage roots the articulation on the base body itself; the robot stays "
                               "anchored to the world as its stage says and does not ride",
                               "robot `rider` rides with robot `arm`, which is anchored to the world; so is this one"}));
  const Layer& l = out->layer;
  EXPECT_FALSE(l.find("/World/arm/joints"));
  EXPECT_FALSE(l.find("/World/rider/joints"));
  EXPECT_FALSE(l.find("/World/Env/cart.physics:kinematicEnabled"));
  EXPECT_EQ(field(l, "/World/Env/cart", "apiSchemas")->list().texts[ListOp::Prepended],
            std::vector<std::string>{"PhysicsRigidBodyAPI"});
  // The root prim itself carries the base's pose.
  EXPECT_TRUE(l.find("/World/arm.xformOp:translate"));
  EXPECT_FALSE(l.find("/World/arm/base"));
}

// The arm in centimetres and grams, with measured values the robot prim's
// scale does not resize: mimic offsets and gearings, limits held as
// samples, drive gains, masses, an inertia in customData and a camera's
// clipping range. Each is written again over the reference in metres and
// kilograms; turns (degrees) and values that are no floating-point number
// are left as the stage has them.
const char* kMeasuredArm = R"(#usda 1.0
(
    upAxis = "Y"
    metersPerUnit = 0.01
    kilogramsPerUnit = 0.001
)

def Xform "arm" {
    def Xform "base" (
        prepend apiSchemas = ["PhysicsRigidBodyAPI", "PhysicsMassAPI"]
        customData = { dictionary zorvane = { dictionary inertial = { double[] inertia = [1e7, 0, 0, 2e7, 0, 3e7] } } }
    ) {
        float physics:mass = 2000
        def Xform "slide" (prepend apiSchemas = ["PhysicsRigidBodyAPI"]) {}
        def Xform "turn" (prepend apiSchemas = ["PhysicsRigidBodyAPI"]) {
            def Xform "tip" (prepend apiSchemas = ["PhysicsRigidBodyAPI"]) {
                def Camera "eye" { float2 clippingRange = (1, 1000) }
            }
        }
    }
    def PhysicsPrismaticJoint "slide_joint" {
        rel physics:body0 = </arm/base>
        rel physics:body1 = </arm/base/slide>
        float physics:upperLimit.timeSamples = { 0: 30, 10: 40 }
        float physxMimicJoint:transX:offset = 10
        float physxMimicJoint:transX:gearing = 2
        rel physxMimicJoint:transX:referenceJoint = </arm/turn_joint>
    }
    def PhysicsRevoluteJoint "turn_joint" {
        rel physics:body0 = </arm/base>
        rel physics:body1 = </arm/base/turn>
        float physics:lowerLimit = -90
        uniform float drive:angular:physics:damping = 1000000
        int drive:angular:physics:maxForce = 5
    }
}
)";

TEST(ExportReferencedRobot, MeasuredValuesAreWrittenInMetresAndKilograms) {
  zorvane_test::TempDir dir;
  const std::string stage = dir.write("arm.usda", kMeasuredArm).string();
  const std::vector<RobotAnimation> robots{arm("arm", arm_model(stage), {0.25, 0.0, 0.0})};
  const std::vector<double> one{0.0};
  auto out = export_stage(ExportInput{robots, one, {}, {}, {}, {}}, true, nullptr, "cell", 60);
  ASSERT_TRUE(out) << out.error().message();
  const Layer& l = out->layer;
  const auto number = [&](const char* path, const char* key = "default", std::size_t at = 0) {
    const Value* v = field(l, path, key);
    return v ? v->number_at(at) : std::nan("");
  };
  EXPECT_FLOAT_EQ(number("/World/arm/slide_joint.physxMimicJoint:transX:offset"), 0.1f);
  // Centimetres per degree of the turn it follows, in metres per degree.
  EXPECT_FLOAT_EQ(number("/World/arm/slide_joint.physxMimicJoint:transX:gearing"), 0.02f);
  const Value* limit = field(l, "/World/arm/slide_joint.physics:upperLimit", "timeSamples");
  ASSERT_TRUE(limit);
  ASSERT_EQ(limit->samples().size(), 2u);
  EXPECT_FLOAT_EQ(limit->samples()[1].second.number_at(0), 0.4f);
  EXPECT_FALSE(field(l, "/World/arm/slide_joint.physics:upperLimit", "default"));
  // g·cm² per degree per second in kg·m²; the variability kept.
  EXPECT_FLOAT_EQ(number("/World/arm/turn_joint.drive:angular:physics:damping"), 0.1f);
  EXPECT_EQ(number("/World/arm/turn_joint.drive:angular:physics:damping", "variability"),
            static_cast<double>(Variability::Uniform));
  EXPECT_FALSE(l.find("/World/arm/turn_joint.physics:lowerLimit"));
  EXPECT_FALSE(l.find("/World/arm/turn_joint.drive:angular:physics:maxForce"));
  EXPECT_FLOAT_EQ(number("/World/arm/base.physics:mass"), 2.0f);
  const Value* data = field(l, "/World/arm/base", "customData");
  ASSERT_TRUE(data);
  const Value* inertia = data->dict().find("zorvane")->dict().find("inertial")->dict().find("inertia");
  EXPECT_DOUBLE_EQ(inertia->number_at(0), 1.0);
  EXPECT_DOUBLE_EQ(inertia->number_at(5), 3.0);
  EXPECT_FLOAT_EQ(number("/World/arm/base/turn/tip/eye.clippingRange", "default", 1), 10.0f);
}

// One texture drives three finish inputs through its a, r and rgba outputs;
// the material is bound on the parts' group through the preview purpose.
const char* kAsset = R"(#usda 1.0
def Xform "Looks" {
    def Material "Tex" {
        token outputs:surface.connect = </Looks/Tex/Surface.outputs:surface>
        def Shader "Surface" {
            uniform token info:id = "UsdPreviewSurface"
            float inputs:roughness.connect = </Looks/Tex/T.outputs:a>
            float inputs:metallic.connect = </Looks/Tex/T.outputs:r>
            float inputs:opacity.connect = </Looks/Tex/T.outputs:rgba>
            token outputs:surface
        }
        def Shader "T" {
            uniform token info:id = "UsdUVTexture"
            float4 inputs:scale = (0.5, 0.5, 0.5, 1)
        }
    }
}
def Xform "Parts" (prepend apiSchemas = ["MaterialBindingAPI"]) {
    rel material:binding:preview = </Looks/Tex>
    def Mesh "painted" { color3f[] primvars:displayColor = [(1, 0, 0)] }
    def Mesh "bare" { int[] faceVertexCounts = [3] }
}
def Mesh "loose" {}
)";

TEST(ExportVisualAssets, ColourRulesBindingsAndTextureChannels) {
  zorvane_test::TempDir dir;
  const std::string asset = dir.write("asset/parts.usda", kAsset).string();
  const auto object = [&](const char* name, const char* prim, std::optional<SurfaceSpec> surface) {
    ObjectSpec o;
    o.name = name;
    o.pose = PoseTrack::fixed(Pose{});
    o.geometry = zorvane_model::Box{Eigen::Vector3d(1, 1, 1)};
    o.color = Color{0.1f, 0.2f, 0.3f};
    o.surface = surface;
    o.visual = zorvane_model::VisualAsset{asset, prim, {}, false};
    return o;
  };
  std::vector<ObjectSpec> objs{object("painted", "/Parts/painted", SurfaceSpec{0.2f, 0.3f, 0.9f}),
                               object("bare", "/Parts/bare", std::nullopt),
                               object("loose", "/loose", SurfaceSpec{0.4f, 0.6f, std::nullopt})};
  const std::vector<double> one{0.0};
  auto out = export_stage(ExportInput{{}, one, objs, {}, {}, {}}, true, nullptr, "cell", 60);
  ASSERT_TRUE(out) << out.error().message();
  const Layer& l = out->layer;
  // The stage is packaged once for the three.
  EXPECT_EQ(out->robot_layers,
            (std::vector<std::pair<std::string, std::string>>{{asset, "cell_assets/appearances/source_0/parts.usda"}}));
  // A colour without the override flag goes only where the source has
  // none; a source colour is copied like any attribute.
  EXPECT_EQ(field(l, "/World/Env/painted.primvars:displayColor", "default")->number_at(0), 1.0f);
  ASSERT_TRUE(l.find("/World/Env/bare.primvars:displayColor"));
  EXPECT_EQ(field(l, "/World/Env/bare.primvars:displayColor", "default")->number_at(2), 0.3f);
  EXPECT_TRUE(l.find("/World/Env/bare.faceVertexCounts"));
  // The group's binding reaches both meshes; only the finished one gets
  // overrides, each channel's component carrying its value.
  const Value* ref = field(l, "/World/Env/bare/ZorvaneMaterial", "references");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->list().refs[ListOp::Prepended].at(0).asset_path, "./cell_assets/appearances/source_0/parts.usda");
  EXPECT_EQ(ref->list().refs[ListOp::Prepended].at(0).prim_path, "/Looks/Tex");
  EXPECT_FALSE(l.find("/World/Env/bare/ZorvaneMaterial/Surface"));
  const std::string copies = "/World/Env/painted/ZorvaneMaterial/ZorvaneOverrides/";
  const std::pair<const char*, std::array<float, 4>> channels[] = {
      {"roughness", {0.5f, 0.5f, 0.5f, 0.3f}}, {"metallic", {0.2f, 0.5f, 0.5f, 1.0f}}, {"opacity", {0.9f, 0.5f, 0.5f, 1.0f}}};
  for (const auto& [name, scale] : channels) {
    SCOPED_TRACE(name);
    const Value* v = field(l, copies + name + ".inputs:scale", "default");
    ASSERT_TRUE(v);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(v->number_at(k), scale[k]);
  }
  const Value* link = field(l, "/World/Env/painted/ZorvaneMaterial/Surface.inputs:opacity", "connectionPaths");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->list().texts[ListOp::Explicit], std::vector<std::string>{copies + "opacity.outputs:rgba"});
  // Bound to nothing: the plain preview surface of the object's finish.
  EXPECT_FALSE(l.find("/World/Env/loose/ZorvaneMaterial.references"));
  EXPECT_EQ(field(l, "/World/Env/loose/ZorvaneMaterial/Surface.inputs:roughness", "default")->number_at(0), 0.6f);

  objs.resize(1);
  objs[0].visual->prim_path = "/Parts/nope";
  auto missing = export_stage(ExportInput{{}, one, objs, {}, {}, {}}, true, nullptr, "cell", 60);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "invalid export input: missing visual prim /Parts/nope");
}

}  // namespace stage_references_test_file
