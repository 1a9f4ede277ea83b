#include "zorvane_base/interrupt.hpp"

namespace zorvane_base {

namespace {
thread_local InterruptPoll t_poll = nullptr;
thread_local const InterruptRelay::Scope* t_relay_scope = nullptr;
}  // namespace

// The poll of a relay's scope: its relay, then what was armed before it,
// itself perhaps the poll of an outer relay's scope.
void poll_relays() {
  for (const InterruptRelay::Scope* scope = t_relay_scope; scope != nullptr; scope = scope->m_previous) {
    if (scope->m_relay.stopped()) throw Interrupted{};
    if (scope->m_outer != &poll_relays) {
      if (scope->m_outer != nullptr) scope->m_outer();
      return;
    }
  }
}

InterruptScope::InterruptScope(InterruptPoll poll) noexcept : m_previous(t_poll) { t_poll = poll; }

InterruptScope::~InterruptScope() { t_poll = m_previous; }

void poll_interrupt() {
  if (InterruptPoll poll = t_poll) poll();
}

InterruptRelay::Scope::Scope(const InterruptRelay& relay) noexcept
    : m_relay(relay), m_outer(t_poll), m_previous(t_relay_scope) {
  t_relay_scope = this;
  t_poll = &poll_relays;
}

InterruptRelay::Scope::~Scope() {
  t_poll = m_outer;
  t_relay_scope = m_previous;
}

}  // namespace zorvane_base
