#pragma once
// Long loops of the core (bakes, clearance scans, sweeps) give their caller
// a chance to stop them: every few tens of milliseconds they call
// `poll_interrupt()`, which runs the poll the caller armed on this thread.
// The Python module arms one around its bakes that throws when Ctrl-C is
// pending, so a bake never holds the interpreter beyond reach. The poll is
// per thread: worker threads, which run without the interpreter lock, never
// see it. Loops that call it hold no state an unwinding would leave
// half-written.

#include <atomic>
#include <chrono>
#include <exception>

#include <time.h>

namespace zorvane_base {

using InterruptPoll = void (*)();

// Arms `poll` on this thread for the scope's life, restoring the previous
// one after.
class InterruptScope {
 public:
  explicit InterruptScope(InterruptPoll poll) noexcept;
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  InterruptPoll m_previous;
};

// Runs the poll armed on this thread, if any; whatever it throws passes
// through.
void poll_interrupt();

// What a pool thread's poll throws once the caller it works for was
// interrupted (see InterruptRelay); the caller passes on its own
// interruption, never this.
struct Interrupted final : std::exception {
  const char* what() const noexcept override { return "interrupted"; }
};

// Carries an interrupt met on the caller's thread to the pool threads doing
// its work. They cannot run the caller's poll (Python runs signal handlers
// on its main thread only), so the caller stops the relay when its own poll
// throws, and their polls, armed with `Scope`, throw `Interrupted` from
// then on. A relay outlives the work it was handed to.
class InterruptRelay {
 public:
  InterruptRelay() = default;
  InterruptRelay(const InterruptRelay&) = delete;
  InterruptRelay& operator=(const InterruptRelay&) = delete;

  void stop() noexcept { m_stopped.store(true, std::memory_order_release); }
  bool stopped() const noexcept { return m_stopped.load(std::memory_order_acquire); }

  // Arms, on this thread for the scope's life, a poll that throws
  // `Interrupted` once the relay is stopped and otherwise runs the poll
  // armed before (a pool thread working for another pool thread's caller
  // hears both).
  class Scope {
   public:
    explicit Scope(const InterruptRelay& relay) noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    friend void poll_relays();
    const InterruptRelay& m_relay;
    InterruptPoll m_outer;   // the poll armed before
    const Scope* m_previous;  // the scope armed before on this thread
  };

 private:
  std::atomic<bool> m_stopped{false};
};

// The monotonic clock that paces polls. On Linux it is the kernel's coarse
// clock: a few milliseconds' resolution, far finer than a poll's period,
// read in a few nanoseconds where the precise clock takes about 25, which
// a loop of sub-microsecond scan ticks would pay on every tick. Elsewhere
// it is the steady clock.
struct PollClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<PollClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept {
#ifdef CLOCK_MONOTONIC_COARSE
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
#else
    return time_point(std::chrono::duration_cast<duration>(std::chrono::steady_clock::now().time_since_epoch()));
#endif
  }
};

// Calls `poll_interrupt()` from `tick()` once `kPeriod` has passed since
// its last poll (or since it was made). Paced by the clock, not by a count:
// a loop of cheap iterations does not pay for a poll each time, and one
// whose iterations take tens of milliseconds still answers Ctrl-C within a
// fraction of a second.
class InterruptPoller {
 public:
  static constexpr std::chrono::milliseconds kPeriod{50};
  void tick() {
    const auto now = PollClock::now();
    if (now - m_last < kPeriod) return;
    m_last = now;
    poll_interrupt();
  }

 private:
  PollClock::time_point m_last = PollClock::now();
};

}  // namespace zorvane_base
