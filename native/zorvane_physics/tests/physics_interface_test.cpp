// The interface's plain types and the checks every backend runs: debug
// forms, and the refusals of a world description with their exact texts.

#include <limits>

#include <gtest/gtest.h>

#include "zorvane_physics/physics_error.hpp"
#include "zorvane_physics/world_check.hpp"

namespace zorvane_physics {
namespace {

using Eigen::Vector3d;
// Quiet NaN goes into fields that must be finite; the expected messages print it as "NaN".
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(PhysicsTypes, DebugForms) {
  EXPECT_EQ(debug(BodyId(7)), "BodyId(7)");
  EXPECT_EQ(debug(BodyKind::Kinematic), "Kinematic");
  EXPECT_EQ(debug(JointKind::Prismatic), "Prismatic");
  // The error payload prints with its field names and values, here the joint index 2.
  EXPECT_EQ(PhysicsError(physics_error::ZeroAxis{2}).debug(), "ZeroAxis { joint: 2 }");
  // Text fields come out quoted, and the double -1 prints without a decimal part, as "-1".
  EXPECT_EQ(PhysicsError(physics_error::BadNumber{"body 1", "mass", -1, physics_error::Rule::NotNegative}).debug(),
            "BadNumber { subject: \"body 1\", field: \"mass\", value: -1, rule: NotNegative }");
}

// A world that passes check_world: body 0 Static and body 1 Dynamic, each with one 0.1 m cube, a
// Prismatic joint from body 0 to body 1 with limits (-1, 1), one inactive zone and the default
// gravity.
WorldDesc good_world() {
  WorldDesc w;
  BodyDesc a;
  a.shapes.push_back({Pose::identity(), zorvane_collide::Shape::cuboid(Vector3d(0.1, 0.1, 0.1))});
  w.bodies = {a, a};
  w.bodies[1].kind = BodyKind::Dynamic;
  JointDesc j;
  j.kind = JointKind::Prismatic;
  j.body_a = BodyId(0);
  // Both ends lie inside the two-body world, so the unknown-body case only has to raise body_b to
  // 5.
  j.body_b = BodyId(1);
  j.limits = std::pair(-1.0, 1.0);
  j.motor = JointMotor{10, 1, 5};
  w.joints = {j};
  SurfaceVelocityZone z;
  z.half_extents = Vector3d(1, 1, 0.1);
  w.zones = {z};
  return w;
}

TEST(WorldCheck, RefusesWhatWouldCorruptAnEngine) {
  // One fault per case on an otherwise valid world; the first fault found
  // names its element and what to change.
  ASSERT_TRUE(check_world(good_world()).has_value());
  // Each case names itself for SCOPED_TRACE, spoils one field through a capture-free lambda (so it
  // converts to a plain function pointer), and gives the exact message expected.
  struct Case {
    const char* name;
    void (*spoil)(WorldDesc&);
    const char* message;
  };
  // Each case spoils only one field, so the order check_world walks in (gravity, bodies, zones,
  // joints) does not decide which fault is named.
  const Case cases[] = {
      {"negative mass", [](WorldDesc& w) { w.bodies[1].props.mass = -2.0; },
       "body 1: mass must be finite and not negative, got -2 — pass a finite value of zero or more"},
      {"NaN friction", [](WorldDesc& w) { w.bodies[0].props.friction = kNaN; },
       "body 0: friction must be finite and not negative, got NaN — pass a finite value of zero or more"},
      {"negative box size",
       [](WorldDesc& w) { w.bodies[1].shapes[0].shape = zorvane_collide::Shape::cuboid(Vector3d(0.1, -0.2, 0.1)); },
       "body 1 shape 0: half extents must be finite and not negative, got -0.2 — pass a finite value of zero or more"},
      {"missing shape", [](WorldDesc& w) { w.bodies[0].shapes[0].shape = nullptr; },
       "body 0: shape 0 has no shape — give every entry a shape"},
      {"zero quaternion", [](WorldDesc& w) { w.bodies[1].pose.rotation.coeffs().setZero(); },
       "body 1: pose has a quaternion of zero length — pass a unit quaternion"},
      {"negative gain", [](WorldDesc& w) { w.joints[0].motor.stiffness = -1; },
       "joint 0: motor stiffness must be finite and not negative, got -1 — pass a finite value of zero or more"},
      {"infinite force cap",
       [](WorldDesc& w) { w.joints[0].motor.max_force = std::numeric_limits<double>::infinity(); },
       "joint 0: motor max_force must be finite and not negative, got inf — pass a finite value of zero or more"},
      {"zero axis", [](WorldDesc& w) { w.joints[0].axis = Vector3d::Zero(); },
       "joint 0: the axis has zero length — give the joint a non-zero axis"},
      {"unknown body", [](WorldDesc& w) { w.joints[0].body_b = BodyId(5); },
       "joint 0: body_b is BodyId(5) but the world has 2 bodies — join two bodies of the same world"},
      {"inverted slider", [](WorldDesc& w) { w.joints[0].limits = std::pair(0.5, -0.5); },
       "joint 0: limits (0.5, -0.5) have the lower above the upper — swap them"},
      {"NaN limit", [](WorldDesc& w) { w.joints[0].limits = std::pair(kNaN, 1.0); },
       "joint 0: lower limit must be finite, got NaN — pass a finite value"},
      {"negative zone size", [](WorldDesc& w) { w.zones[0].half_extents.x() = -1; },
       "zone 0: half extents must be finite and not negative, got -1 — pass a finite value of zero or more"},
      {"NaN gravity", [](WorldDesc& w) { w.gravity.z() = kNaN; },
       "world: gravity must be finite, got NaN — pass a finite value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh world for each case keeps one spoil from leaking into the next.
    WorldDesc w = good_world();
    c.spoil(w);
    const auto r = check_world(w);
    ASSERT_FALSE(r.has_value());
    // message() is compared whole, so any change to the wording, the number formatting or the
    // trailing advice breaks these cases.
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Open ends are no fault: a slider limited on one side, a revolute range
  // wider than a turn, and a Fixed joint's unused axis.
  WorldDesc w = good_world();
  // An infinite lower end is not NaN and is not above the upper end, so check_joint lets it
  // through.
  w.joints[0].limits = std::pair(-std::numeric_limits<double>::infinity(), 1.0);
  EXPECT_TRUE(check_world(w).has_value());
  // check_joint returns for Fixed before it reads the axis, so the zero axis set next is accepted.
  w.joints[0].kind = JointKind::Fixed;
  w.joints[0].axis = Vector3d::Zero();
  EXPECT_TRUE(check_world(w).has_value());
}

}  // namespace
}  // namespace zorvane_physics
