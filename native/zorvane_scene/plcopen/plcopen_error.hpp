#pragma once
// Why no PLCopen document could be written: a requested program the scene
// does not have, an empty choice of programs, or an IO derivation that
// failed. Every other oddity of a program still produces text.

#include <string>

#include "zorvane_base/error_set.hpp"

namespace zorvane_scene::plcopen {

namespace plcopen_error {
// "unknown sequence `{}`"
struct UnknownSequence {
  std::string name;
  friend bool operator==(const UnknownSequence&, const UnknownSequence&) = default;
};
// "I/O derivation failed: {}"
struct Derivation {
  std::string message;
  friend bool operator==(const Derivation&, const Derivation&) = default;
};
// "the scene has no sequences to export"
struct NoSequences {
  friend bool operator==(const NoSequences&, const NoSequences&) = default;
};
}  // namespace plcopen_error

class PlcopenError
    : public zorvane_base::ErrorSet<plcopen_error::UnknownSequence, plcopen_error::Derivation,
                                    plcopen_error::NoSequences> {
 public:
  using ErrorSet::ErrorSet;
  std::string message() const;
  std::string debug() const;
};

}  // namespace zorvane_scene::plcopen
