#pragma once
// Long loops of the core (bakes, clearance scans, sweeps) give their caller
// a chance to stop them: every few tens of milliseconds they call
// `poll_interrupt()`, which runs the poll the caller armed on this thread.
// The Python module arms one around its bakes that throws when Ctrl-C is
// pending, so a bake never holds the interpreter beyond reach. The poll is
// per thread: worker threads, which run without the interpreter lock, never
// see it. Loops that call it hold no state an unwinding would leave
// half-written.

#include <chrono>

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

// Calls `poll_interrupt()` from `tick()` once `kPeriod` has passed since
// its last poll (or since it was made). Paced by the clock, not by a count:
// a loop of cheap iterations does not pay for a poll each time, and one
// whose iterations take tens of milliseconds still answers Ctrl-C within a
// fraction of a second. Reading the steady clock costs tens of
// nanoseconds, far below any iteration that calls this.
class InterruptPoller {
 public:
  static constexpr std::chrono::milliseconds kPeriod{50};
  void tick() {
    const auto now = std::chrono::steady_clock::now();
    if (now - m_last < kPeriod) return;
    m_last = now;
    poll_interrupt();
  }

 private:
  std::chrono::steady_clock::time_point m_last = std::chrono::steady_clock::now();
};

}  // namespace zorvane_base
