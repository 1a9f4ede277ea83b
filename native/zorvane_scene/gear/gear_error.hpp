#pragma once
// The running gear's error set. Each variant is a small struct; GearError
// wraps the variant and renders the display text (message) and the debug
// form (debug) out of line. The complaint texts are whole sentences written
// where the check fails; the variant says which part of the gear they
// concern, and so the prefix of the display text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "zorvane_scene/gait/gait_error.hpp"

namespace zorvane_scene::gear {

namespace gear_error {
struct Gait { gait::GaitError error; };          // "gait: {error}"
struct Wheels { std::string detail; };           // "wheels: {detail}"
struct WheelsAtStance { std::string detail; };   // "wheels (at the stance): {detail}"
struct WheelsAsMounted { std::string detail; };  // "wheels (as mounted, to roll): {detail}"
struct WrongDof { std::size_t expected = 0; std::size_t got = 0; };
}  // namespace gear_error

class GearError {
 public:
  using Variant = std::variant<gear_error::Gait, gear_error::Wheels, gear_error::WheelsAtStance,
                               gear_error::WheelsAsMounted, gear_error::WrongDof>;
  enum class Kind : std::uint8_t { Gait, Wheels, WheelsAtStance, WheelsAsMounted, WrongDof };

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  GearError(V&& v) : m_v(std::forward<V>(v)) {}  // NOLINT: implicit by design

  Kind kind() const { return static_cast<Kind>(m_v.index()); }
  const Variant& variant() const { return m_v; }

  // The display text, e.g. "gait: a gait needs at least 2 legs, got 1".
  std::string message() const;
  // The debug form, e.g. Gait(TooFewLegs { count: 1 }).
  std::string debug() const;

 private:
  Variant m_v;
};

}  // namespace zorvane_scene::gear
