// Confirms that a warm tick of the adapter allocates nothing: drive
// settings, belt speeds, a drag force, a step, the reads and a drain into a
// kept buffer, counted both in our operator new and in Bullet's allocator.

#include <atomic>
#include <cstdlib>
#include <new>

#include <LinearMath/btAlignedAllocator.h>
#include <gtest/gtest.h>

#include "zorvane_physics_tarvex/tarvex_backend.hpp"
#include "zorvane_physics_tarvex/tests/worlds.hpp"

// GCC cannot see that this operator new pairs with the free() below.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<bool> g_counting{false};
static std::atomic<long> g_allocations{0};
static std::atomic<long> g_bullet_allocations{0};
void* operator new(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

void* bullet_alloc(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_bullet_allocations.fetch_add(1, std::memory_order_relaxed);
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
  g_counting = true;
  for (int i = 300; i < 400; ++i) tick(i);
  g_counting = false;
  btAlignedAllocSetCustom(nullptr, nullptr);
  EXPECT_GT(events, 100);  // the ticks did touch, push and carry
  EXPECT_NE(seen, 0);
  EXPECT_EQ(g_allocations.load(), 0);
  EXPECT_EQ(g_bullet_allocations.load(), 0);
}

}  // namespace
