// Inverse kinematics: the Jacobian against finite differences, movable
// columns, the three target modes, masks, centering, restarts, repeatable
// answers, no allocation per iteration, and success on reachable targets of
// real arms checked by forward kinematics.

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/alloc_counter.hpp"
#include "test_support/require_data.hpp"
#include "test_support/robot_data.hpp"
#include "zorvane_base/rng.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_kin/ik.hpp"
#include "zorvane_model/compose.hpp"
#include "zorvane_model/groups.hpp"
#include "zorvane_model/robot_model.hpp"

namespace zorvane_kin::ik {
namespace {

using zorvane_model::LinkIndex;
using zorvane_model::RobotModel;

using zorvane_test::L;
using zorvane_test::load;
using zorvane_test::load_file;
using zorvane_test::random_q;

std::vector<Pose> fk(const RobotModel& m, const std::vector<double>& q) {
  auto p = forward_kinematics_with_base(m, q, Pose::identity());
  if (!p) throw std::runtime_error(p.error().message());
  return *p;
}

double centering_cost(const RobotModel& m, const std::vector<double>& q) {
  double s = 0;
  for (std::size_t k = 0; k < q.size(); ++k) {
    const auto& lim = m.joints[m.actuated[k].value()].limits;
    if (!lim) continue;
    const double h = (lim->upper - lim->lower) / 2;
    const double u = (q[k] - (lim->lower + lim->upper) / 2) / h;
    s += u * u;
  }
  return s;
}

// A planar-ish 7-axis arm with every kind of chain joint: revolute,
// continuous, prismatic, a fixed wrist and a follower that mimics j2 with
// gain −2, ending in a tool frame; a side branch hangs off l1.
const std::string kArm = R"(<robot name="seven">
  <link name="base"/><link name="l1"/><link name="l2"/><link name="l3"/><link name="l4"/><link name="l5"/>
  <link name="l6"/><link name="l7"/><link name="wrist"/><link name="tool"/><link name="side"/>
  <joint name="j1" type="revolute"><parent link="base"/><child link="l1"/><origin xyz="0 0 0.2"/>
    <axis xyz="0 0 1"/><limit lower="-2.9" upper="2.9" velocity="1" effort="1"/></joint>
  <joint name="side_j" type="revolute"><parent link="l1"/><child link="side"/><origin xyz="0.1 0 0"/>
    <axis xyz="1 0 0"/><limit lower="-1" upper="1" velocity="1" effort="1"/></joint>
  <joint name="j2" type="revolute"><parent link="l1"/><child link="l2"/><origin xyz="0 0 0.1"/>
    <axis xyz="0 1 0"/><limit lower="-2" upper="2" velocity="1" effort="1"/></joint>
  <joint name="j3" type="continuous"><parent link="l2"/><child link="l3"/><origin xyz="0 0 0.3" rpy="0.1 0 0"/>
    <axis xyz="0 0 1"/></joint>
  <joint name="j4" type="revolute"><parent link="l3"/><child link="l4"/><origin xyz="0 0 0.25"/>
    <axis xyz="0 1 0"/><limit lower="-2.5" upper="2.5" velocity="1" effort="1"/></joint>
  <joint name="j5" type="prismatic"><parent link="l4"/><child link="l5"/><origin xyz="0 0 0.1"/>
    <axis xyz="0 0 1"/><limit lower="0" upper="0.2" velocity="1" effort="1"/></joint>
  <joint name="j6" type="revolute"><parent link="l5"/><child link="l6"/><origin xyz="0 0 0.1"/>
    <axis xyz="0 1 0"/><limit lower="-2" upper="2" velocity="1" effort="1"/></joint>
  <joint name="follow" type="revolute"><parent link="l6"/><child link="l7"/><origin xyz="0 0 0.05"/>
    <axis xyz="1 0 0"/><mimic joint="j2" multiplier="-2" offset="0.1"/>
    <limit lower="-3" upper="3" velocity="1" effort="1"/></joint>
  <joint name="j7" type="revolute"><parent link="l7"/><child link="wrist"/><origin xyz="0 0 0.08"/>
    <axis xyz="0 0 1"/><limit lower="-2.9" upper="2.9" velocity="1" effort="1"/></joint>
  <joint name="tool_j" type="fixed"><parent link="wrist"/><child link="tool"/><origin xyz="0.02 0 0.1" rpy="0 0.3 0"/></joint>
</robot>)";

// ---- Pieces ---------------------------------------------------------------------

// The analytic Jacobian matches central differences of forward kinematics,
// mimic follower and prismatic joint included; off-chain DOFs are zero.
TEST(Jacobian, MatchesFiniteDifferences) {
  const RobotModel m = load(kArm);
  const LinkIndex tool = L(m, "tool");
  zorvane_base::XorShift64Star rng(5);
  for (int trial = 0; trial < 5; ++trial) {
    const auto q = random_q(m, rng);
    const Eigen::MatrixXd J = jacobian(m, fk(m, q), tool);
    ASSERT_EQ(J.rows(), 6);
    ASSERT_EQ(J.cols(), static_cast<Eigen::Index>(m.actuated.size()));
    const double h = 1e-6;
    for (std::size_t k = 0; k < q.size(); ++k) {
      SCOPED_TRACE(k);
      auto qp = q, qm = q;
      qp[k] += h;
      qm[k] -= h;
      const Pose Xp = fk(m, qp)[tool.value()], Xm = fk(m, qm)[tool.value()];
      const Eigen::Vector3d v = (Xp.translation - Xm.translation) / (2 * h);
      const Eigen::AngleAxisd d(Xp.rotation * Xm.rotation.conjugate());
      const Eigen::Vector3d w = d.axis() * d.angle() / (2 * h);
      EXPECT_LT((J.col(k).head<3>() - v).norm(), 1e-7);
      EXPECT_LT((J.col(k).tail<3>() - w).norm(), 1e-7);
    }
    EXPECT_TRUE(J.col(static_cast<Eigen::Index>(m.joints[m.joint_index("side_j")->value()].q_index->value())).isZero());
  }
}

// Movable columns: the drivers of the chain (a follower stands for its
// driver), ANDed with the mask.
TEST(SolveColumns, ChainAndMask) {
  const RobotModel m = load(kArm);
  const auto dof = [&](const char* j) { return *m.joints[(*m.joint_index(j)).value()].q_index; };
  const auto cols = solve_columns(m, L(m, "tool"), {});
  for (const char* j : {"j1", "j2", "j3", "j4", "j5", "j6", "j7"}) EXPECT_TRUE(cols[(dof(j)).value()]) << j;
  EXPECT_FALSE(cols[(dof("side_j")).value()]);

  IkOptions o;
  o.mask = std::vector<bool>(m.actuated.size(), true);
  (*o.mask)[(dof("j4")).value()] = false;
  (*o.mask)[(dof("side_j")).value()] = true;
  const auto masked = solve_columns(m, L(m, "l3"), o);
  EXPECT_EQ(std::count(masked.begin(), masked.end(), true), 3);  // j1, j2, j3
  EXPECT_FALSE(masked[(dof("j4")).value()]);
  EXPECT_FALSE(masked[(dof("side_j")).value()]);
}

// Wrong seed and mask lengths are the only failures, with exact texts.
TEST(SolveIk, LengthErrors) {
  const RobotModel m = load(kArm);  // 8 DOFs
  auto r = solve_ik(m, L(m, "tool"), Pose::identity(), std::vector<double>(5, 0.0), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "expected 8 joint positions, got 5");
  IkOptions o;
  o.mask = std::vector<bool>(9, true);
  auto r2 = solve_ik(m, L(m, "tool"), Pose::identity(), std::vector<double>(8, 0.0), o);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().message(), "expected 8 joint positions, got 9");
}

// ---- Behaviour --------------------------------------------------------------------

// A target met at the seed, centering off: the seed itself at iteration 0.
// The errors the solver reports are those forward kinematics gives, bit
// for bit.
TEST(SolveIk, TargetAtTheSeed) {
  const RobotModel m = load(kArm);
  const std::vector<double> seed{0.3, 0.2, -0.4, 0.5, 0.7, 0.05, -0.3, 0.2};
  const LinkIndex tool = L(m, "tool");
  const Pose X_BT = fk(m, seed)[tool.value()];
  for (IkOrientation mode : {IkOrientation::Position, IkOrientation::Pose, IkOrientation::Axis}) {
    IkOptions o;
    o.centering = 0;
    o.orientation = mode;
    auto r = solve_ik(m, tool, X_BT, seed, o);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->converged);
    EXPECT_EQ(r->iters, 0u);
    EXPECT_EQ(r->q, seed);
    EXPECT_EQ(r->pos_error, 0.0);
    EXPECT_EQ(r->rot_error, 0.0);
  }
  // Off target: pos_error is exactly |target − FK(q)|.
  Pose shifted = X_BT;
  shifted.translation.x() += 5.0;
  IkOptions o;
  o.restarts = 0;
  o.max_iters = 7;
  auto r = solve_ik(m, tool, shifted, seed, o);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->converged);
  EXPECT_EQ(r->pos_error, (shifted.translation - fk(m, r->q)[tool.value()].translation).norm());
}

// Axis mode: the spin about the tool axis is free and never counts.
TEST(SolveIk, AxisMode) {
  const RobotModel m = load(kArm);
  const LinkIndex tool = L(m, "tool");
  const std::vector<double> seed{0.3, 0.0, -0.4, 0.5, 0.7, 0.05, -0.3, 0.2};
  const Pose X = fk(m, seed)[tool.value()];

  IkOptions o;
  o.orientation = IkOrientation::Axis;
  o.centering = 0;
  Pose spun = X;
  spun.rotation = X.rotation * Eigen::Quaterniond(Eigen::AngleAxisd(1.3, Eigen::Vector3d::UnitZ()));
  auto r = solve_ik(m, tool, spun, seed, o);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->converged);
  EXPECT_EQ(r->iters, 0u);
  EXPECT_EQ(r->rot_error, 0.0);
}

// A tool axis exactly opposite to the target's has no cross product: the
// solver turns about a perpendicular axis (here one the joint cannot
// produce, so the first step stalls and a kick breaks the symmetry) and
// still comes round.
TEST(SolveIk, AxisModeOppositeAxis) {
  // The tool's z axis points along the link's x; the joint turns about z.
  const RobotModel m = load(R"(<robot name="turn"><link name="b"/><link name="l"/><link name="t"/>
    <joint name="j" type="continuous"><parent link="b"/><child link="l"/><axis xyz="0 0 1"/></joint>
    <joint name="f" type="fixed"><parent link="l"/><child link="t"/><origin rpy="0 1.5707963267948966 0"/></joint>
  </robot>)");
  const LinkIndex t = L(m, "t");
  const std::vector<double> seed{0.0};
  Pose target = fk(m, {M_PI})[t.value()];
  ASSERT_LT(((fk(m, seed)[t.value()].rotation * Eigen::Vector3d::UnitZ()) + target.rotation * Eigen::Vector3d::UnitZ()).norm(),
            1e-12);
  IkOptions o;
  o.orientation = IkOrientation::Axis;
  o.restarts = 0;
  auto r = solve_ik(m, t, target, seed, o);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->converged);
  EXPECT_GT(r->iters, 0u);
  EXPECT_NEAR(std::abs(std::remainder(r->q[0], 2 * M_PI)), M_PI, 1e-4);
}

// A frozen joint never moves, in any attempt; the other joints still reach.
TEST(SolveIk, MaskFreezesAJoint) {
  const RobotModel m = load(kArm);
  const LinkIndex tool = L(m, "tool");
  const std::size_t frozen = m.joints[m.joint_index("j3")->value()].q_index->value();
  zorvane_base::XorShift64Star rng(9);
  int converged = 0;
  for (int trial = 0; trial < 20; ++trial) {
    auto seed = random_q(m, rng);
    auto goal = random_q(m, rng);
    goal[frozen] = seed[frozen];
    IkOptions o;
    o.mask = std::vector<bool>(m.actuated.size(), true);
    (*o.mask)[frozen] = false;
    auto r = solve_ik(m, tool, fk(m, goal)[tool.value()], seed, o);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->q[frozen], seed[frozen]);
    converged += r->converged;
  }
  EXPECT_GE(converged, 10);
}

// With centering a converged redundant arm keeps drifting toward mid-range
// and answers with its most centred converged iterate: started on target
// but far from mid-range, it moves (centering off would stop at once).
TEST(SolveIk, CenteringOnARedundantArm) {
  const RobotModel m = load(kArm);
  const LinkIndex tool = L(m, "tool");
  std::vector<double> seed(m.actuated.size(), 0.0);
  const std::pair<const char*, double> values[] = {{"j1", 2.5}, {"j2", 0.2}, {"j3", -0.4}, {"j4", 2.2},
                                                   {"j5", 0.15}, {"j6", 1.6}, {"j7", -2.5}};
  for (const auto& [name, v] : values) seed[(*m.joints[(*m.joint_index(name)).value()].q_index).value()] = v;
  const Pose X_BT = fk(m, seed)[tool.value()];
  IkOptions o;
  auto r = solve_ik(m, tool, X_BT, seed, o);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->converged);
  EXPECT_GT(r->iters, 0u);
  EXPECT_LT(centering_cost(m, r->q), centering_cost(m, seed));
  const Pose X = fk(m, r->q)[tool.value()];
  EXPECT_LT((X.translation - X_BT.translation).norm(), 1e-5);
  EXPECT_LT(X.rotation.angularDistance(X_BT.rotation), 1e-4);

  o.centering = 0;
  auto still = solve_ik(m, tool, X_BT, seed, o);
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->iters, 0u);
  EXPECT_EQ(still->q, seed);
}

// Restarts 0 returns the seed attempt's best; unreachable targets come back
// unconverged with the best configuration found.
TEST(SolveIk, Unreachable) {
  const RobotModel m = load(kArm);
  const LinkIndex tool = L(m, "tool");
  Pose far = Pose::identity();
  far.translation = Eigen::Vector3d(3, 0, 0.5);
  const std::vector<double> seed(m.actuated.size(), 0.0);
  for (unsigned restarts : {0u, 4u}) {
    IkOptions o;
    o.restarts = restarts;
    o.orientation = IkOrientation::Position;
    auto r = solve_ik(m, tool, far, seed, o);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->converged);
    EXPECT_EQ(r->rot_error, 0.0);
    EXPECT_GT(r->pos_error, 1.5);
    EXPECT_LT(r->pos_error, 2.5);  // stretched toward it
  }
}

// The same call gives bit-identical answers, with fresh or reused data,
// through stalls, kicks and restarts.
TEST(SolveIk, Repeatable) {
  const RobotModel m = load(kArm);
  const LinkIndex tool = L(m, "tool");
  IkData data(m);
  zorvane_base::XorShift64Star rng(33);
  for (int trial = 0; trial < 30; ++trial) {
    const auto seed = random_q(m, rng);
    Pose X_BT = fk(m, random_q(m, rng))[tool.value()];
    if (trial % 3 == 0) X_BT.translation *= 2.5;  // unreachable: all restarts run
    IkOptions o;
    o.orientation = static_cast<IkOrientation>(trial % 3);
    const auto a = solve_ik(m, tool, X_BT, seed, o);
    const auto b = solve_ik(m, tool, X_BT, seed, o, data);
    const auto c = solve_ik(m, tool, X_BT, seed, o, data);
    ASSERT_TRUE(a && b && c);
    for (const auto* r : {&*b, &*c}) {
      EXPECT_EQ(r->q, a->q);
      EXPECT_EQ(r->pos_error, a->pos_error);
      EXPECT_EQ(r->rot_error, a->rot_error);
      EXPECT_EQ(r->iters, a->iters);
      EXPECT_EQ(r->converged, a->converged);
    }
  }
}

// Buffers sized for another robot are refused as an internal fault, never
// written past their ends.
TEST(SolveIk, DataOfAnotherModel) {
  const RobotModel m = load(kArm);
  const RobotModel two = load(R"(<robot name="one"><link name="b"/><link name="a"/>
    <joint name="s" type="continuous"><parent link="b"/><child link="a"/><axis xyz="0 0 1"/></joint></robot>)");
  IkData small(two);
  const std::vector<double> seed(m.actuated.size(), 0.0);
  EXPECT_THROW((void)solve_ik(m, L(m, "tool"), Pose::identity(), seed, {}, small), zorvane_base::InternalError);
  zorvane_base::XorShift64Star rng(kIkSeed);
  EXPECT_THROW((void)solve_attempt(m, L(m, "tool"), Pose::identity(), seed, {}, rng, small),
               zorvane_base::InternalError);
}

// Stall kicks: a two-link arm started fully stretched, aiming at a point
// nearer its base, has no step that moves it (the singular direction is
// the one it needs); the kicks bend the elbow and it then converges
// without any restart.
TEST(SolveIk, StallKick) {
  const RobotModel m = load(R"(<robot name="two"><link name="b"/><link name="a"/><link name="f"/><link name="t"/>
    <joint name="s" type="revolute"><parent link="b"/><child link="a"/><axis xyz="0 0 1"/>
      <limit lower="-3" upper="3" velocity="1" effort="1"/></joint>
    <joint name="e" type="revolute"><parent link="a"/><child link="f"/><origin xyz="1 0 0"/><axis xyz="0 0 1"/>
      <limit lower="-3" upper="3" velocity="1" effort="1"/></joint>
    <joint name="tip" type="fixed"><parent link="f"/><child link="t"/><origin xyz="1 0 0"/></joint></robot>)");
  Pose X_BT = Pose::identity();
  X_BT.translation = Eigen::Vector3d(1, 0, 0);
  IkOptions o;
  o.orientation = IkOrientation::Position;
  o.restarts = 0;
  auto r = solve_ik(m, L(m, "t"), X_BT, std::vector<double>{0.0, 0.0}, o);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->converged);
  EXPECT_GT(r->iters, 1u);
  EXPECT_NEAR(std::abs(r->q[1]), 2 * M_PI / 3, 1e-4);
}

// Nothing is allocated per iteration: a call running 10 times as many
// iterations allocates exactly as often.
TEST(SolveIk, NoAllocationPerIteration) {
  const RobotModel m = load(kArm);
  const LinkIndex tool = L(m, "tool");
  IkData data(m);
  Pose far = Pose::identity();
  far.translation = Eigen::Vector3d(3, 0, 0.5);
  const std::vector<double> seed(m.actuated.size(), 0.1);
  const auto count = [&](unsigned iters) {
    IkOptions o;
    o.max_iters = iters;
    (void)solve_ik(m, tool, far, seed, o, data);  // warm-up: sizes the buffers
    const long before = zorvane_test::allocations();
    auto r = solve_ik(m, tool, far, seed, o, data);
    const long used = zorvane_test::allocations() - before;
    EXPECT_FALSE(r->converged);
    return used;
  };
  const long few = count(20);
  const long many = count(200);
  EXPECT_EQ(few, many);
  EXPECT_LE(many, 2);  // the answer's q vector
}

// ---- Real arms ---------------------------------------------------------------------

struct Arm {
  const char* name;
  std::filesystem::path file;
  const char* link;
};

// Seeded reachable targets (forward kinematics of random configurations),
// solved from the neutral configuration with the defaults of the Python
// `ik` call; every converged answer is checked by forward kinematics.
TEST(RealArms, ReachableTargets) {
  const auto pb = zorvane_test::pybullet_data_dir();
  const auto erd = zorvane_test::example_robot_data_dir();
  ZV_REQUIRE_REAL_DATA(pb, "pybullet_data");
  ZV_REQUIRE_REAL_DATA(erd, "example-robot-data");
  const Arm arms[] = {
      {"kuka iiwa", *pb / "kuka_iiwa/model.urdf", "lbr_iiwa_link_7"},
      {"xarm6", *pb / "xarm/xarm6_robot.urdf", "link6"},
      {"panda", *pb / "franka_panda/panda.urdf", "panda_hand"},
      {"ur5", *erd / "ur_description/urdf/ur5_robot.urdf", "tool0"},
  };
  for (const Arm& a : arms) {
    SCOPED_TRACE(a.name);
    const RobotModel m = load_file(a.file);
    const LinkIndex link = L(m, a.link);
    IkData data(m);
    zorvane_base::XorShift64Star rng(2024);
    const std::vector<double> seed = m.neutral_positions();
    int ok = 0;
    const int n = 100;
    for (int i = 0; i < n; ++i) {
      const Pose X_BT = fk(m, random_q(m, rng))[link.value()];
      auto r = solve_ik(m, link, X_BT, seed, IkOptions{}, data);
      ASSERT_TRUE(r.has_value());
      if (!r->converged) continue;
      ++ok;
      const Pose X = fk(m, r->q)[link.value()];
      EXPECT_LT((X.translation - X_BT.translation).norm(), 1e-5);
      EXPECT_LT(X.rotation.angularDistance(X_BT.rotation), 1e-4);
      for (std::size_t k = 0; k < r->q.size(); ++k) {
        if (const auto& lim = m.joints[m.actuated[k].value()].limits) {
          EXPECT_GE(r->q[k], lim->lower);
          EXPECT_LE(r->q[k], lim->upper);
        }
      }
    }
    EXPECT_GE(ok, 80) << ok << " of " << n;
  }
}

// One arm of a dual-arm robot solved through its group mask: the other
// arm's joints keep the seed.
TEST(RealArms, DualArmGroup) {
  const auto pb = zorvane_test::pybullet_data_dir();
  ZV_REQUIRE_REAL_DATA(pb, "pybullet_data");
  const RobotModel iiwa = load_file(*pb / "kuka_iiwa/model.urdf");
  auto d = zorvane_model::dual_arm(nullptr, iiwa, iiwa, std::nullopt, Pose::from_xyz_rpy({0, 0.4, 0}, {0, 0, 0}),
                                   std::nullopt, Pose::from_xyz_rpy({0, -0.4, 0}, {0, 0, 0}));
  ASSERT_TRUE(d.has_value()) << d.error().message();
  const auto groups = d->groups();
  const auto& left = groups[0];
  ASSERT_EQ(left.name, "left");
  IkOptions o;
  o.mask = std::vector<bool>(d->actuated.size(), false);
  for (zorvane_model::DofIndex k : left.joints) (*o.mask)[k.value()] = true;

  zorvane_base::XorShift64Star rng(4);
  int ok = 0;
  for (int i = 0; i < 20; ++i) {
    const auto seed = random_q(*d, rng);
    const Pose X_BT = fk(*d, random_q(*d, rng))[left.tip.value()];
    auto r = solve_ik(*d, left.tip, X_BT, seed, o);
    ASSERT_TRUE(r.has_value());
    ok += r->converged;
    for (zorvane_model::DofIndex k : groups[1].joints) EXPECT_EQ(r->q[k.value()], seed[k.value()]);
  }
  EXPECT_GE(ok, 19);
}

}  // namespace
}  // namespace zorvane_kin::ik
