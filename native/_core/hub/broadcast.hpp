#pragma once
// A broadcast channel of texts with a fixed number of slots: one sending
// end, any number of subscribers. Each subscriber reads, in sending order,
// the texts sent after it subscribed. Sending never waits for a subscriber:
// when every slot is taken the oldest text is overwritten, and a
// subscriber that fell more than `capacity` texts behind is told on its
// next read how many it missed, then resumes at the oldest text still held.
// A text sent while nobody is subscribed is dropped.
//
// A sender may take its place in the sending order before its texts are
// written (a Turn): texts go out in the order their places were taken,
// whenever each is handed over, so a place taken while a lock is held
// orders the texts as the holds of that lock were ordered.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace _core::hub {

namespace broadcast_detail {
struct Shared;
}

// What one read gives: a text, the number of texts missed, or the end of
// the channel (its sending end is gone and every text was read).
struct Lagged {
  std::uint64_t missed = 0;
  bool operator==(const Lagged&) const = default;
};
struct Closed {
  bool operator==(const Closed&) const = default;
};
using Text = std::shared_ptr<const std::string>;  // shared by every subscriber
using Received = std::variant<Text, Lagged, Closed>;

class Subscriber {
 public:
  Subscriber(Subscriber&&) noexcept;
  Subscriber& operator=(Subscriber&&) noexcept;
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;
  ~Subscriber();

  // Waits for the next item.
  Received recv();
  // The next item, or none when nothing new has been sent.
  std::optional<Received> try_recv();
  // Waits at most `timeout`; none when nothing arrived in time.
  std::optional<Received> recv_for(std::chrono::milliseconds timeout);
  // Drops every unread text: the next read gives the first text sent
  // after this call.
  void skip_to_newest();
  // Called on every send (and when the channel closes) while this
  // subscriber lives, for a reader that waits asynchronously. It runs under
  // the channel's lock, so it must only hand the news on (post a task),
  // never read or send here. Replaces an earlier waker.
  void set_waker(std::function<void()> wake);

 private:
  friend class Broadcast;
  Subscriber(std::shared_ptr<broadcast_detail::Shared> shared, std::uint64_t next, std::uint64_t id);
  // Under the channel's lock: the item at `m_next`, if one is ready.
  std::optional<Received> take_locked();

  std::shared_ptr<broadcast_detail::Shared> m_shared;
  std::uint64_t m_next = 0;  // sequence number of the next text to read
  std::uint64_t m_id = 0;    // the key of this subscriber's waker
};

// A place in the sending order. Its texts are handed over once; a place
// given up unsent (destroyed, or sent nothing) lets the places after it go.
// Until it is handed over, the texts of later places wait, so a place is
// taken only by a sender about to hand its texts over.
class Turn {
 public:
  Turn(Turn&&) noexcept;
  Turn& operator=(Turn&&) noexcept;
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn();

  // Sends the texts in their order at this place (dropped while nobody is
  // subscribed then); the place is spent.
  void send(std::vector<Text> texts);

 private:
  friend class Broadcast;
  Turn(std::shared_ptr<broadcast_detail::Shared> shared, std::uint64_t number);

  std::shared_ptr<broadcast_detail::Shared> m_shared;  // null once spent
  std::uint64_t m_number = 0;
};

class Broadcast {
 public:
  explicit Broadcast(std::size_t capacity);
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;
  // Closes the channel: subscribers read what is left, then Closed.
  ~Broadcast();

  // Sends to every subscriber, at the next place in the sending order;
  // true when it went out at once, false when nobody was subscribed (the
  // text is dropped) or it waits for an earlier place.
  bool send(std::string text);
  // The same for a text already shared (kept elsewhere too).
  bool send(Text text);
  // The next place in the sending order.
  Turn reserve();
  Subscriber subscribe();
  std::size_t subscriber_count() const;

 private:
  std::shared_ptr<broadcast_detail::Shared> m_shared;
};

}  // namespace _core::hub
