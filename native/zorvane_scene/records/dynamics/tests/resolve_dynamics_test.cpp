// Robot dynamics resolution: the servos of two real arms of pybullet's data
// (the Franka Panda with its mimic finger, the KUKA iiwa) from their limits,
// the model's weight cross-checked against the masses read straight from
// the description text, the plausibility texts on a doctored Panda, and the
// declared-setting checks on a hand-built arm whose weight is known.

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/require_data.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/records/dynamics/declaration_checks.hpp"
#include "zorvane_scene/records/dynamics/resolve_dynamics.hpp"

namespace resolve_dynamics_test_file {
namespace {

using zorvane_model::RobotModel;
using zorvane_scene::dynamics::DynamicsSettings;
using zorvane_scene::dynamics::JointServo;
using zorvane_scene::dynamics::ResolvedDynamics;
using zorvane_scene::dynamics::resolve_dynamics;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::optional<std::string> pybullet_text(const std::string& relative) {
  const auto dir = zorvane_test::pybullet_data_dir();
  if (!dir) return std::nullopt;
  std::ifstream in(*dir / relative);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

RobotModel model_of(const std::string& urdf) {
  auto m = RobotModel::from_urdf_str(urdf);
  if (!m) throw std::runtime_error(m.error().message());
  return std::move(*m);
}

// The weight read from the description text alone, not through the model:
// every <link> element's <mass value>, or `floor` when it states none or a
// mass of zero. `links` counts the elements read.
double text_weight(const std::string& urdf, double floor, std::size_t& links) {
  static const std::regex link_re(R"re(<link\b[^>]*?(/>|>([\s\S]*?)</link>))re");
  static const std::regex mass_re(R"re(<mass\s+value\s*=\s*"([^"]*)")re");
  double mass = 0;
  links = 0;
  for (std::sregex_iterator it(urdf.begin(), urdf.end(), link_re), end; it != end; ++it) {
    ++links;
    const std::string body = (*it)[2].str();
    std::smatch m;
    const double stated = std::regex_search(body, m, mass_re) ? std::strtod(m[1].str().c_str(), nullptr) : 0.0;
    mass += stated > 0 ? stated : floor;
  }
  return 9.81 * mass;
}

// The servo of the named joint's DOF.
const JointServo& servo_of(const RobotModel& model, const ResolvedDynamics& r, const std::string& joint) {
  const auto j = model.joint_index(joint);
  if (!j) throw std::runtime_error("no joint " + joint);
  return r.dynamics.servos.at(model.joints[j->value()].q_index->value());
}

void expect_servo(const JointServo& s, double max_force, double damping, double max_velocity, double armature) {
  EXPECT_EQ(s.max_force, max_force);
  EXPECT_EQ(s.damping, damping);
  EXPECT_EQ(s.max_velocity, max_velocity);
  EXPECT_EQ(s.armature, armature);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("no " + from);
  return text.replace(at, from.size(), to);
}

class RealArms : public ::testing::Test {
 protected:
  void SetUp() override {
    panda_ = pybullet_text("franka_panda/panda.urdf");
    kuka_ = pybullet_text("kuka_iiwa/model.urdf");
    ZV_REQUIRE_REAL_DATA(panda_ && kuka_, "pybullet_data");
  }
  std::optional<std::string> panda_;
  std::optional<std::string> kuka_;
};

// One servo per actuated joint (the Panda's mimic finger has none), each
// from the joint's own limits: cap = effort, damping = cap ÷ 0.002 (÷ 0.0002
// on the prismatic finger), velocity limit as stated, default armature.
TEST_F(RealArms, ServosFollowTheLimitsOfEachActuatedJoint) {
  const RobotModel panda = model_of(*panda_);
  auto r = resolve_dynamics(panda, {}, false);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(panda.actuated.size(), 8u);  // seven arm joints and the driving finger
  EXPECT_EQ(r->dynamics.servos.size(), panda.actuated.size());
  EXPECT_FALSE(r->defaulted);
  expect_servo(servo_of(panda, *r, "panda_joint1"), 87, 87 / 0.002, 2.175, 0.1);
  expect_servo(servo_of(panda, *r, "panda_joint7"), 12, 12 / 0.002, 2.61, 0.1);
  expect_servo(servo_of(panda, *r, "panda_finger_joint1"), 20, 20 / 0.0002, 0.2, 1.0);
  EXPECT_EQ(r->dynamics.mass_floor, 0.2);
  EXPECT_FALSE(r->dynamics.max_force || r->dynamics.damping || r->dynamics.armature || r->dynamics.floating);

  // A declared cap and armature apply to every joint; damping follows the
  // declared cap.
  auto declared = resolve_dynamics(panda, {.max_force = 50, .armature = 0.0}, false);
  ASSERT_TRUE(declared) << declared.error().message();
  expect_servo(servo_of(panda, *declared, "panda_joint3"), 50, 25000, 2.175, 0);
  expect_servo(servo_of(panda, *declared, "panda_finger_joint1"), 50, 50 / 0.0002, 0.2, 0);
  EXPECT_EQ(declared->dynamics.max_force, 50);
  EXPECT_EQ(declared->dynamics.armature, 0.0);

  const RobotModel kuka = model_of(*kuka_);
  auto k = resolve_dynamics(kuka, {.damping = 40}, false);
  ASSERT_TRUE(k) << k.error().message();
  ASSERT_EQ(k->dynamics.servos.size(), 7u);
  for (const JointServo& s : k->dynamics.servos) expect_servo(s, 300, 40, 10, 0.1);
}

// The model's weight as the resolution counts it equals the weight read
// from the description text, for both arms and two mass floors.
TEST_F(RealArms, ModelWeightAgreesWithTheDescriptionText) {
  for (const std::string* text : {&*panda_, &*kuka_}) {
    const RobotModel model = model_of(*text);
    for (double floor : {0.2, 1.5}) {
      std::size_t links = 0;
      const double expected = text_weight(*text, floor, links);
      EXPECT_EQ(links, model.links.size()) << model.name;
      EXPECT_NEAR(zorvane_scene::dynamics::model_weight(model, floor), expected, 1e-9) << model.name;
    }
  }
}

// A doctored Panda: an effort far above a datasheet figure fails strictly
// with the ratio to the weight (from the text) without decimals, and
// defaults to 200 leniently; an effort of 0 is a missing limit; a declared
// cap overrides both.
TEST_F(RealArms, ImplausibleEffortsOfADoctoredPanda) {
  const std::string joint2 = R"(<limit effort="87" lower="-1.8326")";
  const RobotModel huge = model_of(replaced(*panda_, joint2, R"(<limit effort="1e6" lower="-1.8326")"));
  std::size_t links = 0;
  const double weight = text_weight(*panda_, 0.2, links);

  auto strict = resolve_dynamics(huge, {}, false);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message(), "joint `panda_joint2` states an effort limit of 1000000 that is no datasheet "
                                      "figure (" + zorvane_base::fmt_fixed(1e6 / weight, 0) +
                                      "× the model's weight) — pass max_force=");
  auto lenient = resolve_dynamics(huge, {}, true);
  ASSERT_TRUE(lenient);
  EXPECT_TRUE(lenient->defaulted);
  expect_servo(servo_of(huge, *lenient, "panda_joint2"), 200, 200 / 0.002, 2.175, 0.1);
  expect_servo(servo_of(huge, *lenient, "panda_joint1"), 87, 87 / 0.002, 2.175, 0.1);

  const RobotModel none = model_of(replaced(*panda_, joint2, R"(<limit effort="0" lower="-1.8326")"));
  auto missing = resolve_dynamics(none, {}, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "joint `panda_joint2` declares no effort limit — pass max_force=");
  auto capped = resolve_dynamics(none, {.max_force = 50}, false);
  ASSERT_TRUE(capped);
  EXPECT_FALSE(capped->defaulted);
}

// A 10 kg arm on a shapeless, massless base (W = 9.81 × 10.2 with the
// default floor): one revolute joint of the given effort, one prismatic
// joint without limits.
RobotModel ten_kg_arm(const std::string& effort) {
  return model_of(R"(<robot name="ten">
  <link name="base"/>
  <joint name="swing" type="revolute">
    <parent link="base"/><child link="arm"/><axis xyz="0 0 1"/>
    <limit lower="-1" upper="1" effort=")" + effort + R"(" velocity="0"/>
  </joint>
  <link name="arm"><inertial><mass value="10"/><inertia ixx="1" iyy="1" izz="1" ixy="0" ixz="0" iyz="0"/></inertial></link>
  <joint name="slide" type="prismatic">
    <parent link="arm"/><child link="carriage"/><axis xyz="1 0 0"/>
  </joint>
  <link name="carriage"><inertial><mass value="1e-310"/><inertia ixx="0" iyy="0" izz="0" ixy="0" ixz="0" iyz="0"/></inertial></link>
</robot>)");
}

// Declared settings are checked in the order max_force, damping,
// mass_floor, armature; efforts against 100 × the weight, the links
// without a stated mass counting the floor.
TEST(ResolveDynamics, SettingChecksAndThePlausibleEffortBound) {
  struct Case {
    const char* name;
    std::string effort;
    DynamicsSettings settings;
    bool lenient;
    const char* message;  // empty: resolves
  };
  const Case cases[] = {
      {"max_force 0", "150", {.max_force = 0.0}, false, "max_force must be positive, got 0"},
      {"max_force checked before damping", "150", {.max_force = -1.0, .damping = kNaN}, false,
       "max_force must be positive, got -1"},
      {"damping NaN", "150", {.max_force = 5.0, .damping = kNaN}, false, "damping must be positive, got NaN"},
      {"mass_floor inf", "150", {.max_force = 5.0, .mass_floor = kInf}, false, "mass_floor must be positive, got inf"},
      {"armature negative", "150", {.max_force = 5.0, .armature = -0.5}, false, "armature must be zero or more, got -0.5"},
      {"armature 0 accepted", "150", {.max_force = 5.0, .armature = 0.0}, false, ""},
      {"prismatic without limits", "150", {}, false, "joint `slide` declares no effort limit — pass max_force="},
      // 100 × 9.81 × 10.2 = 10006.2: the massless base counts 0.2 kg.
      {"effort at the bound", "10006", {}, true, ""},
      {"effort over the bound", "10007", {}, false,
       "joint `swing` states an effort limit of 10007 that is no datasheet figure (100× the model's weight) — "
       "pass max_force="},
      {"a heavier floor lifts the bound", "10007", {.mass_floor = 1.0}, true, ""},
      {"effort 20000", "20000", {}, false,
       "joint `swing` states an effort limit of 20000 that is no datasheet figure (200× the model's weight) — "
       "pass max_force="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = resolve_dynamics(ten_kg_arm(c.effort), c.settings, c.lenient);
    if (*c.message != '\0') {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
    } else {
      ASSERT_TRUE(r) << r.error().message();
    }
  }

  // Leniently, the revolute joint keeps a plausible 150 and the prismatic
  // one gets every prismatic default; the carriage's subnormal mass counts
  // as stated.
  auto lenient = resolve_dynamics(ten_kg_arm("150"), {}, true);
  ASSERT_TRUE(lenient);
  EXPECT_TRUE(lenient->defaulted);
  ASSERT_EQ(lenient->dynamics.servos.size(), 2u);
  expect_servo(lenient->dynamics.servos[0], 150, 150 / 0.002, 4.0, 0.1);  // velocity 0 is no limit
  expect_servo(lenient->dynamics.servos[1], 2000, 2000 / 0.0002, 0.1, 1.0);
  EXPECT_EQ(lenient->dynamics.mass_floor, 0.2);
  EXPECT_EQ(zorvane_scene::dynamics::model_weight(ten_kg_arm("150"), 0.2), 9.81 * (0.2 + 10 + 1e-310));
}

// The body properties an obstacle declares: the first bad number in the
// order mass, friction, restitution, linear and angular damping; a
// restitution above 1 is bad too.
TEST(DeclarationChecks, BodyPropsRefuseNumbersOutOfRange) {
  using zorvane_physics::BodyProps;
  struct Case {
    const char* name;
    BodyProps props;
    const char* message;
  };
  const auto with = [](auto edit) {
    BodyProps p;
    p.friction = 0.5;
    p.angular_damping = 0.05;
    edit(p);
    return p;
  };
  const Case cases[] = {
      {"mass 0", with([](BodyProps& p) { p.mass = 0.0; }), "mass must be positive, got 0"},
      {"mass NaN before friction", with([](BodyProps& p) { p.mass = kNaN; p.friction = -1; }),
       "mass must be positive, got NaN"},
      {"friction negative", with([](BodyProps& p) { p.friction = -0.1; }),
       "friction must be finite and not negative, got -0.1"},
      {"restitution inf", with([](BodyProps& p) { p.restitution = kInf; }),
       "restitution must be finite and not negative, got inf"},
      {"restitution above 1", with([](BodyProps& p) { p.restitution = 1.0000001; }),
       "restitution must be at most 1, got 1.0000001"},
      {"linear damping -inf", with([](BodyProps& p) { p.linear_damping = -kInf; }),
       "linear_damping must be finite and not negative, got -inf"},
      {"angular damping NaN", with([](BodyProps& p) { p.angular_damping = kNaN; }),
       "angular_damping must be finite and not negative, got NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = zorvane_scene::dynamics::check_body_props(c.props);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_TRUE(zorvane_scene::dynamics::check_body_props(with([](BodyProps& p) {
    p.mass = 5e-324;
    p.friction = -0.0;
    p.restitution = 1.0;
  })));
  EXPECT_EQ(zorvane_scene::dynamics::check_positive("mass", 0).error().debug(),
            "NotPositive { setting: \"mass\", value: 0 }");
}

}  // namespace
}  // namespace resolve_dynamics_test_file
