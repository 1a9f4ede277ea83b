/*
 * Implements ValidationError's three accessors by visiting the stored variant m_v with an
 * Overloaded set holding one lambda per alternative, Fault or StepFault. step() yields an index
 * only for a StepFault. message() returns the bare sentence from either alternative. debug()
 * builds a struct-like rendering through cat and debug_str, so the text shows quoted.
 */
#include "zorvane_scene/seq/validation/validation_error.hpp"

#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/overloaded.hpp"

namespace zorvane_scene::seq {

using zorvane_base::cat;
using zorvane_base::debug_str;
using zorvane_scene::detail::Overloaded;

std::optional<std::size_t> ValidationError::step() const {
  using namespace validation_error;
  // The Fault lambda names the optional type explicitly so both lambdas return the same type,
  // which std::visit requires.
  return std::visit(Overloaded{
                        [](const Fault&) { return std::optional<std::size_t>(); },
                        [](const StepFault& e) { return std::optional<std::size_t>(e.step); },
                    },
                    m_v);
}

std::string ValidationError::message() const {
  using namespace validation_error;
  return std::visit(Overloaded{
                        [](const Fault& e) { return e.text; },
                        [](const StepFault& e) { return e.text; },
                    },
                    m_v);
}

std::string ValidationError::debug() const {
  using namespace validation_error;
  return std::visit(Overloaded{
                        [](const Fault& e) { return cat("Fault(", debug_str(e.text), ")"); },
                        [](const StepFault& e) {
                          return cat("StepFault { step: ", e.step, ", text: ", debug_str(e.text), " }");
                        },
                    },
                    m_v);
}

}  // namespace zorvane_scene::seq
