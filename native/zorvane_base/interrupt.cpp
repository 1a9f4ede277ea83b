#include "zorvane_base/interrupt.hpp"

namespace zorvane_base {

namespace {
thread_local InterruptPoll t_poll = nullptr;
}  // namespace

InterruptScope::InterruptScope(InterruptPoll poll) noexcept : m_previous(t_poll) { t_poll = poll; }

InterruptScope::~InterruptScope() { t_poll = m_previous; }

void poll_interrupt() {
  if (InterruptPoll poll = t_poll) poll();
}

}  // namespace zorvane_base
