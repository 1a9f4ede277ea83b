/*
 * Renders a DynamicsError as text in two forms: message() builds the user-facing sentence and
 * debug() a struct-like dump naming the variant and each of its fields. Both pass the stored
 * variant m_v to std::visit with an Overloaded set of one lambda per variant type, so each variant
 * listed in the ErrorSet needs a lambda in both functions.
 */
#include "zorvane_scene/records/dynamics/dynamics_error.hpp"

#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/overloaded.hpp"

namespace zorvane_scene::dynamics {

using detail::Overloaded;
using zorvane_base::cat;
using zorvane_base::debug_str;
using zorvane_base::fmt_fixed;

// The two effort texts end in "pass max_force=" because a declared max_force makes
// resolve_dynamics use that cap and skip the joint's effort limit altogether.
std::string DynamicsError::message() const {
  using namespace dynamics_error;
  return std::visit(Overloaded{
                        [](const NotPositive& e) { return cat(e.setting, " must be positive, got ", e.value); },
                        [](const Negative& e) {
                          // One text covers negative and non-finite values alike, e.g.
                          // "restitution must be finite and not negative, got inf".
                          return cat(e.setting, " must be finite and not negative, got ", e.value);
                        },
                        [](const BelowZero& e) { return cat(e.setting, " must be zero or more, got ", e.value); },
                        [](const AboveOne& e) { return cat(e.setting, " must be at most 1, got ", e.value); },
                        [](const NoEffortLimit& e) {
                          return cat("joint `", e.joint, "` declares no effort limit — pass max_force=");
                        },
                        [](const ImplausibleEffort& e) {
                          // The ratio is printed without decimals: effort 20000 over a 10.2 kg
                          // model's weight of 100.062 N is about 199.9, shown as "200×".
                          return cat("joint `", e.joint, "` states an effort limit of ", e.effort,
                                     " that is no datasheet figure (", fmt_fixed(e.ratio, 0),
                                     "× the model's weight) — pass max_force=");
                        },
                    },
                    m_v);
}

// Strings pass through debug_str and numbers print unrounded, so the ratio here keeps the decimals
// that message() drops.
std::string DynamicsError::debug() const {
  using namespace dynamics_error;
  return std::visit(Overloaded{
                        [](const NotPositive& e) {
                          return cat("NotPositive { setting: ", debug_str(e.setting), ", value: ", e.value, " }");
                        },
                        [](const Negative& e) {
                          return cat("Negative { setting: ", debug_str(e.setting), ", value: ", e.value, " }");
                        },
                        [](const BelowZero& e) {
                          return cat("BelowZero { setting: ", debug_str(e.setting), ", value: ", e.value, " }");
                        },
                        [](const AboveOne& e) {
                          return cat("AboveOne { setting: ", debug_str(e.setting), ", value: ", e.value, " }");
                        },
                        [](const NoEffortLimit& e) { return cat("NoEffortLimit { joint: ", debug_str(e.joint), " }"); },
                        [](const ImplausibleEffort& e) {
                          return cat("ImplausibleEffort { joint: ", debug_str(e.joint), ", effort: ", e.effort,
                                     ", ratio: ", e.ratio, " }");
                        },
                    },
                    m_v);
}

}  // namespace zorvane_scene::dynamics
