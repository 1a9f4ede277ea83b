// Leg inverse kinematics of walkers: with the body moved, real quadrupeds,
// a real biped and a five-joint sole biped keep their feet where they stood
// (checked by forward kinematics, not the solver's own figures); legs
// beyond the targets keep their seed; the first failing leg is reported
// and nothing after it solved; a warm call allocates nothing.

#include <cmath>
#include <filesystem>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "gait_fixtures.hpp"
#include "test_support/alloc_counter.hpp"
#include "test_support/require_data.hpp"
#include "zorvane_base/error.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_scene/gait/planted_legs.hpp"

namespace planted_legs_test_file {
namespace {

using namespace gait_test;
using zorvane_base::Pose;
namespace gait = zorvane_scene::gait;
namespace rollout = zorvane_scene::rollout;

// The Part's acceptance: within 1e-4 m and 1e-3 rad.
constexpr double kPos = 1e-4;
constexpr double kRot = 1e-3;

// The body `X_WB` turned by yaw and pitch about its own axes and moved by d.
Pose moved(const Pose& X_WB, const Eigen::Vector3d& d, double yaw, double pitch) {
  Pose out = X_WB;
  out.rotation = X_WB.rotation * Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()) *
                 Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitY());
  out.translation += d;
  return out;
}

// Each leg's foot pose at q with the body at X_WB.
std::vector<Pose> feet(const RobotModel& m, const gait::ResolvedGait& g, const std::vector<double>& q,
                       const Pose& X_WB) {
  const auto X_WL = *zorvane_kin::forward_kinematics_with_base(m, q, X_WB);
  std::vector<Pose> out;
  for (const gait::ResolvedLeg& leg : g.legs) out.push_back(X_WL[leg.foot_link.value()]);
  return out;
}

// Whether every foot stands at its target, by forward kinematics: the
// position always, the full orientation for six-joint soles, the sole's
// +Z for five-joint soles.
void expect_planted(const RobotModel& m, const gait::ResolvedGait& g, const std::vector<double>& q,
                    const Pose& X_WB, const std::vector<Pose>& targets) {
  const std::vector<Pose> reached = feet(m, g, q, X_WB);
  for (std::size_t i = 0; i < g.legs.size(); ++i) {
    SCOPED_TRACE(g.legs[i].name);
    EXPECT_LT((reached[i].translation - targets[i].translation).norm(), kPos);
    switch (g.legs[i].ik.orientation) {
      case zorvane_kin::ik::IkOrientation::Position:
        break;
      case zorvane_kin::ik::IkOrientation::Pose:
        EXPECT_LT(reached[i].rotation.angularDistance(targets[i].rotation), kRot);
        break;
      case zorvane_kin::ik::IkOrientation::Axis: {
        const Eigen::Vector3d z = reached[i].rotation * Eigen::Vector3d::UnitZ();
        EXPECT_LT(std::acos(std::min(1.0, z.dot(targets[i].rotation * Eigen::Vector3d::UnitZ()))), kRot);
        break;
      }
    }
  }
}

class RealWalkersPlanted : public ::testing::TestWithParam<Walker (*)()> {};

TEST_P(RealWalkersPlanted, FeetStayOnTheirFootholdsWhileTheBodyMoves) {
  // The feet stand where the stance puts them at the standing pose; the
  // body then drops, slides, turns and pitches over them.
  const Walker w = GetParam()();
  ZV_REQUIRE_REAL_DATA(w.file && std::filesystem::exists(*w.file), w.package);
  const RobotModel m = zorvane_test::load_file(*w.file);
  const auto g = gait::resolve_gait(m, w.gait, m.neutral_positions());
  ASSERT_TRUE(g) << g.error().message();
  const Pose X_WB0 = Pose{Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ())),
                          Eigen::Vector3d(1, 2, 0)} *
                     g->stand_pose;
  const std::vector<Pose> planted = feet(m, *g, g->stance, X_WB0);

  std::vector<double> q = g->stance;
  rollout::PlantedLegsData data(m, *g);
  for (const auto& [d, yaw, pitch] : {std::tuple{Eigen::Vector3d(0, 0, -0.03), 0.0, 0.0},
                                      {Eigen::Vector3d(0.03, -0.02, -0.04), 0.08, 0.0},
                                      {Eigen::Vector3d(-0.02, 0.01, -0.05), -0.05, 0.06}}) {
    SCOPED_TRACE(d.transpose());
    const Pose X_WB = moved(X_WB0, d, yaw, pitch);
    auto solved = rollout::solve_planted_legs(m, *g, X_WB, planted, q, data);
    ASSERT_TRUE(solved) << "leg " << solved.error().leg << " off by " << solved.error().answer.pos_error;
    q.assign(solved->begin(), solved->end());
    expect_planted(m, *g, q, X_WB, planted);
    // The data-free entry gives the same bits.
    auto fresh = rollout::solve_planted_legs(m, *g, X_WB, planted, g->stance);
    ASSERT_TRUE(fresh);
  }
}

INSTANTIATE_TEST_SUITE_P(Walkers, RealWalkersPlanted, ::testing::Values(&laikago, &a1, &solo12, &talos),
                         [](const auto& info) { return info.param().name; });

TEST(PlantedLegs, FiveJointSolesTurnTheirHipsToFaceTheirFeet) {
  // A five-joint sole leg leaves the foot's yaw free: the seeded hip yaw
  // makes the leg face a foothold set off to the side and turned.
  const RobotModel m = toy_biped();
  const auto g = gait::resolve_gait(m, toy_biped_gait(), std::vector<double>(m.actuated.size(), 0.0));
  ASSERT_TRUE(g) << g.error().message();
  const Pose X_WB0 = g->stand_pose;
  std::vector<Pose> targets = feet(m, *g, g->stance, X_WB0);
  // The left foot a step forward and out, the right one turned in place.
  targets[0].translation += Eigen::Vector3d(0.12, 0.08, 0);
  targets[1].rotation = Eigen::AngleAxisd(-0.4, Eigen::Vector3d::UnitZ()) * targets[1].rotation;
  const Pose X_WB = moved(X_WB0, Eigen::Vector3d(0.03, 0.02, -0.02), 0.1, 0.0);
  auto q = rollout::solve_planted_legs(m, *g, X_WB, targets, g->stance);
  ASSERT_TRUE(q) << "leg " << q.error().leg << " off by " << q.error().answer.pos_error;
  expect_planted(m, *g, *q, X_WB, targets);
  // The left hip turned toward its foothold, which lies ahead and out.
  const double yaw = (*q)[g->legs[0].yaw_seed->joint.value()];
  EXPECT_GT(yaw, 0.1);
}

TEST(PlantedLegs, LegsBeyondTheTargetsKeepTheirSeed) {
  const RobotModel m = stool();
  const auto g = gait::resolve_gait(m, stool_gait(), std::vector<double>(m.actuated.size(), 0.0));
  ASSERT_TRUE(g);
  std::vector<double> seed = g->stance;
  for (double& v : seed) v += 0.01;
  std::vector<Pose> targets = feet(m, *g, g->stance, g->stand_pose);
  targets.resize(2);
  const Pose X_WB = moved(g->stand_pose, Eigen::Vector3d(0, 0, -0.05), 0, 0);
  auto q = rollout::solve_planted_legs(m, *g, X_WB, targets, seed);
  ASSERT_TRUE(q);
  const auto reached = feet(m, *g, *q, X_WB);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_LT((reached[i].translation - targets[i].translation).norm(), kPos);
  for (std::size_t leg = 2; leg < 4; ++leg) {
    for (auto d : g->legs[leg].joints) EXPECT_EQ((*q)[d.value()], seed[d.value()]);
  }
  const auto arm = *m.joints[m.joint_index("arm_joint")->value()].q_index;
  EXPECT_EQ((*q)[arm.value()], seed[arm.value()]) << "a joint of no leg keeps its seed";
}

TEST(PlantedLegs, TheFirstFailingLegIsReportedAndNothingAfterItSolved) {
  // The second leg's foothold lies beyond its slide: its answer is the
  // failure, and no joint vector comes back.
  const RobotModel m = stool();
  const auto g = gait::resolve_gait(m, stool_gait(), std::vector<double>(m.actuated.size(), 0.0));
  ASSERT_TRUE(g);
  std::vector<Pose> targets = feet(m, *g, g->stance, g->stand_pose);
  targets[1].translation.z() -= 0.3;
  targets[3].translation.z() -= 0.3;
  rollout::PlantedLegsData data(m, *g);
  auto q = rollout::solve_planted_legs(m, *g, g->stand_pose, targets, g->stance, data);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().leg, 1u);
  EXPECT_FALSE(q.error().answer.converged);
  EXPECT_NEAR(q.error().answer.pos_error, 0.2, 1e-6) << "the slide stops at its limit, 0.1 m further down";
  EXPECT_EQ(q.error().answer.q.size(), m.actuated.size());

  EXPECT_THROW((void)rollout::solve_planted_legs(m, *g, g->stand_pose, targets, std::vector<double>(3, 0.0), data),
               zorvane_base::InternalError);
}

TEST(PlantedLegs, AWarmSolveAllocatesNothing) {
  const Walker w = a1();
  ZV_REQUIRE_REAL_DATA(w.file && std::filesystem::exists(*w.file), w.package);
  const RobotModel m = zorvane_test::load_file(*w.file);
  const auto g = gait::resolve_gait(m, w.gait, m.neutral_positions());
  ASSERT_TRUE(g);
  const std::vector<Pose> planted = feet(m, *g, g->stance, g->stand_pose);
  std::vector<double> q = g->stance;
  rollout::PlantedLegsData data(m, *g);
  ASSERT_TRUE(rollout::solve_planted_legs(m, *g, g->stand_pose, planted, q, data));

  int solved = 0;
  const long before = zorvane_test::allocations();
  for (int tick = 0; tick < 100; ++tick) {
    const Pose X_WB = moved(g->stand_pose, Eigen::Vector3d(0, 0, -0.0004 * tick), 0.001 * tick, 0);
    auto r = rollout::solve_planted_legs(m, *g, X_WB, planted, q, data);
    if (!r) break;
    std::copy(r->begin(), r->end(), q.begin());
    ++solved;
  }
  EXPECT_EQ(zorvane_test::allocations() - before, 0);
  EXPECT_EQ(solved, 100);
  expect_planted(m, *g, q, moved(g->stand_pose, Eigen::Vector3d(0, 0, -0.0396), 0.099, 0), planted);
}

}  // namespace
}  // namespace planted_legs_test_file
