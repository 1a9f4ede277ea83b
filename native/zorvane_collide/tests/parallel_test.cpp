// Confirms the collision library's pool loop: every index runs once, the
// caller's interrupt stops the calls on the pool at their next poll and
// passes on once they have returned, and a call's exception passes on
// likewise.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zorvane_base/interrupt.hpp"
#include "zorvane_collide/detail/parallel.hpp"

using zorvane_collide::detail::for_each_index;
using namespace std::chrono_literals;

namespace {

// Counts a call's return however it returns.
struct Ended {
  std::atomic<int>& count;
  ~Ended() { ++count; }
};

}  // namespace

TEST(ForEachIndex, RunsEveryIndexOnce) {
  std::vector<std::atomic<int>> runs(100);
  for_each_index(runs.size(), [&](std::size_t i) { ++runs[i]; });
  for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
}

TEST(ForEachIndex, TheCallersInterruptStopsEveryCall) {
  // Every call polls until it is stopped, as a large mesh does; the caller's
  // poll throws once 100 ms have passed. The caller's own call ends with
  // its poll's exception, the pool's with the relay's, and all have
  // returned before the caller's passes on.
  struct Stop {};
  static std::chrono::steady_clock::time_point until;
  until = std::chrono::steady_clock::now() + 100ms;
  const zorvane_base::InterruptScope scope([] {
    if (std::chrono::steady_clock::now() > until) throw Stop{};
  });
  std::atomic<int> begun{0}, ended{0}, relayed{0};
  EXPECT_THROW(for_each_index(8,
                              [&](std::size_t) {
                                ++begun;
                                const Ended end{ended};
                                try {
                                  for (;;) {
                                    zorvane_base::poll_interrupt();
                                    std::this_thread::sleep_for(1ms);
                                  }
                                } catch (const zorvane_base::Interrupted&) {
                                  ++relayed;
                                  throw;
                                }
                              }),
               Stop);
  EXPECT_GE(begun.load(), 1);
  EXPECT_EQ(ended.load(), begun.load());
  EXPECT_EQ(relayed.load(), begun.load() - 1);
}

TEST(ForEachIndex, ACallsFailurePassesOnAfterTheOthers) {
  std::atomic<int> begun{0}, ended{0};
  try {
    for_each_index(64, [&](std::size_t i) {
      ++begun;
      const Ended end{ended};
      std::this_thread::sleep_for(1ms);
      if (i == 5) throw std::runtime_error("five");
    });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "five");
  }
  EXPECT_EQ(ended.load(), begun.load());
}
