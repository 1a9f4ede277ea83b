#pragma once
// Long loops of the core (bakes, clearance scans, sweeps) give their caller
// a chance to stop them: every few thousand iterations they call
// `poll_interrupt()`, which runs the poll the caller armed on this thread.
// The Python module arms one around its bakes that throws when Ctrl-C is
// pending, so a bake never holds the interpreter beyond reach. The poll is
// per thread: worker threads, which run without the interpreter lock, never
// see it. Loops that call it hold no state an unwinding would leave
// half-written.

#include <cstdint>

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

// Calls `poll_interrupt()` once per `kEvery` calls of `tick()`: cheap
// enough to sit in a per-tick loop, and frequent enough that a loop whose
// iterations take a millisecond still answers Ctrl-C within a fraction of
// a second.
class InterruptCounter {
 public:
  static constexpr std::uint32_t kEvery = 256;
  void tick() {
    if (++m_count % kEvery == 0) poll_interrupt();
  }

 private:
  std::uint32_t m_count = 0;
};

}  // namespace zorvane_base
