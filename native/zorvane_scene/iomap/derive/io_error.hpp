#pragma once
// Why no IO derivation could be made: a chosen program that is not a
// sequence, or a program whose walk failed. Everything else about a cell's
// IO is a finding, never an error.

#include <string>

#include "zorvane_base/error_set.hpp"

namespace zorvane_scene::iomap {

namespace io_error {
// "unknown sequence `{}`"
struct UnknownSequence {
  std::string name;
  friend bool operator==(const UnknownSequence&, const UnknownSequence&) = default;
};
// "sequence `{}`: {}"
struct Walk {
  std::string sequence;
  std::string message;
  friend bool operator==(const Walk&, const Walk&) = default;
};
// An automatic binding the scene refused: the scene error's text.
struct Install {
  std::string message;
  friend bool operator==(const Install&, const Install&) = default;
};
}  // namespace io_error

class IoError : public zorvane_base::ErrorSet<io_error::UnknownSequence, io_error::Walk, io_error::Install> {
 public:
  using ErrorSet::ErrorSet;
  std::string message() const;
  std::string debug() const;
};

}  // namespace zorvane_scene::iomap
