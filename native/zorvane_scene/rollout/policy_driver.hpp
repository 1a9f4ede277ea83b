#pragma once
// A policy that a Policy step hands a robot to: its controller. The
// preparation of a rollout asks every registered driver for its observation
// channels and its optional control spec, both as JSON texts, and
// resolves them against the scene before the rollout is built.

#include <optional>
#include <string>

namespace zorvane_scene::rollout {

class PolicyDriver {
 public:
  // Owned through shared pointers by the caller and every rollout it is
  // registered with; never copied.
  PolicyDriver() = default;
  PolicyDriver(const PolicyDriver&) = delete;
  PolicyDriver& operator=(const PolicyDriver&) = delete;
  virtual ~PolicyDriver() = default;

  // The observation channels, a JSON text.
  virtual std::string observation_spec() const = 0;
  // The control spec, a JSON text; none when the policy acts
  // through its robot's joints alone.
  virtual std::optional<std::string> control_spec() const = 0;
};

}  // namespace zorvane_scene::rollout
