// Robot wheel drives: resolution of the declared wheels against a small
// swerve-and-mecanum base written inline and against pybullet's racecar,
// each refusal in its order, and rolling over straight and turning spans.

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/require_data.hpp"
#include "zorvane_scene/gear/wheel_drive.hpp"

namespace wheel_drive_test_file {
namespace {

using namespace zorvane_scene;
using gear::resolve_wheel_drive;
using gear::roll;
using Motion = rollout::VehicleMotion;

constexpr double kPi = std::numbers::pi;

std::string wheel_joint(const std::string& name, const std::string& parent, const std::string& xyz,
                        const std::string& type = "continuous", const std::string& axis = "0 1 0") {
  return "<link name=\"" + name + "_link\"/><joint name=\"" + name + "\" type=\"" + type + "\"><parent link=\"" +
         parent + "\"/><child link=\"" + name + "_link\"/><origin xyz=\"" + xyz + "\"/><axis xyz=\"" + axis +
         "\"/>" + (type == "revolute" ? "<limit lower=\"-1.5707963267948966\" upper=\"1.5707963267948966\" effort=\"1\" velocity=\"1\"/>" : "") +
         "</joint>";
}

// A base with a swerve module at the front left (steer about z limited to
// ±90°, its wheel under it), three plain wheels at z = 0.1, a fourth wheel
// 5 mm higher on a limited joint, and an arm joint.
zorvane_model::RobotModel base_model() {
  std::string urdf = "<robot name=\"base\"><link name=\"base\"/>";
  urdf += wheel_joint("steer_fl", "base", "0.2 0.15 0.1", "revolute", "0 0 1");
  urdf += wheel_joint("fl", "steer_fl_link", "0 0 0");
  urdf += wheel_joint("fr", "base", "0.2 -0.15 0.1");
  urdf += wheel_joint("rl", "base", "-0.2 0.15 0.1");
  urdf += wheel_joint("rr", "base", "-0.2 -0.15 0.1");
  urdf += wheel_joint("high", "base", "0 0 0.1051");
  urdf += wheel_joint("stiff", "base", "0 0 0.1", "revolute");
  urdf += wheel_joint("tilted", "base", "0 0 0.1", "continuous", "0 0.9 0.1");
  urdf += "</robot>";
  auto model = zorvane_model::RobotModel::from_urdf_str(urdf);
  EXPECT_TRUE(model) << model.error().message();
  return std::move(*model);
}

seq::MountWheel wheel(std::string joint, double radius = 0.1, std::optional<std::string> steer = std::nullopt,
                      double lateral = 0) {
  return seq::MountWheel{std::move(joint), std::move(steer), radius, lateral};
}

seq::WheelDrive drive(std::vector<seq::MountWheel> wheels) {
  seq::WheelDrive d;
  d.wheels = std::move(wheels);
  return d;
}

// The four plain wheels put the base frame on the floor under their centre;
// no wheels is the identity; the owned DOFs list each wheel then its steer.
TEST(ResolveWheelDrive, PlacesTheBaseFrame) {
  const auto model = base_model();
  const std::vector<double> q(model.actuated.size(), 0.0);
  auto none = resolve_wheel_drive(model, drive({}), q);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->base.translation.isZero());
  auto four = resolve_wheel_drive(model, drive({wheel("fl", 0.1, "steer_fl"), wheel("fr"), wheel("rl"), wheel("rr")}), q);
  ASSERT_TRUE(four) << four.error().message();
  EXPECT_LT(four->base.translation.norm(), 1e-12);
  const auto owned = four->owned();
  ASSERT_EQ(owned.size(), 5u);
  EXPECT_EQ(owned[0], four->wheels[0].dof);
  EXPECT_EQ(owned[1], four->wheels[0].steer->second);
}

TEST(ResolveWheelDrive, RefusalsInTheirOrder) {
  const auto model = base_model();
  const std::vector<double> q(model.actuated.size(), 0.0);
  struct Case {
    std::vector<seq::MountWheel> wheels;
    std::string message;
  };
  const std::vector<Case> cases{
      {{wheel("nope")}, "wheel joint `nope` is not a joint of this robot"},
      {{wheel("stiff")},
       "wheel `stiff`: a wheel joint must be continuous — position limits would be driven through their stops"},
      {{wheel("fr", 0.0)}, "wheel `fr`: radius must be finite and positive, got 0"},
      {{wheel("fr", 0.1, std::nullopt, INFINITY)}, "wheel `fr`: lateral_ratio must be finite"},
      {{wheel("fr", 0.1, "steer_fl")}, "wheel `fr`: steer joint `steer_fl` does not carry this wheel"},
      {{wheel("fr", 0.1, "fl")}, "wheel `fr`: steer joint `fl` must turn about the vertical, its axis points (0.000, 1.000, 0.000)"},
      {{wheel("tilted")}, "wheel `tilted`: the axle must be level, it points (0.000, 0.994, 0.110)"},
      {{wheel("fr"), wheel("fr")}, "wheel `fr`: a joint may turn for one wheel only"},
      {{wheel("fr"), wheel("high")}, "wheel `high` stands 5.1 mm above the others' floor; state `base_frame`, or check the radii"},
  };
  for (const Case& c : cases) {
    auto r = resolve_wheel_drive(model, drive(c.wheels), q);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // 4.9 mm above the floor passes.
  EXPECT_TRUE(resolve_wheel_drive(model, drive({wheel("fr"), wheel("high", 0.1002)}), q));
  EXPECT_EQ(resolve_wheel_drive(model, drive({}), std::vector<double>{0.0}).error().message(),
            "expected " + std::to_string(model.actuated.size()) + " joint positions, got 1");
}

// Rolling: ρ = v·f / r; a mecanum roller couples lateral travel; a swerve
// steer turns at most a quarter turn (rolling backwards instead), wraps into
// its limits by the reversed heading, and keeps its angle when the wheel
// sits on the turning axis.
TEST(Roll, WheelsAndSteers) {
  const auto model = base_model();
  const std::vector<double> zero(model.actuated.size(), 0.0);
  auto dof = [&](const char* joint) { return model.joints[model.joint_index(joint)->value()].q_index->value(); };
  auto plain = *resolve_wheel_drive(model, drive({wheel("fr"), wheel("rl", 0.1, std::nullopt, 1.0)}), zero);
  std::vector<double> q = zero;
  roll(model, plain, q, {}, Motion{Motion::Linear{{1, 0, 0}}}, 0.5);
  EXPECT_NEAR(q[dof("fr")], 5.0, 1e-12);  // +10 rad/s for 0.5 s
  q = zero;
  roll(model, plain, q, {}, Motion{Motion::Linear{{0, 1, 0}}}, 1.0);
  EXPECT_NEAR(q[dof("fr")], 0.0, 1e-12);   // an ordinary wheel does not roll sideways
  EXPECT_NEAR(q[dof("rl")], 10.0, 1e-12);  // a mecanum one does, at +1/radius

  auto swerve = *resolve_wheel_drive(model, drive({wheel("fl", 0.1, "steer_fl")}), zero);
  q = zero;
  roll(model, swerve, q, {}, Motion{Motion::Linear{{-1, 0, 0}}}, 1.0);
  EXPECT_NEAR(q[dof("steer_fl")], 0.0, 1e-12);  // straight back: δ = π folds to 0
  EXPECT_NEAR(q[dof("fl")], -10.0, 1e-12);
  q = zero;
  q[dof("steer_fl")] = kPi / 3;  // 60°, asked a further 40°: beyond 90°, so the wheel reverses to −80°
  const double travel = kPi / 3 + 40 * kPi / 180;
  roll(model, swerve, q, {}, Motion{Motion::Linear{{std::cos(travel), std::sin(travel), 0}}}, 1.0);
  EXPECT_NEAR(q[dof("steer_fl")], -80 * kPi / 180, 1e-9);
  EXPECT_NEAR(q[dof("fl")], -10.0, 1e-9);
  q = zero;
  q[dof("steer_fl")] = 0.3;
  roll(model, swerve, q, {}, Motion{Motion::Turn{{0.2, 0.15, 0}, 1.0}}, 1.0);
  EXPECT_EQ(q[dof("steer_fl")], 0.3);
  EXPECT_NEAR(q[dof("fl")], 0.0, 1e-12);
  // A vector of the wrong length is left alone.
  std::vector<double> short_q{1.0};
  roll(model, swerve, short_q, {}, Motion{Motion::Linear{{1, 0, 0}}}, 1.0);
  EXPECT_EQ(short_q, std::vector<double>{1.0});
}

// The rollout's form of a roll, over reused link-pose data, turns the
// wheels bit for bit as the plain one does, and leaves a marked wheel (and
// its steer) as it is.
TEST(Roll, ReusedPosesAndLeftOutWheels) {
  const auto model = base_model();
  const std::vector<double> zero(model.actuated.size(), 0.0);
  auto dof = [&](const char* joint) { return model.joints[model.joint_index(joint)->value()].q_index->value(); };
  auto both = *resolve_wheel_drive(model, drive({wheel("fl", 0.1, "steer_fl"), wheel("fr")}), zero);
  const Motion sideways{Motion::Linear{{0.3, 0.4, 0}}};
  std::vector<double> plain = zero;
  roll(model, both, plain, {}, sideways, 0.5);
  zorvane_kin::FkData fk(model);
  std::vector<double> reused = zero;
  roll(model, both, reused, {}, sideways, 0.5, fk, {});
  EXPECT_EQ(reused, plain);
  const std::vector<std::uint8_t> front_left_out{1, 0};
  std::vector<double> q = zero;
  roll(model, both, q, {}, sideways, 0.5, fk, front_left_out);
  EXPECT_EQ(q[dof("fl")], 0.0);
  EXPECT_EQ(q[dof("steer_fl")], 0.0);
  EXPECT_EQ(q[dof("fr")], plain[dof("fr")]);
  EXPECT_NE(q[dof("fr")], 0.0);
}

// pybullet's racecar: four continuous wheels, the front ones under their
// steering hinges.
TEST(ResolveWheelDrive, Racecar) {
  ZV_REQUIRE_REAL_DATA(zorvane_test::pybullet_data_dir(), "pybullet_data");
  auto model = zorvane_model::RobotModel::from_urdf_file(zorvane_test::pybullet_data_dir()->string() +
                                                         "/racecar/racecar.urdf");
  ASSERT_TRUE(model) << model.error().message();
  const std::vector<double> q(model->actuated.size(), 0.0);
  auto resolved = resolve_wheel_drive(*model,
                                      drive({wheel("left_rear_wheel_joint", 0.05), wheel("right_rear_wheel_joint", 0.05),
                                             wheel("left_front_wheel_joint", 0.05, "left_steering_hinge_joint"),
                                             wheel("right_front_wheel_joint", 0.05, "right_steering_hinge_joint")}),
                                      q);
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(resolved->owned().size(), 6u);
  // Driving straight ahead at 1 m/s for 1 s turns every wheel by 20 rad
  // (its sense fixed by its own axle); the steers barely move (the file's
  // 1.5708 is not quite π/2, so the front axles lean a few µrad).
  std::vector<double> r = q;
  roll(*model, *resolved, r, {}, Motion{Motion::Linear{{1, 0, 0}}}, 1.0);
  for (const auto& w : resolved->wheels) {
    EXPECT_NEAR(std::abs(r[w.dof.value()]), 20.0, 1e-6);
    if (w.steer) {
      EXPECT_NEAR(r[w.steer->second.value()], 0.0, 1e-5);
    }
  }
}

}  // namespace
}  // namespace wheel_drive_test_file
