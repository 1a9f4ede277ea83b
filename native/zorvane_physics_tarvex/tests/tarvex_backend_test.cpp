// The Bullet adapter against analytic oracles: free fall, the load of a
// resting box, a belt carrying a box in either pair order, revolute torque
// signs, collision groups, reset, kind changes at run time, joint drives and
// limits, mass rules, contact order and determinism, and the refusals.

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "zorvane_physics_tarvex/detail/engine.hpp"
#include "zorvane_physics_tarvex/tarvex_backend.hpp"
#include "zorvane_physics_tarvex/tests/worlds.hpp"

namespace zorvane_physics_tarvex {
namespace {

using namespace test;
using zorvane_collide::Shape;

constexpr double kG = 9.81;
constexpr double kDt = 1.0 / 240.0;

void reset_ok(TarvexBackend& be, const WorldDesc& w) {
  auto r = be.reset(w);
  ASSERT_TRUE(r.has_value()) << r.error().message();
}

void run(TarvexBackend& be, int steps, double dt = kDt) {
  for (int i = 0; i < steps; ++i) ASSERT_TRUE(be.step(dt).has_value());
}

TEST(TarvexBackend, NameAndEmptyWorld) {
  // An empty world resets, steps and drains three empty lists.
  TarvexBackend be;
  EXPECT_EQ(be.name(), "tarvex");
  run(be, 2);
  reset_ok(be, WorldDesc{});
  run(be, 3);
  EXPECT_TRUE(be.drain_contacts().empty());
}

TEST(TarvexBackend, FreeFallFollowsSemiImplicitEuler) {
  // A falling box: Bullet integrates v then x, so after n steps of h
  // z = z0 - g·h²·n(n+1)/2, i.e. ½gt² plus the integrator's known ½g·h·t.
  WorldDesc w;
  w.bodies.push_back(cube(0, 0, 10));
  TarvexBackend be;
  reset_ok(be, w);
  const int n = 240;
  run(be, n);
  const double t = n * kDt;
  const double z = be.body_pose(BodyId(0)).translation.z();
  EXPECT_NEAR(z, 10 - kG * kDt * kDt * n * (n + 1) / 2, 1e-9);
  EXPECT_NEAR(10 - z, 0.5 * kG * t * t, 0.5 * kG * kDt * t + 1e-9);
  EXPECT_NEAR(be.body_velocity(BodyId(0)).linear.z(), -kG * t, 1e-9);
  EXPECT_FALSE(be.is_sleeping(BodyId(0)));
}

TEST(TarvexBackend, RestingBoxCarriesItsWeight) {
  // A 2 kg box settles on the ground: one start event at its bottom face,
  // and then every step's contact force is m·g.
  WorldDesc w;
  w.bodies.push_back(ground());
  BodyDesc box = cube(0.3, -0.2, 0.06);
  box.props.mass = 2.0;
  w.bodies.push_back(box);
  TarvexBackend be;
  reset_ok(be, w);
  EXPECT_EQ(be.body_mass(BodyId(1)), 2.0);
  run(be, 240);
  const TickContacts c = be.drain_contacts();
  ASSERT_EQ(c.started.size(), 1u);
  EXPECT_TRUE(c.stopped.empty());
  const auto& s = c.started[0];
  EXPECT_TRUE((s.a == BodyId(0) && s.b == BodyId(1)) || (s.a == BodyId(1) && s.b == BodyId(0)));
  EXPECT_NEAR(s.point.z(), 0.0, 0.01);
  EXPECT_NEAR(s.point.x(), 0.3, 0.051);
  ASSERT_GE(c.forces.size(), 100u);
  EXPECT_NEAR(c.forces.back().magnitude, 2.0 * kG, 0.01 * 2.0 * kG);
  EXPECT_NEAR(be.body_pose(BodyId(1)).translation.z(), 0.05, 0.002);
  // A second drain right after is empty.
  EXPECT_TRUE(be.drain_contacts().empty());
}

TEST(TarvexBackend, BoxSlidesAtCoulombsLimit) {
  // A cube on the ground under a gravity tilted by theta: it slides with
  // a = g·(sin theta - mu·cos theta) where mu < tan theta, and holds where
  // mu > tan theta. Close to the limit the cube rocks onto its leading edge
  // and its trailing corners lose their load: friction they kept from
  // before would hold it.
  struct Case {
    double degrees, mu;
  };
  for (const Case c : {Case{40, 0.7}, Case{45, 0.8}, Case{45, 0.95}, Case{40, 0.5}, Case{30, 0.7}, Case{40, 0.9}}) {
    SCOPED_TRACE(testing::Message() << c.degrees << " degrees, mu " << c.mu);
    const double theta = c.degrees * std::numbers::pi / 180;
    WorldDesc w;
    w.gravity = Vector3d(kG * std::sin(theta), 0, -kG * std::cos(theta));
    w.bodies = {ground(), cube(0, 0, 0.05)};
    for (auto& b : w.bodies) b.props.friction = c.mu;
    TarvexBackend be;
    reset_ok(be, w);
    run(be, 400, 0.0025);
    const double a = std::max(0.0, kG * (std::sin(theta) - c.mu * std::cos(theta)));
    EXPECT_NEAR(be.body_pose(BodyId(1)).translation.x(), 0.5 * a, 0.01 * a + 2e-3);
  }
}

TEST(TarvexBackend, BodiesLeaveAnImpactAtTheirRestitutionTimesTheSpeedTheyHit) {
  // A ball or a cube of restitution e dropped onto a static slab of the
  // same e leaves it at e times the speed it hit with, wherever in a step of
  // 2.5 ms the touch falls (the drops differ by fractions of a step). A
  // ball's lone contact is found before it touches, or pressed in by less
  // than the slop, and Bullet's rebound for it lost the rest of the gap
  // over the step: at e = 0.3 it left at a fifth of 0.3 v or less.
  constexpr double h = 0.0025;
  for (const bool ball : {true, false}) {
    for (const double e : {0.3, 0.6, 0.9}) {
      for (const double drop : {0.95, 0.963, 0.978, 0.991, 1.0, 1.017}) {
        SCOPED_TRACE(testing::Message() << (ball ? "ball" : "cube") << ", e " << e << ", drop " << drop);
        WorldDesc w;
        w.bodies = {ground(), cube(0, 0, 0.05 + drop)};
        if (ball) w.bodies[1].shapes = {{Pose::identity(), Shape::ball(0.05)}};
        for (auto& b : w.bodies) b.props.restitution = e;
        TarvexBackend be;
        reset_ok(be, w);
        // Fastest down before the bounce, fastest up after it.
        double in = 0, out = 0;
        for (int i = 0; i < 600; ++i) {
          ASSERT_TRUE(be.step(h).has_value());
          const double vz = be.body_velocity(BodyId(1)).linear.z();
          if (out == 0 && vz < 0) in = std::max(in, -vz);
          if (vz > 0) out = std::max(out, vz);
          if (out > 0 && vz < 0) break;
        }
        ASSERT_GT(in, 4.0);
        EXPECT_NEAR(out / in, e, 0.02 * e);
      }
    }
  }
}

// A static belt (top face z = 0) with a zone on its surface, and a cube on it.
WorldDesc belt_world(bool box_first, bool active, const Vector3d& v = Vector3d(0.5, 0, 0)) {
  WorldDesc w;
  BodyDesc belt = box_body(BodyKind::Static, Vector3d(2, 0.3, 0.05), at(0, 0, -0.05));
  BodyDesc box = cube(-1, 0, 0.05);
  if (box_first) {
    w.bodies = {box, belt};
  } else {
    w.bodies = {belt, box};
  }
  w.bodies.push_back(ground());  // far below the belt, catches nothing
  w.bodies.back().pose = at(0, 0, -3);
  SurfaceVelocityZone z;
  // The zone is the space above the belt where parcels ride; its bottom
  // face is the belt's surface.
  z.pose = at(0, 0, 0.1);
  z.half_extents = Vector3d(2, 0.3, 0.1);
  z.velocity = v;
  z.active = active;
  w.zones.push_back(z);
  return w;
}

TEST(TarvexBackend, BeltCarriesBoxInEitherPairOrder) {
  // Whichever body the engine lists first, the box rides at the belt speed.
  for (bool box_first : {true, false}) {
    SCOPED_TRACE(box_first ? "box first" : "belt first");
    TarvexBackend be;
    reset_ok(be, belt_world(box_first, true));
    const BodyId box(box_first ? 0 : 1);
    run(be, 240);
    const BodyVelocity v = be.body_velocity(box);
    EXPECT_NEAR(v.linear.x(), 0.5, 0.01);
    EXPECT_NEAR(v.linear.y(), 0.0, 0.01);
    const double x1 = be.body_pose(box).translation.x();
    run(be, 120);
    EXPECT_NEAR(be.body_pose(box).translation.x() - x1, 0.25, 0.01);
  }
}

TEST(TarvexBackend, BeltOffHoldsAndSwitchingOnWakes) {
  // Off: the box settles and sleeps. On: the next step wakes it and it moves.
  TarvexBackend be;
  reset_ok(be, belt_world(true, false));
  const BodyId box(0);
  for (int i = 0; i < 1200 && !be.is_sleeping(box); ++i) ASSERT_TRUE(be.step(kDt).has_value());
  ASSERT_TRUE(be.is_sleeping(box));
  EXPECT_NEAR(be.body_velocity(box).linear.x(), 0.0, 1e-6);
  ASSERT_TRUE(be.set_zone(0, Vector3d(0.5, 0, 0), true).has_value());
  run(be, 1);
  EXPECT_FALSE(be.is_sleeping(box));
  run(be, 120);
  EXPECT_NEAR(be.body_velocity(box).linear.x(), 0.5, 0.01);
  ASSERT_TRUE(be.set_zone(0, Vector3d(0.5, 0, 0), false).has_value());
  run(be, 120);
  EXPECT_NEAR(be.body_velocity(box).linear.x(), 0.0, 0.01);
}

TEST(TarvexBackend, BeltReachesJustOutsideItsZone) {
  // A zone whose bottom lies 4 mm above the belt's surface still carries
  // (the zone grows by 5 mm); 8 mm above it does not.
  for (double gap : {0.004, 0.008}) {
    SCOPED_TRACE(gap);
    WorldDesc w = belt_world(true, true);
    w.zones[0].pose = at(0, 0, gap + 0.1);
    TarvexBackend be;
    reset_ok(be, w);
    run(be, 240);
    EXPECT_NEAR(be.body_velocity(BodyId(0)).linear.x(), gap < 0.005 ? 0.5 : 0.0, 0.01);
  }
}

TEST(TarvexBackend, BoxReleasedOntoBeltRidesItAndReportsContacts) {
  // A box held kinematic at reset and made dynamic later gets the belt and
  // the contact events of a dynamic body.
  WorldDesc w = belt_world(true, true);
  w.bodies[0].kind = BodyKind::Kinematic;
  w.bodies[0].pose = at(-1, 0, 0.2);
  TarvexBackend be;
  reset_ok(be, w);
  run(be, 10);
  EXPECT_TRUE(be.drain_contacts().empty());
  ASSERT_TRUE(be.set_body_kind(BodyId(0), BodyKind::Dynamic, BodyVelocity{}).has_value());
  run(be, 360);
  const TickContacts c = be.drain_contacts();
  EXPECT_EQ(c.started.size(), 1u);
  EXPECT_FALSE(c.forces.empty());
  EXPECT_NEAR(be.body_velocity(BodyId(0)).linear.x(), 0.5, 0.01);
}

TEST(TarvexBackend, WhatRestsOnAFixtureCarriedAlongTheBeltRidesAtTheBeltSpeed) {
  // A kinematic pallet inside the zone, moved by its owner at the belt's
  // velocity, with a cube on it: the cube moves with the pallet, at the
  // belt speed, not the belt's velocity on top of the pallet's own. A
  // pallet standing still still hands the cube the belt's velocity.
  for (const double pallet_speed : {0.5, 0.0}) {
    SCOPED_TRACE(pallet_speed);
    WorldDesc w = belt_world(true, true);
    w.bodies[0] = cube(-1, 0, 0.15);
    w.bodies.push_back(box_body(BodyKind::Kinematic, Vector3d(0.15, 0.15, 0.05), at(-1, 0, 0.05)));
    const BodyId pallet(3);
    TarvexBackend be;
    reset_ok(be, w);
    for (int i = 1; i <= 240; ++i) {
      ASSERT_TRUE(be.set_kinematic_pose(pallet, at(-1 + pallet_speed * i * kDt, 0, 0.05)).has_value());
      ASSERT_TRUE(be.step(kDt).has_value());
    }
    EXPECT_NEAR(be.body_velocity(BodyId(0)).linear.x(), 0.5, 0.01);
  }
}

TEST(TarvexBackend, TwoDynamicBoxesOnABeltKeepTheirMutualContactPlain) {
  // Two boxes side by side on a running belt both ride it; the contact
  // between them (both dynamic) gets no belt velocity, so they do not spin
  // apart sideways.
  WorldDesc w = belt_world(true, true);
  w.bodies.push_back(cube(-0.9, 0, 0.05));
  TarvexBackend be;
  reset_ok(be, w);
  run(be, 480);
  for (BodyId id : {BodyId(0), BodyId(3)}) {
    EXPECT_NEAR(be.body_velocity(id).linear.x(), 0.5, 0.02);
    EXPECT_NEAR(be.body_velocity(id).angular.norm(), 0.0, 0.05);
  }
}

// A base body and a 2 kg arm (0.2 × 0.1 × 0.1 m, centred on the joint) on
// a revolute joint about world z, no gravity.
WorldDesc arm_world(bool base_is_a, const std::optional<std::pair<double, double>>& limits = std::nullopt,
                    JointMotor motor = {}) {
  WorldDesc w;
  w.gravity = Vector3d::Zero();
  BodyDesc base = box_body(BodyKind::Static, Vector3d(0.1, 0.1, 0.1), at(0, 0, 0));
  BodyDesc arm = box_body(BodyKind::Dynamic, Vector3d(0.1, 0.05, 0.05), at(0, 0, 1));
  arm.props.angular_damping = 0;
  w.bodies = {base, arm};
  JointDesc j;
  j.kind = JointKind::Revolute;
  j.body_a = BodyId(base_is_a ? 0 : 1);
  j.body_b = BodyId(base_is_a ? 1 : 0);
  const Pose joint_in_base = at(0, 0, 1), joint_in_arm = Pose::identity();
  j.frame_a = base_is_a ? joint_in_base : joint_in_arm;
  j.frame_b = base_is_a ? joint_in_arm : joint_in_base;
  j.axis = Vector3d(0, 0, 1);
  j.limits = limits;
  j.motor = motor;
  w.joints.push_back(j);
  return w;
}

TEST(TarvexBackend, RevoluteAngleReadsTheShortWay) {
  // The joint stands at 0.2 rad whatever way its base is turned and
  // whichever sign each body's quaternion carries. The engine keeps
  // orientations as matrices and hands back quaternions whose sign jumps
  // where the matrix's trace changes sign (at ±2π/3 of yaw): with the two
  // bodies either side of −2π/3 the relative quaternion comes out with
  // w < 0, which once read as 0.2 − 2π.
  for (double base_yaw : {0.0, M_PI - 0.05, -M_PI + 0.05, -2 * M_PI / 3 - 0.1, 2 * M_PI / 3 - 0.1}) {
    for (bool negate : {false, true}) {
      SCOPED_TRACE(testing::Message() << "base yaw " << base_yaw << (negate ? ", arm quaternion negated" : ""));
      WorldDesc w = arm_world(true);
      w.bodies[0].pose.rotation = Eigen::Quaterniond(Eigen::AngleAxisd(base_yaw, Vector3d::UnitZ()));
      Eigen::Quaterniond arm(Eigen::AngleAxisd(base_yaw + 0.2, Vector3d::UnitZ()));
      if (negate) arm.coeffs() = -arm.coeffs();
      w.bodies[1].pose.rotation = arm;
      TarvexBackend be;
      reset_ok(be, w);
      EXPECT_NEAR(be.joint_position(0), 0.2, 1e-9);
    }
  }
}

TEST(TarvexBackend, RevoluteTorqueSigns) {
  // τ = 2 N·m turns the arm at τ/I about +z when it is body b, the other
  // way when it is body a; the base gets nothing.
  const double I = 2.0 * (0.2 * 0.2 + 0.1 * 0.1) / 12;  // 2 kg, about z
  for (bool base_is_a : {true, false}) {
    SCOPED_TRACE(base_is_a ? "arm is body b" : "arm is body a");
    TarvexBackend be;
    reset_ok(be, arm_world(base_is_a));
    be.set_joint_torque(0, 2.0);
    run(be, 24);
    const double t = 24 * kDt;
    const double expected = (base_is_a ? 2.0 : -2.0) / I * t;
    EXPECT_NEAR(be.body_velocity(BodyId(1)).angular.z(), expected, 1e-3 * std::abs(expected));
    EXPECT_EQ(be.body_velocity(BodyId(0)).angular, Vector3d::Zero());
    // Either way body b turns forward relative to body a (semi-implicit
    // Euler: α·h²·n(n+1)/2).
    EXPECT_NEAR(be.joint_position(0), 2.0 / I * kDt * kDt * 24 * 25 / 2, 1e-9);
  }
}

TEST(TarvexBackend, LeavingTorqueModeRestoresTheDrive) {
  // NaN and no torque both leave torque mode: the damping drive stops the arm.
  for (std::optional<double> leave : {std::optional<double>(std::numeric_limits<double>::quiet_NaN()),
                                      std::optional<double>()}) {
    TarvexBackend be;
    reset_ok(be, arm_world(true, std::nullopt, JointMotor{0, 5, 50}));
    be.set_joint_torque(0, 2.0);
    run(be, 48);
    EXPECT_GT(be.body_velocity(BodyId(1)).angular.z(), 1.0);
    be.set_joint_torque(0, leave);
    run(be, 240);
    EXPECT_NEAR(be.body_velocity(BodyId(1)).angular.z(), 0.0, 1e-3);
  }
}

TEST(TarvexBackend, DrivesReachTheirTargets) {
  // Position, velocity, stiffness-less hold and a stiff servo on a light arm.
  {
    SCOPED_TRACE("position target");
    TarvexBackend be;
    reset_ok(be, arm_world(true, std::nullopt, JointMotor{50, 5, 100}));
    ASSERT_TRUE(be.set_joint_target(0, 1.0).has_value());
    run(be, 720);
    EXPECT_NEAR(be.joint_position(0), 1.0, 1e-4);
    // Stiffness 0 keeps the target 1.0 but only damps: a push is not undone.
    ASSERT_TRUE(be.set_joint_motor(0, JointMotor{0, 5, 100}).has_value());
    be.set_joint_torque(0, 1.0);
    run(be, 24);
    be.set_joint_torque(0, std::nullopt);
    run(be, 480);
    const double pushed = be.joint_position(0);
    EXPECT_GT(pushed, 1.05);
    run(be, 240);
    EXPECT_NEAR(be.joint_position(0), pushed, 1e-3);
  }
  {
    SCOPED_TRACE("velocity target");
    TarvexBackend be;
    reset_ok(be, arm_world(true, std::nullopt, JointMotor{50, 5, 100}));
    ASSERT_TRUE(be.set_joint_velocity(0, 2.0).has_value());
    run(be, 240);
    EXPECT_NEAR(be.body_velocity(BodyId(1)).angular.z(), 2.0, 1e-3);
  }
  {
    SCOPED_TRACE("force cap");
    TarvexBackend be;
    reset_ok(be, arm_world(true, std::nullopt, JointMotor{1e4, 100, 0.05}));
    ASSERT_TRUE(be.set_joint_target(0, 1.0).has_value());
    run(be, 48);
    // At most 0.05 N·m for 0.2 s: ω ≤ τ·t/I.
    const double I = 2.0 * (0.2 * 0.2 + 0.1 * 0.1) / 12;
    EXPECT_LE(be.body_velocity(BodyId(1)).angular.z(), 0.05 * 0.2 / I * 1.001);
  }
  {
    SCOPED_TRACE("stiff servo");
    WorldDesc w = arm_world(true, std::nullopt, JointMotor{1e5, 2000, 1000});
    w.gravity = Vector3d(0, 0, -kG);
    TarvexBackend be;
    reset_ok(be, w);
    ASSERT_TRUE(be.set_joint_target(0, -0.7).has_value());
    run(be, 480);
    EXPECT_NEAR(be.joint_position(0), -0.7, 1e-4);
    EXPECT_NEAR(be.body_pose(BodyId(1)).translation.z(), 1.0, 1e-3);
  }
}

TEST(TarvexBackend, DriveComplianceUnderGravity) {
  // A 2 kg arm held level by its drive sags until k·q = m·g·l·cos q, both
  // for a drive stiff enough for a solver row and for one so soft it acts
  // as a force.
  for (double k : {1000.0, 10.0}) {
    SCOPED_TRACE(k);
    WorldDesc w;
    w.bodies = {box_body(BodyKind::Static, Vector3d(0.05, 0.05, 0.05), at(0, 0, 1), 1),
                box_body(BodyKind::Dynamic, Vector3d(0.1, 0.05, 0.05), at(0.1, 0, 1), 1)};
    w.bodies[1].props.angular_damping = 0;
    JointDesc j;
    j.kind = JointKind::Revolute;
    j.body_a = BodyId(0);
    j.body_b = BodyId(1);
    j.frame_b = at(-0.1, 0, 0);
    j.axis = Vector3d(0, 1, 0);
    const double inertia = 2.0 * (0.04 + 0.01) / 12 + 2.0 * 0.01;  // about the pivot
    j.motor = JointMotor{k, 2 * std::sqrt(k * inertia), 1000};
    w.joints = {j};
    TarvexBackend be;
    reset_ok(be, w);
    ASSERT_TRUE(be.set_joint_target(0, 0).has_value());
    run(be, 2400);
    const double q = be.joint_position(0);
    EXPECT_NEAR(k * q, 2.0 * kG * 0.1 * std::cos(q), 0.03 * 2.0 * kG * 0.1);
  }
}

TEST(TarvexBackend, PrismaticDriveAndLimits) {
  // A slider along world x driven to 0.3 inside limits (-0.2, 0.25) stops at 0.25.
  WorldDesc w;
  w.gravity = Vector3d::Zero();
  w.bodies = {box_body(BodyKind::Static, Vector3d(0.1, 0.1, 0.1), at(0, 0, 0)),
              box_body(BodyKind::Dynamic, Vector3d(0.05, 0.05, 0.05), at(0, 0, 1))};
  JointDesc j;
  j.kind = JointKind::Prismatic;
  j.body_a = BodyId(0);
  j.body_b = BodyId(1);
  j.frame_a = at(0, 0, 1);
  j.axis = Vector3d(1, 0, 0);
  j.motor = JointMotor{200, 40, 100};
  for (auto limits : {std::optional<std::pair<double, double>>(), std::optional(std::pair(-0.2, 0.25))}) {
    j.limits = limits;
    w.joints = {j};
    TarvexBackend be;
    reset_ok(be, w);
    ASSERT_TRUE(be.set_joint_target(0, 0.3).has_value());
    run(be, 720);
    EXPECT_NEAR(be.joint_position(0), limits ? 0.25 : 0.3, 2e-3);
    EXPECT_NEAR(be.body_pose(BodyId(1)).translation.x(), be.joint_position(0), 1e-9);
  }
}

TEST(TarvexBackend, RevoluteLimitRules) {
  // Ranges wider than a turn are continuous; the others are clamped to
  // ±(π - 0.1) and dropped when nothing is left. Driven toward 3.1 rad.
  struct Case {
    double lo, hi, expected;
  };
  const double reach = std::numbers::pi - 0.1;
  const Case cases[] = {{-10, 10, 3.1}, {-3.2, 3.2, 3.1}, {-3.1, 3.1, reach}, {3.05, 3.1, 3.1}, {-0.5, 0.5, 0.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hi);
    TarvexBackend be;
    reset_ok(be, arm_world(true, std::pair(c.lo, c.hi), JointMotor{50, 5, 100}));
    ASSERT_TRUE(be.set_joint_target(0, 3.1).has_value());
    run(be, 1440);
    EXPECT_NEAR(be.joint_position(0), c.expected, 5e-3);
  }
}

TEST(TarvexBackend, JointAxisLengthAndDirection) {
  // An axis (0, 0, 2) is the axis (0, 0, 1); (0, 0, -1) turns the other way.
  const auto final_angle = [](const Vector3d& axis) {
    WorldDesc w = arm_world(true);
    w.joints[0].axis = axis;
    TarvexBackend be;
    (void)be.reset(w);
    be.set_joint_torque(0, 1.0);
    for (int i = 0; i < 20; ++i) (void)be.step(kDt);
    return be.body_pose(BodyId(1));
  };
  const Pose unit = final_angle(Vector3d(0, 0, 1));
  const Pose twice = final_angle(Vector3d(0, 0, 2));
  EXPECT_EQ(unit.rotation.coeffs(), twice.rotation.coeffs());
  EXPECT_GT(unit.rotation.z() * unit.rotation.w(), 0);
  const Pose flipped = final_angle(Vector3d(0, 0, -1));
  EXPECT_LT(flipped.rotation.z() * flipped.rotation.w(), 0);
}

TEST(TarvexBackend, FixedJointIgnoresDriveOperations) {
  // Joint operations change nothing on a fixed joint; its position is 0.
  WorldDesc w = arm_world(true);
  w.joints[0].kind = JointKind::Fixed;
  TarvexBackend be;
  reset_ok(be, w);
  be.set_joint_torque(0, 5.0);
  ASSERT_TRUE(be.set_joint_target(0, 1.0).has_value());
  ASSERT_TRUE(be.set_joint_velocity(0, 1.0).has_value());
  ASSERT_TRUE(be.set_joint_motor(0, JointMotor{100, 10, 100}).has_value());
  run(be, 60);
  EXPECT_EQ(be.joint_position(0), 0.0);
  EXPECT_NEAR(be.body_velocity(BodyId(1)).angular.norm(), 0.0, 1e-9);
}

TEST(TarvexBackend, CollisionGroups) {
  // A cube dropped on the ground, by groups: same group g >= 1 never
  // touches, group 33 is group 1, group 0 touches everything.
  struct Case {
    std::uint32_t ground, cube;
    bool touches;
  };
  const Case cases[] = {{1, 1, false}, {1, 2, true}, {0, 1, true}, {1, 0, true}, {33, 1, false}, {3, 3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ground << " / " << c.cube);
    WorldDesc w;
    w.bodies = {ground(c.ground), cube(0, 0, 0.1, c.cube)};
    TarvexBackend be;
    reset_ok(be, w);
    run(be, 120);
    EXPECT_EQ(!be.drain_contacts().started.empty(), c.touches);
    EXPECT_EQ(be.body_pose(BodyId(1)).translation.z() > 0, c.touches);
  }
  // Moving a body of group 3 into group 0 lets it meet group 3 again.
  WorldDesc w;
  w.bodies = {ground(3), cube(0, 0, 0.2, 3)};
  TarvexBackend be;
  reset_ok(be, w);
  run(be, 24);
  be.set_body_group(BodyId(1), 0);
  run(be, 120);
  EXPECT_EQ(be.drain_contacts().started.size(), 1u);
  EXPECT_NEAR(be.body_pose(BodyId(1)).translation.z(), 0.05, 0.002);
}

TEST(TarvexBackend, ResetStartsClean) {
  // Undrained contacts and a pending force do not survive a reset.
  WorldDesc w;
  w.bodies = {ground(), cube(0, 0, 0.05)};
  TarvexBackend be;
  reset_ok(be, w);
  run(be, 120);
  ASSERT_TRUE(be.set_force_at(BodyId(1), Vector3d(100, 0, 0), Vector3d(0, 0, 0.05)).has_value());
  reset_ok(be, w);
  EXPECT_TRUE(be.drain_contacts().empty());
  run(be, 120);
  EXPECT_NEAR(be.body_pose(BodyId(1)).translation.x(), 0.0, 1e-6);
  EXPECT_EQ(be.drain_contacts().started.size(), 1u);
}

TEST(TarvexBackend, ForcesReplaceAndClear) {
  // set_force_at twice: only the second acts; after clear_force none.
  WorldDesc w;
  w.gravity = Vector3d::Zero();
  w.bodies = {cube(0, 0, 0)};
  w.bodies[0].props.angular_damping = 0;
  TarvexBackend be;
  reset_ok(be, w);
  ASSERT_TRUE(be.set_force_at(BodyId(0), Vector3d(5, 0, 0), Vector3d::Zero()).has_value());
  ASSERT_TRUE(be.set_force_at(BodyId(0), Vector3d(0, 2, 0), Vector3d::Zero()).has_value());
  run(be, 240);
  BodyVelocity v = be.body_velocity(BodyId(0));
  EXPECT_NEAR(v.linear.x(), 0.0, 1e-12);
  EXPECT_NEAR(v.linear.y(), 2.0, 1e-9);  // F/m·t with m = 1 kg, t = 1 s
  be.clear_force(BodyId(0));
  run(be, 240);
  EXPECT_NEAR(be.body_velocity(BodyId(0)).linear.y(), 2.0, 1e-9);
  // Off the centre the force also turns the body: τ = r × F.
  ASSERT_TRUE(be.set_force_at(BodyId(0), Vector3d(0, 1, 0), be.body_pose(BodyId(0)).translation +
                                                                    Vector3d(0.05, 0, 0))
                  .has_value());
  run(be, 24);
  EXPECT_GT(be.body_velocity(BodyId(0)).angular.z(), 0);
}

TEST(TarvexBackend, KindsChangeAtRunTime) {
  WorldDesc w;
  w.bodies = {ground(), cube(0, 0, 0.5)};
  TarvexBackend be;
  reset_ok(be, w);
  const BodyId box(1);
  run(be, 24);
  // A kinematic pose on a dynamic body changes nothing.
  const Pose before = be.body_pose(box);
  ASSERT_TRUE(be.set_kinematic_pose(box, at(3, 3, 3)).has_value());
  run(be, 1);
  EXPECT_LT(be.body_pose(box).translation.z(), before.translation.z());
  // Held kinematic: it goes where it is put, with the velocity that takes.
  ASSERT_TRUE(be.set_body_kind(box, BodyKind::Kinematic, std::nullopt).has_value());
  EXPECT_FALSE(be.is_dynamic_body(box));
  EXPECT_EQ(be.body_velocity(box).linear, Vector3d::Zero());
  const Pose held = at(0.2, 0, 0.8);
  ASSERT_TRUE(be.set_kinematic_pose(box, held).has_value());
  run(be, 1);
  ASSERT_TRUE(be.set_kinematic_pose(box, at(0.2 + 0.5 * kDt, 0, 0.8)).has_value());
  run(be, 1);
  EXPECT_NEAR(be.body_pose(box).translation.x(), 0.2 + 0.5 * kDt, 1e-12);
  EXPECT_NEAR(be.body_velocity(box).linear.x(), 0.5, 1e-6);
  run(be, 60);  // stays put without new poses
  EXPECT_NEAR(be.body_pose(box).translation.z(), 0.8, 1e-12);
  // Released with a velocity, it flies on with it.
  ASSERT_TRUE(
      be.set_body_kind(box, BodyKind::Dynamic, BodyVelocity{Vector3d(1, 0, 2), Vector3d(0, 0, 3)}).has_value());
  EXPECT_TRUE(be.is_dynamic_body(box));
  EXPECT_EQ(be.body_velocity(box).linear, Vector3d(1, 0, 2));
  run(be, 1);
  EXPECT_NEAR(be.body_velocity(box).linear.z(), 2 - kG * kDt, 1e-9);
  // Static: velocities zero, stays where it is.
  ASSERT_TRUE(be.set_body_kind(box, BodyKind::Static, BodyVelocity{Vector3d(1, 1, 1), Vector3d::Zero()}).has_value());
  const Pose frozen = be.body_pose(box);
  EXPECT_EQ(be.body_velocity(box).linear, Vector3d::Zero());
  run(be, 60);
  EXPECT_EQ(be.body_pose(box).translation, frozen.translation);
}

TEST(TarvexBackend, KinematicBodyPushesDynamicOne) {
  // A kinematic paddle moving at 0.5 m/s pushes a cube along, is not pushed.
  WorldDesc w;
  w.bodies = {ground(), cube(0.2, 0, 0.05),
              box_body(BodyKind::Kinematic, Vector3d(0.02, 0.2, 0.05), at(0, 0, 0.06))};
  TarvexBackend be;
  reset_ok(be, w);
  for (int i = 1; i <= 480; ++i) {
    ASSERT_TRUE(be.set_kinematic_pose(BodyId(2), at(0.5 * i * kDt, 0, 0.06)).has_value());
    run(be, 1);
  }
  EXPECT_NEAR(be.body_pose(BodyId(2)).translation.x(), 1.0, 1e-12);
  EXPECT_GT(be.body_pose(BodyId(1)).translation.x(), 1.0);
}

TEST(TarvexBackend, MassRules) {
  // Density from a stated mass, the default density, a stated inertia over
  // large shapes, and a body with neither shapes nor inertia.
  WorldDesc w;
  BodyDesc stated = cube(0, 0, 1);
  stated.props.mass = 2.0;
  BodyDesc plain = cube(1, 0, 1);
  BodyDesc inertia = box_body(BodyKind::Dynamic, Vector3d(1, 1, 1), at(2, 0, 1));
  inertia.props.inertia = InertiaDesc{5.0, Vector3d(0.1, 0, 0), Eigen::Matrix3d::Identity() * 0.2};
  BodyDesc empty = cube(3, 0, 1);
  empty.shapes.clear();
  BodyDesc shapeless_mass = empty;
  shapeless_mass.props.mass = 3.0;
  w.bodies = {stated, plain, inertia, empty, shapeless_mass};
  TarvexBackend be;
  reset_ok(be, w);
  EXPECT_DOUBLE_EQ(be.body_mass(BodyId(0)), 2.0);
  EXPECT_DOUBLE_EQ(be.body_mass(BodyId(1)), 1.0);
  EXPECT_EQ(be.body_mass(BodyId(2)), 5.0);
  EXPECT_EQ(be.body_mass(BodyId(3)), 0.0);
  EXPECT_EQ(be.body_mass(BodyId(4)), 0.0);
  // The stated centre of mass is where gravity acts: the body's origin is
  // 0.1 m off it, and the pose reads back as given.
  EXPECT_NEAR((be.body_pose(BodyId(2)).translation - Vector3d(2, 0, 1)).norm(), 0.0, 1e-15);
}

TEST(TarvexBackend, OffsetShapesKeepTheBodyFrame) {
  // Two cubes at ±x in one body: the centre of mass sits between them and
  // the body pose still reads back the body frame, falling and turning.
  WorldDesc w;
  w.gravity = Vector3d::Zero();
  BodyDesc b = cube(0, 0, 0);
  b.shapes = {{at(0.3, 0, 0), Shape::cuboid(Vector3d(0.05, 0.05, 0.05))},
              {at(0.5, 0, 0), Shape::cuboid(Vector3d(0.05, 0.05, 0.05))}};
  b.pose = at(1, 2, 3);
  b.props.angular_damping = 0;
  w.bodies = {b};
  TarvexBackend be;
  reset_ok(be, w);
  EXPECT_NEAR((be.body_pose(BodyId(0)).translation - Vector3d(1, 2, 3)).norm(), 0, 1e-15);
  ASSERT_TRUE(be.set_body_kind(BodyId(0), BodyKind::Dynamic,
                               BodyVelocity{Vector3d::Zero(), Vector3d(0, 0, std::numbers::pi)})
                  .has_value());
  run(be, 240);
  // Half a turn about the centre of mass (0.4 m out along x).
  EXPECT_NEAR((be.body_pose(BodyId(0)).translation - Vector3d(1.8, 2, 3)).norm(), 0, 1e-9);
}

TEST(TarvexBackend, ContactsOfOneStepComeInBodyOrder) {
  // Cubes dropped from one height touch down in the same step; their
  // starts come out ordered by the pair's smaller id, whatever the engine's
  // internal order.
  WorldDesc w;
  w.bodies.push_back(ground());
  for (int i = 0; i < 6; ++i) w.bodies.push_back(cube(0.4 * (5 - i) - 1, 0.3 * (i % 2), 0.2));
  TarvexBackend be;
  reset_ok(be, w);
  run(be, 120);
  const TickContacts c = be.drain_contacts();
  ASSERT_EQ(c.started.size(), 6u);
  for (std::size_t i = 0; i < c.started.size(); ++i) {
    const auto& s = c.started[i];
    EXPECT_EQ(std::max(s.a, s.b), BodyId(static_cast<std::uint32_t>(i + 1)));
  }
}

TEST(TarvexBackend, SameCallsGiveSameBits) {
  // Two backends fed the same world and calls agree to the bit.
  const auto run_pile = [] {
    TarvexBackend be;
    (void)be.reset(pile(40));
    std::vector<double> out;
    for (int i = 0; i < 240; ++i) {
      (void)be.step(kDt);
      const TickContacts c = be.drain_contacts();
      for (const auto& f : c.forces) out.push_back(f.magnitude);
    }
    for (std::uint32_t b = 0; b < 40; ++b) {
      const Pose X = be.body_pose(BodyId(b));
      out.insert(out.end(), X.translation.data(), X.translation.data() + 3);
      out.insert(out.end(), X.rotation.coeffs().data(), X.rotation.coeffs().data() + 4);
    }
    return out;
  };
  const auto first = run_pile();
  const auto second = run_pile();
  ASSERT_EQ(first.size(), second.size());
  EXPECT_EQ(0, std::memcmp(first.data(), second.data(), first.size() * sizeof(double)));
}

TEST(TarvexBackend, RefusesValuesThatWouldCorruptTheEngine) {
  // Bad per-tick values are refused with the element and value named; the
  // world is untouched and a refused reset leaves an empty world.
  WorldDesc w = arm_world(true, std::nullopt, JointMotor{10, 1, 10});
  TarvexBackend be;
  reset_ok(be, w);
  EXPECT_EQ(be.step(-0.01).error().message(),
            "step: dt must be finite and not negative, got -0.01 — pass a finite value of zero or more");
  EXPECT_EQ(be.set_joint_target(0, std::numeric_limits<double>::quiet_NaN()).error().message(),
            "joint 0: target must be finite, got NaN — pass a finite value");
  EXPECT_EQ(be.set_joint_motor(0, JointMotor{10, -1, 10}).error().message(),
            "joint 0: motor damping must be finite and not negative, got -1 — pass a finite value of zero or more");
  EXPECT_EQ(be.set_force_at(BodyId(1), Vector3d(std::numeric_limits<double>::infinity(), 0, 0), Vector3d::Zero())
                .error()
                .message(),
            "body 1: force must be finite, got inf — pass a finite value");
  w.bodies[1].props.mass = -2.0;
  EXPECT_EQ(be.reset(w).error().message(),
            "body 1: mass must be finite and not negative, got -2 — pass a finite value of zero or more");
  EXPECT_THROW((void)be.body_pose(BodyId(0)), zorvane_base::InternalError);
}

// A cube dropped onto a plinth that is a hull of a box's corners.
WorldDesc on_plinth(const zorvane_collide::ShapeHandle& plinth, double height) {
  WorldDesc w;
  w.bodies.push_back(cube(0, 0, height + 0.1));
  BodyDesc b = box_body(BodyKind::Static, Vector3d(0.3, 0.3, 0.3), at(0, 0, 0));
  b.shapes = {{Pose::identity(), plinth}};
  w.bodies.push_back(b);
  return w;
}

zorvane_collide::ShapeHandle plinth_hull(double height) {
  std::vector<Vector3d> corners;
  for (double x : {-0.3, 0.3})
    for (double y : {-0.3, 0.3})
      for (double z : {0.0, height}) corners.emplace_back(x, y, z);
  return *Shape::convex_hull(corners);
}

TEST(TarvexBackend, WorldsOfOneHullShareItAndANewHullIsItsOwn) {
  // Two worlds built from one hull step to the same bits; once that hull is
  // gone, a taller one (often at the freed address) holds the cube at its
  // own top, not the old one's.
  double rest = 0;
  {
    const auto low = plinth_hull(0.2);
    TarvexBackend a, b;
    reset_ok(a, on_plinth(low, 0.2));
    reset_ok(b, on_plinth(low, 0.2));
    run(a, 240);
    run(b, 240);
    rest = a.body_pose(BodyId(0)).translation.z();
    EXPECT_EQ(rest, b.body_pose(BodyId(0)).translation.z());
    EXPECT_NEAR(rest, 0.25, 0.005);
  }
  const auto tall = plinth_hull(0.5);
  TarvexBackend c;
  reset_ok(c, on_plinth(tall, 0.5));
  run(c, 240);
  EXPECT_NEAR(c.body_pose(BodyId(0)).translation.z(), 0.55, 0.005);
}

TEST(TarvexBackend, HullFacesAreFoundWhenTwoHullsFirstMeet) {
  // A hull cube above a hull plinth, and a hull cube on a box floor far
  // away: opening the world finds no faces. The first cube's faces and the
  // plinth's are found as it reaches the plinth, and it comes to rest flat
  // on the plinth's top; the other cube meets only the floor and never
  // needs them.
  std::vector<Vector3d> corners;
  for (double x : {-0.05, 0.05})
    for (double y : {-0.05, 0.05})
      for (double z : {-0.05, 0.05}) corners.emplace_back(x, y, z);
  const auto falling = *Shape::convex_hull(corners);
  const auto resting = *Shape::convex_hull(corners);
  const auto plinth = plinth_hull(0.2);
  WorldDesc w = on_plinth(plinth, 0.2);
  w.bodies[0].shapes = {{Pose::identity(), falling}};
  w.bodies[0].pose = at(0, 0, 0.6);
  w.bodies.push_back(cube(3, 0, 0.05));
  w.bodies.back().shapes = {{Pose::identity(), resting}};
  w.bodies.push_back(ground());
  w.bodies.back().pose = at(3, 0, -0.5);
  const auto faces = [](const zorvane_collide::ShapeHandle& s) {
    return detail::shared_hull(s)->shape()->getConvexPolyhedron() != nullptr;
  };
  TarvexBackend be;
  reset_ok(be, w);
  EXPECT_FALSE(faces(falling) || faces(plinth) || faces(resting));
  run(be, 480);
  EXPECT_TRUE(faces(falling) && faces(plinth));
  EXPECT_FALSE(faces(resting));
  const Pose X = be.body_pose(BodyId(0));
  EXPECT_NEAR(X.translation.z(), 0.25, 0.005);
  EXPECT_NEAR(std::abs(X.rotation.w()), 1.0, 1e-6);
}

}  // namespace
}  // namespace zorvane_physics_tarvex
