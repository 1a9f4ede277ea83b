/*
 * Range checks for the numbers a physics declaration hands in. Each returns success or a
 * DynamicsError naming the setting and the offending value. The composite checks run the simple
 * ones in a fixed order and return the first failure.
 */
#include "zorvane_scene/records/dynamics/declaration_checks.hpp"

#include <cmath>
#include <string>

namespace zorvane_scene::dynamics {

using Check = zorvane_base::Result<void, DynamicsError>;

Check check_positive(std::string_view setting, double value) {
  // Written so that NaN fails.
  if (std::isfinite(value) && value > 0) return {};
  // NaN and infinities land here too, because the finiteness test runs first.
  return std::unexpected(DynamicsError(dynamics_error::NotPositive{std::string(setting), value}));
}

Check check_not_negative(std::string_view setting, double value) {
  if (std::isfinite(value) && value >= 0) return {};
  return std::unexpected(DynamicsError(dynamics_error::Negative{std::string(setting), value}));
}

// Negative or non-finite values are reported as Negative by the shared check; only a finite,
// nonnegative value is tested against 1. For example, -0.1 gives Negative and 1.2 gives AboveOne.
Check check_restitution(double value) {
  if (auto r = check_not_negative("restitution", value); !r) return r;
  if (value <= 1) return {};
  return std::unexpected(DynamicsError(dynamics_error::AboveOne{"restitution", value}));
}

Check check_body_props(const zorvane_physics::BodyProps& props) {
  // An absent mass is skipped, not treated as zero.
  if (props.mass) {
    if (auto r = check_positive("mass", *props.mass); !r) return r;
  }
  if (auto r = check_not_negative("friction", props.friction); !r) return r;
  if (auto r = check_restitution(props.restitution); !r) return r;
  if (auto r = check_not_negative("linear_damping", props.linear_damping); !r) return r;
  return check_not_negative("angular_damping", props.angular_damping);
}

// Either figure may be absent; when both are absent the result is success.
Check check_link_material(std::optional<double> friction, std::optional<double> restitution) {
  if (friction) {
    if (auto r = check_not_negative("friction", *friction); !r) return r;
  }
  if (restitution) return check_restitution(*restitution);
  return {};
}

}  // namespace zorvane_scene::dynamics
