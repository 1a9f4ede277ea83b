// The coupling's error texts, the attachment arena and the scene snapshot.

#include <gtest/gtest.h>

#include <limits>

#include "tarvex_cloth/attachment.hpp"
#include "tarvex_cloth/diagnostics.hpp"
#include "tarvex_cloth/scene.hpp"
#include "tarvex_cloth/world.hpp"
#include "zorvane_base/error.hpp"

namespace tarvex_cloth {
namespace {

using diagnostics::IntegrationError;
namespace ie = diagnostics::integration_error;
namespace cerr = tarvex_cloth_core::error;
namespace feature = tarvex_cloth_core::contact::surface_feature;

TEST(CouplingErrors, DisplayAndDebugTexts) {
  // Every kind's display and debug text; floats against CPython repr for
  // the debug form and without ".0" for the display.
  const rigid::ColliderHandle c{3, 1};
  struct Case {
    IntegrationError error;
    std::string message;
    std::string debug;
  };
  const Case cases[] = {
      {diagnostics::core(cerr::invalid_parameter("iterations must be in 1..=1024")),
       "invalid parameter: iterations must be in 1..=1024",
       "Core(InvalidParameter(\"iterations must be in 1..=1024\"))"},
      {diagnostics::invalid_scene("world identity mismatch"), "invalid Tarvex scene: world identity mismatch",
       "InvalidScene(\"world identity mismatch\")"},
      {diagnostics::invalid_attachment("body handle"), "invalid attachment: body handle",
       "InvalidAttachment(\"body handle\")"},
      {diagnostics::unsupported(c, "kinematic halfspaces are not supported"),
       "unsupported collision ColliderHandle { index: 3, generation: 1 }: kinematic halfspaces are not supported",
       "UnsupportedCollision { collider: ColliderHandle { index: 3, generation: 1 }, reason: \"kinematic halfspaces "
       "are not supported\" }"},
      {diagnostics::missing_pose(c), "missing previous kinematic collider pose: ColliderHandle { index: 3, generation: 1 }",
       "MissingPreviousPose(ColliderHandle { index: 3, generation: 1 })"},
      {IntegrationError(ie::InitialRigidIntersection{c, feature::Edge{{3, 4}}}),
       "initial cloth feature Edge([3, 4]) intersects rigid collider ColliderHandle { index: 3, generation: 1 }",
       "InitialRigidIntersection { collider: ColliderHandle { index: 3, generation: 1 }, feature: Edge([3, 4]) }"},
      {IntegrationError(ie::MotionBudget{c, 0.025, 0.01, 3}),
       "kinematic motion budget exceeded for ColliderHandle { index: 3, generation: 1 }: 0.025 > 0.01; at least 3 "
       "subdivisions required",
       "MotionBudget { collider: ColliderHandle { index: 3, generation: 1 }, movement: 0.025, allowed: 0.01, "
       "required_substeps: 3 }"},
      {IntegrationError(ie::MotionBudget{c, 2.0, 1e-5, 18446744073709551615ull}),
       "kinematic motion budget exceeded for ColliderHandle { index: 3, generation: 1 }: 2 > 0.00001; at least "
       "18446744073709551615 subdivisions required",
       "MotionBudget { collider: ColliderHandle { index: 3, generation: 1 }, movement: 2.0, allowed: 1e-5, "
       "required_substeps: 18446744073709551615 }"},
      {IntegrationError(ie::MotionBudget{c, 1e16, 0.5, 1}),
       "kinematic motion budget exceeded for ColliderHandle { index: 3, generation: 1 }: 10000000000000000 > 0.5; at "
       "least 1 subdivisions required",
       "MotionBudget { collider: ColliderHandle { index: 3, generation: 1 }, movement: 1e16, allowed: 0.5, "
       "required_substeps: 1 }"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.message);
    EXPECT_EQ(k.error.message(), k.message);
    EXPECT_EQ(k.error.debug(), k.debug);
  }
}

attachment::Attachment held(std::uint32_t particle) {
  return {{{{0, 0, 0}, particle}}, {}, {}, {}, 0.0};
}

TEST(AttachmentArena, HandlesSlotsAndSharedGenerations) {
  // The first insert takes slot 0, a removal makes its handle stale even
  // when the slot is reused; a copy made before an insert lacks it and
  // draws generations the original never handed out; another arena's
  // handles never match.
  auto arena = attachment::Attachments::make();
  const auto first = arena.insert(held(1));
  EXPECT_EQ(first.index, 0u);
  ASSERT_TRUE(arena.get(first));
  ASSERT_TRUE(arena.remove(first));
  EXPECT_FALSE(arena.get(first));
  EXPECT_FALSE(arena.remove(first));
  const auto reused = arena.insert(held(2));
  EXPECT_EQ(reused.index, 0u);
  EXPECT_NE(reused.generation, first.generation);
  EXPECT_FALSE(arena.get(first));

  const auto copy_before = arena;
  const auto later = arena.insert(held(3));
  auto copy = copy_before;
  EXPECT_FALSE(copy.get(later));
  const auto in_copy = copy.insert(held(4));
  EXPECT_EQ(in_copy.index, later.index);
  EXPECT_NE(in_copy.generation, later.generation);
  EXPECT_NE(in_copy.generation, reused.generation);

  auto other = attachment::Attachments::make();
  EXPECT_NE(other.identity(), arena.identity());
  const auto foreign = other.insert(held(1));
  EXPECT_FALSE(arena.get(foreign));
}

}  // namespace

namespace attachment {
// Reaches the arena's counters to run them to their ends.
struct AttachmentsTestAccess {
  static void set_slot_generation(attachment::Attachments& a, std::size_t i, std::uint32_t g) {
    a.m_slots[i].generation = g;
  }
  static void set_counter(attachment::Attachments& a, std::uint32_t g) { a.m_generations->store(g); }
};
}  // namespace attachment
using attachment::AttachmentsTestAccess;

namespace {

TEST(AttachmentArena, SaturatedSlotsAndExhaustedCounters) {
  // A slot at the largest generation is never reused; a used-up generation
  // counter or identity counter throws InternalError (nothing stops the
  // interpreter).
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  auto arena = attachment::Attachments::make();
  const auto h = arena.insert(held(1));
  arena.remove(h);
  AttachmentsTestAccess::set_slot_generation(arena, 0, kMax);
  const auto next = arena.insert(held(2));
  EXPECT_EQ(next.index, 1u);
  AttachmentsTestAccess::set_counter(arena, kMax);
  try {
    arena.insert(held(3));
    ADD_FAILURE() << "no throw";
  } catch (const zorvane_base::InternalError& e) {
    EXPECT_STREQ(e.what(), "attachment generation space exhausted");
  }
  auto& ids = attachment::detail::attachment_arena_identities();
  const std::uint64_t saved = ids.load();
  ids.store(std::numeric_limits<std::uint64_t>::max());
  EXPECT_THROW(attachment::Attachments::make(), zorvane_base::InternalError);
  ids.store(saved);
}

TEST(SceneSnapshot, CapturesPosesAndShapesByIdentity) {
  // A collider whose parent was removed is recorded at its stored world
  // pose; colliders sharing a shape object share it by identity while an
  // equal rebuilt shape differs; a body made after the capture has no pose.
  rigid::RigidWorld world;
  rigid::Body b;
  b.type = rigid::BodyType::KinematicPositionBased;
  b.pose = {{0, 0, 0, 1}, {1, 2, 3}};
  const auto body = world.insert_body(b);
  const auto shared = rigid::Shape::ball(0.1);
  rigid::Collider c;
  c.shape = shared;
  c.relative = {{0, 0, 0, 1}, {0.5, 0, 0}};
  const auto on_body = world.insert_collider(c, body);
  c.relative = {};
  const auto loose = world.insert_collider(c, std::nullopt);
  c.shape = rigid::Shape::ball(0.1);
  const auto rebuilt = world.insert_collider(c, std::nullopt);
  world.remove_body(body);
  const auto snap = scene::SceneSnapshot::capture(7, 3, world.bodies, world.colliders);
  EXPECT_EQ(snap.world, 7u);
  EXPECT_EQ(snap.step, 3u);
  EXPECT_EQ(snap.collider_pose(on_body)->translation, (Vec3{1.5, 2, 3}));
  EXPECT_EQ(snap.collider_shape(on_body)->get(), snap.collider_shape(loose)->get());
  EXPECT_NE(snap.collider_shape(loose)->get(), snap.collider_shape(rebuilt)->get());
  EXPECT_FALSE(snap.body_pose(body));
  const auto later = world.insert_body(b);
  EXPECT_FALSE(snap.body_pose(later));
  EXPECT_EQ(later.index, body.index);
  EXPECT_NE(later.generation, body.generation);
}

TEST(ClothWorldIdentity, ExhaustedCounterThrows) {
  // A used-up world identity counter throws InternalError.
  auto& ids = world::detail::world_identities();
  const std::uint64_t saved = ids.load();
  ids.store(std::numeric_limits<std::uint64_t>::max());
  try {
    (void)world::TarvexClothWorld::make();
    ADD_FAILURE() << "no throw";
  } catch (const zorvane_base::InternalError& e) {
    EXPECT_STREQ(e.what(), "world identity exhausted");
  }
  ids.store(saved);
}

}  // namespace
}  // namespace tarvex_cloth
