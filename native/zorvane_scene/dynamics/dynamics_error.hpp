#pragma once
// The error set of physics declarations: a robot's dynamics settings that
// do not resolve against its model, and body or drive numbers refused
// before they reach the engine. Each variant is a small struct;
// DynamicsError wraps the variant and renders the display text (message)
// and the debug form (debug) out of line.

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace zorvane_scene::dynamics {

namespace dynamics_error {
// "{setting} must be positive, got {value}".
struct NotPositive { std::string setting; double value = 0; };
// "{setting} must be finite and not negative, got {value}".
struct Negative { std::string setting; double value = 0; };
// "joint `{joint}` declares no effort limit — pass max_force=".
struct NoEffortLimit { std::string joint; };
// An effort that is not finite or more than 100 times the model's weight;
// `ratio` is the effort over the weight.
struct ImplausibleEffort { std::string joint; double effort = 0; double ratio = 0; };
}  // namespace dynamics_error

class DynamicsError {
 public:
  using Variant = std::variant<dynamics_error::NotPositive, dynamics_error::Negative, dynamics_error::NoEffortLimit,
                               dynamics_error::ImplausibleEffort>;
  enum class Kind : std::uint8_t { NotPositive, Negative, NoEffortLimit, ImplausibleEffort };

  // Built from any variant struct: DynamicsError(dynamics_error::NoEffortLimit{"j1"}).
  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  DynamicsError(V&& v) : m_v(std::forward<V>(v)) {}  // NOLINT: implicit by design

  Kind kind() const { return static_cast<Kind>(m_v.index()); }
  const Variant& variant() const { return m_v; }

  // The display text, e.g. "max_force must be positive, got 0".
  std::string message() const;
  // The debug form, e.g. NotPositive { setting: "max_force", value: 0 }.
  std::string debug() const;

 private:
  Variant m_v;
};

}  // namespace zorvane_scene::dynamics
