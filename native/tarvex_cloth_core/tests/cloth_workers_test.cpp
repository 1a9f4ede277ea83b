// The lane pool: the clamp of the lane count, lane 0 on the caller and
// results in lane order, no thread for one lane, three threads named
// "tarvex-cloth-la" (the system's 15 bytes of "tarvex-cloth-lane-{n}") for
// four lanes and none left once the last holder lets go, an exception of
// one lane re-raised after all lanes ran, one pool for racing first users,
// and the lane slots.

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "tarvex_cloth_core/workers.hpp"
#include "test_support/alloc_counter.hpp"

namespace tarvex_cloth_core::implicit::workers {
namespace cloth_workers_test {

// The kernel's names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(entry.path() / "comm");
    std::string name;
    std::getline(in, name);
    out.push_back(name);
  }
  return out;
}

std::size_t lane_threads() {
  std::size_t n = 0;
  for (const auto& name : thread_names()) n += name == "tarvex-cloth-la";
  return n;
}

// The lane threads once `expected` remain, or after ten seconds. The
// kernel wakes a joiner before it takes the joined thread off the task
// list, so a thread just joined can still be listed for a moment, longer
// on a loaded machine.
std::size_t lane_threads_settled(std::size_t expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t n = lane_threads();
  while (n != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = lane_threads();
  }
  return n;
}

TEST(WorkersRun, ClampAndOrder) {
  const auto w = Workers::make(4);
  const auto caller = std::this_thread::get_id();
  for (std::size_t ask : {0u, 1u}) {
    int calls = 0;
    const auto r = w->run(ask, [&](std::size_t lane) {
      ++calls;
      EXPECT_EQ(std::this_thread::get_id(), caller);
      return lane;
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<std::size_t>{0}));
    EXPECT_EQ(calls, 1);
  }
  EXPECT_EQ(lane_threads_settled(0), 0u);  // one lane never builds the pool
  std::atomic<int> calls{0};
  std::thread::id lane0;
  const auto r = w->run(10, [&](std::size_t lane) {
    ++calls;
    if (lane == 0) lane0 = std::this_thread::get_id();
    return lane * 10;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::size_t>{0, 10, 20, 30}));
  EXPECT_EQ(calls.load(), 4);
  EXPECT_EQ(lane0, caller);
}

TEST(WorkersRun, ThreadNamesAndJoin) {
  ASSERT_EQ(lane_threads_settled(0), 0u);
  {
    const auto one = Workers::make(1);
    ASSERT_TRUE(one->run(4, [](std::size_t) { return 0; }));
    EXPECT_EQ(lane_threads(), 0u);
  }
  {
    const auto w = Workers::make(4);
    // All four lanes meet at a barrier: they really run at once.
    std::barrier meet(4);
    std::vector<std::string> full(4);
    const auto r = w->run(4, [&](std::size_t lane) {
      meet.arrive_and_wait();
      full[lane] = current_thread_name();
      return 0;
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(lane_threads(), 3u);
    EXPECT_EQ(full[0], "");
    std::vector<std::string> numbered(full.begin() + 1, full.end());
    std::sort(numbered.begin(), numbered.end());
    EXPECT_EQ(numbered, (std::vector<std::string>{"tarvex-cloth-lane-1", "tarvex-cloth-lane-2", "tarvex-cloth-lane-3"}));
  }
  // The last holder let go: the threads are joined, none is left behind.
  EXPECT_EQ(lane_threads_settled(0), 0u);
}

TEST(WorkersRun, LaneExceptionReachesTheCallerAfterAllLanes) {
  const auto w = Workers::make(4);
  std::atomic<int> finished{0};
  try {
    (void)w->run(4, [&](std::size_t lane) {
      if (lane == 2) throw std::runtime_error("lane 2 broke");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++finished;
      return 0;
    });
    FAIL() << "no exception";
  } catch (const zorvane_base::InternalError& e) {
    // Any lane exception reaches the caller as an internal fault.
    EXPECT_STREQ(e.what(), "lane failed: lane 2 broke");
  }
  EXPECT_EQ(finished.load(), 3);
  // The pool still serves later runs.
  EXPECT_EQ(*w->run(4, [](std::size_t lane) { return lane; }), (std::vector<std::size_t>{0, 1, 2, 3}));
}

TEST(WorkersPool, RacingFirstUsersShareOnePool) {
  for (int round = 0; round < 20; ++round) {
    const auto w = Workers::make(3);
    Pool* a = nullptr;
    Pool* b = nullptr;
    std::thread t1([&] { a = *w->pool(); });
    std::thread t2([&] { b = *w->pool(); });
    t1.join();
    t2.join();
    EXPECT_EQ(a, b);
  }
  EXPECT_EQ(lane_threads_settled(0), 0u);
}

TEST(WorkersPool, ThreadsHaveStartedOnceThePoolIsMade) {
  // Made, a pool's threads carry their names and have set up what they
  // keep, so a later run touches no heap whichever threads its lanes land
  // on, however late a loaded machine first schedules one of them (a warm
  // Newton iteration's runs must not allocate).
  ASSERT_EQ(lane_threads_settled(0), 0u);
  const auto w = Workers::make(4);
  ASSERT_TRUE(w->pool());
  EXPECT_EQ(lane_threads(), 3u);
  std::atomic<int> ran{0};
  const long before = zorvane_test::allocations();
  ASSERT_TRUE(w->for_lanes(4, [&](std::size_t) { ++ran; }));
  EXPECT_EQ(zorvane_test::allocations() - before, 0);
  EXPECT_EQ(ran.load(), 4);
}

TEST(WorkersSlots, TakeOnce) {
  auto slots = handoff(std::vector<std::string>{"a", "b"});
  EXPECT_EQ(take(slots, 1), "b");
  EXPECT_EQ(take(slots, 0), "a");
  try {
    take(slots, 0);
    FAIL();
  } catch (const zorvane_base::InternalError& e) {
    EXPECT_STREQ(e.what(), "lane data");
  }
  EXPECT_THROW(take(slots, 2), zorvane_base::InternalError);
}

}  // namespace cloth_workers_test
}  // namespace tarvex_cloth_core::implicit::workers
