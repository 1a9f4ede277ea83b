#pragma once
// The lane executor of the implicit cloth solver: a piece of work runs in a
// small fixed number of lanes, lane 0 on the calling thread and lanes 1 and
// up on a private pool of lanes − 1 threads built at the first parallel use
// and joined when the last holder of the Workers lets go. Results come back
// in lane order; an exception thrown in a lane is re-raised on the caller
// once every lane has finished.

#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "tarvex_cloth_core/cloth_error.hpp"
#include "zorvane_base/error.hpp"

namespace tarvex_cloth_core::implicit::workers {

class Pool;

// One lane's input or result: a lock around an optional value.
template <class T>
struct LaneSlot {
  std::mutex lock;
  std::optional<T> value;
};

class Workers {
 public:
  // Shared by reference count, never copied.
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers();

  static std::shared_ptr<Workers> make(std::size_t lanes);

  std::size_t lanes() const { return m_lanes; }
  // The pool, built on first use; ImplicitWorkerSpawnFailed when a thread
  // cannot be started.
  std::expected<Pool*, ClothError> pool();
  // f(lane) for lanes 0 .. n − 1, n the request clamped to 1 ..= lanes();
  // one result per lane in lane order.
  template <class F>
  auto run(std::size_t lanes, F&& f) -> std::expected<std::vector<decltype(f(std::size_t{}))>, ClothError>;
  // f(lane) for lanes 0 .. n − 1 as run does, without results and without
  // touching the heap: the form for work repeated every Newton iteration.
  template <class F>
  std::expected<void, ClothError> for_lanes(std::size_t lanes, F&& f);

  // One lane's entry: a pointer to the caller's callable and its caller.
  struct LaneBody {
    void* context = nullptr;
    void (*call)(void* context, std::size_t lane) = nullptr;
  };

 private:
  explicit Workers(std::size_t lanes);
  // Runs body(lane) on n lanes; the first lane exception (in lane order) is
  // rethrown after all have finished.
  std::expected<void, ClothError> run_lanes(std::size_t n, LaneBody body);
  std::size_t clamp(std::size_t lanes) const;

  std::size_t m_lanes;
  std::mutex m_cell_lock;
  std::unique_ptr<Pool> m_pool;
};

// Slots holding one input per lane.
template <class T>
std::vector<LaneSlot<T>> handoff(std::vector<T> inputs) {
  std::vector<LaneSlot<T>> slots(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) slots[i].value.emplace(std::move(inputs[i]));
  return slots;
}

// The input of slot `lane`, taken out; a lane takes its input once.
template <class T>
T take(std::vector<LaneSlot<T>>& slots, std::size_t lane) {
  if (lane >= slots.size()) throw zorvane_base::InternalError("lane data");
  std::lock_guard guard(slots[lane].lock);
  if (!slots[lane].value) throw zorvane_base::InternalError("lane data");
  T out = std::move(*slots[lane].value);
  slots[lane].value.reset();
  return out;
}

// The full name of the calling pool thread ("tarvex-cloth-lane-2"), or empty
// on any other thread. Linux keeps 15 bytes of a thread name, so the system
// shows "tarvex-cloth-la" for every lane.
const std::string& current_thread_name();

template <class F>
auto Workers::run(std::size_t lanes, F&& f) -> std::expected<std::vector<decltype(f(std::size_t{}))>, ClothError> {
  using R = decltype(f(std::size_t{}));
  const std::size_t n = clamp(lanes);
  std::vector<R> out;
  if (n == 1) {
    out.push_back(f(0));
    return out;
  }
  std::vector<LaneSlot<R>> slots(n);
  auto done = for_lanes(n, [&](std::size_t lane) {
    R r = f(lane);
    std::lock_guard guard(slots[lane].lock);
    slots[lane].value.emplace(std::move(r));
  });
  if (!done) return std::unexpected(done.error());
  out.reserve(n);
  for (auto& s : slots) {
    if (!s.value) throw zorvane_base::InternalError("lane result");
    out.push_back(std::move(*s.value));
  }
  return out;
}

template <class F>
std::expected<void, ClothError> Workers::for_lanes(std::size_t lanes, F&& f) {
  const std::size_t n = clamp(lanes);
  if (n == 1) {
    f(std::size_t{0});
    return {};
  }
  using Callable = std::remove_reference_t<F>;
  return run_lanes(n, LaneBody{const_cast<void*>(static_cast<const void*>(&f)), [](void* context, std::size_t lane) {
                                 (*static_cast<Callable*>(context))(lane);
                               }});
}

}  // namespace tarvex_cloth_core::implicit::workers
