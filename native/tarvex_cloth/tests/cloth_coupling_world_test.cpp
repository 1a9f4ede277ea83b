// The coupled cloth world: drops onto fixed and kinematic colliders that
// never leave a vertex deeper than the contact thickness, transactions and
// their restores, the ordered refusals of a substep, attachment upkeep and
// operations, the kinematic motion budget.

#include <cmath>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "coupling_fixture.hpp"
#include "tarvex_cloth/convex.hpp"
#include "tarvex_cloth_core/detail/vec.hpp"
#include "test_support/alloc_counter.hpp"

namespace tarvex_cloth {
namespace {

using namespace testing;
namespace d = tarvex_cloth_core::detail;

TEST(CoupledWorldDrop, SheetSettlesOnBoxBallAndGround) {
  // A coarse sheet falls onto a box, a ball and the ground for 2 s; every
  // substep commits and no vertex ends below the ground by more than the
  // contact thickness.
  Cell cell;
  SheetSpec spec;
  cell.add_cloth(make_sheet(spec));
  cell.fixed(rigid::Shape::cuboid({0.1, 0.05, 0.1}), {{0, 0, 0, 1}, {-0.15, 0.05, 0.0}});
  cell.fixed(rigid::Shape::ball(0.08), {{0, 0, 0, 1}, {0.15, 0.08, 0.0}});
  cell.fixed(rigid::Shape::half_space({0.0, 1.0, 0.0}), {});
  for (int n = 0; n < 60; ++n) {
    auto r = cell.step(1.0 / 30.0);
    ASSERT_TRUE(r) << n << ": " << r.error().debug();
    for (const Vec3& p : cell.sheet().positions) ASSERT_GT(p[1], -spec.thickness);
  }
}

namespace feature = tarvex_cloth_core::contact::surface_feature;
using attachment::AttachmentDesc;
using attachment::AttachmentPoint;
using attachment::ReleaseReason;

constexpr double kDt = 1.0 / 30.0;

// Grid vertex indices of the default 7 × 5 sheet, a point of the sheet.
std::uint32_t corner() { return 0; }

TEST(CoupledWorldStep, RefusalsInOrderLeaveTheWorldReady) {
  // Each refusal of step_substep with its text; none marks the world
  // failed, and a substep exactly as long as the longest accepted passes.
  struct Case {
    const char* name;
    std::function<void(Cell&, scene::RigidSubstep&, double&)> edit;
    std::string message;
  };
  const Case cases[] = {
      {"identity", [](Cell& c, scene::RigidSubstep&, double&) { c.snapshot.world += 1; },
       "invalid Tarvex scene: world identity mismatch"},
      {"stamp", [](Cell& c, scene::RigidSubstep&, double&) { c.snapshot.step = 1; },
       "invalid Tarvex scene: substep must be consumed exactly once, in order"},
      {"duration", [](Cell&, scene::RigidSubstep&, double& d) { d *= 0.5; },
       "invalid Tarvex scene: duration or gravity mismatch"},
      {"gravity", [](Cell&, scene::RigidSubstep& s, double&) { s.gravity[1] = NAN; },
       "invalid Tarvex scene: duration or gravity mismatch"},
      {"iterations", [](Cell& c, scene::RigidSubstep&, double&) { c.world.step_settings.iterations = 1025; },
       "invalid parameter: iterations must be in 1..=1024"},
      {"a hair too long",
       [](Cell& c, scene::RigidSubstep&, double&) {
         c.world.step_settings.substep_duration = std::nextafter(kDt, 0.0);
       },
       "invalid parameter: substep duration"},
      {"max contacts", [](Cell& c, scene::RigidSubstep&, double&) { c.world.step_settings.max_contacts = 0; },
       "invalid parameter: max_contacts"},
      {"friction", [](Cell& c, scene::RigidSubstep&, double&) { c.world.settings.friction = -0.1; },
       "invalid parameter: collision settings"},
      {"budget", [](Cell& c, scene::RigidSubstep&, double&) { c.world.settings.motion_budget = 0.0; },
       "invalid parameter: collision settings"},
      {"exactly the longest", [](Cell&, scene::RigidSubstep&, double&) {}, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Cell cell;
    cell.add_cloth(make_sheet({.implicit = false}));
    cell.world.step_settings.substep_duration = kDt;
    cell.snapshot.capture_into(cell.world.identity(), 0, cell.rigid.bodies, cell.rigid.colliders);
    scene::RigidSubstep sub{kDt, cell.rigid.gravity, &cell.snapshot, cell.rigid.view()};
    double duration = kDt;
    k.edit(cell, sub, duration);
    const auto r = cell.world.step_substep(sub, duration);
    if (k.message.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(cell.world.step(), 1u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), k.message);
      EXPECT_FALSE(cell.world.failed());
      EXPECT_EQ(cell.world.step(), 0u);
    }
  }
}

TEST(CoupledWorldStep, EmptyWorldSteps) {
  // No cloths: the substep commits with no entries and no snapshot kept.
  Cell cell;
  auto r = cell.step(kDt);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->cloths.empty());
  EXPECT_EQ(r->step, 0u);
  EXPECT_FALSE(cell.world.previous);
  EXPECT_FALSE(cell.world.committed_settings);
  EXPECT_EQ(cell.world.step(), 1u);
}

TEST(CoupledWorldTransactions, TeleportedPadFailsAndRestoreIsExact) {
  // A pad teleported into the cloth fails the substep with an initial
  // intersection; restored, the cloths, attachments and events equal the
  // checkpoint bit for bit, and the world steps again.
  Cell cell;
  cell.add_cloth(make_sheet({}));
  cell.fixed(rigid::Shape::half_space({0, 1, 0}), {});
  const auto grip = cell.kinematic({{0, 0, 0, 1}, {1, 1, 1}});
  const auto pad = cell.attached(grip, rigid::Shape::cuboid({0.05, 0.05, 0.05}));
  const auto holder = cell.kinematic({{0, 0, 0, 1}, {-0.3, 0.35, -0.2}});
  auto held = cell.world.attach(AttachmentDesc{{{{0, -0.05, 0}, corner()}}, {}, *cell.cloth, holder, 0.0},
                                cell.rigid.bodies, cell.rigid.colliders);
  ASSERT_TRUE(held) << held.error().message();
  ASSERT_TRUE(cell.step(kDt));
  ASSERT_TRUE(cell.step(kDt));
  // Teleport: the pad jumps to a sheet vertex without sweeping.
  const Vec3 v = cell.sheet().positions[8];
  cell.rigid.set_body_pose(grip, {{0, 0, 0, 1}, v});
  const auto before = *cell.world.checkpoint();
  const auto r = cell.step(kDt);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<diagnostics::integration_error::InitialRigidIntersection>()) << r.error().debug();
  EXPECT_EQ(r.error().get_if<diagnostics::integration_error::InitialRigidIntersection>()->collider, pad);
  EXPECT_FALSE(cell.world.failed());
  const auto after = *cell.world.checkpoint();
  const auto& a = **after.cloths.get(*cell.cloth);
  const auto& b = **before.cloths.get(*cell.cloth);
  EXPECT_EQ(a.positions, b.positions);
  EXPECT_EQ(a.velocities, b.velocities);
  EXPECT_EQ(after.attachments.slots(), before.attachments.slots());
  EXPECT_EQ(after.events, before.events);
  EXPECT_EQ(after.step, before.step);
  cell.rigid.set_body_pose(grip, {{0, 0, 0, 1}, {1, 1, 1}});
  EXPECT_TRUE(cell.step(kDt));
}

TEST(CoupledWorldTransactions, ReplayedStampAndFailedStates) {
  // A replayed stamp is refused and leaves the world Ready; after a restore
  // to before that substep it is accepted. A failed world refuses to step
  // and to checkpoint; another world's checkpoint is refused.
  Cell cell;
  cell.add_cloth(make_sheet({.implicit = false, .surfaces = false}));
  const auto first = *cell.world.checkpoint();
  ASSERT_TRUE(cell.step(kDt));
  const scene::SceneSnapshot replay = [&] {
    scene::SceneSnapshot s;
    s.capture_into(cell.world.identity(), 0, cell.rigid.bodies, cell.rigid.colliders);
    return s;
  }();
  const scene::RigidSubstep sub{kDt, cell.rigid.gravity, &replay, cell.rigid.view()};
  auto r = cell.world.step_substep(sub, kDt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid Tarvex scene: substep must be consumed exactly once, in order");
  EXPECT_FALSE(cell.world.failed());
  ASSERT_TRUE(cell.world.restore(first));
  EXPECT_TRUE(cell.world.step_substep(sub, kDt));

  // Fail a substep (a NaN position) without restoring.
  (*cell.world.cloths.get_mut(*cell.cloth))->positions[0][0] = NAN;
  scene::SceneSnapshot snap;
  snap.capture_into(cell.world.identity(), cell.world.step(), cell.rigid.bodies, cell.rigid.colliders);
  ASSERT_FALSE(cell.world.step_substep({kDt, cell.rigid.gravity, &snap, cell.rigid.view()}, kDt));
  ASSERT_TRUE(cell.world.failed());
  EXPECT_EQ(cell.world.step_substep({kDt, cell.rigid.gravity, &snap, cell.rigid.view()}, kDt).error().message(),
            "invalid Tarvex scene: previous substep failed; restore both worlds from a checkpoint");
  EXPECT_EQ(cell.world.checkpoint().error().message(), "invalid Tarvex scene: cannot checkpoint a failed step");
  Cell other;
  EXPECT_EQ(cell.world.restore(*other.world.checkpoint()).error().message(),
            "invalid Tarvex scene: checkpoint belongs to another cloth world");
  EXPECT_TRUE(cell.world.failed());
  ASSERT_TRUE(cell.world.restore(first));
  EXPECT_FALSE(cell.world.failed());
}

TEST(CoupledWorldMotion, KinematicBoxTurnedAQuarter) {
  // A kinematic box turned 90° in one substep passes the motion model with
  // its own angular velocity and fails with the opposite one.
  for (const bool flip : {false, true}) {
    SCOPED_TRACE(flip);
    Cell cell;
    cell.add_cloth(make_sheet({}));
    const auto body = cell.kinematic({{0, 0, 0, 1}, {0, 1.5, 0}});
    cell.attached(body, rigid::Shape::cuboid({0.2, 0.05, 0.1}));
    const double h = std::sqrt(0.5);
    cell.rigid.bodies.get_mut(body)->next_pose = {{0, h, 0, h}, {0, 1.5, 0}};
    world::TarvexClothWorld& w = cell.world;
    cell.snapshot.capture_into(w.identity(), 0, cell.rigid.bodies, cell.rigid.colliders);
    cell.rigid.step(kDt);
    EXPECT_NEAR(cell.rigid.bodies.get(body)->angular_velocity[1], M_PI / 2 / kDt, 1e-9);
    if (flip) {
      auto& omega = cell.rigid.bodies.get_mut(body)->angular_velocity;
      omega = {-omega[0], -omega[1], -omega[2]};
    }
    const auto r = w.step_substep({kDt, cell.rigid.gravity, &cell.snapshot, cell.rigid.view()}, kDt);
    if (!flip) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(),
                "invalid Tarvex scene: kinematic poses/velocity/local offset do not match the continuous motion model");
    }
  }
}

TEST(CoupledWorldMotion, MotionBudgetForParticleCloths) {
  // With a cloth of particle contacts a kinematic collider may move half the
  // contact radius per substep: the budget itself passes, 2.5 budgets ask
  // for 3 substeps; a half-space passes standing still and fails moving.
  const double radius = 0.002;
  const double budget = 0.5 * radius;
  struct Case {
    const char* name;
    rigid::SharedShape shape;
    double move;
    std::string message;
  };
  const Case cases[] = {
      {"box at the budget", rigid::Shape::cuboid({0.1, 0.1, 0.1}), budget, ""},
      {"box at 2.5 budgets", rigid::Shape::cuboid({0.1, 0.1, 0.1}), 2.5 * budget,
       "kinematic motion budget exceeded for ColliderHandle { index: 0, generation: 0 }: 0.0025 > 0.001; at least 3 "
       "subdivisions required"},
      {"box still", rigid::Shape::cuboid({0.1, 0.1, 0.1}), 0.0, ""},
      {"half-space moving", rigid::Shape::half_space({0, 1, 0}), 1e-9,
       "unsupported collision ColliderHandle { index: 0, generation: 0 }: kinematic halfspaces are not supported"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Cell cell;
    cell.add_cloth(make_sheet({.thickness = 2 * radius, .implicit = false, .surfaces = false}));
    const auto body = cell.kinematic({{0, 0, 0, 1}, {0, -5, 0}});
    cell.attached(body, k.shape);
    cell.rigid.bodies.get_mut(body)->next_pose = {{0, 0, 0, 1}, {k.move, -5, 0}};
    const auto r = cell.step(kDt);
    if (k.message.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), k.message);
    }
  }
}

TEST(CoupledWorldAttachments, AttachChecksInOrder) {
  // The refusals of attach with their texts; a particle may be held once
  // per cloth but also by an attachment of another cloth.
  Cell cell;
  cell.add_cloth(make_sheet({.implicit = false}));
  const auto second = cell.world.cloths.insert(make_sheet({.implicit = false}));
  const auto grip = cell.kinematic({});
  const auto pad = cell.attached(grip, rigid::Shape::cuboid({0.01, 0.01, 0.01}));
  const auto other = cell.kinematic({});
  const auto foreign_pad = cell.attached(other, rigid::Shape::cuboid({0.01, 0.01, 0.01}));
  rigid::Body dyn;
  dyn.type = rigid::BodyType::Dynamic;
  const auto dynamic = cell.rigid.insert_body(dyn);
  (*cell.world.cloths.get_mut(*cell.cloth))->pins[5] = {0, 0, 0};
  const auto desc = [&](std::vector<AttachmentPoint> points) {
    return AttachmentDesc{std::move(points), {pad}, *cell.cloth, grip, 0.0};
  };
  ASSERT_TRUE(cell.world.attach(desc({{{0, 0, 0}, 3}}), cell.rigid.bodies, cell.rigid.colliders));
  struct Case {
    const char* name;
    AttachmentDesc desc;
    std::string message;
  };
  const double nan = NAN;
  std::vector<Case> cases{
      {"dead cloth", {{{{0, 0, 0}, 1}}, {}, {cell.cloth->set, 9, 0}, grip, 0.0}, "invalid or expired cloth handle"},
      {"dead body", {{{{0, 0, 0}, 1}}, {}, *cell.cloth, {9, 0}, 0.0}, "invalid attachment: body handle"},
      {"dynamic body", {{{{0, 0, 0}, 1}}, {}, *cell.cloth, dynamic, 0.0},
       "invalid attachment: body must be enabled and fixed or kinematic"},
      {"no points", desc({}), "invalid attachment: points or compliance"},
      {"negative compliance", {{{{0, 0, 0}, 1}}, {}, *cell.cloth, grip, -1.0}, "invalid attachment: points or compliance"},
      {"NaN compliance", {{{{0, 0, 0}, 1}}, {}, *cell.cloth, grip, nan}, "invalid attachment: points or compliance"},
      {"particle beyond", desc({{{0, 0, 0}, 999}}), "invalid particle index 999"},
      {"NaN anchor", desc({{{nan, 0, 0}, 1}}), "invalid attachment: non-finite anchor"},
      {"twice in one request", desc({{{0, 0, 0}, 1}, {{0, 0, 0}, 1}}), "conflicting targets on particle 1"},
      {"held already", desc({{{0, 0, 0}, 3}}), "conflicting targets on particle 3"},
      {"the cloth's own target", desc({{{0, 0, 0}, 5}}), "conflicting targets on particle 5"},
      {"foreign excluded collider", {{{{0, 0, 0}, 1}}, {foreign_pad}, *cell.cloth, grip, 0.0},
       "invalid attachment: excluded collider must belong to attached body"},
  };
  for (Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto r = cell.world.attach(std::move(k.desc), cell.rigid.bodies, cell.rigid.colliders);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), k.message);
  }
  EXPECT_TRUE(cell.world.attach({{{{0, 0, 0}, 3}}, {}, second, grip, 0.0}, cell.rigid.bodies, cell.rigid.colliders));
}

TEST(CoupledWorldAttachments, TransferReleaseComplianceAndRestore) {
  // A transfer re-anchors so the cloth does not move and refuses a dynamic
  // body; a release logs one event and leaves a stale handle; set_compliance
  // takes -0 and refuses a negative value before the handle; a restore to
  // before an attach drops it and never hands its generation out again.
  Cell cell;
  cell.add_cloth(make_sheet({.implicit = false}));
  const auto a = cell.kinematic({{0, 0, 0, 1}, {0.1, 0.2, 0.3}});
  const double h = std::sqrt(0.5);
  const auto b = cell.kinematic({{h, 0, 0, h}, {-0.4, 0.5, 0.2}});
  rigid::Body dyn;
  dyn.type = rigid::BodyType::Dynamic;
  const auto dynamic = cell.rigid.insert_body(dyn);
  const auto before = *cell.world.checkpoint();
  auto handle = cell.world.attach({{{{0, 0, 0}, 4}, {{0, 0, 0}, 9}}, {}, *cell.cloth, a, 0.0}, cell.rigid.bodies,
                                  cell.rigid.colliders);
  ASSERT_TRUE(handle);
  EXPECT_EQ(cell.world.transfer_attachment(*handle, dynamic, {}, cell.rigid.bodies, cell.rigid.colliders)
                .error()
                .message(),
            "invalid attachment: body must be enabled and fixed or kinematic");
  EXPECT_EQ(cell.world.attachments.get(*handle)->body, a);
  ASSERT_TRUE(cell.world.transfer_attachment(*handle, b, {}, cell.rigid.bodies, cell.rigid.colliders));
  for (const auto& p : cell.world.attachments.get(*handle)->points) {
    const Vec3 back = rigid::apply(cell.rigid.bodies.get(b)->pose, p.anchor);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(back[k], cell.sheet().positions[p.particle][k], 1e-15);
  }
  EXPECT_TRUE(cell.world.set_compliance(*handle, -0.0));
  EXPECT_EQ(cell.world.set_compliance({}, -1.0).error().message(), "invalid attachment: compliance");
  ASSERT_TRUE(cell.world.release_with_reason(*handle, ReleaseReason::Released));
  ASSERT_EQ(cell.world.events.size(), 1u);
  EXPECT_EQ(cell.world.events[0].reason, ReleaseReason::Released);
  EXPECT_EQ(cell.world.release_with_reason(*handle, ReleaseReason::Released).error().message(),
            "invalid attachment: stale or foreign handle");
  EXPECT_EQ(cell.world.events.size(), 1u);
  auto again = cell.world.attach({{{{0, 0, 0}, 4}}, {}, *cell.cloth, a, 0.0}, cell.rigid.bodies, cell.rigid.colliders);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->index, handle->index);
  EXPECT_EQ(cell.world.set_compliance(*handle, 1.0).error().message(),
            "invalid attachment: stale, foreign or surface attachment handle");
  ASSERT_TRUE(cell.world.restore(before));
  EXPECT_FALSE(cell.world.attachments.get(*again));
  auto third = cell.world.attach({{{{0, 0, 0}, 4}}, {}, *cell.cloth, a, 0.0}, cell.rigid.bodies, cell.rigid.colliders);
  ASSERT_TRUE(third);
  EXPECT_NE(third->generation, handle->generation);
  EXPECT_NE(third->generation, again->generation);
  Cell other;
  EXPECT_EQ(other.world.release_with_reason(*third, ReleaseReason::Released).error().message(),
            "invalid attachment: stale or foreign handle");
}

TEST(CoupledWorldAttachments, UpkeepReleasesAndFailsInTheSubstep) {
  // A removed body releases its attachment in the substep (BodyRemoved) and
  // the cloth forgets its surface contacts; a disabled one BodyDisabled; a
  // body turned dynamic fails the substep; after the failure's restore the
  // attachment is back.
  for (const ReleaseReason reason : {ReleaseReason::BodyRemoved, ReleaseReason::BodyDisabled}) {
    Cell cell;
    cell.add_cloth(make_sheet({.implicit = false}));
    cell.fixed(rigid::Shape::half_space({0, 1, 0}), {{0, 0, 0, 1}, {0, 0.2965, 0}});
    const auto grip = cell.kinematic({});
    ASSERT_TRUE(cell.world.attach({{{{-0.3, 0.3, -0.2}, 0}}, {}, *cell.cloth, grip, 0.0}, cell.rigid.bodies,
                                  cell.rigid.colliders));
    {
      auto first = cell.step(kDt);
      ASSERT_TRUE(first) << first.error().debug();
    }
    ASSERT_FALSE(cell.sheet().surface_states.empty());
    if (reason == ReleaseReason::BodyRemoved) {
      cell.rigid.remove_body(grip);
    } else {
      cell.rigid.bodies.get_mut(grip)->enabled = false;
    }
    const auto r = cell.step(kDt);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(cell.world.events.size(), 1u);
    EXPECT_EQ(cell.world.events[0].reason, reason);
    EXPECT_EQ(cell.world.events[0].body, grip);
  }
  Cell cell;
  cell.add_cloth(make_sheet({.implicit = false}));
  const auto grip = cell.kinematic({});
  auto held = cell.world.attach({{{{0, 0.3, 0}, 0}}, {}, *cell.cloth, grip, 0.0}, cell.rigid.bodies,
                                cell.rigid.colliders);
  ASSERT_TRUE(held);
  cell.rigid.bodies.get_mut(grip)->type = rigid::BodyType::Dynamic;
  const auto r = cell.step(kDt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid attachment: attached body changed to dynamic");
  EXPECT_TRUE(cell.world.attachments.get(*held));
}

TEST(CoupledWorldContacts, TeleportedFixedColliderForgetsSurfaceContacts) {
  // Moving a fixed collider between substeps (its stored surface contacts
  // are forgotten) does not fail the substep of a projected cloth, which
  // finds its contacts anew.
  Cell cell;
  cell.add_cloth(make_sheet({.implicit = false}));
  const auto ground = cell.fixed(rigid::Shape::half_space({0, 1, 0}), {{0, 0, 0, 1}, {0, 0.2965, 0}});
  {
    auto first = cell.step(kDt);
    ASSERT_TRUE(first) << first.error().debug();
  }
  ASSERT_FALSE(cell.sheet().surface_states.empty());
  cell.rigid.colliders.get_mut(ground)->pose = {{0, 0, 0, 1}, {0, 0.2964, 0}};
  const auto r = cell.step(kDt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(cell.sheet().surface_states.empty());
}

TEST(CoupledWorldContacts, ReportListsIgnoredColliders) {
  // Sensors, disabled colliders and excluded ones are skipped and listed in
  // the report, ascending and once each.
  Cell cell;
  cell.add_cloth(make_sheet({.implicit = false, .surfaces = false}));
  const auto ground = cell.fixed(rigid::Shape::half_space({0, 1, 0}), {});
  const auto sensor = cell.fixed(rigid::Shape::ball(0.1), {{0, 0, 0, 1}, {0, 0.3, 0}});
  cell.rigid.colliders.get_mut(sensor)->sensor = true;
  const auto off = cell.fixed(rigid::Shape::ball(0.1), {{0, 0, 0, 1}, {0.1, 0.3, 0}});
  cell.rigid.colliders.get_mut(off)->enabled = false;
  const auto excluded = cell.fixed(rigid::Shape::ball(0.1), {{0, 0, 0, 1}, {-0.1, 0.3, 0}});
  cell.world.settings.excluded_colliders = {excluded};
  const auto r = cell.step(kDt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ignored_colliders, (std::vector<rigid::ColliderHandle>{sensor, off, excluded}));
  EXPECT_EQ(r->cloths.size(), 1u);
  EXPECT_GT(r->rigid_queries, 0u);
  EXPECT_GT(r->rigid_tests, 0u);
  (void)ground;
}

TEST(CoupledWorldAllocations, WarmSubstepsAllocateNothing) {
  // The owner's whole cycle (both checkpoints, the snapshot, the rigid
  // step, the cloth substep) over a projected sheet with self-collision and
  // continuous collision, held by a moving gripper above a box and the
  // ground: once warm, 60 substeps allocate nothing.
  Cell cell;
  cell.add_cloth(make_sheet({.columns = 13, .rows = 9, .implicit = false}));
  cell.fixed(rigid::Shape::cuboid({0.1, 0.05, 0.1}), {{0, 0, 0, 1}, {-0.15, 0.05, 0.0}});
  cell.fixed(rigid::Shape::half_space({0, 1, 0}), {});
  const auto grip = cell.kinematic({});
  cell.attached(grip, rigid::Shape::cuboid({0.02, 0.02, 0.02}), {{0, 0, 0, 1}, {0.3, 0.35, 0.2}});
  ASSERT_TRUE(cell.world.attach({{{cell.sheet().positions.back(), static_cast<std::uint32_t>(cell.sheet().positions.size() - 1)}},
                                 {},
                                 *cell.cloth,
                                 grip,
                                 1e-6},
                                cell.rigid.bodies, cell.rigid.colliders));
  const double dt = 1.0 / 120.0;
  cell.world.step_settings.substep_duration = dt;
  world::ClothCheckpoint checkpoint = *cell.world.checkpoint();
  rigid::RigidWorld rigid_checkpoint = cell.rigid;
  diagnostics::WorldStepReport report;
  long before = 0;
  std::uint64_t tests = 0;
  for (int n = 0; n < 100; ++n) {
    if (n == 40) before = zorvane_test::allocations();
    ASSERT_TRUE(cell.world.checkpoint_into(checkpoint));
    rigid_checkpoint = cell.rigid;
    cell.snapshot.capture_into(cell.world.identity(), cell.world.step(), cell.rigid.bodies, cell.rigid.colliders);
    const double x = 0.002 * std::sin(0.1 * n);
    cell.rigid.bodies.get_mut(grip)->next_pose = {{0, 0, 0, 1}, {x, 0, 0}};
    cell.rigid.step(dt);
    const scene::RigidSubstep sub{dt, cell.rigid.gravity, &cell.snapshot, cell.rigid.view()};
    const auto r = cell.world.step_substep_into(sub, dt, report);
    ASSERT_TRUE(r) << n << ": " << r.error().debug();
    if (n >= 40) tests += report.rigid_tests;
  }
  EXPECT_EQ(zorvane_test::allocations() - before, 0);
  EXPECT_GT(tests, 0u);
  EXPECT_EQ(report.cloths.size(), 1u);
}

}  // namespace
}  // namespace tarvex_cloth
