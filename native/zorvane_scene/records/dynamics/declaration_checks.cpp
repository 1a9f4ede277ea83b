#include "zorvane_scene/records/dynamics/declaration_checks.hpp"

#include <cmath>
#include <string>

namespace zorvane_scene::dynamics {

using Check = zorvane_base::Result<void, DynamicsError>;

Check check_positive(std::string_view setting, double value) {
  // Written so that NaN fails.
  if (std::isfinite(value) && value > 0) return {};
  return std::unexpected(DynamicsError(dynamics_error::NotPositive{std::string(setting), value}));
}

Check check_not_negative(std::string_view setting, double value) {
  if (std::isfinite(value) && value >= 0) return {};
  return std::unexpected(DynamicsError(dynamics_error::Negative{std::string(setting), value}));
}

Check check_body_props(const zorvane_physics::BodyProps& props) {
  if (props.mass) {
    if (auto r = check_positive("mass", *props.mass); !r) return r;
  }
  const std::pair<std::string_view, double> numbers[] = {
      {"friction", props.friction},
      {"restitution", props.restitution},
      {"linear_damping", props.linear_damping},
      {"angular_damping", props.angular_damping},
  };
  for (const auto& [setting, value] : numbers) {
    if (auto r = check_not_negative(setting, value); !r) return r;
  }
  return {};
}

}  // namespace zorvane_scene::dynamics
