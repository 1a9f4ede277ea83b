#pragma once
// The error set of program validation and of the sequence and equipment
// checks. A check reports the first fault it finds as one sentence; a fault
// in a step list also carries the index of the failing step in the list
// that was checked (for a fault inside a select arm, the branching step's).
// ValidationError renders the display text (message) and the debug form
// (debug) out of line; callers add their own context to the message.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "zorvane_base/error_set.hpp"

namespace zorvane_scene::seq {

namespace validation_error {
// A check's sentence, e.g. "unknown motion `pick`".
struct Fault {
  std::string text;
  friend bool operator==(const Fault&, const Fault&) = default;
};
// A fault of step `step` of a step list, e.g. "ramp has no target joints".
struct StepFault {
  std::size_t step = 0;
  std::string text;
  friend bool operator==(const StepFault&, const StepFault&) = default;
};
}  // namespace validation_error

class ValidationError : public zorvane_base::ErrorSet<validation_error::Fault, validation_error::StepFault> {
 public:
  using ErrorSet::ErrorSet;

  // The failing step's index for a step-list fault, else none.
  std::optional<std::size_t> step() const;

  // The display text: the sentence alone, without the step index.
  std::string message() const;
  // The debug form, e.g. StepFault { step: 2, text: "empty condition group" }.
  std::string debug() const;
};

}  // namespace zorvane_scene::seq
