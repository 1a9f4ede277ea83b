#include "_core/hub/broadcast.hpp"

#include <map>
#include <utility>

namespace _core::hub {

namespace broadcast_detail {

struct Shared {
  explicit Shared(std::size_t capacity) : slots(capacity) {}
  std::mutex mutex;
  std::condition_variable ready;
  // Text number k lives in slots[k % capacity] until text k + capacity
  // overwrites it.
  std::vector<Text> slots;
  std::uint64_t tail = 0;  // number of texts sent so far
  std::size_t subscribers = 0;
  std::uint64_t next_id = 1;
  // Wakers of the subscribers that wait asynchronously, by subscriber.
  std::map<std::uint64_t, std::function<void()>> wakers;
  bool closed = false;

  void wake_all() {
    for (auto& [id, wake] : wakers) wake();
  }
};

}  // namespace broadcast_detail

using broadcast_detail::Shared;

Broadcast::Broadcast(std::size_t capacity) : m_shared(std::make_shared<Shared>(capacity == 0 ? 1 : capacity)) {}

Broadcast::~Broadcast() {
  {
    std::lock_guard lock(m_shared->mutex);
    m_shared->closed = true;
    m_shared->wake_all();
  }
  m_shared->ready.notify_all();
}

bool Broadcast::send(std::string text) {
  // Built outside the lock: the text is handed to every subscriber as one
  // shared, immutable string.
  return send(std::make_shared<const std::string>(std::move(text)));
}

bool Broadcast::send(Text shared_text) {
  {
    std::lock_guard lock(m_shared->mutex);
    if (m_shared->subscribers == 0) return false;
    m_shared->slots[m_shared->tail % m_shared->slots.size()] = std::move(shared_text);
    ++m_shared->tail;
    m_shared->wake_all();
  }
  m_shared->ready.notify_all();
  return true;
}

Subscriber Broadcast::subscribe() {
  std::lock_guard lock(m_shared->mutex);
  ++m_shared->subscribers;
  return Subscriber(m_shared, m_shared->tail, m_shared->next_id++);
}

std::size_t Broadcast::subscriber_count() const {
  std::lock_guard lock(m_shared->mutex);
  return m_shared->subscribers;
}

Subscriber::Subscriber(std::shared_ptr<Shared> shared, std::uint64_t next, std::uint64_t id)
    : m_shared(std::move(shared)), m_next(next), m_id(id) {}

Subscriber::Subscriber(Subscriber&& o) noexcept : m_shared(std::move(o.m_shared)), m_next(o.m_next), m_id(o.m_id) {}

Subscriber& Subscriber::operator=(Subscriber&& o) noexcept {
  if (this != &o) {
    Subscriber old(std::move(*this));
    m_shared = std::move(o.m_shared);
    m_next = o.m_next;
    m_id = o.m_id;
  }
  return *this;
}

Subscriber::~Subscriber() {
  if (!m_shared) return;
  std::lock_guard lock(m_shared->mutex);
  --m_shared->subscribers;
  m_shared->wakers.erase(m_id);
}

void Subscriber::skip_to_newest() {
  std::lock_guard lock(m_shared->mutex);
  m_next = m_shared->tail;
}

void Subscriber::set_waker(std::function<void()> wake) {
  std::lock_guard lock(m_shared->mutex);
  m_shared->wakers[m_id] = std::move(wake);
}

std::optional<Received> Subscriber::take_locked() {
  Shared& s = *m_shared;
  const std::uint64_t capacity = s.slots.size();
  if (m_next < s.tail) {
    if (s.tail - m_next > capacity) {
      // The oldest text still held is number tail - capacity.
      const std::uint64_t oldest = s.tail - capacity;
      const Lagged lag{oldest - m_next};
      m_next = oldest;
      return Received(lag);
    }
    return Received(s.slots[m_next++ % capacity]);
  }
  if (s.closed) return Received(Closed{});
  return std::nullopt;
}

Received Subscriber::recv() {
  std::unique_lock lock(m_shared->mutex);
  std::optional<Received> item;
  m_shared->ready.wait(lock, [&] { return (item = take_locked()).has_value(); });
  return std::move(*item);
}

std::optional<Received> Subscriber::try_recv() {
  std::lock_guard lock(m_shared->mutex);
  return take_locked();
}

std::optional<Received> Subscriber::recv_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_shared->mutex);
  std::optional<Received> item;
  m_shared->ready.wait_for(lock, timeout, [&] { return (item = take_locked()).has_value(); });
  return item;
}

}  // namespace _core::hub
