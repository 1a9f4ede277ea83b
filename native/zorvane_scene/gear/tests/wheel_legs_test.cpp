// Wheel-legged machines: a small four-legged rover written inline (a wheel
// on every foot, one of them on an axle frame fixed under its foot, and a
// few spare wheels in the wrong places) resolved with its gait; every
// refusal in its order, and the standing pose worked out by hand.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvane_scene/gear/wheel_legs.hpp"

namespace wheel_legs_test_file {
namespace {

using namespace zorvane_scene;
using gear::resolve_wheel_legs;

std::string link(const std::string& name) { return "<link name=\"" + name + "\"/>"; }

std::string joint(const std::string& name, const std::string& type, const std::string& parent,
                  const std::string& child, const std::string& xyz, const std::string& axis,
                  const std::string& limits = "") {
  std::string out = "<joint name=\"" + name + "\" type=\"" + type + "\"><parent link=\"" + parent +
                    "\"/><child link=\"" + child + "\"/><origin xyz=\"" + xyz + "\"/><axis xyz=\"" + axis + "\"/>";
  if (!limits.empty()) out += "<limit " + limits + " effort=\"1\" velocity=\"1\"/>";
  return out + "</joint>";
}

// A body with four legs at (±0.3, ±0.2): a hip about y and a foot sliding
// along z (0.3 to 0.6 m down), a wheel turning about y on every foot's
// origin; FL's wheel turns on a hub frame fixed under its foot. Spares:
// a second wheel on FR's foot, one 1 cm ahead of it, one on the body.
zorvane_model::RobotModel rover() {
  std::string urdf = "<robot name=\"rover\">" + link("body");
  for (const auto& [n, xy] : {std::pair{"FR", "0.3 -0.2 0"}, {"FL", "0.3 0.2 0"}, {"RR", "-0.3 -0.2 0"},
                              {"RL", "-0.3 0.2 0"}}) {
    const std::string leg = n;
    urdf += link(leg + "_thigh") + link(leg + "_foot") + link(leg + "_wheel");
    urdf += joint(leg + "_hip", "revolute", "body", leg + "_thigh", xy, "0 1 0", "lower=\"-1\" upper=\"1\"");
    urdf += joint(leg + "_slide", "prismatic", leg + "_thigh", leg + "_foot", "0 0 0", "0 0 1",
                  "lower=\"-0.6\" upper=\"-0.3\"");
    std::string hub = leg + "_foot";
    if (leg == "FL") {
      urdf += link("FL_hub") + joint("FL_hub_fixed", "fixed", "FL_foot", "FL_hub", "0 0 0", "1 0 0");
      hub = "FL_hub";
    }
    urdf += joint(leg + "_roll", "continuous", hub, leg + "_wheel", "0 0 0", "0 1 0");
  }
  urdf += link("FR_wheel2") + joint("FR_roll2", "continuous", "FR_foot", "FR_wheel2", "0 0 0", "0 1 0");
  urdf += link("FR_off_wheel") + joint("FR_off", "continuous", "FR_foot", "FR_off_wheel", "0.01 0 0", "0 1 0");
  urdf += link("spare_wheel") + joint("spare", "continuous", "body", "spare_wheel", "0 0 -0.5", "0 1 0");
  auto model = zorvane_model::RobotModel::from_urdf_str(urdf + "</robot>");
  EXPECT_TRUE(model) << model.error().message();
  return std::move(*model);
}

const char* const kLegs[] = {"FR", "FL", "RR", "RL"};

// Point feet, hips at 0, feet 0.5 m below the body, 2 cm wheels.
seq::GaitSpec rover_gait() {
  seq::GaitSpec g;
  for (const char* n : kLegs) {
    const std::string leg = n;
    g.legs.push_back({leg, leg + "_foot", seq::LegContact::Point});
    g.stance.push_back({leg + "_hip", 0.0});
    g.stance.push_back({leg + "_slide", -0.5});
  }
  g.foot_radius = 0.02;
  return g;
}

seq::WheelDrive rover_drive(seq::LocomotionMode mode = seq::LocomotionMode::Auto, double radius = 0.02) {
  seq::WheelDrive d;
  for (const char* n : kLegs) d.wheels.push_back({std::string(n) + "_roll", std::nullopt, radius, 0.0});
  d.mode = mode;
  return d;
}

// The rover's joint vector with every slide at `slide` (the rest at 0).
std::vector<double> posture(const zorvane_model::RobotModel& model, double slide) {
  std::vector<double> q(model.actuated.size(), 0.0);
  for (const char* n : kLegs) q[model.joints[model.joint_index(std::string(n) + "_slide")->value()].q_index->value()] = slide;
  return q;
}

// Standing: the stance's feet 0.5 m under the root and 2 cm wheels put the
// root 0.52 m over the floor, whatever the mounted posture; rolling, the
// posture as mounted decides (feet 0.4 m down: 0.42 m). Every wheel belongs
// to its own leg, FL's through the hub fixed under its foot.
TEST(ResolveWheelLegs, StandsOnItsWheels) {
  const auto model = rover();
  const auto q = posture(model, -0.4);
  auto walking = resolve_wheel_legs(model, rover_gait(), rover_drive(), q);
  ASSERT_TRUE(walking) << walking.error().message();
  EXPECT_TRUE(walking->standing.rotation.isApprox(Eigen::Quaterniond::Identity(), 1e-15));
  EXPECT_NEAR((walking->standing.translation - Eigen::Vector3d(0, 0, 0.52)).norm(), 0, 1e-12);
  EXPECT_EQ(walking->legs, (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(walking->gait.stance, posture(model, -0.5));
  ASSERT_EQ(walking->drive.wheels.size(), 4u);
  EXPECT_EQ(model.joints[walking->drive.wheels[1].joint.value()].name, "FL_roll");

  auto rolling = resolve_wheel_legs(model, rover_gait(), rover_drive(seq::LocomotionMode::Roll), q);
  ASSERT_TRUE(rolling) << rolling.error().message();
  EXPECT_NEAR((rolling->standing.translation - Eigen::Vector3d(0, 0, 0.42)).norm(), 0, 1e-12);

  // Wheels listed out of leg order still find their legs.
  seq::WheelDrive shuffled = rover_drive();
  std::swap(shuffled.wheels[0], shuffled.wheels[3]);
  auto swapped = resolve_wheel_legs(model, rover_gait(), shuffled, q);
  ASSERT_TRUE(swapped) << swapped.error().message();
  EXPECT_EQ(swapped->legs, (std::vector<std::size_t>{3, 1, 2, 0}));
}

TEST(ResolveWheelLegs, RefusalsInTheirOrder) {
  const auto model = rover();
  const auto mounted = posture(model, -0.5);
  struct Case {
    const char* what;
    seq::GaitSpec gait;
    seq::WheelDrive drive;
    std::vector<double> q;
    std::string message;
  };
  auto with = [](seq::WheelDrive d, std::size_t wheel, std::string joint) {
    d.wheels[wheel].joint = std::move(joint);
    return d;
  };
  seq::GaitSpec one_leg = rover_gait();
  one_leg.legs.resize(1);
  seq::WheelDrive three = rover_drive();
  three.wheels.pop_back();
  seq::WheelDrive steered = rover_drive();
  steered.wheels[1].steer = "FL_hip";
  seq::WheelDrive mecanum = rover_drive();
  mecanum.wheels[2].lateral_ratio = 1;
  seq::WheelDrive flat = rover_drive();
  flat.wheels[0].radius = 0;
  seq::WheelDrive framed = rover_drive();
  framed.base_frame = "FR_foot";
  // FR stands on its wheel's own link: the wheel joint joins the leg.
  seq::GaitSpec on_the_wheel = rover_gait();
  on_the_wheel.legs[0].foot = "FR_wheel";
  on_the_wheel.stance.push_back({"FR_roll", 0.0});
  std::vector<double> uneven = posture(model, -0.5);
  uneven[model.joints[model.joint_index("FR_slide")->value()].q_index->value()] = -0.4;

  const std::vector<Case> cases{
      {"gait", one_leg, rover_drive(), mounted, "gait: a gait needs at least 2 legs, got 1"},
      {"count", rover_gait(), three, mounted,
       "wheels: 3 wheels for 4 legs — a wheel-legged machine has one wheel on every foot"},
      {"steer", rover_gait(), steered, mounted,
       "wheels: wheel `FL_roll` names a steer joint — a wheel-legged machine steers with its legs; `steer` is a "
       "swerve module's"},
      {"rollers", rover_gait(), mecanum, mounted,
       "wheels: wheel `RR_roll` has lateral_ratio 1 — a leg's wheel has no rollers"},
      {"at the stance", rover_gait(), flat, mounted,
       "wheels (at the stance): wheel `FR_roll`: radius must be finite and positive, got 0"},
      {"as mounted", rover_gait(), rover_drive(seq::LocomotionMode::Roll), uneven,
       "wheels (as mounted, to roll): wheel `FR_roll` stands 100.0 mm above the others' floor; state `base_frame`, "
       "or check the radii"},
      {"base frame", rover_gait(), framed, mounted,
       "wheels: base frame `FR_foot` hangs under joint `FR_slide`; it must be fixed to the root link `body`"},
      {"foot under the wheel", on_the_wheel, rover_drive(), mounted,
       "wheels: leg `FR`'s foot `FR_wheel` hangs under wheel joint `FR_roll` — the foot must be the axle frame the "
       "wheel turns on (a frame fixed to `FR_foot`), not the wheel"},
      {"no foot", rover_gait(), with(rover_drive(), 2, "spare"), mounted,
       "wheels: wheel `spare` turns on `body`, which is rigid with no foot — every wheel of a wheel-legged machine "
       "hangs from a leg's foot link"},
      {"two on one leg", rover_gait(), with(rover_drive(), 2, "FR_roll2"), mounted,
       "wheels: leg `FR` carries two wheels, `FR_roll` and `FR_roll2`"},
      {"off the axle", rover_gait(), with(rover_drive(), 0, "FR_off"), mounted,
       "wheels: wheel `FR_off` turns 10.0 mm from foot `FR_foot`'s origin — the foot frame must sit on the axle"},
      {"radius", rover_gait(), rover_drive(seq::LocomotionMode::Auto, 0.05), mounted,
       "wheels: wheel `FR_roll` has radius 0.05 m and the gait stands its feet 0.02 m above the floor "
       "(`foot_radius`) — on a wheel-legged machine these are one number, the wheel's"},
  };
  for (const Case& c : cases) {
    auto r = resolve_wheel_legs(model, c.gait, c.drive, c.q);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }

  // Uneven as mounted only matters to a machine that rolls as mounted; a
  // radius within a millimetre of the foot radius is the same number.
  EXPECT_TRUE(resolve_wheel_legs(model, rover_gait(), rover_drive(), uneven));
  EXPECT_TRUE(resolve_wheel_legs(model, rover_gait(), rover_drive(seq::LocomotionMode::Auto, 0.0209), mounted));
}

}  // namespace
}  // namespace wheel_legs_test_file
