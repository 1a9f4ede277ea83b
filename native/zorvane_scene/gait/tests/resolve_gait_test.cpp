// Gait resolution: real quadrupeds and a real biped resolve with their own
// legs; every refusal is reached in its order with its exact text; the
// phase tables, the IK settings per contact and joint count, the yaw seed
// of five-joint sole legs and the stride check.

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gait_fixtures.hpp"
#include "test_support/require_data.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_scene/gait/resolve_gait.hpp"

namespace resolve_gait_test_file {
namespace {

using namespace gait_test;
using zorvane_base::Pose;
using zorvane_model::DofIndex;
namespace gait = zorvane_scene::gait;
namespace ik = zorvane_kin::ik;

// Looks up the joint by name and returns its DOF. It dereferences both the joint lookup and its
// q_index, so the joint must exist and be actuated, as every joint passed here is.
DofIndex dof(const RobotModel& m, const std::string& joint) {
  return *m.joints[m.joint_index(joint)->value()].q_index;
}

// Turns a resolution into one string: "ok" on success, otherwise the error's message. A table of
// cases can then check success and each exact refusal with a single comparison.
std::string outcome(const RobotModel& m, const seq::GaitSpec& spec, const std::vector<double>& q) {
  auto r = gait::resolve_gait(m, spec, q);
  return r ? "ok" : r.error().message();
}

TEST(ResolveGait, StoolResolvesItsLegsStanceAndStandingPose) {
  // What resolution carries over: legs nearest-the-foot first, the stance
  // written into the caller's q, defaults, and the pose standing the feet
  // foot_radius above the ground.
  const RobotModel m = stool();
  // Every position starts at 0.25, a value no stance entry uses, so a joint the stance leaves out
  // shows through as 0.25 in the resolved stance.
  std::vector<double> q(m.actuated.size(), 0.25);
  seq::GaitSpec spec = stool_gait();
  spec.arm_swing = {{"arm_joint", 0.3}};
  spec.max_step = 0.1;
  auto g = gait::resolve_gait(m, spec, q);
  ASSERT_TRUE(g) << g.error().message();

  ASSERT_EQ(g->legs.size(), 4u);
  EXPECT_EQ(g->legs[0].name, "FR");
  EXPECT_EQ(g->legs[0].joints, (std::vector{dof(m, "FR_slide"), dof(m, "FR_hip")}));
  EXPECT_EQ(g->legs[0].foot_link, zorvane_test::L(m, "FR_foot"));
  EXPECT_EQ(g->legs[0].ik.orientation, ik::IkOrientation::Position);
  EXPECT_FALSE(g->legs[0].yaw_seed);
  // stance_foot is the foot's place with the root at the identity. Its z of -0.5 is the drop that
  // the standing pose must lift the body by.
  EXPECT_TRUE(g->legs[3].stance_foot.translation.isApprox(Eigen::Vector3d(-0.3, 0.2, -0.5)));
  // leg_joints flattens the legs' joints in leg order, two per leg here, so index 2 is the first
  // joint of the second leg, FL.
  const auto leg_joints = g->leg_joints();
  ASSERT_EQ(leg_joints.size(), 8u);
  EXPECT_EQ(leg_joints[2], dof(m, "FL_slide"));

  EXPECT_EQ(g->stance[dof(m, "RL_slide").value()], -0.5);
  EXPECT_EQ(g->stance[dof(m, "arm_joint").value()], 0.25) << "a joint the stance leaves out keeps q's value";
  // With the legs in the order FR, FL, RR, RL, the trot puts the diagonal pairs FR+RL at phase 0
  // and FL+RR at phase 0.5.
  EXPECT_EQ(g->phases, (std::vector{0.0, 0.5, 0.5, 0.0}));
  EXPECT_EQ(g->duty, 0.5);
  EXPECT_EQ(g->arm_swing, (std::vector{std::pair{dof(m, "arm_joint"), 0.3}}));
  EXPECT_EQ(g->period, 0.5);
  EXPECT_EQ(g->lift, 0.06);
  EXPECT_EQ(g->max_stride, 0.4);
  EXPECT_EQ(g->max_step, 0.1);
  EXPECT_EQ(g->foot_radius, 0.02);
  EXPECT_EQ(g->foothold, 0.02) << "an absent foothold is the foot radius";
  EXPECT_EQ(g->body_link, m.root);
  EXPECT_EQ(g->side_sign, 1.0) << "FR stands at y < 0";
  EXPECT_EQ(g->stand_pose.rotation.coeffs(), Eigen::Quaterniond::Identity().coeffs());
  // 0.52 is the feet's 0.5 m drop below the root plus foot_radius 0.02, so the feet stand
  // foot_radius above z = 0.
  EXPECT_NEAR(g->stand_pose.translation.z(), 0.52, 1e-15);

  spec.foothold = 0.0;
  // side_sign is read from whichever leg is listed first, so swapping FR and FL flips it without
  // changing the robot.
  spec.legs = {spec.legs[1], spec.legs[0], spec.legs[2], spec.legs[3]};
  g = gait::resolve_gait(m, spec, q);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->foothold, 0.0) << "an explicit foothold of 0 stays 0";
  EXPECT_EQ(g->side_sign, -1.0) << "FL first, at y > 0";
}

TEST(ResolveGait, RefusalsInTheirOrder) {
  // Each case breaks one thing of a gait that resolves; the text is the
  // first failure in resolution order.
  const RobotModel m = stool();
  const std::vector<double> q(m.actuated.size(), 0.0);
  // One broken gait: a name for the trace, the change made to a fresh copy of the fixture's spec
  // and q, and the exact outcome expected.
  struct Case {
    const char* name;
    std::function<void(seq::GaitSpec&, std::vector<double>&)> change;
    std::string message;
  };
  // Rewrites every stance entry that names the joint. A joint the stance does not name leaves the
  // spec as it was.
  const auto set_stance = [](seq::GaitSpec& g, const std::string& joint, double v) {
    for (auto& [n, value] : g.stance) {
      if (n == joint) value = v;
    }
  };
  // NaN and infinity are captured by the lambdas below, to show that non-finite inputs fail the
  // same checks as out-of-range ones and print as NaN and inf.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Some cases break two things, such as one leg together with a zero period, so the message
  // proves which check runs first. 2e-9 past a limit is refused while 1e-9 is not, which places
  // the limit tolerance between the two. For the level check, ±4 mm against the mean passes and ±6
  // mm fails the 5 mm bound. The stool has 9 actuated joints, so dropping one position gives 8.
  const Case cases[] = {
      {"q of the wrong length", [](auto&, auto& q) { q.pop_back(); }, "expected 9 joint positions, got 8"},
      {"one leg before a bad period", [](auto& g, auto&) { g.legs.resize(1); g.period = 0; },
       "a gait needs at least 2 legs, got 1"},
      {"period zero", [](auto& g, auto&) { g.period = 0; g.foot_radius = -1; }, "gait period must be positive, got 0"},
      {"lift NaN", [&](auto& g, auto&) { g.lift = nan; }, "gait lift must be positive, got NaN"},
      {"max_stride inf", [&](auto& g, auto&) { g.max_stride = inf; }, "gait max_stride must be positive, got inf"},
      {"foot_radius negative", [](auto& g, auto&) { g.foot_radius = -0.01; },
       "gait foot_radius must be non-negative, got -0.01"},
      {"foothold NaN", [&](auto& g, auto&) { g.foot_radius = 0; g.foothold = nan; },
       "gait foothold must be non-negative, got NaN"},
      {"bob infinite", [&](auto& g, auto&) { g.bob = inf; }, "gait bob must be non-negative, got inf"},
      {"lateral negative", [](auto& g, auto&) { g.lateral = -1; }, "gait lateral must be non-negative, got -1"},
      {"max_step negative", [](auto& g, auto&) { g.max_step = -0.05; }, "gait max_step must be non-negative, got -0.05"},
      {"max_step NaN", [&](auto& g, auto&) { g.max_step = nan; }, "gait max_step must be non-negative, got NaN"},
      {"speed zero", [](auto& g, auto&) { g.speed = 0.0; }, "gait speed must be positive, got 0"},
      {"speed negative", [](auto& g, auto&) { g.speed = -0.2; }, "gait speed must be positive, got -0.2"},
      {"turn_speed infinite", [&](auto& g, auto&) { g.turn_speed = inf; }, "gait turn_speed must be positive, got inf"},
      {"unknown body link", [](auto& g, auto&) { g.body_link = "torso"; }, "unknown body link `torso`"},
      {"stance joint unknown", [](auto& g, auto&) { g.stance.push_back({"FR_knee", 0}); },
       "stance names unknown joint `FR_knee`"},
      {"stance joint fixed", [](auto& g, auto&) { g.stance.push_back({"lamp_fixed", 0}); },
       "stance joint `lamp_fixed` is not actuated"},
      {"stance value infinite", [&](auto& g, auto&) { set_stance(g, "FL_hip", -inf); },
       "stance value for `FL_hip` is not finite"},
      {"stance value 2e-9 past a limit", [&](auto& g, auto&) { set_stance(g, "FL_hip", 1 + 2e-9); },
       "stance value 1.000000002 for `FL_hip` is outside its limits [-1, 1]"},
      {"stance value 1e-9 past a limit", [&](auto& g, auto&) { set_stance(g, "FL_hip", 1 + 1e-9); set_stance(g, "FR_hip", 1 + 1e-9); set_stance(g, "RR_hip", 1 + 1e-9); set_stance(g, "RL_hip", 1 + 1e-9); },
       "ok"},
      {"leg twice", [](auto& g, auto&) { g.legs[2].name = "FR"; }, "leg `FR` is declared twice"},
      {"unknown foot", [](auto& g, auto&) { g.legs[1].foot = "FL_toe"; }, "leg `FL`: unknown foot link `FL_toe`"},
      {"foot under another leg's thigh",
       [](auto& g, auto&) { g.body_link = "FR_thigh"; },
       "leg `FL`: foot `FL_foot` does not hang from body link `FR_thigh`"},
      {"foot is the body", [](auto& g, auto&) { g.legs[0].foot = "body"; },
       "leg `FR`: no actuated joint between `body` and `body`"},
      {"foot on a fixed link of the body", [](auto& g, auto&) { g.legs[0].foot = "lamp"; },
       "leg `FR`: no actuated joint between `body` and `lamp`"},
      {"two feet on one leg", [](auto& g, auto&) { g.legs[3] = {"RLx", "FL_thigh", seq::LegContact::Point}; },
       "leg `RLx` shares joint `FL_hip` with another leg"},
      {"stance misses a leg joint", [](auto& g, auto&) { std::erase_if(g.stance, [](const auto& e) { return e.first == "RR_hip"; }); },
       "stance does not name leg `RR`'s joint `RR_hip` — the stance must place every leg joint"},
      {"sole on two joints", [](auto& g, auto&) { g.legs[1].contact = seq::LegContact::SoleYawFree; },
       "leg `FL`: a sole needs 5 or 6 DOF to stay flat, this leg has 2"},
      {"trot on three legs", [](auto& g, auto&) { g.legs.pop_back(); }, "the trot pattern is for 4 legs, got 3"},
      {"walk on three legs", [](auto& g, auto&) { g.legs.pop_back(); g.pattern.value = seq::GaitPattern::Walk{}; },
       "the walk pattern is for 4 legs, got 3"},
      {"biped on four legs", [](auto& g, auto&) { g.pattern.value = seq::GaitPattern::Biped{}; },
       "the biped pattern is for 2 legs, got 4"},
      {"custom duty 1 before its phase count",
       [](auto& g, auto&) { g.pattern.value = seq::GaitPattern::Custom{{0, 0.5}, 1.0}; },
       "duty must be in (0, 1), got 1"},
      {"custom phase count", [](auto& g, auto&) { g.pattern.value = seq::GaitPattern::Custom{{0, 0.5, 0.25}, 0.7}; },
       "custom pattern has 3 phases for 4 legs"},
      {"custom phase 1", [](auto& g, auto&) { g.pattern.value = seq::GaitPattern::Custom{{0, 0.5, 1.0, 0.1}, 0.7}; },
       "phases must be in [0, 1), got 1"},
      {"arm swing unknown", [](auto& g, auto&) { g.arm_swing = {{"neck", 0.1}}; }, "arm_swing names unknown joint `neck`"},
      {"arm swing fixed", [](auto& g, auto&) { g.arm_swing = {{"lamp_fixed", 0.1}}; },
       "arm_swing joint `lamp_fixed` is not actuated"},
      {"arm swing on a leg", [&](auto& g, auto&) { g.arm_swing = {{"RL_slide", nan}}; },
       "arm_swing joint `RL_slide` belongs to a leg"},
      {"arm swing NaN", [&](auto& g, auto&) { g.arm_swing = {{"arm_joint", 0.1}, {"arm_joint", nan}}; },
       "arm_swing amplitude for `arm_joint` is not finite"},
      {"feet 8 mm apart", [&](auto& g, auto&) { set_stance(g, "FR_slide", -0.504); set_stance(g, "FL_slide", -0.496); },
       "ok"},
      {"feet 12 mm apart", [&](auto& g, auto&) { set_stance(g, "RR_slide", -0.494); set_stance(g, "RL_slide", -0.506); },
       "the stance does not stand level: foot `RR` sits at z = -0.4940 against a mean of -0.5000 (feet must lie on "
       "one plane within 5 mm)"},
  };
  // Each case starts again from the fixture spec and a copy of the zero q, so no change carries
  // over into the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seq::GaitSpec spec = stool_gait();
    std::vector<double> qc = q;
    c.change(spec, qc);
    EXPECT_EQ(outcome(m, spec, qc), c.message);
  }
}

TEST(ResolveGait, SoleLegsCheckTheirTiltAndSeedTheirHipYaw) {
  // A five-joint sole leg solves its position and tilt with its yaw free
  // (damping 0.08) and carries a yaw seed; a sole tilted past 5° in the
  // stance is refused.
  const RobotModel m = toy_biped();
  const std::vector<double> q(m.actuated.size(), 0.0);
  auto g = gait::resolve_gait(m, toy_biped_gait(), q);
  ASSERT_TRUE(g) << g.error().message();
  // The two legs are half a period apart. A duty of 0.6 is above 0.5, so each foot's share of the
  // period is longer than half.
  EXPECT_EQ(g->phases, (std::vector{0.0, 0.5}));
  EXPECT_EQ(g->duty, 0.6);
  EXPECT_EQ(g->side_sign, -1.0);
  for (const gait::ResolvedLeg& leg : g->legs) {
    SCOPED_TRACE(leg.name);
    EXPECT_EQ(leg.joints.size(), 5u);
    // These are the Axis orientation and 0.08 damping that leg_ik_options gives a five-joint sole,
    // as the table in the next test checks.
    EXPECT_EQ(leg.ik.orientation, ik::IkOrientation::Axis);
    EXPECT_EQ(leg.ik.damping, 0.08);
    ASSERT_TRUE(leg.yaw_seed);
    EXPECT_EQ(leg.yaw_seed->joint, dof(m, leg.name + "_hip_yaw"));
    EXPECT_EQ(leg.yaw_seed->link, m.root);
    // Across the pitch axes (+y): the foot swings along ∓x.
    EXPECT_TRUE(leg.yaw_seed->direction.isApprox(Eigen::Vector2d(-1, 0)));
    // axis_sign is 1 because the hip-yaw joint's own axis has a positive z.
    EXPECT_EQ(leg.yaw_seed->axis_sign, 1.0);
  }

  seq::GaitSpec tilted = toy_biped_gait();
  tilted.stance[9].second = -0.1;  // R_ankle: the sole pitched 0.2 rad
  // 0.2 rad is 11.46°, shown rounded as 11.5°, which is past the 5° a stance sole may tilt.
  EXPECT_EQ(outcome(m, tilted, q),
            "leg `R`: a sole's foot link must point +Z up in the stance, `R_foot` is tilted 11.5° — give the model a "
            "level sole frame");
}

TEST(ResolveGait, LegIkSettingsByContactAndJointCount) {
  struct Case {
    seq::LegContact contact;
    std::size_t joints;
    std::optional<ik::IkOrientation> orientation;
    double damping;
  };
  // A point foot takes Position whatever its joint count. A sole with 4 joints has no setting,
  // because it cannot hold the foot flat. Five joints give Axis with damping 0.08, whether or not
  // the yaw is free. Six or more give Pose.
  const Case cases[] = {
      {seq::LegContact::Point, 1, ik::IkOrientation::Position, 0.01},
      {seq::LegContact::Point, 2, ik::IkOrientation::Position, 0.01},
      {seq::LegContact::Sole, 4, std::nullopt, 0},
      {seq::LegContact::Sole, 5, ik::IkOrientation::Axis, 0.08},
      {seq::LegContact::SoleYawFree, 5, ik::IkOrientation::Axis, 0.08},
      {seq::LegContact::Sole, 6, ik::IkOrientation::Pose, 0.01},
      {seq::LegContact::SoleYawFree, 7, ik::IkOrientation::Pose, 0.01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.joints);
    const auto o = gait::leg_ik_options(c.contact, c.joints);
    ASSERT_EQ(o.has_value(), c.orientation.has_value());
    if (!o) continue;
    EXPECT_EQ(o->orientation, *c.orientation);
    EXPECT_EQ(o->damping, c.damping);
    // Apart from the orientation and the damping, every option has one fixed value for all
    // contacts and joint counts.
    EXPECT_FALSE(o->mask);
    EXPECT_EQ(o->max_iters, 100u);
    EXPECT_EQ(o->pos_tol, 5e-7);
    EXPECT_EQ(o->rot_tol, 1e-5);
    EXPECT_EQ(o->rot_weight, 0.5);
    EXPECT_EQ(o->max_step, 0.3);
    EXPECT_EQ(o->restarts, 0u);
    EXPECT_EQ(o->centering, 0.0);
  }
}

TEST(ResolveGait, YawSeedTakesTheVerticalJointNearestTheRoot) {
  // The yaw joint must be within 5° of vertical in the stance; of two
  // vertical joints the one nearer the root is taken, though it comes later
  // in leg order.
  const auto seed_of = [](const RobotModel& m) {
    seq::GaitSpec spec = toy_biped_gait();
    // The two-yaw variant has extra thigh-yaw joints. The stance must name every leg joint, so
    // they are added at 0.
    if (m.joint_index("L_thigh_yaw")) spec.stance.insert(spec.stance.end(), {{"L_thigh_yaw", 0.0}, {"R_thigh_yaw", 0.0}});
    const auto g = gait::resolve_gait(m, spec, std::vector<double>(m.actuated.size(), 0.0));
    if (!g) throw std::runtime_error(g.error().message());
    const auto X_RL = *zorvane_kin::forward_kinematics_with_base(m, g->stance, Pose::identity());
    std::vector<DofIndex> joints;
    for (auto j : m.driving_joints(*m.link_index("L_foot"))) joints.push_back(*m.joints[j.value()].q_index);
    return std::pair{gait::yaw_seed(m, joints, g->stance, X_RL), joints};
  };
  const double deg = std::numbers::pi / 180;
  // 4° and 6° fall on either side of the 5° vertical limit: the first still yields the hip-yaw
  // seed and the second yields none.
  const RobotModel four = toy_biped(4 * deg);
  const auto [at4, joints4] = seed_of(four);
  ASSERT_TRUE(at4);
  EXPECT_EQ(at4->joint, dof(four, "L_hip_yaw"));
  EXPECT_FALSE(seed_of(toy_biped(6 * deg)).first);

  const RobotModel two = toy_biped(0, true);
  const auto [seed, joints] = seed_of(two);
  ASSERT_TRUE(seed);
  // The thigh yaw comes later in leg order, yet the hip yaw is nearer the root and wins, because
  // depth decides and not list position.
  EXPECT_EQ(joints[3], dof(two, "L_thigh_yaw"));
  EXPECT_EQ(seed->joint, dof(two, "L_hip_yaw"));
}

TEST(ResolveGait, YawForFacesTheTargetByTheSmallerTurn) {
  gait::YawSeed seed;
  seed.direction = Eigen::Vector2d(1, 0);
  seed.origin.translation = Eigen::Vector3d(0, 0.1, 0);
  seed.stance = 0.1;
  Pose X_WP;
  X_WP.translation = Eigen::Vector3d(1, 2, 3);
  // Places a target at (x, y, -0.5) in the yaw joint's frame and maps it to world through origin
  // and X_WP. Expected yaws can then be read off in joint coordinates.
  const auto at = [&](double x, double y) { return X_WP * (seed.origin * Eigen::Vector3d(x, y, -0.5)); };

  // 4 mm is inside the 5 mm on-axis radius, so no turn is given.
  EXPECT_FALSE(seed.yaw_for(X_WP, at(0.004, 0))) << "4 mm from the axis gives no direction";
  // (0.3, 0.3) lies π/4 to the left of the direction (1, 0), and that turn is added to the stance
  // value 0.1.
  EXPECT_NEAR(*seed.yaw_for(X_WP, at(0.3, 0.3)), 0.1 + std::numbers::pi / 4, 1e-12);
  // Straight behind: ±π and 0; the zero turn is kept, the stance value.
  EXPECT_EQ(*seed.yaw_for(X_WP, at(-0.3, 0)), 0.1);
  // Behind and to the left: backing the leg into it is the smaller turn.
  EXPECT_NEAR(*seed.yaw_for(X_WP, at(-0.3, 0.1)), 0.1 - std::atan2(0.1, 0.3), 1e-12);
  // A negative axis sign turns the same way about a flipped axis, so the π/4 turn is subtracted:
  // 0.1 − π/4.
  seed.axis_sign = -1;
  EXPECT_NEAR(*seed.yaw_for(X_WP, at(0.3, 0.3)), 0.1 - std::numbers::pi / 4, 1e-12);
}

TEST(ResolveGait, StrideCheck) {
  const RobotModel m = stool();
  const auto g = gait::resolve_gait(m, stool_gait(), std::vector<double>(m.actuated.size(), 0.0));
  ASSERT_TRUE(g);
  const Eigen::Quaterniond level = Eigen::Quaterniond::Identity();
  // Runs check_stride on the resolved stool and returns "ok" or the error text. The stool's period
  // is 0.5 s and its max_stride is 0.4 m.
  const auto check = [&](const Eigen::Quaterniond& R, double speed, double rate) {
    auto r = gait::check_stride(*g, R, speed, rate);
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(check(level, 0.8, 0), "ok") << "speed × period exactly max_stride";
  EXPECT_EQ(check(level, 0.9, 0),
            "a vehicle speed of 0.9 m/s with a gait period of 0.5 s asks for a stride of 0.450 m, beyond the gait's "
            "max_stride 0.400 m — lower the speed or shorten the period");
  // The outer feet stand √(0.3² + 0.2²) = 0.3606 m from the root's axis.
  EXPECT_EQ(check(level, 0.1, 2.2), "ok");
  // The outer feet sweep turn rate × radius × period. 2.2 × 0.3606 × 0.5 = 0.397 m passes, while 3
  // × 0.3606 × 0.5 = 0.541 m fails.
  EXPECT_EQ(check(level, 0.1, 3),
            "a turn rate of 3 rad/s swings the outer feet 0.541 m per gait period, beyond the gait's max_stride 0.400 m "
            "— lower turn_speed or shorten the period");
  // Rolled a quarter turn on the vehicle, the feet's 0.5 m drop lies
  // horizontal: (0.3, 0.5) → 0.5831 m.
  const Eigen::Quaterniond rolled(Eigen::AngleAxisd(std::numbers::pi / 2, Eigen::Vector3d::UnitX()));
  // With the 0.5831 m radius, 1.3 × 0.5831 × 0.5 = 0.379 m passes and 1.4 × 0.5831 × 0.5 = 0.408 m
  // fails.
  EXPECT_EQ(check(rolled, 0.1, 1.3), "ok");
  EXPECT_EQ(check(rolled, 0.1, 1.4),
            "a turn rate of 1.4 rad/s swings the outer feet 0.408 m per gait period, beyond the gait's max_stride "
            "0.400 m — lower turn_speed or shorten the period");
}

// The parameter is a fixture factory, so each instantiation builds its own Walker only when its
// test runs.
class RealWalkers : public ::testing::TestWithParam<Walker (*)()> {};

TEST_P(RealWalkers, ResolveWithTheirOwnLegsAndStandLevel) {
  // Every leg of a real walker resolves to its own joints, and the standing
  // pose puts every stance foot foot_radius above the ground plane.
  const Walker w = GetParam()();
  // The test goes on only when the walker's model file exists on disk.
  ZV_REQUIRE_REAL_DATA(w.file && std::filesystem::exists(*w.file), w.package);
  const RobotModel m = zorvane_test::load_file(*w.file);
  auto g = gait::resolve_gait(m, w.gait, m.neutral_positions());
  ASSERT_TRUE(g) << w.name << ": " << g.error().message();

  std::vector<DofIndex> named;
  for (const auto& [joint, value] : w.gait.stance) named.push_back(dof(m, joint));
  std::vector<DofIndex> claimed = g->leg_joints();
  std::sort(named.begin(), named.end());
  std::sort(claimed.begin(), claimed.end());
  // Both lists are sorted, so order does not matter. Equality shows that the legs claim every
  // stance joint and no other.
  EXPECT_EQ(claimed, named) << "the legs are exactly the stance's joints";

  const auto X_WL = *zorvane_kin::forward_kinematics_with_base(m, g->stance, g->stand_pose);
  for (const gait::ResolvedLeg& leg : g->legs) {
    SCOPED_TRACE(leg.name);
    // 5 mm matches the tolerance within which the level check lets a foot leave the mean plane.
    EXPECT_NEAR(X_WL[leg.foot_link.value()].translation.z(), g->foot_radius, 0.005);
    // The contact is read from the first leg and applied to every leg, so a walker's legs share
    // one contact. A real sole leg here expects Pose, as six or more joints give.
    const bool sole = w.gait.legs.front().contact != seq::LegContact::Point;
    EXPECT_EQ(leg.ik.orientation, sole ? ik::IkOrientation::Pose : ik::IkOrientation::Position);
  }
}

// Each instantiation is named after its walker, so a failure names the robot.
INSTANTIATE_TEST_SUITE_P(Walkers, RealWalkers, ::testing::Values(&laikago, &a1, &solo12, &talos),
                         [](const auto& info) { return info.param().name; });

}  // namespace
}  // namespace resolve_gait_test_file
