/*
 * Text forms of body handles and body and joint kinds, used in traces and debug output.
 */
#include "zorvane_physics/body.hpp"

#include "zorvane_base/text.hpp"

namespace zorvane_physics {

std::string debug(BodyId id) { return zorvane_base::cat("BodyId(", id.value(), ")"); }

std::string_view debug(BodyKind kind) {
  switch (kind) {
    case BodyKind::Static: return "Static";
    case BodyKind::Kinematic: return "Kinematic";
    case BodyKind::Dynamic: return "Dynamic";
  }
  // Reached only for a value outside the enumerators; it falls back to the first name.
  return "Static";
}

std::string_view debug(JointKind kind) {
  switch (kind) {
    case JointKind::Revolute: return "Revolute";
    case JointKind::Prismatic: return "Prismatic";
    case JointKind::Fixed: return "Fixed";
  }
  return "Fixed";
}

}  // namespace zorvane_physics
