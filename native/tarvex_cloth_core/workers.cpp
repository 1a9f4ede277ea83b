#include "tarvex_cloth_core/workers.hpp"

#include <condition_variable>
#include <pthread.h>
#include <system_error>
#include <thread>

#include "zorvane_base/text.hpp"

namespace tarvex_cloth_core::implicit::workers {

namespace {
thread_local std::string t_name;
thread_local const Pool* t_pool = nullptr;
}  // namespace

const std::string& current_thread_name() { return t_name; }

// One run handed to the pool: lanes 1 .. n − 1 of its body, claimed one at a
// time by the pool's threads (and by lane threads waiting on a nested run).
// It lives on the caller's stack; the caller leaves only once every lane
// has finished, so nothing of it is allocated. Guarded by the pool's lock.
struct Batch {
  Workers::LaneBody body;
  std::size_t lanes = 0;
  std::size_t next = 1;       // the next lane to claim
  std::size_t remaining = 0;  // lanes claimed or not, still to finish
  std::size_t failed_lane = 0;
  std::exception_ptr failure;  // of the lowest failed lane
  Batch* queued = nullptr;     // the next batch in the pool's queue
  std::condition_variable done;

  void fail(std::size_t lane, std::exception_ptr e) {
    if (!failure || lane < failed_lane) {
      failure = std::move(e);
      failed_lane = lane;
    }
  }
};

// lanes − 1 named threads taking lanes of queued batches. The constructor
// returns once every thread has started: each carries its name from then
// on, and a thread's set-up (its name's storage) is done within the pool's
// making, never inside a later run however late the thread is first
// scheduled. The destructor tells them to finish and joins them.
class Pool {
 public:
  explicit Pool(std::size_t threads) {
    m_threads.reserve(threads);
    try {
      for (std::size_t i = 0; i < threads; ++i) {
        m_threads.emplace_back([this, number = i + 1] { loop(number); });
      }
    } catch (...) {
      stop();
      throw;
    }
    std::unique_lock guard(m_lock);
    m_wake.wait(guard, [&] { return m_started == m_threads.size(); });
  }
  ~Pool() { stop(); }

  // Runs lanes 1 .. n − 1 of `batch` on the pool, lane 0 on the caller,
  // and returns once all have finished.
  void run(Batch& batch) {
    {
      std::lock_guard guard(m_lock);
      if (m_tail) {
        m_tail->queued = &batch;
      } else {
        m_head = &batch;
      }
      m_tail = &batch;
    }
    m_wake.notify_all();
    try {
      batch.body.call(batch.body.context, 0);
    } catch (...) {
      std::lock_guard guard(m_lock);
      batch.fail(0, std::current_exception());
    }
    std::unique_lock guard(m_lock);
    if (t_pool != this) {
      batch.done.wait(guard, [&] { return batch.remaining == 0; });
      return;
    }
    // A lane thread of this pool waiting on a nested run works off the
    // queue instead of blocking one of the threads its lanes need.
    while (batch.remaining != 0) {
      if (!run_one(guard)) {
        guard.unlock();
        std::this_thread::yield();
        guard.lock();
      }
    }
  }

 private:
  // Claims and runs one queued lane, the lock held on entry and on return;
  // false when none is queued.
  bool run_one(std::unique_lock<std::mutex>& guard) {
    Batch* b = m_head;
    if (!b) return false;
    const std::size_t lane = b->next++;
    if (b->next == b->lanes) {
      m_head = b->queued;
      if (!m_head) m_tail = nullptr;
      b->queued = nullptr;
    }
    guard.unlock();
    std::exception_ptr failure;
    try {
      b->body.call(b->body.context, lane);
    } catch (...) {
      failure = std::current_exception();
    }
    guard.lock();
    if (failure) b->fail(lane, std::move(failure));
    // Told under the lock: the waiter cannot leave, and so take the batch
    // off its stack, before the notice is out.
    if (--b->remaining == 0) b->done.notify_all();
    return true;
  }

  void loop(std::size_t number) {
    t_name = zorvane_base::cat("tarvex-cloth-lane-", static_cast<unsigned long long>(number));
    t_pool = this;
    // Linux keeps the first 15 bytes.
    pthread_setname_np(pthread_self(), t_name.substr(0, 15).c_str());
    std::unique_lock guard(m_lock);
    ++m_started;
    m_wake.notify_all();
    for (;;) {
      m_wake.wait(guard, [&] { return m_stopping || m_head != nullptr; });
      if (!m_head) return;
      run_one(guard);
    }
  }
  void stop() {
    {
      std::lock_guard guard(m_lock);
      m_stopping = true;
    }
    m_wake.notify_all();
    for (std::thread& t : m_threads) {
      if (!t.joinable()) continue;
      // The last holder may let go on a lane thread; that thread cannot
      // join itself and finishes on its own.
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
  }

  std::mutex m_lock;
  std::condition_variable m_wake;
  Batch* m_head = nullptr;
  Batch* m_tail = nullptr;
  bool m_stopping = false;
  std::size_t m_started = 0;  // threads that have named themselves
  std::vector<std::thread> m_threads;
};

Workers::Workers(std::size_t lanes) : m_lanes(lanes) {}
Workers::~Workers() = default;

std::shared_ptr<Workers> Workers::make(std::size_t lanes) { return std::shared_ptr<Workers>(new Workers(lanes)); }

std::size_t Workers::clamp(std::size_t lanes) const {
  if (m_lanes == 0) throw zorvane_base::InternalError("lane count");
  if (lanes < 1) return 1;
  return lanes > m_lanes ? m_lanes : lanes;
}

std::expected<Pool*, ClothError> Workers::pool() {
  {
    std::lock_guard guard(m_cell_lock);
    if (m_pool) return m_pool.get();
  }
  std::unique_ptr<Pool> fresh;
  try {
    fresh = std::make_unique<Pool>(m_lanes - 1);
  } catch (const std::system_error& e) {
    return std::unexpected(error::cloth_error::ImplicitWorkerSpawnFailed{e.what()});
  }
  std::unique_ptr<Pool> loser;
  std::lock_guard guard(m_cell_lock);
  if (m_pool) {
    loser = std::move(fresh);  // another caller filled the cell first
  } else {
    m_pool = std::move(fresh);
  }
  return m_pool.get();
}

std::expected<void, ClothError> Workers::run_lanes(std::size_t n, LaneBody body) {
  auto p = pool();
  if (!p) return std::unexpected(p.error());
  Batch batch;
  batch.body = body;
  batch.lanes = n;
  batch.remaining = n - 1;
  (*p)->run(batch);
  // A lane's own exception reaches the caller as an internal fault, never
  // as some other exception type the boundary would not expect.
  if (batch.failure) {
    try {
      std::rethrow_exception(batch.failure);
    } catch (const zorvane_base::InternalError&) {
      throw;
    } catch (const std::exception& e) {
      throw zorvane_base::InternalError(std::string("lane failed: ") + e.what());
    } catch (...) {
      throw zorvane_base::InternalError("lane failed");
    }
  }
  return {};
}

}  // namespace tarvex_cloth_core::implicit::workers
