#pragma once
// The mass a part pinning states for a physics body, and the completion of
// an obstacle's stated body properties from it.

#include <optional>

#include "zorvane_physics/body.hpp"
#include "zorvane_scene/records/part/part.hpp"

namespace zorvane_scene::dynamics {

// The part's `mass_kg` attribute when that is a number greater than zero
// and finite (subnormal numbers count); a text, zero, a negative number or
// a non-finite one states nothing.
std::optional<double> part_mass(const part::Part& part);

// Completes a dynamic body's unset mass from `first_pin`, the first part
// pinning of the obstacle's name (null when there is none): only an
// obstacle pinning counts, so one of another kind (a group pinning, say)
// leaves the mass to the shapes. A stated mass, or a body that is not
// dynamic, is left as it is.
void complete_mass(zorvane_physics::BodyProps& props, const part::PartEntry* first_pin);

}  // namespace zorvane_scene::dynamics
