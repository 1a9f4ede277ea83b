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

#include "zorvane_base/error_set.hpp"

namespace zorvane_scene::dynamics {

namespace dynamics_error {
// "{setting} must be positive, got {value}".
struct NotPositive { std::string setting; double value = 0; };
// "{setting} must be finite and not negative, got {value}".
struct Negative { std::string setting; double value = 0; };
// "{setting} must be zero or more, got {value}": a setting for which zero
// is allowed (the armature).
struct BelowZero { std::string setting; double value = 0; };
// "{setting} must be at most 1, got {value}": a restitution that would
// give a bounce more energy than the fall.
struct AboveOne { std::string setting; double value = 0; };
// "joint `{joint}` declares no effort limit — pass max_force=".
struct NoEffortLimit { std::string joint; };
// An effort that is not finite or more than 100 times the model's weight;
// `ratio` is the effort over the weight.
struct ImplausibleEffort { std::string joint; double effort = 0; double ratio = 0; };
}  // namespace dynamics_error

class DynamicsError : public zorvane_base::ErrorSet<
    dynamics_error::NotPositive, dynamics_error::Negative, dynamics_error::BelowZero, dynamics_error::AboveOne,
    dynamics_error::NoEffortLimit, dynamics_error::ImplausibleEffort> {
 public:
  // Built from any variant struct: DynamicsError(dynamics_error::NoEffortLimit{"j1"}).
  using ErrorSet::ErrorSet;

  // The display text, e.g. "max_force must be positive, got 0".
  std::string message() const;
  // The debug form, e.g. NotPositive { setting: "max_force", value: 0 }.
  std::string debug() const;
};

}  // namespace zorvane_scene::dynamics
