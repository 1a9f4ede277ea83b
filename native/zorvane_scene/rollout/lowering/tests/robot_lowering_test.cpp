// Lowering robots into engine bodies and joints. A probe arm written inline
// shows each rule by hand: which joints are driven and how, which links
// move, the masses the engine gets (stated tensors, their floor, the mass
// floor, finger masses, armature), joint frames across links without
// geometry, fixed ties, the joint order over two robots, floating bases,
// welds and every refusal. Real robots (pybullet's iiwa and Panda,
// example-robot-data's UR5) then lower into worlds the engine adapter
// accepts, their link masses equal to their URDF inertials.

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/require_data.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_collide/collider.hpp"
#include "zorvane_physics_tarvex/tarvex_backend.hpp"
#include "zorvane_scene/records/dynamics/resolve_dynamics.hpp"
#include "zorvane_scene/rollout/lowering/robot_lowering.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/tests/scene_test_support.hpp"

namespace robot_lowering_test_file {
namespace {

using namespace scene_test;
using zorvane_physics::BodyId;
using zorvane_physics::BodyKind;
using zorvane_physics::JointKind;
using zorvane_physics::WorldDesc;
using zorvane_scene::GripperDriveOptions;
using zorvane_scene::Scene;
using zorvane_scene::dynamics::DynamicsSettings;
using zorvane_scene::dynamics::RobotDynamics;
using zorvane_scene::rollout::LinkMass;
using zorvane_scene::rollout::LinkOwner;
using zorvane_scene::rollout::lower_robots;
using zorvane_scene::rollout::LoweringOptions;
using zorvane_scene::rollout::RobotLowering;
using zorvane_scene::rollout::RobotLoweringInput;
using zorvane_scene::rollout::WeldCandidate;

// Pieces of the probe arm. base (box) -fixed "mount"-> pedestal (no
// geometry) -revolute "shoulder"-> upper -prismatic "slide"-> carriage
// -fixed "bolt"-> plate -revolute "wrist"-> hand -prismatic "finger_a"->
// finger_a, and "finger_b" mimicking it.
struct Probe {
  std::string base = R"(<collision><geometry><box size="0.3 0.3 0.1"/></geometry></collision>)";
  std::string pedestal;  // none: no geometry
  std::string upper = R"(<inertial><origin xyz="0.1 0 0" rpy="0 0 0.5"/><mass value="2"/>
      <inertia ixx="0.01" ixy="0" ixz="0" iyy="0.02" iyz="0" izz="0.03"/></inertial>
    <collision><origin xyz="0.1 0 0"/><geometry><box size="0.1 0.1 0.1"/></geometry></collision>)";
  std::string carriage = R"(<collision><geometry><box size="0.1 0.05 0.02"/></geometry></collision>)";
  std::string plate = R"(<collision><geometry><box size="0.05 0.05 0.01"/></geometry></collision>)";
  std::string hand = R"(<collision><geometry><box size="0.06 0.06 0.04"/></geometry></collision>)";
  std::string finger_a = R"(<collision><geometry><box size="0.01 0.01 0.02"/></geometry></collision>)";
  std::string finger_b = R"(<collision><geometry><box size="0.05 0.04 0.05"/></geometry></collision>)";
  std::string bolt_type = "fixed";

  std::string urdf() const {
    const auto link = [](const std::string& name, const std::string& body) {
      return "<link name=\"" + name + "\">" + body + "</link>\n";
    };
    return "<robot name=\"probe\">\n" + link("base", base) + link("pedestal", pedestal) + link("upper", upper) +
           link("carriage", carriage) + link("plate", plate) + link("hand", hand) + link("finger_a", finger_a) +
           link("finger_b", finger_b) + R"(
  <joint name="mount" type="fixed"><parent link="base"/><child link="pedestal"/><origin xyz="0 0 0.2"/></joint>
  <joint name="shoulder" type="revolute"><parent link="pedestal"/><child link="upper"/>
    <origin xyz="0 0 0.1" rpy="0 0 0.3"/><axis xyz="0 0 1"/><limit lower="-2" upper="2" effort="50" velocity="1.5"/></joint>
  <joint name="slide" type="prismatic"><parent link="upper"/><child link="carriage"/>
    <origin xyz="0.2 0 0"/><axis xyz="1 0 0"/><limit lower="0" upper="0.3" effort="100" velocity="0.3"/></joint>
  <joint name="bolt" type=")" + bolt_type + R"("><parent link="carriage"/><child link="plate"/>
    <origin xyz="0.1 0 0"/><axis xyz="0 0 1"/><limit lower="-1" upper="1" effort="10" velocity="1"/></joint>
  <joint name="wrist" type="revolute"><parent link="plate"/><child link="hand"/>
    <origin xyz="0.05 0 0"/><axis xyz="1 0 0"/><limit lower="-3" upper="3" effort="10" velocity="2"/></joint>
  <joint name="finger_a" type="prismatic"><parent link="hand"/><child link="finger_a"/>
    <origin xyz="0.03 0.02 0"/><axis xyz="0 1 0"/><limit lower="0" upper="0.04" effort="20" velocity="0.1"/></joint>
  <joint name="finger_b" type="prismatic"><parent link="hand"/><child link="finger_b"/>
    <origin xyz="0.03 -0.02 0"/><axis xyz="0 -1 0"/><limit lower="0" upper="0.04" effort="20" velocity="0.1"/>
    <mimic joint="finger_a"/></joint>
</robot>)";
  }
};

// The probe in a scene, at the given joints, optionally with a gripper
// drive on finger_a (finger mass 0.05 kg).
Scene probe_scene(const Probe& p, bool gripper, std::vector<double> q = {}) {
  Scene scene;
  scene.add_robot(from_urdf_text(p.urdf()), "probe", Pose::from_xyz_rpy({1, 0, 0}, {0, 0, 0.2}));
  if (!q.empty()) {
    EXPECT_TRUE(scene.set_joint_positions_for(RobotIndex(0), q));
  }
  if (gripper) {
    GripperDriveOptions o;
    o.joints = std::vector<std::string>{"finger_a"};
    o.finger_mass = 0.05;
    auto r = scene.set_gripper_drive(RobotIndex(0), o);
    EXPECT_TRUE(r) << r.error().message();
  }
  return scene;
}

RobotDynamics resolved(const Scene& scene, std::size_t robot, DynamicsSettings settings = {}) {
  auto d = zorvane_scene::dynamics::resolve_dynamics(*scene.robots[robot].model, settings, true);
  EXPECT_TRUE(d) << d.error().message();
  return d->dynamics;
}

// Inputs as a bake would give them: every robot kinematic unless listed.
std::vector<RobotLoweringInput> inputs(const Scene& scene) {
  std::vector<RobotLoweringInput> in(scene.robots.size());
  for (std::size_t r = 0; r < in.size(); ++r) in[r].positions = scene.robots[r].joint_positions;
  return in;
}

// The same with robot 0 dynamic under the settings, and powered.
std::vector<RobotLoweringInput> powered_inputs(const Scene& scene, DynamicsSettings settings = {}) {
  std::vector<RobotLoweringInput> in = inputs(scene);
  in[0].dynamics = resolved(scene, 0, settings);
  in[0].powered = true;
  return in;
}

RobotLowering lower_ok(const Scene& scene, const std::vector<RobotLoweringInput>& in, WorldDesc& world,
                       std::span<const WeldCandidate> welds = {}, LoweringOptions options = {}) {
  auto r = lower_robots(scene, in, welds, options, world);
  if (!r) ADD_FAILURE() << r.error().message();
  return r ? *r : RobotLowering{};
}

std::size_t body_index(const RobotLowering& low, const std::string& name) {
  const auto it = std::find(low.body_names.begin(), low.body_names.end(), name);
  EXPECT_NE(it, low.body_names.end()) << name;
  return static_cast<std::size_t>(it - low.body_names.begin());
}

void expect_pose_near(const Pose& a, const Pose& b, double tol = 1e-12) {
  EXPECT_LT((a.translation - b.translation).norm(), tol);
  EXPECT_LT(a.rotation.angularDistance(b.rotation), tol);
}

// A kinematic robot without a gripper drive is mirrored: one kinematic body
// per link with geometry, in its group, and nothing the engine drives.
TEST(RobotLowering, KinematicRobotLowersOnlyMirroredLinks) {
  const Scene scene = probe_scene(Probe{}, false);
  WorldDesc world;
  const RobotLowering low = lower_ok(scene, inputs(scene), world);
  EXPECT_EQ(low.body_names, (std::vector<std::string>{"probe/base", "probe/upper", "probe/carriage", "probe/plate",
                                                      "probe/hand", "probe/finger_a", "probe/finger_b"}));
  ASSERT_EQ(world.bodies.size(), 7u);
  EXPECT_TRUE(world.joints.empty());
  EXPECT_TRUE(low.servos.empty());
  EXPECT_TRUE(low.link_masses.empty());
  ASSERT_EQ(low.kinematic.size(), 7u);
  const std::vector<Pose> X_WL = scene.link_poses_for(RobotIndex(0));
  for (std::size_t b = 0; b < world.bodies.size(); ++b) {
    EXPECT_EQ(world.bodies[b].kind, BodyKind::Kinematic);
    EXPECT_EQ(world.bodies[b].props.kind, BodyKind::Static);
    EXPECT_FALSE(world.bodies[b].props.mass);
    EXPECT_EQ(world.bodies[b].group, 1u);
    EXPECT_EQ(world.bodies[b].props.friction, 0.5);
    EXPECT_EQ(world.bodies[b].props.angular_damping, 0.05);
    const auto& owner = std::get<LinkOwner>(low.kinematic[b].owner);
    EXPECT_EQ(low.kinematic[b].body, BodyId(static_cast<std::uint32_t>(b)));
    EXPECT_EQ(world.bodies[b].pose, X_WL[owner.link.value()]);
  }
  EXPECT_FALSE(low.link_bodies[0][1]);  // the pedestal has no geometry
}

// A gripper drive on a kinematic robot: its joint and the mimicking one are
// driven with the drive's motor and no velocity limit; the fingers are
// dynamic, weighing their volume at 1000 kg/m³ but at least the finger
// mass; the arm stays kinematic. A link material overrides the default.
TEST(RobotLowering, GripperFingersWeighAtLeastTheFingerMass) {
  Scene scene = probe_scene(Probe{}, true, {0.4, 0.1, 0.5, 0.02});
  ASSERT_TRUE(scene.set_link_material(RobotIndex(0), "finger_a", 1.2, 0.1));
  WorldDesc world;
  const RobotLowering low = lower_ok(scene, inputs(scene), world);
  const auto& fa = world.bodies[body_index(low, "probe/finger_a")];
  const auto& fb = world.bodies[body_index(low, "probe/finger_b")];
  EXPECT_EQ(fa.kind, BodyKind::Dynamic);
  EXPECT_DOUBLE_EQ(*fa.props.mass, 0.05);  // 2 cm³ weighs 2 g
  EXPECT_NEAR(*fb.props.mass, 0.1, 1e-12);  // 100 cm³
  EXPECT_FALSE(fa.props.inertia);
  EXPECT_EQ(fa.props.friction, 1.2);
  EXPECT_EQ(fa.props.restitution, 0.1);
  EXPECT_EQ(world.bodies[body_index(low, "probe/hand")].kind, BodyKind::Kinematic);
  EXPECT_TRUE(low.link_masses.empty());  // a kinematic robot records none
  ASSERT_EQ(low.servos.size(), 2u);
  ASSERT_EQ(world.joints.size(), 2u);
  const auto& drive = *scene.robots[0].gripper_drive;
  const auto& model = *scene.robots[0].model;
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(model.joints[low.servos[k].joint.value()].name, k == 0 ? "finger_a" : "finger_b");
    EXPECT_FALSE(low.servos[k].max_velocity);
    EXPECT_EQ(low.servos[k].motor.stiffness, drive.motors[0].stiffness);
    EXPECT_EQ(low.servos[k].force_cap, drive.motors[0].max_force);
    EXPECT_DOUBLE_EQ(low.servos[k].target, 0.02);
    EXPECT_FALSE(low.servos[k].passive);
    EXPECT_EQ(world.joints[k].kind, JointKind::Prismatic);
  }
  // The follower slides freely: its motion comes from the leader's motor.
  EXPECT_TRUE(world.joints[0].limits);
  EXPECT_FALSE(world.joints[1].limits);
}

// A dynamic robot: every actuated joint but the mount-driven ones is a
// servo with no stiffness, the servo's damping and cap; the slide's
// subtree moves, tied by the bolt; masses follow the stated inertial, the
// mass floor and the armature.
TEST(RobotLowering, DynamicRobotDrivesItsJointsAndWeighsItsLinks) {
  Probe p;
  const Scene scene = probe_scene(p, false, {0.4, 0.1, 0.5, 0.02});
  auto in = powered_inputs(scene);
  in[0].mount_driven = {zorvane_model::DofIndex(0)};  // the shoulder
  WorldDesc world;
  const RobotLowering low = lower_ok(scene, in, world);
  const auto& model = *scene.robots[0].model;

  std::vector<std::string> names;
  for (const auto& s : low.servos) names.push_back(model.joints[s.joint.value()].name);
  EXPECT_EQ(names, (std::vector<std::string>{"slide", "wrist", "finger_a", "finger_b"}));
  const auto& slide_servo = in[0].dynamics->servos[1];
  EXPECT_EQ(low.servos[0].motor.stiffness, 0.0);
  EXPECT_EQ(low.servos[0].motor.damping, slide_servo.damping);
  EXPECT_EQ(low.servos[0].force_cap, slide_servo.max_force);
  EXPECT_EQ(low.servos[0].max_velocity, slide_servo.max_velocity);
  EXPECT_EQ(low.servos[3].max_velocity, in[0].dynamics->servos[3].max_velocity);  // the follower's leader
  EXPECT_DOUBLE_EQ(low.servos[0].target, 0.1);

  // The shoulder's link stays kinematic: its joint belongs to the mount.
  EXPECT_EQ(world.bodies[body_index(low, "probe/upper")].kind, BodyKind::Kinematic);
  for (const char* moved : {"carriage", "plate", "hand", "finger_a", "finger_b"}) {
    EXPECT_EQ(world.bodies[body_index(low, std::string("probe/") + moved)].kind, BodyKind::Dynamic) << moved;
  }
  // Four driven joints, then one tie: carriage to plate through the bolt.
  ASSERT_EQ(world.joints.size(), 5u);
  const auto& tie = world.joints[4];
  EXPECT_EQ(tie.kind, JointKind::Fixed);
  EXPECT_EQ(tie.body_a.value(), body_index(low, "probe/carriage"));
  EXPECT_EQ(tie.body_b.value(), body_index(low, "probe/plate"));
  expect_pose_near(tie.frame_a, Pose::from_xyz_rpy({0.1, 0, 0}, {0, 0, 0}));
  EXPECT_EQ(world.joints[0].body_a.value(), body_index(low, "probe/upper"));

  // The carriage states no inertial: its 0.1 kg box is raised to the 0.2 kg
  // floor, and the slide's armature of 1 adds 1 kg. The hand's box weighs
  // 144 g, floored to 0.2 kg, with the wrist's armature of 0.1 on the
  // diagonal of its floored tensor.
  const auto mass_of = [&](const std::string& link) {
    const auto it = std::find_if(low.link_masses.begin(), low.link_masses.end(),
                                 [&](const LinkMass& m) { return model.links[m.link.value()].name == link; });
    EXPECT_NE(it, low.link_masses.end()) << link;
    return *it;
  };
  // The slide's armature is engine mass, not weight: recorded apart.
  EXPECT_NEAR(mass_of("carriage").mass, 0.2, 1e-12);
  EXPECT_EQ(mass_of("carriage").rotor, 1.0);
  EXPECT_NEAR(world.bodies[body_index(low, "probe/carriage")].props.inertia->mass, 1.2, 1e-12);
  const auto& hand = *world.bodies[body_index(low, "probe/hand")].props.inertia;
  const double s = 0.2 / 0.144;  // floor over the box's own mass
  EXPECT_NEAR(hand.mass, 0.2, 1e-12);
  EXPECT_NEAR(hand.matrix(0, 0), s * 0.144 * (0.06 * 0.06 + 0.04 * 0.04) / 12 + 0.1, 1e-12);
  EXPECT_NEAR(hand.matrix(2, 2), s * 0.144 * (0.06 * 0.06 + 0.06 * 0.06) / 12 + 0.1, 1e-12);
  // The rotor is not dragged: the hand's spin drag is scaled to its own
  // share of the inertia about the wrist's axis (x); a slide's mass is not
  // dragged at all, so the carriage keeps the plain drag.
  const double own = s * 0.144 * (0.06 * 0.06 + 0.04 * 0.04) / 12;
  EXPECT_NEAR(world.bodies[body_index(low, "probe/hand")].props.angular_damping, 0.05 * own / (own + 0.1), 1e-15);
  EXPECT_EQ(world.bodies[body_index(low, "probe/carriage")].props.angular_damping, 0.05);
  // Fingers of a dynamic robot record their masses too.
  // Without a gripper drive a finger is an arm link: its 0.1 kg raised to
  // the floor, plus the armature of the slide it mimics.
  EXPECT_NEAR(mass_of("finger_b").mass + mass_of("finger_b").rotor, 1.2, 1e-12);
  EXPECT_NEAR(mass_of("finger_b").mass, 0.2, 1e-12);
  EXPECT_EQ(low.link_masses.size(), 5u);
}

// A stated inertial is turned into the link frame; with armature declared
// 0, the link keeps exactly what it states.
TEST(RobotLowering, StatedInertiaIsTurnedIntoTheLinkFrame) {
  const Scene scene = probe_scene(Probe{}, false);
  auto in = powered_inputs(scene, {.armature = 0.0});
  WorldDesc world;
  const RobotLowering low = lower_ok(scene, in, world);
  const auto& upper = *world.bodies[body_index(low, "probe/upper")].props.inertia;
  const Eigen::Matrix3d R = Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  const Eigen::Matrix3d want = R * Eigen::Vector3d(0.01, 0.02, 0.03).asDiagonal() * R.transpose();
  EXPECT_LT((upper.matrix - want).norm(), 1e-15);
  EXPECT_EQ(upper.mass, 2.0);
  EXPECT_EQ(upper.com, Eigen::Vector3d(0.1, 0, 0));
}

// A stated tensor of exactly 1% of its shapes' (rescaled to the stated
// mass) is kept; at 0.5% it is a placeholder and the shapes' replaces it,
// with a trace line when the debug switch is on.
TEST(RobotLowering, StatedInertiaBelowOnePercentOfItsShapesIsFloored) {
  // The upper link's 0.1 m cube weighs 1 kg; rescaled to the stated 2 kg.
  const auto cube = probe_scene(Probe{}, false).robots[0].collider->links[2];
  const auto shapes = zorvane_collide::parts_mass_properties(cube, 1000.0);
  const Eigen::Matrix3d rescaled = shapes.inertia_matrix() * (2.0 / shapes.mass);
  const double trace = rescaled.trace();
  struct Case { const char* name; double ratio; bool floored; };
  for (const Case c : {Case{"1%", 0.01, false}, Case{"0.5%", 0.005, true}}) {
    SCOPED_TRACE(c.name);
    Probe p;
    p.upper = R"(<inertial><origin xyz="0.1 0 0"/><mass value="2"/><inertia ixx=")" +
              zorvane_base::fmt_num(c.ratio * trace) +
              R"(" ixy="0" ixz="0" iyy="0" iyz="0" izz="0"/></inertial>
      <collision><origin xyz="0.1 0 0"/><geometry><box size="0.1 0.1 0.1"/></geometry></collision>)";
    const Scene scene = probe_scene(p, false);
    auto in = powered_inputs(scene, {.armature = 0.0});
    WorldDesc world;
    testing::internal::CaptureStderr();
    const RobotLowering low = lower_ok(scene, in, world, {}, LoweringOptions{.passive_damping = 1.0, .debug = true});
    const std::string trace_text = testing::internal::GetCapturedStderr();
    const auto& upper = *world.bodies[body_index(low, "probe/upper")].props.inertia;
    if (c.floored) {
      EXPECT_EQ(upper.matrix, rescaled);
      EXPECT_EQ(trace_text, "LOWER link `upper`: stated inertia (trace " + zorvane_base::fmt_fixed(c.ratio * trace, 2) +
                                " kg·m²) floored to its shape's at 2.000 kg\n");
    } else {
      EXPECT_EQ(upper.matrix(0, 0), c.ratio * trace);
      EXPECT_EQ(upper.matrix.trace(), c.ratio * trace);
      EXPECT_EQ(trace_text, "");
    }
  }
}

// An unpowered dynamic robot only damps: every motor has no stiffness, the
// passive damping (100 times on sliding joints) and an unbounded cap.
TEST(RobotLowering, UnpoweredRobotGetsPassiveJoints) {
  const Scene scene = probe_scene(Probe{}, true);
  auto in = inputs(scene);
  in[0].dynamics = resolved(scene, 0);
  in[0].powered = false;
  WorldDesc world;
  const RobotLowering low = lower_ok(scene, in, world, {}, LoweringOptions{.passive_damping = 2.5});
  const auto& model = *scene.robots[0].model;
  ASSERT_EQ(low.servos.size(), 5u);
  for (const auto& s : low.servos) {
    const bool prismatic = model.joints[s.joint.value()].joint_type == zorvane_model::JointType::Prismatic;
    SCOPED_TRACE(model.joints[s.joint.value()].name);
    EXPECT_TRUE(s.passive);
    EXPECT_EQ(s.motor.stiffness, 0.0);
    EXPECT_EQ(s.motor.damping, prismatic ? 250.0 : 2.5);
    EXPECT_EQ(s.force_cap, 1e9);
  }
}

// A joint's frame in its parent body composes the fixed joints of the
// geometry-less links between them: the shoulder hangs from the base
// through the pedestal.
TEST(RobotLowering, JointFrameCrossesLinksWithoutGeometry) {
  const Scene scene = probe_scene(Probe{}, false);
  auto in = powered_inputs(scene);
  WorldDesc world;
  const RobotLowering low = lower_ok(scene, in, world);
  const auto& shoulder = world.joints[0];
  EXPECT_EQ(shoulder.body_a.value(), body_index(low, "probe/base"));
  expect_pose_near(shoulder.frame_a, Pose::from_xyz_rpy({0, 0, 0.3}, {0, 0, 0.3}));
  EXPECT_EQ(shoulder.frame_b, Pose::identity());
  EXPECT_EQ(shoulder.axis, Eigen::Vector3d::UnitZ());
  EXPECT_EQ(shoulder.limits, (std::pair<double, double>{-2, 2}));
  // At the joint's zero the frames meet: here the configuration is zero.
  const Pose X_WA = world.bodies[shoulder.body_a.value()].pose;
  const Pose X_WB = world.bodies[shoulder.body_b.value()].pose;
  expect_pose_near(X_WA * shoulder.frame_a, X_WB * shoulder.frame_b, 1e-15);
}

// A joint the mount drives below a servo: the shoulder is servoed, the
// slide left to the mount, so no driven joint holds the carriage. It rides
// the upper arm at the slide's lowering position, tied by a Fixed joint,
// instead of falling free; its subtree follows through the bolt as before.
TEST(RobotLowering, MountDrivenJointBelowAServoRidesAtItsPosition) {
  const Scene scene = probe_scene(Probe{}, false, {0.4, 0.1, 0.5, 0.02});
  auto in = powered_inputs(scene);
  in[0].mount_driven = {zorvane_model::DofIndex(1)};  // the slide
  WorldDesc world;
  const RobotLowering low = lower_ok(scene, in, world);
  const auto& model = *scene.robots[0].model;
  std::vector<std::string> names;
  for (const auto& s : low.servos) names.push_back(model.joints[s.joint.value()].name);
  EXPECT_EQ(names, (std::vector<std::string>{"shoulder", "wrist", "finger_a", "finger_b"}));
  EXPECT_EQ(world.bodies[body_index(low, "probe/carriage")].kind, BodyKind::Dynamic);
  // Four driven joints, then the ties in link order: carriage to upper
  // (across the slide at 0.1 m), plate to carriage.
  ASSERT_EQ(world.joints.size(), 6u);
  const auto& ride = world.joints[4];
  EXPECT_EQ(ride.kind, JointKind::Fixed);
  EXPECT_EQ(ride.body_a.value(), body_index(low, "probe/upper"));
  EXPECT_EQ(ride.body_b.value(), body_index(low, "probe/carriage"));
  expect_pose_near(ride.frame_a, Pose::from_xyz_rpy({0.3, 0, 0}, {0, 0, 0}), 1e-12);
  EXPECT_EQ(world.joints[5].body_b.value(), body_index(low, "probe/plate"));
}

// Every refusal, each on the probe changed in one place, and the world is
// left as it was.
TEST(RobotLowering, RefusesWhatCannotBeTiedToABody) {
  struct Case {
    const char* name;
    void (*edit)(Probe&);
    bool gripper;
    bool dynamic;
    bool floating;
    bool slide_on_mount;  // the slide's DOF is left to the mount
    const char* message;
  };
  const Case cases[] = {
      {"flange without geometry under a driven wrist", [](Probe& p) { p.hand.clear(); }, false, true, false, false,
       "driven joint `wrist` moves a link with no collision geometry (`hand`) — a friction drive needs a real finger "
       "body"},
      {"nothing with geometry above the shoulder", [](Probe& p) { p.base.clear(); }, false, true, false, false,
       "driven joint `shoulder` hangs under links with no collision geometry all the way to the root"},
      {"a gripper above a bare moving link", [](Probe& p) { p.hand.clear(); p.plate.clear(); }, true, false, false, false,
       "driven joint `finger_a`: the geometry-less chain above it moves (`wrist`) — give `hand` collision geometry"},
      {"a moved link tied through a bare link its mount moves", [](Probe& p) { p.carriage.clear(); }, false, true,
       false, true,
       "finger link `plate`: the geometry-less chain above it moves (`slide`) — give `carriage` collision geometry"},
      {"a floating robot without geometry", [](Probe& p) {
         p.base.clear(); p.upper.clear(); p.carriage.clear(); p.plate.clear(); p.hand.clear();
         p.finger_a.clear(); p.finger_b.clear();
       }, false, false, true, false, "robot `probe` cannot float: no link of its base assembly has collision geometry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Probe p;
    c.edit(p);
    const Scene scene = probe_scene(p, c.gripper);
    auto in = inputs(scene);
    if (c.dynamic) in[0].dynamics = resolved(scene, 0);
    in[0].powered = true;
    in[0].floating = c.floating;
    if (c.slide_on_mount) in[0].mount_driven = {zorvane_model::DofIndex(1)};
    WorldDesc world;
    world.bodies.resize(2);
    const auto r = lower_robots(scene, in, {}, {}, world);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(world.bodies.size(), 2u);
    EXPECT_TRUE(world.joints.empty());
  }
}

// A floating robot whose only geometry hangs from a fixed joint off a bare
// root: that link carries the assembly. (A robot that does not float moves
// such a link only below a driven joint, whose child has a body, so its
// chain never reaches the root: that refusal is worded here alone.)
TEST(RobotLowering, FloatingBaseBelowABareRoot) {
  EXPECT_EQ(zorvane_scene::rollout::LoweringError(zorvane_scene::rollout::lowering_error::FingerWithoutParent{"tip"})
                .message(),
            "finger link `tip` hangs under links with no collision geometry all the way to the root");
  const Scene scene = [] {
    Scene s;
    s.add_robot(from_urdf_text(R"(<robot name="bare">
  <link name="root"/>
  <joint name="pin" type="fixed"><parent link="root"/><child link="tip"/><origin xyz="0 0 0.1"/></joint>
  <link name="tip"><collision><geometry><box size="0.02 0.02 0.02"/></geometry></collision></link>
</robot>)"), "bare", Pose::identity());
    return s;
  }();
  auto in = inputs(scene);
  in[0].dynamics = resolved(scene, 0);
  in[0].floating = false;
  // Nothing actuated: only a floating robot moves the tip.
  WorldDesc world;
  EXPECT_TRUE(lower_robots(scene, in, {}, {}, world));
  in[0].floating = true;
  world = {};
  auto floated = lower_robots(scene, in, {}, {}, world);
  ASSERT_TRUE(floated) << floated.error().message();
  ASSERT_EQ(floated->floating.size(), 1u);
  // The tip carries the assembly; the bare root sits 0.1 m below it.
  expect_pose_near(floated->floating[0].offset, Pose::from_xyz_rpy({0, 0, -0.1}, {0, 0, 0}));
}

// A floating robot moves every link; its base link is the first moved body
// with nothing above it, and the root's pose rides on it.
TEST(RobotLowering, FloatingRobotRidesItsBaseBody) {
  const Scene scene = probe_scene(Probe{}, false, {0.4, 0.1, 0.5, 0.02});
  auto in = powered_inputs(scene);
  in[0].floating = true;
  in[0].mount_driven = {zorvane_model::DofIndex(0)};  // ignored for a floating robot
  WorldDesc world;
  const RobotLowering low = lower_ok(scene, in, world);
  for (const auto& b : world.bodies) EXPECT_EQ(b.kind, BodyKind::Dynamic);
  EXPECT_TRUE(low.kinematic.empty());
  ASSERT_EQ(low.floating.size(), 1u);
  const auto& fb = low.floating[0];
  EXPECT_EQ(fb.body.value(), body_index(low, "probe/base"));
  expect_pose_near(fb.root, scene.robots[0].base_pose);
  expect_pose_near(fb.offset, Pose::identity());
  EXPECT_EQ(low.servos.size(), 5u);  // the shoulder too
}

// Joints come driven first (robot by robot), then fixed ties, then welds; a
// unit held by a dynamic robot's link is welded there and becomes dynamic,
// one held by a kinematic robot is not.
TEST(RobotLowering, JointOrderAndWelds) {
  Scene scene = probe_scene(Probe{}, false, {0.4, 0.1, 0.5, 0.02});
  scene.add_robot(from_urdf_text(Probe{}.urdf()), "probe2", Pose::from_xyz_rpy({-1, 0, 0}, {0, 0, 0}));
  auto in = inputs(scene);
  for (auto& r : in) {
    r.dynamics = resolved(scene, 0);
    r.powered = true;
  }
  in[1].dynamics.reset();
  WorldDesc world;
  world.bodies.resize(2);  // two units lowered before the robots
  const auto& model = *scene.robots[0].model;
  const Pose X_WU = Pose::from_xyz_rpy({1.2, 0.3, 0.9}, {0.1, 0.2, 0.3});
  const std::vector<WeldCandidate> welds{{BodyId(0), RobotIndex(0), model.link_index("finger_a").value(), X_WU},
                                         {BodyId(1), RobotIndex(1), model.link_index("hand").value(), X_WU}};
  const RobotLowering low = lower_ok(scene, in, world, welds);
  EXPECT_EQ(low.body_names[0], "probe/base");
  EXPECT_EQ(low.body_names[7], "probe2/base");
  EXPECT_EQ(low.link_bodies[1][0], BodyId(9));
  // Robot 0: 5 driven joints and 1 tie; robot 1: none; 1 weld.
  ASSERT_EQ(world.joints.size(), 7u);
  EXPECT_EQ(world.joints[4].kind, JointKind::Prismatic);
  EXPECT_EQ(world.joints[5].kind, JointKind::Fixed);
  const auto& weld = world.joints[6];
  EXPECT_EQ(weld.kind, JointKind::Fixed);
  EXPECT_EQ(weld.body_b, BodyId(0));
  const Pose X_WF = world.bodies[weld.body_a.value()].pose;
  EXPECT_EQ(low.body_names[weld.body_a.value() - 2], "probe/finger_a");
  expect_pose_near(X_WF * weld.frame_a, X_WU, 1e-12);
  EXPECT_EQ(low.welded, (std::vector<bool>{true, false}));
  EXPECT_EQ(world.bodies[0].kind, BodyKind::Dynamic);
  EXPECT_EQ(world.bodies[1].kind, BodyKind::Static);
  for (const auto& b : world.bodies) {
    if (&b - world.bodies.data() >= 9) {
      EXPECT_EQ(b.group, 2u);
    }
  }
}

// ---- Real robots ------------------------------------------------------------

struct RealRobot {
  const char* name;
  std::string (*path)();
  std::size_t dof;
  std::size_t servos;  // a mimicking joint is driven too
};

// Real arms lower as dynamic robots into worlds the engine accepts; every
// link that states an inertial weighs the URDF's mass (plus the armature
// on sliding joints), and the engine weighs each body as recorded.
TEST(RobotLowering, RealArmsLowerIntoTheEngine) {
  ZV_REQUIRE_REAL_DATA(zorvane_test::pybullet_data_dir(), "pybullet_data");
  ZV_REQUIRE_REAL_DATA(zorvane_test::example_robot_data_dir(), "example-robot-data");
  const RealRobot robots[] = {
      {"kuka iiwa", [] { return pybullet_data() + "/kuka_iiwa/model.urdf"; }, 7, 7},
      {"franka panda", [] { return pybullet_data() + "/franka_panda/panda.urdf"; }, 8, 9},
      {"ur5", [] { return example_robot_data() + "/ur_description/urdf/ur5_robot.urdf"; }, 6, 6},
  };
  for (const RealRobot& rr : robots) {
    SCOPED_TRACE(rr.name);
    const RobotModelPtr model = load_urdf_file(rr.path());
    ASSERT_TRUE(model);
    Scene scene;
    scene.add_robot(model, std::nullopt, Pose::identity());
    ASSERT_EQ(scene.robots[0].joint_positions.size(), rr.dof);
    auto in = powered_inputs(scene);
    WorldDesc world;
    const RobotLowering low = lower_ok(scene, in, world);
    EXPECT_EQ(low.servos.size(), rr.servos);
    zorvane_physics_tarvex::TarvexBackend engine;
    auto reset = engine.reset(world);
    ASSERT_TRUE(reset) << reset.error().message();
    for (const LinkMass& m : low.link_masses) {
      const auto& link = model->links[m.link.value()];
      const BodyId body = *low.link_bodies[0][m.link.value()];
      EXPECT_NEAR(engine.body_mass(body), m.mass + m.rotor, 1e-9) << link.name;
      if (!link.inertial) {
        EXPECT_GE(m.mass, in[0].dynamics->mass_floor) << link.name;
        continue;
      }
      // The weight is the stated mass; a slide's armature only adds engine mass.
      const auto pj = link.parent_joint;
      const bool slides = pj && model->joints[pj->value()].joint_type == zorvane_model::JointType::Prismatic;
      EXPECT_NEAR(m.mass, link.inertial->mass, 1e-12) << link.name;
      EXPECT_NEAR(m.rotor, slides ? 1.0 : 0.0, 1e-12) << link.name;
    }
  }
}

// pybullet's Panda with its gripper drive, as a dynamic robot: the two
// finger joints are driven first with the drive's motors and no velocity
// limit (the second mimics the first), then the seven arm joints; each finger weighs its shapes' volume
// at 1000 kg/m³, at least the drive's finger mass, with no stated inertia.
TEST(RobotLowering, PandaWithItsGripper) {
  ZV_REQUIRE_REAL_DATA(zorvane_test::pybullet_data_dir(), "pybullet_data");
  const RobotModelPtr model = load_urdf_file(pybullet_data() + "/franka_panda/panda.urdf");
  ASSERT_TRUE(model);
  Scene scene;
  scene.add_robot(model, "panda", Pose::identity());
  auto drive = scene.set_gripper_drive(RobotIndex(0), GripperDriveOptions{});
  ASSERT_TRUE(drive) << drive.error().message();
  auto in = powered_inputs(scene);
  WorldDesc world;
  const RobotLowering low = lower_ok(scene, in, world);
  ASSERT_EQ(low.servos.size(), 9u);
  const auto& gd = *scene.robots[0].gripper_drive;
  ASSERT_EQ(gd.drive_joints.size(), 1u);
  EXPECT_EQ(low.servos[0].joint, gd.drive_joints[0]);
  EXPECT_EQ(model->joints[low.servos[1].joint.value()].mimic->joint, gd.drive_joints[0]);
  for (std::size_t k = 0; k < 9; ++k) {
    SCOPED_TRACE(model->joints[low.servos[k].joint.value()].name);
    EXPECT_EQ(low.servos[k].max_velocity.has_value(), k >= 2);
    EXPECT_EQ(low.servos[k].motor.stiffness, k < 2 ? gd.motors[0].stiffness : 0.0);
  }
  for (const char* name : {"panda_leftfinger", "panda_rightfinger"}) {
    SCOPED_TRACE(name);
    const auto link = model->link_index(name).value();
    const auto& body = world.bodies[low.link_bodies[0][link.value()]->value()];
    const double volume = zorvane_collide::parts_volume(scene.robots[0].collider->links[link.value()]);
    EXPECT_EQ(*body.props.mass, std::max(volume * 1000.0, gd.finger_mass));
    EXPECT_FALSE(body.props.inertia);
  }
  zorvane_physics_tarvex::TarvexBackend engine;
  auto reset = engine.reset(world);
  EXPECT_TRUE(reset) << reset.error().message();
}

}  // namespace
}  // namespace robot_lowering_test_file
