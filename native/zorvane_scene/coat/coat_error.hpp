#pragma once
// The error set of spray coating, and the checks of the coating records the
// scene stores. Each variant is a small struct; the display of every kind is
// a one-line message, rendered out of line.

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "zorvane_base/error.hpp"
#include "zorvane_base/error_set.hpp"
#include "zorvane_scene/coat/coat.hpp"
#include "zorvane_scene/toolpath/toolpath_error.hpp"

namespace zorvane_scene::coat {

namespace coat_error {
// A toolpath failure, shown as its own text.
struct Toolpath {
  toolpath::ToolpathError error;
  friend bool operator==(const Toolpath&, const Toolpath&) = default;
};
struct UnknownApplicator {
  std::string name;  // "unknown applicator `{}`"
  friend bool operator==(const UnknownApplicator&, const UnknownApplicator&) = default;
};
// A complaint about a record: the whole message.
struct Invalid {
  std::string text;
  friend bool operator==(const Invalid&, const Invalid&) = default;
};
}  // namespace coat_error

class CoatError : public zorvane_base::ErrorSet<
    coat_error::Toolpath, coat_error::UnknownApplicator, coat_error::Invalid> {
 public:
  using ErrorSet::ErrorSet;

  static CoatError from_toolpath(toolpath::ToolpathError error) { return coat_error::Toolpath{std::move(error)}; }
  static CoatError unknown_applicator(std::string name) { return coat_error::UnknownApplicator{std::move(name)}; }
  static CoatError invalid(std::string message) { return coat_error::Invalid{std::move(message)}; }

  std::string message() const;
  std::string to_string() const { return message(); }
  // Toolpath(UnknownToolpath("p")), UnknownApplicator("a"), Invalid("...").
  std::string debug() const;
};

// The first complaint about an applicator, or nothing.
// TODO(coat): the spray parameters and their checks arrive with the coating
// module; the record holds none yet.
zorvane_base::Result<void, CoatError> validate(const Applicator& applicator);

// The first complaint about a brush: an empty name, a flow that is negative
// or not finite, a lead or lag that is negative or not finite.
zorvane_base::Result<void, CoatError> validate(const Brush& brush);

}  // namespace zorvane_scene::coat
