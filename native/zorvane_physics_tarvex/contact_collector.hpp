#pragma once
// Contact events as the engine hands them over during a step, gathered
// behind a mutex until `drain_contacts` takes them. Body handles are the
// engine's own (the index each engine body carries); the drain translates
// them to BodyIds and drops the ones it does not know.

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include <Eigen/Core>

namespace zorvane_physics_tarvex {

struct RawContact {
  enum class Kind : std::uint8_t { Started = 0, Stopped = 1, Force = 2 };
  Kind kind = Kind::Started;
  std::uint32_t a = 0;  // engine handles, in the engine's order
  std::uint32_t b = 0;
  Eigen::Vector3d point = Eigen::Vector3d::Zero();  // Started: world point where the touch began
  double magnitude = 0;                             // Force: total contact force, N
};

// A list of RawContact behind a mutex of its own. An exception that strikes
// while the list is held poisons it: every later call then throws
// InternalError("collector poisoned"), as the list may be half written.
class ContactCollector {
 public:
  ContactCollector() = default;
  ContactCollector(const ContactCollector&) = delete;
  ContactCollector& operator=(const ContactCollector&) = delete;

  // Appends the events of one step.
  void record(std::span<const RawContact> events);
  // Moves everything recorded into `out` (cleared first) and leaves the
  // list empty; the two buffers trade places, so neither allocates once warm.
  void take(std::vector<RawContact>& out);

 private:
  std::mutex m_mutex;
  std::vector<RawContact> m_list;  // guarded by m_mutex
  bool m_poisoned = false;         // guarded by m_mutex
};

}  // namespace zorvane_physics_tarvex
