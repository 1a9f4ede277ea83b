/*
 * Reads a part's positive finite mass_kg attribute and uses it to fill a dynamic obstacle body's
 * missing mass.
 */
#include "zorvane_scene/records/dynamics/part_mass.hpp"

#include <cmath>
#include <variant>

namespace zorvane_scene::dynamics {

std::optional<double> part_mass(const part::Part& part) {
  const auto it = part.attributes.find("mass_kg");
  if (it == part.attributes.end()) return std::nullopt;
  const double* v = std::get_if<double>(&it->second);
  // Written so that NaN states nothing.
  if (v == nullptr || !(*v > 0) || !std::isfinite(*v)) return std::nullopt;
  return *v;
}

void complete_mass(zorvane_physics::BodyProps& props, const part::PartEntry* first_pin) {
  // A mass already set wins; non-dynamic bodies and names without a pinning are left alone.
  if (props.mass || props.kind != zorvane_physics::BodyKind::Dynamic || first_pin == nullptr) return;
  // part_mass may still give nullopt, leaving the mass unset.
  if (first_pin->kind == part::PartTargetKind::Obstacle) props.mass = part_mass(first_pin->part);
}

}  // namespace zorvane_scene::dynamics
