// Holding torques against gravity: the two arms worked by hand (a link
// 0.5 m out on a revolute joint, a vertical slide), masses of another robot
// passed over, the warm computation allocating nothing, and pybullet's
// iiwa, lowered as a dynamic robot, held still in the engine for a second
// by these torques alone.

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/alloc_counter.hpp"
#include "test_support/require_data.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_physics_tarvex/tarvex_backend.hpp"
#include "zorvane_scene/records/dynamics/resolve_dynamics.hpp"
#include "zorvane_scene/rollout/lowering/gravity_torques.hpp"
#include "zorvane_scene/rollout/lowering/robot_lowering.hpp"
#include "zorvane_scene/rollout/lowering/tests/inertial_masses.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/tests/scene_test_support.hpp"

namespace gravity_torques_test_file {
namespace {

using namespace scene_test;
using zorvane_scene::rollout::gravity_torques;
using zorvane_scene::rollout::LinkMass;

const Eigen::Vector3d kGravity(0, 0, -9.81);

// A base with one revolute joint about y and a vertical slide beside it.
RobotModelPtr two_joints() {
  return from_urdf_text(R"(<robot name="hand_cases">
  <link name="base"/>
  <joint name="swing" type="revolute"><parent link="base"/><child link="arm"/>
    <origin xyz="0 0 1"/><axis xyz="0 1 0"/><limit lower="-3" upper="3" effort="50" velocity="1"/></joint>
  <link name="arm"/>
  <joint name="lift" type="prismatic"><parent link="base"/><child link="car"/>
    <origin xyz="2 0 0"/><axis xyz="0 0 1"/><limit lower="0" upper="1" effort="50" velocity="1"/></joint>
  <link name="car"/>
</robot>)");
}

std::vector<Pose> poses(const zorvane_model::RobotModel& model, const std::vector<double>& q) {
  auto X = zorvane_kin::forward_kinematics_with_base(model, q, Pose::identity());
  EXPECT_TRUE(X);
  return *X;
}

// 2 kg, 0.5 m along x from a joint about y: (0.5, 0, 0) × (0, 0, -19.62) =
// (0, 9.81, 0), held by -9.81 N·m. 3 kg on a vertical slide: 29.43 N. A
// mass of robot 1 on the same links changes nothing.
TEST(GravityTorques, HandCases) {
  const RobotModelPtr model = two_joints();
  const auto& m = *model;
  const auto arm = m.link_index("arm").value(), car = m.link_index("car").value();
  const std::vector<LinkMass> masses{{RobotIndex(0), arm, 2.0, {0.5, 0, 0}},
                                     {RobotIndex(1), arm, 7.0, {0.5, 0, 0}},
                                     {RobotIndex(0), car, 3.0, {0.1, 0.2, 0}}};
  const std::size_t swing = m.joints[m.joint_index("swing")->value()].q_index->value();
  const std::size_t lift = m.joints[m.joint_index("lift")->value()].q_index->value();
  std::vector<double> tau(2, NAN);
  gravity_torques(m, poses(m, {0, 0}), kGravity, masses, RobotIndex(0), tau);
  EXPECT_NEAR(tau[swing], -9.81, 1e-12);
  EXPECT_NEAR(tau[lift], 29.43, 1e-12);
  // Swung a quarter turn down (about +y, +x goes to -z), the arm hangs
  // under its joint and needs no torque; a slide's force is the same at
  // any height.
  std::vector<double> q(2, 0.0);
  q[swing] = M_PI / 2;
  q[lift] = 0.7;
  gravity_torques(m, poses(m, q), kGravity, masses, RobotIndex(0), tau);
  EXPECT_NEAR(tau[swing], 0.0, 1e-12);
  EXPECT_NEAR(tau[lift], 29.43, 1e-12);
}

// Every mass loads each actuated joint above it and no other: a chain's
// torques equal the sum of each mass's own, and a fixed joint adds none.
TEST(GravityTorques, MassesBelowEachJointAddUp) {
  const RobotModelPtr model = kuka();
  ZV_REQUIRE_REAL_DATA(model, "pybullet_data");
  const auto& m = *model;
  const std::vector<LinkMass> masses = zorvane_scene::rollout::test::inertial_masses(m);
  const std::vector<Pose> X = poses(m, {0.3, -0.6, 0.2, 1.1, -0.4, 0.9, 0.1});
  std::vector<double> all(7), one(7), sum(7, 0.0);
  gravity_torques(m, X, kGravity, masses, RobotIndex(0), all);
  for (const LinkMass& lm : masses) {
    gravity_torques(m, X, kGravity, std::span(&lm, 1), RobotIndex(0), one);
    for (std::size_t k = 0; k < 7; ++k) sum[k] += one[k];
    // Joints below the mass's link feel nothing of it.
    for (std::size_t k = 0; k < 7; ++k) {
      const auto child = m.joints[m.actuated[k].value()].child;
      if (child.value() > lm.link.value()) {
        EXPECT_EQ(one[k], 0.0);
      }
    }
  }
  for (std::size_t k = 0; k < 7; ++k) EXPECT_NEAR(all[k], sum[k], 1e-12);
  // The last joint's axis is vertical-free here; the first is about world z,
  // which gravity never loads.
  EXPECT_NEAR(all[0], 0.0, 1e-12);
}

// A bent chain of 12 joints (two of them slides) computed from a table of
// its joints, and the same chain with 60 massless fixed side branches,
// which too many joints send down the walk over the model: the same
// torques, bit for bit.
TEST(GravityTorques, TableAndWalkAgreeBitForBit) {
  const auto chain = [](int padding) {
    std::string urdf = R"(<robot name="chain"><link name="l0"/>)";
    for (int i = 1; i <= 12; ++i) {
      const bool slide = i % 5 == 0;
      urdf += zorvane_base::cat("<joint name=\"j", i, "\" type=\"", slide ? "prismatic" : "revolute", "\"><parent link=\"l",
                                i - 1, "\"/><child link=\"l", i, "\"/><origin xyz=\"0.1 0.02 0.2\" rpy=\"0.3 0.1 0\"/><axis xyz=\"",
                                int(i % 3 == 0), " ", int(i % 3 == 1), " ", int(i % 3 == 2),
                                "\"/><limit lower=\"-3\" upper=\"3\" effort=\"50\" velocity=\"1\"/></joint><link name=\"l", i, "\"/>");
    }
    for (int i = 0; i < padding; ++i)
      urdf += zorvane_base::cat("<joint name=\"pad", i, "\" type=\"fixed\"><parent link=\"l0\"/><child link=\"p", i,
                                "\"/></joint><link name=\"p", i, "\"/>");
    return from_urdf_text(urdf + "</robot>");
  };
  const RobotModelPtr table = chain(0), walk = chain(60);
  ASSERT_LE(table->joints.size(), 64u);
  ASSERT_GT(walk->joints.size(), 64u);
  ASSERT_EQ(table->actuated.size(), walk->actuated.size());
  std::vector<LinkMass> table_masses, walk_masses;
  for (int i = 1; i <= 12; ++i) {
    const std::string name = zorvane_base::cat("l", i);
    const std::array<double, 3> com{0.01 * i, -0.02, 0.05};
    table_masses.push_back({RobotIndex(0), *table->link_index(name), 0.5 + 0.1 * i, com});
    walk_masses.push_back({RobotIndex(0), *walk->link_index(name), 0.5 + 0.1 * i, com});
  }
  std::vector<double> q(12);
  for (std::size_t k = 0; k < q.size(); ++k) q[k] = 0.3 - 0.07 * static_cast<double>(k);
  std::vector<double> a(12), b(12);
  gravity_torques(*table, poses(*table, q), kGravity, table_masses, RobotIndex(0), a);
  gravity_torques(*walk, poses(*walk, q), kGravity, walk_masses, RobotIndex(0), b);
  for (std::size_t k = 0; k < 12; ++k) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a[k]), std::bit_cast<std::uint64_t>(b[k])) << k;
    EXPECT_NE(a[k], 0.0) << k;
  }
}

// The physics tick asks every tick: once warm, nothing is allocated.
TEST(GravityTorques, WarmComputationAllocatesNothing) {
  const RobotModelPtr model = two_joints();
  const auto& m = *model;
  const std::vector<LinkMass> masses{{RobotIndex(0), m.link_index("arm").value(), 2.0, {0.5, 0, 0}}};
  const std::vector<Pose> X = poses(m, {0.2, 0.1});
  std::vector<double> tau(2);
  gravity_torques(m, X, kGravity, masses, RobotIndex(0), tau);
  const long before = zorvane_test::allocations();
  for (int i = 0; i < 100; ++i) gravity_torques(m, X, kGravity, masses, RobotIndex(0), tau);
  EXPECT_EQ(zorvane_test::allocations(), before);
  EXPECT_NE(tau[0], 0.0);  // the call did its work
}

// pybullet's iiwa lowered as a dynamic robot in a bent pose; each engine
// joint in torque mode applies exactly the holding torque computed from
// the recorded link masses at the measured joints. Over one second of
// 1 ms steps the arm stays where it was.
TEST(GravityTorques, HoldIiwaStillInTheEngine) {
  const RobotModelPtr model = kuka();
  ZV_REQUIRE_REAL_DATA(model, "pybullet_data");
  const auto& m = *model;
  zorvane_scene::Scene scene;
  scene.add_robot(model, "iiwa", Pose::identity());
  const std::vector<double> q0{0.3, 0.7, -0.2, -1.1, 0.4, 0.8, 0.1};
  ASSERT_TRUE(scene.set_joint_positions_for(RobotIndex(0), q0));
  std::vector<zorvane_scene::rollout::RobotLoweringInput> in(1);
  in[0].dynamics = zorvane_scene::dynamics::resolve_dynamics(m, {}, true)->dynamics;
  in[0].powered = true;
  in[0].positions = q0;
  zorvane_physics::WorldDesc world;
  auto low = zorvane_scene::rollout::lower_robots(scene, in, {}, {}, world);
  ASSERT_TRUE(low) << low.error().message();
  ASSERT_EQ(low->servos.size(), 7u);
  zorvane_physics_tarvex::TarvexBackend engine;
  ASSERT_TRUE(engine.reset(world));

  std::vector<double> q = q0, tau(7);
  zorvane_kin::FkData fk(m);
  double worst = 0;
  for (int step = 0; step < 1000; ++step) {
    for (std::size_t k = 0; k < 7; ++k) q[m.joints[low->servos[k].joint.value()].q_index->value()] = engine.joint_position(k);
    ASSERT_TRUE(zorvane_kin::forward_kinematics(m, q, Pose::identity(), fk));
    gravity_torques(m, fk.X_WL, kGravity, low->link_masses, RobotIndex(0), tau);
    for (std::size_t k = 0; k < 7; ++k) {
      engine.set_joint_torque(k, tau[m.joints[low->servos[k].joint.value()].q_index->value()]);
    }
    ASSERT_TRUE(engine.step(0.001));
    // The engine measures a revolute angle up to a whole turn.
    for (std::size_t k = 0; k < 7; ++k) worst = std::max(worst, std::abs(std::remainder(q[k] - q0[k], 2 * M_PI)));
  }
  EXPECT_LT(worst, 1e-3) << "rad";
  // With no torque the same arm falls.
  ASSERT_TRUE(engine.reset(world));
  for (std::size_t k = 0; k < 7; ++k) engine.set_joint_torque(k, 0.0);
  for (int step = 0; step < 300; ++step) ASSERT_TRUE(engine.step(0.001));
  double fell = 0;
  for (std::size_t k = 0; k < 7; ++k) {
    const double moved = engine.joint_position(k) - q0[m.joints[low->servos[k].joint.value()].q_index->value()];
    fell = std::max(fell, std::abs(std::remainder(moved, 2 * M_PI)));
  }
  EXPECT_GT(fell, 0.05);
}

}  // namespace
}  // namespace gravity_torques_test_file
