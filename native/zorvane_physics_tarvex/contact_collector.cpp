/*
 * record appends a step's events and take swaps the whole list out, both under one mutex.
 */
#include "zorvane_physics_tarvex/contact_collector.hpp"

#include "zorvane_base/error.hpp"

namespace zorvane_physics_tarvex {

void ContactCollector::record(std::span<const RawContact> events) {
  std::lock_guard lock(m_mutex);
  if (m_poisoned) throw zorvane_base::InternalError("collector poisoned");
  try {
    m_list.insert(m_list.end(), events.begin(), events.end());
  } catch (...) {
    // A failed insert may leave the list partly grown, so both methods throw from now on.
    m_poisoned = true;
    throw;
  }
}

void ContactCollector::take(std::vector<RawContact>& out) {
  std::lock_guard lock(m_mutex);
  if (m_poisoned) throw zorvane_base::InternalError("collector poisoned");
  out.clear();
  out.swap(m_list);
}

}  // namespace zorvane_physics_tarvex
