// Confirms that a warm tick of the adapter allocates nothing: drive
// settings, belt speeds, a drag force, a step, the reads and a drain into a
// kept buffer, counted both in our operator new and in Bullet's allocator.

#include <cstdlib>

#include <LinearMath/btAlignedAllocator.h>
#include <gtest/gtest.h>

#include "test_support/alloc_counter.hpp"
#include "zorvane_physics_tarvex/tarvex_backend.hpp"
#include "zorvane_physics_tarvex/tests/worlds.hpp"

namespace tarvex_alloc_test_file {
namespace {

// Bullet's allocations count with operator new's.
void* bullet_alloc(std::size_t n) {
  zorvane_test::count_allocation();
  return std::malloc(n);
}
void bullet_free(void* p) { std::free(p); }

using namespace zorvane_physics_tarvex;
using namespace zorvane_physics_tarvex::test;

TEST(Allocations, WarmTicksAllocateNothing) {
  btAlignedAllocSetCustom(bullet_alloc, bullet_free);
  WorldDesc w = cell(30);
  TarvexBackend be;
  ASSERT_TRUE(be.reset(w).has_value());
  const BodyId arm(static_cast<std::uint32_t>(w.bodies.size() - 1));
  TickContacts contacts;
  double seen = 0;
  long events = 0;
  const auto tick = [&](int i) {
    ASSERT_TRUE(be.set_zone(0, Vector3d(0.3, 0.01 * (i % 3), 0), true).has_value());
    ASSERT_TRUE(be.set_joint_target(0, 0.3 * std::sin(0.05 * i)).has_value());
    ASSERT_TRUE(be.set_force_at(BodyId(0), Vector3d(0.1, 0, 0), be.body_pose(BodyId(0)).translation).has_value());
    for (int s = 0; s < 2; ++s) ASSERT_TRUE(be.step(1.0 / 480).has_value());
    seen += be.joint_position(0) + be.body_pose(arm).translation.z() + (be.is_sleeping(BodyId(1)) ? 1 : 0);
    be.drain_contacts(contacts);
    events += static_cast<long>(contacts.forces.size());
  };
  for (int i = 0; i < 300; ++i) tick(i);
  const long before = zorvane_test::allocations();
  for (int i = 300; i < 400; ++i) tick(i);
  const long made = zorvane_test::allocations() - before;
  btAlignedAllocSetCustom(nullptr, nullptr);
  EXPECT_GT(events, 100);  // the ticks did touch, push and carry
  EXPECT_NE(seen, 0);
  EXPECT_EQ(made, 0);
}

}  // namespace
}  // namespace tarvex_alloc_test_file
