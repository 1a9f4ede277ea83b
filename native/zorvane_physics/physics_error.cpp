/*
 * Renders the two texts of a PhysicsError by visiting its variant with one lambda per alternative:
 * message gives the user text, with a remedy after the dash, and debug gives a field-by-field
 * form. Strings are built only when one of these is called.
 */
#include "zorvane_physics/physics_error.hpp"

#include <string_view>

#include "zorvane_base/text.hpp"

namespace zorvane_physics {

using zorvane_base::cat;
using zorvane_base::debug_str;

namespace {

// Merges the lambdas into one callable so std::visit picks by argument type; an alternative
// without a matching lambda makes the visit fail to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

std::string_view rule_name(physics_error::Rule r) {
  switch (r) {
    case physics_error::Rule::Finite: return "Finite";
    case physics_error::Rule::NotNegative: return "NotNegative";
  }
  // Fallback for a Rule value outside its enumerators.
  return "Finite";
}

// Sizes are widened to unsigned long long so cat always receives one fixed integer type, whatever
// size_t is on the platform.
std::string num(std::size_t v) { return cat(static_cast<unsigned long long>(v)); }

}  // namespace

std::string PhysicsError::message() const {
  using namespace physics_error;
  return std::visit(
      Overload{
          [](const BadNumber& e) {
            // NotNegative implies finiteness, so its text names both conditions; every other rule
            // gets the finite-only wording.
            if (e.rule == Rule::NotNegative) {
              return cat(e.subject, ": ", e.field, " must be finite and not negative, got ", e.value,
                         " — pass a finite value of zero or more");
            }
            return cat(e.subject, ": ", e.field, " must be finite, got ", e.value, " — pass a finite value");
          },
          [](const ZeroRotation& e) {
            return cat(e.subject, ": ", e.field, " has a quaternion of zero length — pass a unit quaternion");
          },
          [](const ZeroAxis& e) {
            return cat("joint ", num(e.joint), ": the axis has zero length — give the joint a non-zero axis");
          },
          [](const UnknownBody& e) {
            // E.g. body 7 on joint 2 in a world of 5 bodies reads "joint 2: <side> is BodyId(7)
            // but the world has 5 bodies — join two bodies of the same world".
            return cat("joint ", num(e.joint), ": ", e.side, " is BodyId(", e.body, ") but the world has ",
                       num(e.bodies), " bodies — join two bodies of the same world");
          },
          [](const InvertedLimits& e) {
            return cat("joint ", num(e.joint), ": limits (", e.lower, ", ", e.upper,
                       ") have the lower above the upper — swap them");
          },
          [](const MissingShape& e) {
            return cat("body ", num(e.body), ": shape ", num(e.shape), " has no shape — give every entry a shape");
          },
      },
      m_v);
}

// Debug forms are the struct-variant form: Name { field: value, ... }.
std::string PhysicsError::debug() const {
  using namespace physics_error;
  return std::visit(
      Overload{
          [](const BadNumber& e) {
            // String fields go through debug_str, numbers are printed directly, and rule prints
            // its enumerator name.
            return cat("BadNumber { subject: ", debug_str(e.subject), ", field: ", debug_str(e.field),
                       ", value: ", e.value, ", rule: ", rule_name(e.rule), " }");
          },
          [](const ZeroRotation& e) {
            return cat("ZeroRotation { subject: ", debug_str(e.subject), ", field: ", debug_str(e.field), " }");
          },
          [](const ZeroAxis& e) { return cat("ZeroAxis { joint: ", num(e.joint), " }"); },
          [](const UnknownBody& e) {
            return cat("UnknownBody { joint: ", num(e.joint), ", side: ", debug_str(e.side), ", body: ", e.body,
                       ", bodies: ", num(e.bodies), " }");
          },
          [](const InvertedLimits& e) {
            return cat("InvertedLimits { joint: ", num(e.joint), ", lower: ", e.lower, ", upper: ", e.upper, " }");
          },
          [](const MissingShape& e) {
            return cat("MissingShape { body: ", num(e.body), ", shape: ", num(e.shape), " }");
          },
      },
      m_v);
}

}  // namespace zorvane_physics
