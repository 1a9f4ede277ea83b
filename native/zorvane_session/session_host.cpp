#include "zorvane_session/session_host.hpp"

#include <chrono>

namespace zorvane_session {

double now_ms() {
  using Clock = std::chrono::steady_clock;
  // Fixed by the first call, once per process (thread-safe static).
  static const Clock::time_point start = Clock::now();
  const auto elapsed = Clock::now() - start;
  if (elapsed.count() < 0) return 0.0;
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

}  // namespace zorvane_session
