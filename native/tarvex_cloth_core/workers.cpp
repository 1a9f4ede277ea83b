#include "tarvex_cloth_core/workers.hpp"

#include <condition_variable>
#include <deque>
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

// lanes − 1 named threads taking jobs from one queue. The destructor tells
// them to finish and joins them.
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
  }
  ~Pool() { stop(); }

  void push(std::function<void()> job) {
    {
      std::lock_guard guard(m_lock);
      m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
  }
  // Runs one queued job on the calling thread; false when none is queued.
  bool help() {
    std::function<void()> job;
    {
      std::lock_guard guard(m_lock);
      if (m_jobs.empty()) return false;
      job = std::move(m_jobs.front());
      m_jobs.pop_front();
    }
    job();
    return true;
  }

 private:
  void loop(std::size_t number) {
    t_name = zorvane_base::cat("tarvex-cloth-lane-", static_cast<unsigned long long>(number));
    t_pool = this;
    // Linux keeps the first 15 bytes.
    pthread_setname_np(pthread_self(), t_name.substr(0, 15).c_str());
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock guard(m_lock);
        m_wake.wait(guard, [&] { return m_stopping || !m_jobs.empty(); });
        if (m_jobs.empty()) return;
        job = std::move(m_jobs.front());
        m_jobs.pop_front();
      }
      job();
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
  std::deque<std::function<void()>> m_jobs;
  bool m_stopping = false;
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

std::expected<void, ClothError> Workers::run_lanes(std::size_t n, const std::function<void(std::size_t)>& body) {
  auto p = pool();
  if (!p) return std::unexpected(p.error());
  Pool* pool = *p;
  std::vector<std::exception_ptr> failures(n);
  std::mutex done_lock;
  std::condition_variable done_wake;
  std::size_t remaining = n - 1;
  for (std::size_t lane = 1; lane < n; ++lane) {
    pool->push([&, lane] {
      try {
        body(lane);
      } catch (...) {
        failures[lane] = std::current_exception();
      }
      std::lock_guard guard(done_lock);
      if (--remaining == 0) done_wake.notify_all();
    });
  }
  try {
    body(0);
  } catch (...) {
    failures[0] = std::current_exception();
  }
  // A lane thread of this pool waiting on a nested run works off the queue
  // instead of blocking one of the threads its lanes need.
  if (t_pool == pool) {
    for (;;) {
      {
        std::lock_guard guard(done_lock);
        if (remaining == 0) break;
      }
      if (!pool->help()) std::this_thread::yield();
    }
  } else {
    std::unique_lock guard(done_lock);
    done_wake.wait(guard, [&] { return remaining == 0; });
  }
  // A lane's own exception reaches the caller as an internal fault, never
  // as some other exception type the boundary would not expect.
  for (const std::exception_ptr& f : failures) {
    if (!f) continue;
    try {
      std::rethrow_exception(f);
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
