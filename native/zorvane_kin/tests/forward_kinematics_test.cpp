// Forward kinematics: the DOF check, joint motions by hand, agreement of the
// two entry points and with an independent matrix computation on real
// robots, and no allocation in the reusable pass.

#include <cmath>
#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

#include "test_support/alloc_counter.hpp"
#include "test_support/require_data.hpp"
#include "test_support/robot_data.hpp"
#include "zorvane_base/error.hpp"
#include "zorvane_base/rng.hpp"
#include "zorvane_kin/forward_kinematics.hpp"

namespace zorvane_kin {
namespace {

using zorvane_model::RobotModel;
namespace fs = std::filesystem;

RobotModel load(std::string_view urdf) {
  auto m = RobotModel::from_urdf_str(urdf);
  if (!m) throw std::runtime_error(m.error().message());
  return *m;
}

Pose some_base() {
  Pose X;
  X.rotation = Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()));
  X.translation = Eigen::Vector3d(0.5, -1, 2);
  return X;
}

constexpr std::string_view kSixAxis = R"(<robot name="six">
  <link name="l0"/><link name="l1"/><link name="l2"/><link name="l3"/><link name="l4"/><link name="l5"/><link name="l6"/>
  <joint name="j1" type="revolute"><parent link="l0"/><child link="l1"/><axis xyz="0 0 1"/></joint>
  <joint name="j2" type="revolute"><parent link="l1"/><child link="l2"/><axis xyz="0 1 0"/></joint>
  <joint name="j3" type="revolute"><parent link="l2"/><child link="l3"/><axis xyz="0 1 0"/></joint>
  <joint name="j4" type="revolute"><parent link="l3"/><child link="l4"/><axis xyz="1 0 0"/></joint>
  <joint name="j5" type="revolute"><parent link="l4"/><child link="l5"/><axis xyz="0 1 0"/></joint>
  <joint name="j6" type="revolute"><parent link="l5"/><child link="l6"/><axis xyz="1 0 0"/></joint>
</robot>)";

// A slice one short fails with the counts in the message, and the data is
// left as it was.
TEST(ForwardKinematics, WrongDof) {
  const RobotModel m = load(kSixAxis);
  FkData data(m);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (Pose& X : data.X_WL) X.translation.setConstant(nan);
  const std::vector<double> q(5, 0.1);
  auto r = forward_kinematics(m, q, Pose::identity(), data);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "expected 6 joint positions, got 5");
  EXPECT_EQ(r.error().debug(), "WrongDof { expected: 6, got: 5 }");
  EXPECT_EQ(to_string(r.error()), "expected 6 joint positions, got 5");
  for (const Pose& X : data.X_WL) EXPECT_TRUE(std::isnan(X.translation.x()));
  auto list = forward_kinematics_with_base(m, q, Pose::identity());
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message(), "expected 6 joint positions, got 5");
}

// Data built for another robot is refused before anything is written.
TEST(ForwardKinematics, DataOfAnotherModel) {
  const RobotModel six = load(kSixAxis);
  const RobotModel one = load(R"(<robot name="one"><link name="a"/><link name="b"/>
  <joint name="j" type="revolute"><parent link="a"/><child link="b"/></joint></robot>)");
  FkData data(one);
  const std::vector<double> q(6, 0.1);
  EXPECT_THROW((void)forward_kinematics(six, q, Pose::identity(), data), zorvane_base::InternalError);
}

// Without actuated joints: the empty slice gives the base pose for the root
// and the fixed chain for the rest; the root is the base pose exactly.
TEST(ForwardKinematics, FixedChain) {
  const RobotModel m = load(R"(<robot name="r"><link name="a"/><link name="b"/><link name="c"/>
    <joint name="f1" type="fixed"><parent link="a"/><child link="b"/><origin xyz="1 0 0" rpy="0 0 1.5707963267948966"/></joint>
    <joint name="f2" type="fixed"><parent link="b"/><child link="c"/><origin xyz="1 0 0"/></joint></robot>)");
  const Pose X_WB = some_base();
  auto X = forward_kinematics_with_base(m, {}, X_WB);
  ASSERT_TRUE(X.has_value());
  EXPECT_TRUE((*X)[0] == X_WB);
  const Eigen::Vector3d p_Bc = X_WB.inverse() * (*X)[2].translation;  // c in the base frame
  EXPECT_LT((p_Bc - Eigen::Vector3d(1, 1, 0)).norm(), 1e-15);
  auto at_origin = forward_kinematics_with_base(m, {}, Pose::identity());
  EXPECT_TRUE((*at_origin)[0] == Pose::identity());
}

// Prismatic motion happens along the joint frame's axis after the origin;
// a mimic with multiplier −1 and offset 0.1 turns by −q + 0.1.
TEST(ForwardKinematics, PrismaticAndMimic) {
  const RobotModel m = load(R"(<robot name="r"><link name="a"/><link name="b"/><link name="c"/><link name="d"/>
    <joint name="p" type="prismatic"><parent link="a"/><child link="b"/><origin xyz="0 0 1" rpy="1.5707963267948966 0 0"/>
      <axis xyz="0 0 1"/></joint>
    <joint name="r" type="revolute"><parent link="a"/><child link="c"/><axis xyz="0 0 1"/></joint>
    <joint name="m" type="revolute"><parent link="a"/><child link="d"/><axis xyz="0 0 1"/>
      <mimic joint="r" multiplier="-1" offset="0.1"/></joint></robot>)");
  const std::vector<double> q{0.2, 0.5};
  auto X = forward_kinematics_with_base(m, q, Pose::identity());
  ASSERT_TRUE(X.has_value());
  // The joint frame is turned a quarter about x, so its z is the world's −y.
  EXPECT_LT(((*X)[1].translation - Eigen::Vector3d(0, -0.2, 1)).norm(), 1e-15);
  const double angle_d = 2 * std::atan2((*X)[3].rotation.z(), (*X)[3].rotation.w());
  EXPECT_NEAR(angle_d, -0.5 + 0.1, 1e-15);
}

// A planar two-link arm computed by hand.
TEST(ForwardKinematics, PlanarArmByHand) {
  const RobotModel m = load(R"(<robot name="r"><link name="a"/><link name="b"/><link name="c"/><link name="tip"/>
    <joint name="j1" type="revolute"><parent link="a"/><child link="b"/><axis xyz="0 0 1"/></joint>
    <joint name="j2" type="revolute"><parent link="b"/><child link="c"/><origin xyz="1 0 0"/><axis xyz="0 0 1"/></joint>
    <joint name="t" type="fixed"><parent link="c"/><child link="tip"/><origin xyz="0.5 0 0"/></joint></robot>)");
  const double q1 = 0.4, q2 = -1.1;
  const std::vector<double> q{q1, q2};
  auto X = forward_kinematics_with_base(m, q, Pose::identity());
  ASSERT_TRUE(X.has_value());
  const Eigen::Vector3d tip(std::cos(q1) + 0.5 * std::cos(q1 + q2), std::sin(q1) + 0.5 * std::sin(q1 + q2), 0);
  EXPECT_LT(((*X)[3].translation - tip).norm(), 1e-15);
}

// The same pass written with 4×4 matrices and axis-angle rotations.
std::vector<Eigen::Matrix4d> matrix_fk(const RobotModel& m, std::span<const double> q, const Pose& X_WB) {
  const auto h = [](const Pose& X) {
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T.topLeftCorner<3, 3>() = X.rotation.toRotationMatrix();
    T.topRightCorner<3, 1>() = X.translation;
    return T;
  };
  std::vector<Eigen::Matrix4d> T(m.links.size(), Eigen::Matrix4d::Identity());
  T[m.root.value()] = h(X_WB);
  for (auto j : m.joint_order) {
    const auto& jt = m.joints[j.value()];
    Eigen::Matrix4d M = Eigen::Matrix4d::Identity();
    const double v = m.joint_value(j, q);
    using zorvane_model::JointType;
    if (jt.joint_type == JointType::Revolute || jt.joint_type == JointType::Continuous) {
      M.topLeftCorner<3, 3>() = Eigen::AngleAxisd(v, jt.axis).toRotationMatrix();
    } else if (jt.joint_type == JointType::Prismatic) {
      M.topRightCorner<3, 1>() = jt.axis * v;
    }
    T[jt.child.value()] = T[jt.parent.value()] * h(jt.origin) * M;
  }
  return T;
}

std::vector<fs::path> real_robots() {
  std::vector<fs::path> out;
  if (auto pb = zorvane_test::pybullet_data_dir()) {
    for (const char* p : {"kuka_iiwa/model.urdf", "franka_panda/panda.urdf", "xarm/xarm6_robot.urdf", "r2d2.urdf"}) {
      out.push_back(*pb / p);
    }
  }
  if (auto erd = zorvane_test::example_robot_data_dir()) {
    for (const char* p : {"baxter_description/urdf/baxter.urdf", "pr2_description/urdf/pr2.urdf",
                          "talos_data/robots/talos_full_v2.urdf"}) {
      out.push_back(*erd / p);
    }
  }
  return out;
}

// On real robots at random configurations: the entry points agree bit for
// bit, and agree with the matrix computation to 1e-12.
TEST(ForwardKinematicsReal, AgreesWithMatrixComputation) {
  ZV_REQUIRE_REAL_DATA(zorvane_test::pybullet_data_dir(), "pybullet_data");
  ZV_REQUIRE_REAL_DATA(zorvane_test::example_robot_data_dir(), "example-robot-data");
  const auto robots = real_robots();
  zorvane_base::XorShift64Star rng(0x1234567);
  for (const fs::path& p : robots) {
    SCOPED_TRACE(p.string());
    auto m = RobotModel::from_urdf_file(p);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    FkData data(*m);
    EXPECT_TRUE(data.fits(*m));
    for (int trial = 0; trial < 20; ++trial) {
      const std::vector<double> q = zorvane_test::random_q(*m, rng);
      const Pose X_WB = some_base();
      ASSERT_TRUE(forward_kinematics(*m, q, X_WB, data).has_value());
      auto list = forward_kinematics_with_base(*m, q, X_WB);
      ASSERT_TRUE(list.has_value());
      const auto T = matrix_fk(*m, q, X_WB);
      for (std::size_t l = 0; l < m->links.size(); ++l) {
        EXPECT_TRUE(data.X_WL[l] == (*list)[l]);
        EXPECT_TRUE(data.X_WL[l] == *link_pose(*m, q, X_WB, zorvane_model::LinkIndex(l)));
        EXPECT_LT(((*list)[l].translation - T[l].topRightCorner<3, 1>()).cwiseAbs().maxCoeff(), 1e-12);
        EXPECT_LT(((*list)[l].rotation.toRotationMatrix() - T[l].topLeftCorner<3, 3>()).cwiseAbs().maxCoeff(), 1e-12);
      }
    }
  }
}

// After a warm-up, 100 passes through reusable data, and 100 single-link
// poses, allocate nothing.
TEST(ForwardKinematics, NoAllocationPerTick) {
  const RobotModel m = load(kSixAxis);
  FkData data(m);
  std::vector<double> q(6, 0.3);
  ASSERT_TRUE(forward_kinematics(m, q, Pose::identity(), data).has_value());
  const long before = zorvane_test::allocations();
  for (int tick = 0; tick < 100; ++tick) {
    q[tick % 6] += 0.01;
    (void)forward_kinematics(m, q, Pose::identity(), data);
    (void)link_pose(m, q, Pose::identity(), zorvane_model::LinkIndex(m.links.size() - 1));
  }
  EXPECT_EQ(zorvane_test::allocations() - before, 0);
}

}  // namespace
}  // namespace zorvane_kin
