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
  // Places taken in the sending order, and places whose texts are out
  // (every place before it too); the texts of places handed over ahead of
  // an earlier one, waiting for it.
  std::uint64_t places = 0;
  std::uint64_t places_out = 0;
  std::map<std::uint64_t, std::vector<Text>> waiting;

  void wake_all() {
    for (auto& [id, wake] : wakers) wake();
  }

  // Puts one text in its slot; false when nobody is subscribed (dropped).
  bool put_locked(Text text) {
    if (subscribers == 0) return false;
    slots[tail % slots.size()] = std::move(text);
    ++tail;
    return true;
  }

  // Hands over the texts of place `number`: out now when every earlier
  // place is, with the waiting places that follow it; else kept until then.
  // True when a text went out.
  bool hand_over_locked(std::uint64_t number, std::vector<Text> texts) {
    if (number != places_out) {
      waiting.emplace(number, std::move(texts));
      return false;
    }
    bool put = false;
    for (Text& t : texts) put = put_locked(std::move(t)) || put;
    ++places_out;
    for (auto it = waiting.begin(); it != waiting.end() && it->first == places_out; it = waiting.erase(it)) {
      for (Text& t : it->second) put = put_locked(std::move(t)) || put;
      ++places_out;
    }
    if (put) wake_all();
    return put;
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
  bool put = false;
  {
    std::lock_guard lock(m_shared->mutex);
    if (m_shared->subscribers == 0 && m_shared->places == m_shared->places_out) return false;
    std::vector<Text> texts;
    texts.push_back(std::move(shared_text));
    put = m_shared->hand_over_locked(m_shared->places++, std::move(texts));
  }
  if (put) m_shared->ready.notify_all();
  return put;
}

Turn Broadcast::reserve() {
  std::lock_guard lock(m_shared->mutex);
  return Turn(m_shared, m_shared->places++);
}

Turn::Turn(std::shared_ptr<Shared> shared, std::uint64_t number) : m_shared(std::move(shared)), m_number(number) {}

Turn::Turn(Turn&& o) noexcept : m_shared(std::move(o.m_shared)), m_number(o.m_number) {}

Turn& Turn::operator=(Turn&& o) noexcept {
  if (this != &o) {
    Turn old(std::move(*this));
    m_shared = std::move(o.m_shared);
    m_number = o.m_number;
  }
  return *this;
}

Turn::~Turn() {
  if (m_shared) send({});
}

void Turn::send(std::vector<Text> texts) {
  if (!m_shared) return;
  const std::shared_ptr<Shared> shared = std::move(m_shared);
  bool put = false;
  {
    std::lock_guard lock(shared->mutex);
    put = shared->hand_over_locked(m_number, std::move(texts));
  }
  if (put) shared->ready.notify_all();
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
