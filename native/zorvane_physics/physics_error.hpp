#pragma once
// The error set of the physics interface: values a backend refuses before
// they reach the engine. Each variant is a small struct; PhysicsError wraps
// the variant and renders the user-facing text (message) and the debug form
// (debug) out of line, only when asked.

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "zorvane_base/error_set.hpp"

namespace zorvane_physics {

namespace physics_error {
enum class Rule : std::uint8_t {
  Finite,       // any finite number
  NotNegative,  // finite and zero or more
};
// `subject` names the element ("body 3", "joint 0", "zone 1", "world",
// "step"); `field` the number ("mass", "motor damping", "dt", ...).
struct BadNumber { std::string subject; std::string field; double value = 0; Rule rule = Rule::Finite; };
struct ZeroRotation { std::string subject; std::string field; };
struct ZeroAxis { std::size_t joint = 0; };
struct UnknownBody { std::size_t joint = 0; std::string side; std::uint32_t body = 0; std::size_t bodies = 0; };
struct InvertedLimits { std::size_t joint = 0; double lower = 0; double upper = 0; };
struct MissingShape { std::size_t body = 0; std::size_t shape = 0; };
}  // namespace physics_error

class PhysicsError : public zorvane_base::ErrorSet<
    physics_error::BadNumber, physics_error::ZeroRotation, physics_error::ZeroAxis, physics_error::UnknownBody,
    physics_error::InvertedLimits, physics_error::MissingShape> {
 public:
  // Built from any variant struct: PhysicsError(physics_error::ZeroAxis{2}).
  using ErrorSet::ErrorSet;

  // The Display text, e.g. "body 3: mass must be finite and not negative,
  // got -1 — pass a finite value of zero or more".
  std::string message() const;
  // The Debug text, e.g. ZeroAxis { joint: 2 }.
  std::string debug() const;
};

}  // namespace zorvane_physics
