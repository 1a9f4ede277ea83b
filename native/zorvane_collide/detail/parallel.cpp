#include "zorvane_collide/detail/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "zorvane_base/interrupt.hpp"

namespace zorvane_collide::detail {

void for_each_index(std::size_t n, const std::function<void(std::size_t)>& work) {
  const int threads = tbb::this_task_arena::max_concurrency();
  if (n <= 1 || threads <= 1) {
    for (std::size_t i = 0; i < n; ++i) work(i);
    return;
  }
  // The pool's threads and the caller's take indices from one counter. A
  // pool thread counts itself busy before it takes one, so once the caller
  // finds the counter spent, every index still running is counted.
  zorvane_base::InterruptRelay relay;
  std::atomic<std::size_t> next{0};
  std::mutex lock;
  std::condition_variable idle;
  std::size_t busy = 0;        // under lock
  std::exception_ptr failure;  // the first call's on a pool thread, under lock
  const auto pool_turn = [&] {
    const zorvane_base::InterruptRelay::Scope heard(relay);
    for (;;) {
      {
        const std::lock_guard hold(lock);
        if (relay.stopped()) return;
        ++busy;
      }
      const std::size_t i = next.fetch_add(1);
      if (i < n) {
        try {
          work(i);
        } catch (...) {
          const std::lock_guard hold(lock);
          if (!failure) failure = std::current_exception();
          relay.stop();
        }
      }
      {
        const std::lock_guard hold(lock);
        --busy;
      }
      idle.notify_all();
      if (i >= n) return;
    }
  };
  tbb::task_group group;
  const std::size_t helpers = std::min(n - 1, static_cast<std::size_t>(threads - 1));
  for (std::size_t h = 0; h < helpers; ++h) group.run(pool_turn);

  std::exception_ptr own;
  try {
    for (std::size_t i; !relay.stopped() && (i = next.fetch_add(1)) < n;) work(i);
    // The pool's last indices may run for seconds (a large mesh): wait for
    // them in short steps and answer the poll between two.
    std::unique_lock hold(lock);
    while (busy > 0) {
      idle.wait_for(hold, std::chrono::milliseconds(20));
      hold.unlock();
      zorvane_base::poll_interrupt();
      hold.lock();
    }
  } catch (...) {
    own = std::current_exception();
    relay.stop();
  }
  // Turns not yet begun find the counter spent or the relay stopped.
  group.wait();
  if (own) std::rethrow_exception(own);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zorvane_collide::detail
