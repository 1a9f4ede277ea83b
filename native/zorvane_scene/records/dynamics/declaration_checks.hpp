#pragma once
// Checks of the numbers a physics declaration hands in (a robot's dynamics
// settings, an obstacle's body properties, a gripper drive's gains), run
// when the declaration is stored, so nothing non-finite or negative waits
// in the scene for the engine to refuse.

#include <optional>
#include <string_view>

#include "zorvane_base/error.hpp"
#include "zorvane_physics/body.hpp"
#include "zorvane_scene/records/dynamics/dynamics_error.hpp"

namespace zorvane_scene::dynamics {

// Greater than zero and finite (subnormal numbers pass): "{} must be
// positive, got {}".
zorvane_base::Result<void, DynamicsError> check_positive(std::string_view setting, double value);
// Zero or more and finite (-0 passes): "{} must be finite and not
// negative, got {}".
zorvane_base::Result<void, DynamicsError> check_not_negative(std::string_view setting, double value);

// A contact's restitution: zero or more and finite ("{} must be finite and
// not negative, got {}"), and at most 1 ("restitution must be at most 1,
// got {}"): above it a bounce would rise higher than the fall.
zorvane_base::Result<void, DynamicsError> check_restitution(double value);

// An obstacle's declared body properties: a stated mass must be positive;
// friction, restitution and both dampings zero or more, restitution at
// most 1; all finite. The first failure in that order.
zorvane_base::Result<void, DynamicsError> check_body_props(const zorvane_physics::BodyProps& props);

// A robot link's contact material, each figure when given: friction zero
// or more, restitution as check_restitution; friction first.
zorvane_base::Result<void, DynamicsError> check_link_material(std::optional<double> friction,
                                                              std::optional<double> restitution);

}  // namespace zorvane_scene::dynamics
