// Rigid motion over a substep and conservative advancement: fixed colliders
// held bit for bit, the kinematic model's half-turn refusal, poses along a
// turn about the centre of mass, rotation vectors below their threshold,
// primitives moving away from and into a box, and the continuous-check
// budget.

#include <cmath>

#include <gtest/gtest.h>

#include "coupling_fixture.hpp"
#include "tarvex_cloth/motion.hpp"

namespace tarvex_cloth::tarvex_collision::motion {
namespace {

using testing::Cell;
using tarvex_cloth_core::collision::settings::CollisionBudgets;
using tarvex_cloth_core::collision::settings::CollisionWork;

constexpr double kDt = 0.01;

// The substep of a cell whose rigid world was just stepped.
struct Stepped {
  Cell cell;
  std::unique_ptr<scene::RigidSubstep> sub;
  void step() {
    cell.snapshot.capture_into(cell.world.identity(), 0, cell.rigid.bodies, cell.rigid.colliders);
    cell.rigid.step(kDt);
    sub = std::make_unique<scene::RigidSubstep>(scene::RigidSubstep{kDt, {}, &cell.snapshot, cell.rigid.view()});
  }
};

TEST(RigidMotion, FixedColliderHeldOrMovedByOneBit) {
  // An unchanged fixed collider holds its pose for every s; one that moved
  // by the last bit is refused.
  for (const bool nudge : {false, true}) {
    Stepped s;
    const rigid::Pose pose{{0, 0, 0, 1}, {0.25, 0.5, -1}};
    const auto box = s.cell.fixed(rigid::Shape::cuboid({1, 1, 1}), pose);
    s.step();
    if (nudge) {
      auto& t = s.cell.rigid.colliders.get_mut(box)->pose.translation[0];
      t = std::nextafter(t, 1.0);
    }
    const auto m = RigidMotion::make(*s.sub, box, 1);
    if (!nudge) {
      ASSERT_TRUE(m);
      EXPECT_FALSE(m->moving);
      for (const double at : {0.0, 0.3, 1.0}) EXPECT_EQ(m->at(at), pose);
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().message(), "invalid Tarvex scene: fixed collider moved during a continuous substep");
    }
  }
}

TEST(RigidMotion, VelocityBasedHalfTurnIsRefused) {
  // ω·dt of π or more for a velocity-based body is refused whatever its
  // poses.
  Stepped s;
  const auto body = s.cell.kinematic({}, rigid::BodyType::KinematicVelocityBased);
  const auto pad = s.cell.attached(body, rigid::Shape::cuboid({0.1, 0.1, 0.1}));
  s.cell.rigid.bodies.get_mut(body)->angular_velocity = {0, M_PI / kDt, 0};
  s.step();
  const auto m = RigidMotion::make(*s.sub, pad, 1);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(),
            "continuous collision could not certify the proposed motion: velocity-based angular command reaches a "
            "half-turn; reduce the external substep");
}

TEST(RigidMotion, PosesAlongATurnAboutTheCentreOfMass) {
  // at(0) and at(1) are the stored poses exactly; halfway through a pure
  // turn about the centre of mass the centre stays where it was. A
  // velocity-based body stepped by its own velocities passes the model.
  for (const rigid::BodyType type : {rigid::BodyType::KinematicPositionBased, rigid::BodyType::KinematicVelocityBased}) {
    Stepped s;
    rigid::Body b;
    b.type = type;
    b.local_center = {0.1, 0, 0};
    b.pose = {{0, 0, 0, 1}, {1, 0, 0}};
    b.next_pose = b.pose;
    const auto body = s.cell.rigid.insert_body(b);
    const auto pad = s.cell.attached(body, rigid::Shape::cuboid({0.1, 0.2, 0.3}), {{0, 0, 0, 1}, {0.3, 0, 0}});
    const double a = 0.6;
    if (type == rigid::BodyType::KinematicPositionBased) {
      // Turned about z through the centre of mass (1.1, 0, 0).
      const rigid::Quat q{0, 0, std::sin(a / 2), std::cos(a / 2)};
      const Vec3 c{1.1, 0, 0};
      const Vec3 back = rigid::rotate(q, {-0.1, 0, 0});
      s.cell.rigid.bodies.get_mut(body)->next_pose = {q, {c[0] + back[0], c[1] + back[1], 0}};
    } else {
      s.cell.rigid.bodies.get_mut(body)->angular_velocity = {0, 0, a / kDt};
    }
    s.step();
    const auto m = RigidMotion::make(*s.sub, pad, 1);
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_TRUE(m->moving);
    EXPECT_EQ(m->at(0.0), *s.cell.snapshot.collider_pose(pad));
    EXPECT_EQ(m->at(1.0), s.cell.rigid.colliders.get(pad)->pose);
    const rigid::Pose mid = m->at(0.5);
    const Vec3 centre = rigid::apply(rigid::compose(mid, rigid::inverse(m->shape_in_body)), m->local_center);
    EXPECT_NEAR(centre[0], 1.1, 1e-15);
    EXPECT_NEAR(centre[1], 0.0, 1e-15);
  }
  // Rotation vectors: zero for a rotation and itself, and below 2e-8 rad.
  const rigid::Quat q{0.1, 0.2, 0.3, std::sqrt(1 - 0.14)};
  EXPECT_EQ(rotation_vector(q, q), (Vec3{0, 0, 0}));
  const rigid::Quat tiny = rigid::quat_mul(rigid::from_rotation_vector({1.9e-8, 0, 0}), q);
  EXPECT_EQ(rotation_vector(tiny, q), (Vec3{0, 0, 0}));
  const rigid::Quat small = rigid::quat_mul(rigid::from_rotation_vector({3e-8, 0, 0}), q);
  EXPECT_GT(rotation_error(small, q), 0.0);
}

TEST(PrimitiveSweep, AwayIntoAndBudget) {
  // A triangle moving away from a box is clear; a vertex moving straight
  // into it stops at a fraction where it is still the clearance away; a
  // budget too small for the advancement is exceeded.
  Stepped s;
  const auto box = s.cell.fixed(rigid::Shape::cuboid({0.5, 0.5, 0.5}), {});
  s.step();
  const auto m = RigidMotion::make(*s.sub, box, 1);
  ASSERT_TRUE(m);
  const auto f = convex::ConvexFeatures::make(*s.cell.rigid.colliders.get(box)->shape);
  const double clearance = 0.0018;
  const CollisionBudgets budgets{1000, 1000, 1000};
  const std::array<Vec3, 3> near{{{0, 0.6, 0}, {0.1, 0.6, 0}, {0, 0.6, 0.1}}};
  std::array<Vec3, 3> away = near;
  for (Vec3& p : away) p[1] += 0.5;
  CollisionWork work;
  const PrimitiveSweep leaving{near, away, clearance, &*f, &*m};
  const auto clear = leaving.advance(work, budgets);
  ASSERT_TRUE(clear);
  EXPECT_FALSE(*clear);

  std::array<Vec3, 3> into = near;
  for (Vec3& p : into) p[1] -= 0.3;
  const PrimitiveSweep hitting{near, into, clearance, &*f, &*m};
  const auto hit = hitting.advance(work, budgets);
  ASSERT_TRUE(hit) << hit.error().message();
  ASSERT_TRUE(*hit);
  const double gap = hitting.positions(**hit)[0][1] - 0.5;
  EXPECT_GT(gap, clearance);
  EXPECT_LT(gap, 0.1);

  CollisionWork tight;
  const auto over = hitting.advance(tight, {1000, 1000, 2});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "surface collision CcdChecks budget exceeded (2)");
}

}  // namespace
}  // namespace tarvex_cloth::tarvex_collision::motion
